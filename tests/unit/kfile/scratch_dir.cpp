// Per-test directories: ctest runs every test case in a process of its own, in parallel, all in
// one working directory.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.h"
#include "kfile/kfile_internal.h"

std::string ScratchDir::path(std::string_view name) const { return dir + kf_sys_separator + std::string(name); }

ScratchDir scratch_dir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("scratch_") + info->test_suite_name() + "_" + info->name();
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    std::error_code ec;
    std::filesystem::remove_all(name, ec);
    std::filesystem::create_directories(name, ec);
    EXPECT_FALSE(ec) << name;
    return ScratchDir{name};
}
