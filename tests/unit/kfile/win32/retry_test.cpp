// Refusals that pass, as virus scanners and indexers cause them on Windows: a program that holds the
// file for a moment without sharing it, a file deleted while a program held it (its name refuses
// every open until that program lets go). The library tries again for a while; a refusal that
// outlasts the tries fails as before.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "kfile/kfile.h"
#include "kfile/sys.h"
#include "kfile_fixture.h"

namespace {

struct Holder {
    HANDLE file;
    DWORD ms;
};

DWORD WINAPI close_later(void* context) {
    auto* holder = static_cast<Holder*>(context);
    ::Sleep(holder->ms);
    ::CloseHandle(holder->file);
    return 0;
}

// Closes the handle after ms on a thread of its own; the caller waits for the thread.
HANDLE close_after(Holder* holder) { return ::CreateThread(nullptr, 0, close_later, holder, 0, nullptr); }

long elapsed_ms(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

struct RetryTest : ::testing::Test {
    ScratchDir dir = scratch_dir();
    std::string path = dir.path("f");
    void SetUp() override {
        KeyedFile* h = KFILE_create(path.c_str(), 1, KEY_INT32, 0, 4, 10, 5);
        ASSERT_NE(h, nullptr) << kf_errno;
        ASSERT_EQ(KFILE_close(h), 1);
    }
    // A scanner's open: the file not shared at all.
    HANDLE scan() {
        const HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
        return file;
    }
};

}  // namespace

TEST_F(RetryTest, AnOpenWaitsOutAScannerThatHoldsTheFileForAMoment) {
    Holder holder{scan(), 150};
    const HANDLE thread = close_after(&holder);
    const auto start = std::chrono::steady_clock::now();
    KeyedFile* h = KFILE_open(path.c_str(), 1, KF_MODE_UPDATE);
    const long took = elapsed_ms(start);
    ::WaitForSingleObject(thread, 10000);
    ::CloseHandle(thread);
    ASSERT_NE(h, nullptr) << kf_errno << " " << KFILE_last_detail();
    EXPECT_GE(took, 100) << "the open did not meet the scanner";
    EXPECT_EQ(KFILE_close(h), 1);
}

TEST_F(RetryTest, ARefusalThatOutlastsTheTriesFailsAsBefore) {
    const HANDLE file = scan();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KFILE_open(path.c_str(), 1, KF_MODE_READ), nullptr);
    EXPECT_EQ(kf_errno, KF_E_OPEN);
    const long took = elapsed_ms(start);
    EXPECT_GE(took, 500);
    EXPECT_LT(took, 5000);
    ::CloseHandle(file);
    // A refusal that no pause mends fails at once: a directory in the file's place.
    const std::string directory = dir.path("d");
    ASSERT_TRUE(::CreateDirectoryA(directory.c_str(), nullptr));
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(KFILE_open(directory.c_str(), 1, KF_MODE_UPDATE), nullptr);
    EXPECT_LT(elapsed_ms(again), 100);
}

// A side file removed while another program held it keeps its name until that program closes it:
// the next change's journal is made once the name is free.
TEST_F(RetryTest, AJournalNameStillBeingDeletedIsWaitedFor) {
    const std::string side = path + ".journal";
    const HANDLE held = ::CreateFileA(side.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      CREATE_NEW, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(::DeleteFileA(side.c_str()));
    // Windows keeps the name of a file being deleted and refuses it with "access denied"; Wine
    // says that the file exists, which no retry may take for a passing refusal.
    const int fd = kf_sys_open_exact(side.c_str(), KF_SYS_CREATE_NEW, 0664);
    const bool pending = fd < 0 && kf_sys_last_errno() == EACCES;
    if (fd >= 0) kf_sys_close(fd);
    if (!pending) {
        ::CloseHandle(held);
        kf_sys_remove(side.c_str());
        GTEST_SKIP() << "this system does not refuse the name of a file being deleted with access denied";
    }
    Holder holder{held, 150};
    const HANDLE thread = close_after(&holder);
    KeyedFile* h = KFILE_open(path.c_str(), 1, KF_MODE_UPDATE);
    ASSERT_NE(h, nullptr) << kf_errno;
    const std::string record(8, 'r');
    EXPECT_EQ(KFILE_add(h, record.data(), 8), 1) << kf_errno << " " << KFILE_last_detail();
    EXPECT_EQ(KFILE_close(h), 1);
    ::WaitForSingleObject(thread, 10000);
    ::CloseHandle(thread);
}

// A side file that a scanner holds without sharing it is seen by the one look at its name (which
// asks for none of its bytes): the open waits the scanner out and settles it (here a side file of
// no kind, set aside), never taking it for none.
TEST_F(RetryTest, ASideFileThatAScannerHoldsIsWaitedForAndSettled) {
    const std::string side = path + ".journal";
    std::FILE* f = std::fopen(side.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("notes of somebody", f);
    std::fclose(f);
    Holder holder{::CreateFileA(side.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), 150};
    ASSERT_NE(holder.file, INVALID_HANDLE_VALUE);
    const HANDLE thread = close_after(&holder);
    const auto start = std::chrono::steady_clock::now();
    KeyedFile* h = KFILE_open(path.c_str(), 1, KF_MODE_UPDATE);
    const long took = elapsed_ms(start);
    ::WaitForSingleObject(thread, 10000);
    ::CloseHandle(thread);
    ASSERT_NE(h, nullptr) << kf_errno << " " << KFILE_last_detail();
    EXPECT_GE(took, 100) << "the open did not meet the scanner";
    EXPECT_EQ(kf_sys_access(side.c_str(), 0), -1) << "the side file was taken for none";
    EXPECT_EQ(kf_sys_access((side + ".kept1").c_str(), 0), 0);
    EXPECT_EQ(KFILE_close(h), 1);
}
