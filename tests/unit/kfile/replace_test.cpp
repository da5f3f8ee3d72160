// Replacing records: in place when the new version fits the old frame, by delete and add when it
// is longer, and the old record put back when that add fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_sys.h"
#include "write_support.h"

namespace {

struct ReplaceTest : ::testing::Test {
    ScratchDir dir = scratch_dir();
    std::string path = dir.path("f");
    KeyedFile* h = nullptr;
    FixtureFile f;
    FxTree t;

    // A leaf of the keys 10, 20 and 30, each record its key and " rec <key>".
    void lay_out(int32_t capacity = 10) {
        t = lay_out_three_records(f, capacity);
        fx_write(f, path);
        open();
    }
    void open() {
        h = KFILE_open(path.c_str(), 1, KF_MODE_UPDATE);
        ASSERT_NE(h, nullptr) << kf_errno;
    }
    std::string read(int32_t key) { return read_int_record(h, key); }
    int replace(const std::string& record) { return KFILE_replace(h, record.data(), static_cast<int32_t>(record.size())); }
    void close() {
        ASSERT_EQ(KFILE_close(h), 1);
        h = nullptr;
    }
    void TearDown() override {
        if (h) {
            EXPECT_EQ(KFILE_close(h), 1);
        }
    }
};

// Writes `record` over the frame at `frame` of the laid-out file, as an in-place replace does.
void overwrite_frame(FixtureFile& f, int32_t frame, const std::string& record) {
    fx_set_word(f, frame + 4, static_cast<int32_t>(record.size()));
    for (size_t i = 0; i < record.size(); ++i) f.bytes.at(static_cast<size_t>(frame) + 8 + i) = static_cast<unsigned char>(record[i]);
}

}  // namespace

TEST_F(ReplaceTest, RecordThatFitsIsWrittenInPlace) {
    lay_out();
    const int32_t f20 = t.frame_of.at("20");
    const std::string same_length = int_record(20, " new 20");
    ASSERT_EQ(replace(same_length), 1);
    EXPECT_EQ(read(20), same_length);
    overwrite_frame(f, f20, same_length);
    EXPECT_SOUND(h);
    close();
    EXPECT_TRUE(same_bytes(fx_read_file(path), f.bytes, fx_data_start(10)));

    // Shorter: the frame takes the shorter length and the old tail stays behind it. The next
    // version of the old length no longer fits: it is deleted and added at the end of the file.
    open();
    const std::string shorter = int_record(20, "s");
    ASSERT_EQ(replace(shorter), 1);
    overwrite_frame(f, f20, shorter);
    EXPECT_TRUE(same_bytes(fx_read_file(path), f.bytes, fx_data_start(10)));
    KfCheckStats stats{};
    EXPECT_EQ(check_problems(h, &stats), std::vector<std::string>{});
    EXPECT_EQ(stats.unframed_spans, 1);  // the tail of the shortened record
    const int32_t end = h->end_offset;
    ASSERT_EQ(replace(same_length), 1);
    EXPECT_EQ(read(20), same_length);
    EXPECT_EQ(h->record_count, 3);
    EXPECT_EQ(h->end_offset, end + 8 + static_cast<int32_t>(same_length.size()));
    EXPECT_SOUND(h);
    close();

    // The old frame is marked deleted; the leaf lost 20 and took it back with its new frame.
    fx_set_word(f, f20, 1);
    const int32_t moved = fx_frame(f, same_length);
    EXPECT_EQ(moved, end);
    fx_set_word(f, t.node_offsets[0] + 8, moved);
    EXPECT_TRUE(same_bytes(fx_read_file(path), f.bytes, fx_data_start(10)));
}

TEST_F(ReplaceTest, LongerRecordMovesToTheEndOfTheFile) {
    lay_out();
    const int32_t f30 = t.frame_of.at("30");
    const int32_t end = h->end_offset;
    const std::string longer = int_record(30, " rec 30!");  // one byte longer
    ASSERT_EQ(replace(longer), 1);
    EXPECT_EQ(read(30), longer);
    EXPECT_EQ(h->record_count, 3);
    EXPECT_SOUND(h);
    close();
    fx_set_word(f, f30, 1);
    fx_set_word(f, t.node_offsets[0] + 12, fx_frame(f, longer));
    EXPECT_EQ(fx_word(f, t.node_offsets[0] + 12), end);
    EXPECT_TRUE(same_bytes(fx_read_file(path), f.bytes, fx_data_start(10)));
}

TEST_F(ReplaceTest, RefusedReplacesChangeNothing) {
    lay_out();
    fx_set_word(f, t.frame_of.at("30"), 1);  // 30's frame deleted while its key stayed
    close();
    fx_write(f, path);
    open();
    const struct {
        const char* what;
        std::string record;
        int expected_errno;
        int expected_last_error;
    } cases[] = {
        {"key not in the file", int_record(25, " rec 25"), 12345, KF_E_NOTFOUND},
        {"frame marked deleted", int_record(30, " rec 30"), 12345, 0},
        {"record shorter than its key", "abc", KF_E_BADRECORD, 0},
    };
    for (const auto& c : cases) {
        kf_errno = 12345;
        h->last_error = 0;
        EXPECT_EQ(replace(c.record), KF_E_FAIL) << c.what;
        EXPECT_EQ(kf_errno, c.expected_errno) << c.what;
        EXPECT_EQ(h->last_error, c.expected_last_error) << c.what;
    }
    close();
    EXPECT_EQ(fx_read_file(path), f.bytes);

    h = KFILE_open(path.c_str(), 1, KF_MODE_READ);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(replace(int_record(10, " rec 10")), KF_E_FAIL);
    EXPECT_EQ(kf_errno, KF_E_READONLY);
}

// The longer version's add fails after its delete succeeded: the growth it needs is refused (this
// foreign file holds more records than its capacity and cannot grow). The old record comes back
// and the file is as it was.
TEST_F(ReplaceTest, FailedAddAfterTheDeletePutsTheOldRecordBack) {
    t = lay_out_three_records(f, 2);
    fx_set_word(f, 24, 0);
    fx_write(f, path);
    open();
    kf_errno = 0;
    EXPECT_EQ(replace(int_record(20, " a longer record")), KF_E_FAIL);
    EXPECT_EQ(kf_errno, KF_E_FAIL);  // the add's code
    EXPECT_EQ(read(20), int_record(20, " rec 20"));
    EXPECT_EQ(h->record_count, 3);
    EXPECT_SOUND(h);
    close();
    EXPECT_EQ(fx_read_file(path), f.bytes);
}

