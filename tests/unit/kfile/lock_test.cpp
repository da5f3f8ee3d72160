// The lock between programs, in one process: descriptors of one file stand in for programs (the
// locks belong to the open file, not to the process), so that every case is exact and quick. A
// wait that runs out answers KF_E_BUSY and leaves nothing held; new readers wait behind a writer
// whose turn it is; a writer of a process writes while a reader of the same process is open, and
// the reader then sees what changed.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "kfile/sys.h"
#include "write_support.h"

namespace {

constexpr int32_t SHORT_WAIT = 60;

struct LockTest : ::testing::Test {
    ScratchDir dir = scratch_dir();
    std::string path = dir.path("f");
    int32_t wait_before = KFILE_set_lock_wait(SHORT_WAIT);
    std::vector<int> descriptors;

    void SetUp() override {
        KeyedFile* h = KFILE_create(path.c_str(), 1, KEY_INT32, 0, 4, 10, 5);
        ASSERT_NE(h, nullptr) << kf_errno;
        for (int32_t k : {10, 20, 30}) ASSERT_EQ(KFILE_add(h, int_record(k, "abcd").data(), 8), 1);
        ASSERT_EQ(KFILE_close(h), 1);
    }
    void TearDown() override {
        for (int fd : descriptors) kf_sys_close(fd);
        KFILE_set_lock_wait(wait_before);
    }
    // A descriptor of the file, as another program would hold it.
    int other() {
        const int fd = kf_sys_open(path.c_str(), KF_SYS_RDWR, 0);
        EXPECT_GE(fd, 0);
        descriptors.push_back(fd);
        return fd;
    }
    // Whether no descriptor but the ones the test holds itself keeps any byte of the lock.
    ::testing::AssertionResult nothing_held() {
        const int fd = kf_sys_open(path.c_str(), KF_SYS_RDWR, 0);
        for (KfLockByte b : {KF_LOCK_FILE, KF_LOCK_WAITING, KF_LOCK_WRITER}) {
            if (kf_sys_test_lock(fd, KF_LOCK_EXCLUSIVE, b) != 0) {
                kf_sys_close(fd);
                return ::testing::AssertionFailure() << "lock byte " << b << " is still held";
            }
        }
        kf_sys_close(fd);
        return ::testing::AssertionSuccess();
    }
};

int read_key(KeyedFile* h, int32_t key) {
    char buf[64];
    int32_t len = 0;
    return KFILE_read(h, &key, buf, sizeof buf, &len, "eq");
}

long elapsed_ms(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

// Locks of the open file, not of the process: two descriptors of one process keep each other out,
// and closing one never drops the other's lock (process locks would do both).
TEST_F(LockTest, LocksBelongToTheOpenFileNotToTheProcess) {
    const int a = other();
    const int b = other();
    ASSERT_EQ(kf_sys_try_lock(a, KF_LOCK_EXCLUSIVE), 0);
    EXPECT_EQ(kf_sys_try_lock(b, KF_LOCK_SHARED), 1);
    EXPECT_EQ(kf_sys_test_lock(b, KF_LOCK_SHARED, KF_LOCK_FILE), 1);
    ASSERT_EQ(kf_sys_unlock(a), 0);
    EXPECT_EQ(kf_sys_test_lock(b, KF_LOCK_EXCLUSIVE, KF_LOCK_FILE), 0);

    ASSERT_EQ(kf_sys_try_lock(a, KF_LOCK_SHARED), 0);
    const int passing = kf_sys_open(path.c_str(), KF_SYS_RDONLY, 0);
    ASSERT_GE(passing, 0);
    kf_sys_close(passing);
    EXPECT_EQ(kf_sys_try_lock(b, KF_LOCK_EXCLUSIVE), 1) << "the close of another descriptor dropped the lock";
    EXPECT_EQ(kf_sys_try_lock(b, KF_LOCK_SHARED), 0);
}

// A wait that runs out answers KF_E_BUSY after about the time set, and the program that gave up
// holds no byte of the lock: not the file's, not the waiting lock it announced itself on, not a
// writer's turn. Readers, writers, and writers whose turn came while readers were inside.
TEST_F(LockTest, AWaitThatRunsOutIsBusyAndLeavesNothingHeld) {
    const int writer = other();
    ASSERT_EQ(kf_sys_try_lock(writer, KF_LOCK_EXCLUSIVE, KF_LOCK_WRITER), 0);
    ASSERT_EQ(kf_sys_try_lock(writer, KF_LOCK_EXCLUSIVE), 0);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KFILE_open(path.c_str(), 1, KF_MODE_READ), nullptr);
    EXPECT_EQ(kf_errno, KF_E_BUSY);
    EXPECT_GE(elapsed_ms(start), SHORT_WAIT - 5);  // the clocks count whole milliseconds
    EXPECT_LT(elapsed_ms(start), SHORT_WAIT + 2000);

    KeyedFile* update = KFILE_open(path.c_str(), 1, KF_MODE_UPDATE);
    EXPECT_EQ(update, nullptr);  // its first read waits as any read
    EXPECT_EQ(kf_errno, KF_E_BUSY);
    kf_sys_unlock(writer);
    kf_sys_unlock(writer, KF_LOCK_WRITER);
    update = KFILE_open(path.c_str(), 1, KF_MODE_UPDATE);
    ASSERT_NE(update, nullptr) << kf_errno;

    // The handle stays open after each refusal: what it announced must not outlive the refusal.
    ASSERT_EQ(kf_sys_try_lock(writer, KF_LOCK_EXCLUSIVE, KF_LOCK_WRITER), 0);
    ASSERT_EQ(kf_sys_try_lock(writer, KF_LOCK_EXCLUSIVE), 0);
    EXPECT_EQ(read_key(update, 10), KF_E_BUSY);
    EXPECT_EQ(KFILE_add(update, int_record(40, "abcd").data(), 8), KF_E_BUSY);
    kf_sys_unlock(writer);
    kf_sys_unlock(writer, KF_LOCK_WRITER);
    EXPECT_TRUE(nothing_held()) << "after a reader and a writer gave up";

    // A reader inside: the writer takes its turn, waits for the reader, and gives the turn back.
    const int reader = other();
    ASSERT_EQ(kf_sys_try_lock(reader, KF_LOCK_SHARED), 0);
    EXPECT_EQ(KFILE_add(update, int_record(40, "abcd").data(), 8), KF_E_BUSY);
    kf_sys_unlock(reader);
    EXPECT_TRUE(nothing_held()) << "after a writer gave up waiting for a reader";

    EXPECT_EQ(KFILE_add(update, int_record(40, "abcd").data(), 8), 1);
    EXPECT_EQ(read_key(update, 40), 1);
    EXPECT_EQ(KFILE_close(update), 1);
    EXPECT_TRUE(nothing_held());
}

// Once a writer waits, new readers wait behind it, though the file itself is free; readers inside
// stay until they are done. A writer that comes while others wait goes behind them.
TEST_F(LockTest, NewReadersWaitBehindAWaitingWriter) {
    const int writer = other();
    ASSERT_EQ(kf_sys_try_lock(writer, KF_LOCK_EXCLUSIVE, KF_LOCK_WRITER), 0);
    EXPECT_EQ(KFILE_open(path.c_str(), 1, KF_MODE_READ), nullptr);
    EXPECT_EQ(kf_errno, KF_E_BUSY);
    kf_sys_unlock(writer, KF_LOCK_WRITER);
    KeyedFile* reader = KFILE_open(path.c_str(), 1, KF_MODE_READ);
    ASSERT_NE(reader, nullptr) << kf_errno;
    EXPECT_EQ(read_key(reader, 20), 1);

    // Somebody waits: a writer that comes goes behind it, taking its turn only at a later look,
    // after a pause; a waiter that never takes its turn keeps nobody out for good.
    const int waiter = other();
    ASSERT_EQ(kf_sys_try_lock(waiter, KF_LOCK_SHARED, KF_LOCK_WAITING), 0);
    KeyedFile* update = KFILE_open(path.c_str(), 1, KF_MODE_UPDATE);
    ASSERT_NE(update, nullptr) << kf_errno;
    EXPECT_EQ(KFILE_close(reader), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KFILE_add(update, int_record(40, "abcd").data(), 8), 1);
    EXPECT_GE(elapsed_ms(start), 1) << "the writer went ahead of one that waited";
    EXPECT_EQ(KFILE_close(update), 1);
}

// One program may hold a reader and a writer of a file at once: the writer's change makes the
// process's readers give up their lock, and each reader sees the change at its next read, a delete
// by another handle included.
TEST_F(LockTest, AWriterWritesWhileAReaderOfItsProcessIsOpenAndTheReaderSeesIt) {
    KeyedFile* reader = KFILE_open(path.c_str(), 1, KF_MODE_READ);
    ASSERT_NE(reader, nullptr) << kf_errno;
    KeyedFile* second = KFILE_open(path.c_str(), 1, KF_MODE_READ);
    ASSERT_NE(second, nullptr) << kf_errno;
    EXPECT_EQ(read_key(reader, 20), 1);
    KeyedFile* writer = KFILE_open(path.c_str(), 1, KF_MODE_UPDATE);
    ASSERT_NE(writer, nullptr) << kf_errno;
    const int32_t twenty = 20;
    EXPECT_EQ(KFILE_delete(writer, &twenty), 1) << kf_errno;
    EXPECT_EQ(KFILE_add(writer, int_record(50, "abcd").data(), 8), 1) << kf_errno;
    for (KeyedFile* r : {reader, second}) {
        EXPECT_EQ(read_key(r, 20), KF_E_NOTFOUND) << "a reader blind to the other handle's delete";
        EXPECT_EQ(read_key(r, 50), 1);
        EXPECT_EQ(r->record_count, 3);
    }
    // The readers took the file again with those reads; the next write makes them give it up again.
    EXPECT_EQ(KFILE_add(writer, int_record(60, "abcd").data(), 8), 1);
    EXPECT_EQ(KFILE_close(second), 1);
    EXPECT_EQ(KFILE_close(reader), 1);
    EXPECT_EQ(KFILE_close(writer), 1);
}

// Two handles opened for update take turns on a tree of several levels: each keeps the nodes it
// read between its operations, and each sees at its next operation what the other changed, since
// its view of the file tells it that its nodes are no longer the file's.
TEST_F(LockTest, WritersThatTakeTurnsSeeEachOthersChangesThroughTheNodesTheyHold) {
    KeyedFile* a = KFILE_open(path.c_str(), 1, KF_MODE_UPDATE);
    ASSERT_NE(a, nullptr) << kf_errno;
    KeyedFile* b = KFILE_open(path.c_str(), 1, KF_MODE_UPDATE);
    ASSERT_NE(b, nullptr) << kf_errno;
    std::set<int32_t> present = {10, 20, 30};
    const auto expect_keys = [&](KeyedFile* h, const char* who) {
        for (int32_t k = 1; k <= 130; ++k) EXPECT_EQ(read_key(h, k), present.count(k) ? 1 : KF_E_NOTFOUND) << who << " " << k;
    };
    for (int32_t k = 31; k <= 90; ++k) {
        ASSERT_EQ(KFILE_add(a, int_record(k, "abcd").data(), 8), 1) << k;
        present.insert(k);
    }
    expect_keys(a, "a, its own adds");
    expect_keys(b, "b, after a's adds");
    for (int32_t k = 32; k <= 90; k += 2) {
        ASSERT_EQ(KFILE_delete(b, int_record(k, "").data()), 1) << k;
        present.erase(k);
    }
    for (int32_t k = 100; k <= 130; ++k) {
        ASSERT_EQ(KFILE_add(b, int_record(k, "abcd").data(), 8), 1) << k;
        present.insert(k);
    }
    expect_keys(a, "a, after b's deletes and adds");
    for (int32_t k = 101; k <= 130; k += 2) {
        ASSERT_EQ(KFILE_delete(a, int_record(k, "").data()), 1) << k;
        present.erase(k);
    }
    expect_keys(b, "b, after a's deletes");
    EXPECT_SOUND(a);
    EXPECT_EQ(KFILE_close(a), 1);
    EXPECT_EQ(KFILE_close(b), 1);
}
