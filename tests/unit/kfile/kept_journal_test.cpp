// The journal a writing handle keeps between its commits: a commit writes into it only while its
// name still names it, another handle takes up an empty one, and the close removes it only with the
// file alone at once; a side file of no bytes undoes nothing, and readers and writers pass it by.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kfile/journal.h"
#include "test_sys.h"
#include "write_support.h"

namespace {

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
    bool journal_is_empty() const {
        std::error_code ec;
        return std::filesystem::file_size(journal, ec) == 0 && !ec;
    }
};

}  // namespace

// A journal that another program removed, or put another file in place of, is never written into:
// the commit makes its journal anew, so that its name undoes what a death in the commit leaves.
TEST_F(KeptJournalTest, AJournalWhoseNameWentElsewhereIsMadeAnew) {
    for (const bool other_file : {false, true}) {
        KeyedFile* h = open();
        replace(h, 10, "one");
        ASSERT_TRUE(journal_is_empty());
        std::filesystem::remove(journal);
        if (other_file) fx_write(FixtureFile{0, {}}, journal);  // an empty file of its own
        replace(h, 10, "two");
        EXPECT_FALSE(kf_last_commit().journal_kept) << other_file;
        EXPECT_TRUE(journal_is_empty()) << other_file;
        replace(h, 10, "three");
        EXPECT_TRUE(kf_last_commit().journal_kept) << other_file;
        EXPECT_EQ(read_int_record(h, 10), int_record(10, " three"));
        EXPECT_SOUND(h);
        EXPECT_EQ(KFILE_close(h), 1);
        EXPECT_FALSE(std::filesystem::exists(journal)) << other_file;
    }
}

// Two writing handles take turns with one journal: the second takes up the first's; the close of
// the first removes it, and the second makes it anew. A reader that holds the file when the last
// writer closes keeps the journal from being removed: it stays, empty, and the next reader and the
// next writer pass it by.
TEST_F(KeptJournalTest, HandlesShareAnEmptyJournalAndTheCloseRemovesItOnlyWithTheFileAlone) {
    KeyedFile* a = open();
    KeyedFile* b = open();
    replace(a, 10, "a1");
    replace(b, 20, "b1");
    EXPECT_FALSE(kf_last_commit().journal_kept);  // taken up: not the one b kept
    replace(a, 30, "a2");
    EXPECT_TRUE(kf_last_commit().journal_kept);
    replace(b, 20, "b2");
    EXPECT_TRUE(kf_last_commit().journal_kept);
    EXPECT_EQ(KFILE_close(a), 1);
    EXPECT_FALSE(std::filesystem::exists(journal));
    replace(b, 10, "b3");
    EXPECT_FALSE(kf_last_commit().journal_kept);

    KeyedFile* reader = open(KF_MODE_READ);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(KFILE_close(b), 1);
    EXPECT_TRUE(journal_is_empty()) << "removed while a reader held the file";
    EXPECT_EQ(read_int_record(reader, 10), int_record(10, " b3"));
    KeyedFile* next_reader = open(KF_MODE_READ);
    ASSERT_NE(next_reader, nullptr);
    EXPECT_EQ(read_int_record(next_reader, 30), int_record(30, " a2"));
    EXPECT_TRUE(journal_is_empty());
    EXPECT_EQ(KFILE_close(next_reader), 1);
    EXPECT_EQ(KFILE_close(reader), 1);

    KeyedFile* c = open();
    replace(c, 20, "c1");
    EXPECT_EQ(read_int_record(c, 20), int_record(20, " c1"));
    EXPECT_SOUND(c);
    EXPECT_EQ(KFILE_close(c), 1);
    EXPECT_FALSE(std::filesystem::exists(journal));
}
