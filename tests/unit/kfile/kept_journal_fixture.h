// The fixture of the tests of the journal a writing handle keeps between its commits: a leaf of
// the keys 10, 20 and 30, and commits of one replace in place each.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kfile/journal.h"
#include "test_sys.h"
#include "write_support.h"

struct KeptJournalTest : ::testing::Test {
    ScratchDir dir = scratch_dir();
    std::string path = dir.path("f");
    std::string journal = path + ".journal";

    void SetUp() override {
        FixtureFile f;
        lay_out_three_records(f, 10);
        fx_write(f, path);
    }
    KeyedFile* open(int32_t mode = KF_MODE_UPDATE) {
        KeyedFile* h = KFILE_open(path.c_str(), 1, mode);
        EXPECT_NE(h, nullptr) << kf_errno;
        return h;
    }
    // A replace in place of the key's record by one that says `tag`: one commit.
    void replace(KeyedFile* h, int32_t key, const std::string& tag) {
        const std::string r = int_record(key, " " + tag);
        ASSERT_EQ(KFILE_replace(h, r.data(), static_cast<int32_t>(r.size())), 1) << tag;
    }
    // The side file is there and undoes nothing: a kept journal, spent (or of no bytes).
    bool journal_is_spent() const { return std::filesystem::exists(journal) && !side_file_left(path); }
};

