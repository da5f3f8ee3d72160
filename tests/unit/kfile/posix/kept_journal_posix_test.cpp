// What only POSIX allows, with the journal a writing handle keeps between its commits: its name
// removed, or another file put in its place, while a descriptor holds it (Windows removes or
// replaces no file that a descriptor holds open), and a reader of the same process that keeps the
// close of the last writer from having the file alone.
#include "../kept_journal_fixture.h"

// A journal that another program removed, or put another file in place of, is never written into:
// the commit makes its journal anew, so that its name undoes what a death in the commit leaves.
TEST_F(KeptJournalTest, AJournalWhoseNameWentElsewhereIsMadeAnew) {
    for (const bool other_file : {false, true}) {
        KeyedFile* h = open();
        replace(h, 10, "one");
        ASSERT_TRUE(journal_is_spent());
        std::filesystem::remove(journal);
        if (other_file) fx_write(FixtureFile{0, {}}, journal);  // an empty file of its own
        replace(h, 10, "two");
        EXPECT_FALSE(kf_last_commit().journal_kept) << other_file;
        EXPECT_TRUE(journal_is_spent()) << other_file;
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
// writer closes keeps the journal from being removed: it stays, spent, and the next reader and the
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
    EXPECT_TRUE(journal_is_spent()) << "removed while a reader held the file";
    EXPECT_EQ(read_int_record(reader, 10), int_record(10, " b3"));
    KeyedFile* next_reader = open(KF_MODE_READ);
    ASSERT_NE(next_reader, nullptr);
    EXPECT_EQ(read_int_record(next_reader, 30), int_record(30, " a2"));
    EXPECT_TRUE(journal_is_spent());
    EXPECT_EQ(KFILE_close(next_reader), 1);
    EXPECT_EQ(KFILE_close(reader), 1);

    KeyedFile* c = open();
    replace(c, 20, "c1");
    EXPECT_EQ(read_int_record(c, 20), int_record(20, " c1"));
    EXPECT_SOUND(c);
    EXPECT_EQ(KFILE_close(c), 1);
    EXPECT_FALSE(std::filesystem::exists(journal));
}
