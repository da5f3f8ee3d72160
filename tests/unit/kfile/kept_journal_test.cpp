// The journal a writing handle keeps between its commits: another handle takes up an empty one,
// and once the last writer has closed none is left; a spent journal undoes nothing, and
// readers and writers pass it by. (posix/kept_journal_posix_test.cpp: what only POSIX allows.)
#include "kept_journal_fixture.h"

// Two writing handles take turns with one journal, and a reader opens and reads beside them; when
// both writers have closed, in either order, no side file is left.
TEST_F(KeptJournalTest, HandlesTakeTurnsWithOneJournalAndNoneIsLeftOnceTheyClose) {
    for (const bool first_closes_first : {true, false}) {
        SetUp();
        KeyedFile* a = open();
        KeyedFile* b = open();
        replace(a, 10, "a1");
        EXPECT_FALSE(kf_last_commit().journal_kept);
        replace(b, 20, "b1");
        replace(a, 30, "a2");
        EXPECT_TRUE(kf_last_commit().journal_kept);
        replace(b, 20, "b2");
        EXPECT_TRUE(kf_last_commit().journal_kept);
        EXPECT_TRUE(journal_is_spent());
        KeyedFile* reader = open(KF_MODE_READ);
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(read_int_record(reader, 20), int_record(20, " b2"));
        EXPECT_EQ(KFILE_close(reader), 1);
        EXPECT_EQ(KFILE_close(first_closes_first ? a : b), 1);
        KeyedFile* last = first_closes_first ? b : a;
        replace(last, 10, "last");
        EXPECT_EQ(read_int_record(last, 10), int_record(10, " last"));
        EXPECT_EQ(read_int_record(last, 30), int_record(30, " a2"));
        EXPECT_SOUND(last);
        EXPECT_EQ(KFILE_close(last), 1);
        EXPECT_FALSE(std::filesystem::exists(journal)) << first_closes_first;
    }
}
