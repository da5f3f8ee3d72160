// Test support shared by the mount library's and the path resolution's tests: a private folder
// per test, and a mount table written there and named through the environment, so that tests
// running side by side never share a table.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/bounded_text.h"
#include "kvrmount/kvrmount.h"
#include "kvrmount/mount_system.h"

namespace mount_test {

namespace fs = std::filesystem;

// The local path separator of the system the tests run on.
constexpr char SEP = static_cast<char>(fs::path::preferred_separator);

inline void write_file(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << file.string();
}

// Sets (or, with an empty value, clears) the variable that names the mount table. The buffer
// stays: some C libraries keep the very text handed to putenv.
inline void set_table_variable(const std::string& value) {
    static char setting[4096];
    std::string text = std::string(kvrmount::MOUNT_TABLE_VARIABLE) + "=" + value;
    ASSERT_TRUE(copy_text(setting, text));
    ASSERT_EQ(putenv(setting), 0);
}

// A fresh folder under the working directory (the build tree), removed with the fixture.
// Its path is absolute, so it can serve as a mount root.
class TableFolder : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        folder_ = fs::absolute(fs::current_path() / ("tmp_" + std::string(info->test_suite_name()) +
                                                     "_" + info->name() + "_" + std::to_string(stamp)));
        fs::create_directories(folder_);
        KVRMOUNT_unmount_all();
    }
    void TearDown() override {
        KVRMOUNT_unmount_all();
        set_table_variable("");
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    // Writes the table text into the folder and names it in the environment.
    void use_table(const std::string& text) {
        fs::path table = folder_ / "mounts.tab";
        write_file(table, text);
        set_table_variable(table.string());
    }

    // A directory below the folder, created; returns its path.
    std::string make_dir(const std::string& relative) {
        fs::path dir = folder_ / fs::path(relative).make_preferred();
        fs::create_directories(dir);
        return dir.string();
    }

    fs::path folder_;
};

}  // namespace mount_test
