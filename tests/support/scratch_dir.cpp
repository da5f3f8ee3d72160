// Per-test directories: ctest runs every test case in a process of its own, in parallel, all in
// one working directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "kfile_fixture.h"
#include "kfile/sys.h"

std::string ScratchDir::path(std::string_view name) const { return dir + KF_SYS_SEPARATOR + std::string(name); }

ScratchDir scratch_dir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("scratch_") + info->test_suite_name() + "_" + info->name();
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    std::error_code ec;
    std::filesystem::remove_all(name, ec);
    if (ec) {
        // A tree left by an earlier run may reach past the Windows path limit under its own long
        // name; under a short one it can be removed.
        const std::string short_name = "sx" + std::to_string(std::hash<std::string>{}(name) % 1000000);
        std::filesystem::rename(name, short_name, ec);
        std::filesystem::remove_all(short_name, ec);
    }
    ec.clear();
    std::filesystem::create_directories(name, ec);
    EXPECT_FALSE(ec) << name;
    return ScratchDir{name};
}
