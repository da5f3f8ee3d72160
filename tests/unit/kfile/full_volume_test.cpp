// A volume that fills up in the middle of an operation, on the probed library: the operation runs
// once to find its first write that would carry the file past a given size, and then again with
// that write failing, as the system fails a write on a full volume. The same on every system,
// with no file size limit needed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "kfile/sys_probe.h"
#include "test_sys.h"
#include "write_support.h"

namespace {

static_assert(KF_SYS_PROBES_BUILT, "the full volume tests need the probed library");

int64_t g_limit = 0;
int64_t g_first_past = 0;  // the call number of the first write that reaches past g_limit
int g_full_fd = -1;        // the one descriptor whose writes the volume refuses, or -1 for all

void note_write_past(KfSysCallKind kind, int fd, int count, int64_t offset) {
    if (kind != KF_CALL_WRITE || fd < 0 || g_first_past != 0 || (g_full_fd >= 0 && fd != g_full_fd)) return;
    const int64_t at = offset >= 0 ? offset : test_position(fd);
    if (at + count > g_limit) g_first_past = kf_sys_probe.total;
}

// Runs `prepare` and `op` once to find the write that would carry a file past `limit()` bytes (as
// it stands after prepare), then prepares again and runs `op` with that write failing. Returns
// op's result of the second run.
int with_full_volume(const std::function<int64_t()>& limit, const std::function<void()>& prepare,
                     const std::function<int()>& op) {
    prepare();
    g_full_fd = -1;
    g_limit = limit();
    g_first_past = 0;
    kf_sys_probe_reset();
    kf_sys_probe.trace = note_write_past;
    op();
    kf_sys_probe.trace = nullptr;
    EXPECT_NE(g_first_past, 0) << "no write reaches past " << g_limit << " bytes";
    prepare();
    kf_sys_probe_reset();
    kf_sys_probe.fail_at = g_first_past;
    kf_sys_probe.fault_mode = KF_FAULT_ERROR;
    const int r = op();
    EXPECT_TRUE(kf_sys_probe.fault_fired);
    kf_sys_probe.fail_at = 0;
    return r;
}

struct FullVolume : ::testing::Test {
    ScratchDir dir = scratch_dir();
    std::string path = dir.path("f");
    KeyedFile* h = nullptr;
    FixtureFile f;

    void TearDown() override {
        if (h) {
            EXPECT_EQ(KFILE_close(h), 1);
        }
    }
    // A leaf of the keys 10, 20 and 30, each record its key and " rec <key>", written and opened.
    void lay_out(int32_t capacity, int32_t growth) {
        if (h) KFILE_close(h);
        lay_out_three_records(f, capacity);
        fx_set_word(f, 24, growth);
        fx_write(f, path);
        h = KFILE_open(path.c_str(), 1, KF_MODE_UPDATE);
        ASSERT_NE(h, nullptr) << kf_errno;
    }
    std::string read(int32_t key) { return read_int_record(h, key); }
};

}  // namespace

// The byte that extends a new file to its node area cannot be written: without it the file could
// never be opened, so the create is not reported as done.
TEST_F(FullVolume, ACreateThatCannotReachItsNodeAreaIsNotReportedAsDone) {
    KeyedFile* created = nullptr;
    const int r = with_full_volume(
        [] { return 1000; }, [&] { std::filesystem::remove(path); },
        [&] {
            created = KFILE_create(path.c_str(), 18, KEY_STRING, 0, 20, 50, 5);  // needs 6632 bytes
            if (!created) return kf_errno;
            KFILE_close(created);
            return 1;
        });
    EXPECT_EQ(r, KF_E_WRITE);
    EXPECT_FALSE(std::filesystem::exists(path)) << "a failed create left its file, which would block the next";
    // The new file is made whole beside its name before it takes it; the account names the file.
    EXPECT_EQ(std::string(KFILE_last_detail()), "cannot write " + path + ": " + std::strerror(EIO));
}

// The cause of a failed change outlives the close that follows it, so that a caller that opens,
// changes and closes (as the project database's operations do) can still give it.
TEST_F(FullVolume, ACloseAfterAFailedChangeKeepsItsCause) {
    const std::string longer = int_record(20, " a longer record");
    const int r = with_full_volume([&] { return static_cast<int64_t>(f.bytes.size()); }, [&] { lay_out(10, 5); },
                                   [&] { return KFILE_replace(h, longer.data(), static_cast<int32_t>(longer.size())); });
    EXPECT_EQ(r, KF_E_FAIL);
    const std::string cause = KFILE_last_detail();
    EXPECT_EQ(cause, "cannot write " + path + ": " + std::strerror(EIO));
    ASSERT_EQ(KFILE_close(h), 1);
    h = nullptr;
    EXPECT_EQ(KFILE_last_detail(), cause);
    EXPECT_EQ(KFILE_close(nullptr), KF_E_FAIL);
    EXPECT_STREQ(KFILE_last_detail(), "");
}

// A longer replace deletes the old version and then cannot append the new one: the old record is
// put back, and the file is as it was. With a growth before the frame, the old record is put back
// where the growth moved it.
TEST_F(FullVolume, AReplaceWhoseFrameCannotBeWrittenPutsTheOldRecordBack) {
    const std::string temp = dir.path("tmp");
    std::filesystem::create_directory(temp);
    test_set_env("TEMP", temp.c_str());
    struct Case {
        const char* what;
        int32_t capacity;
        int32_t growth;
        int64_t room;  // bytes the volume takes beyond the laid-out file
    };
    const Case cases[] = {
        {"no growth", 10, 5, 0},
        // Three records over capacity 2; 2 to 4 takes one node slot more, and the rebuilt file its
        // 72 bytes of trailer while it is made beside the file.
        {"after a growth", 2, 2, 244 + 72},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string longer = int_record(20, " a longer record");
        kf_errno = 0;
        const int r = with_full_volume(
            [&] { return static_cast<int64_t>(f.bytes.size()) + c.room; }, [&] { lay_out(c.capacity, c.growth); },
            [&] { return KFILE_replace(h, longer.data(), static_cast<int32_t>(longer.size())); });
        EXPECT_EQ(r, KF_E_FAIL);
        EXPECT_EQ(kf_errno, KF_E_WRITE);  // the add's code
        EXPECT_EQ(h->capacity, c.room ? c.capacity + c.growth : c.capacity);  // a growth stands
        EXPECT_EQ(read(20), int_record(20, " rec 20"));
        EXPECT_EQ(h->record_count, 3);
        EXPECT_SOUND(h);
        if (c.room == 0) {
            ASSERT_EQ(KFILE_close(h), 1);
            h = nullptr;
            EXPECT_EQ(fx_read_file(path), f.bytes);
        }
    }
}

// The volume has room for the rebuilt file beside the file, but not for the file's new length:
// the growth fails before any old byte is overwritten, and the file is the old one whole, with no
// side file left to stop its readers; with room again, the growth is done.
TEST_F(FullVolume, AGrowthWithoutRoomForTheNewLengthLeavesTheOldFileWhole) {
    const int r = with_full_volume(
        [&] {
            g_full_fd = h->fd;  // the side file has its room: only the file's own writes meet the full volume
            return static_cast<int64_t>(f.bytes.size());
        },
        [&] { lay_out(4, 4); }, [&] { return KFILE_grow(h); });
    EXPECT_EQ(r, KF_E_FAIL);
    EXPECT_EQ(h->last_error, KF_E_WRITE);
    EXPECT_EQ(std::string(KFILE_last_detail()), "cannot write " + path + ": " + std::strerror(EIO));
    EXPECT_FALSE(std::filesystem::exists(path + ".journal"));
    EXPECT_EQ(h->capacity, 4);
    EXPECT_EQ(fx_read_file(path), f.bytes) << "old bytes were overwritten before the new length was reserved";
    KeyedFile* reader = KFILE_open(path.c_str(), 1, KF_MODE_READ);
    ASSERT_NE(reader, nullptr) << KFILE_last_detail();
    for (int32_t key : {10, 20, 30}) EXPECT_EQ(read_int_record(reader, key), int_record(key, " rec " + std::to_string(key)));
    EXPECT_EQ(KFILE_close(reader), 1);
    EXPECT_SOUND(h);

    EXPECT_EQ(KFILE_grow(h), 1);
    EXPECT_EQ(h->capacity, 8);
    for (int32_t key : {10, 20, 30}) EXPECT_EQ(read(key), int_record(key, " rec " + std::to_string(key)));
    EXPECT_SOUND(h);
}
