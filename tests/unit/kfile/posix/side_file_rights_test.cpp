// What only a POSIX system gives to prove: a side file takes the database file's permissions past
// the umask, and its owner and group where the process may give them, so that another user who may
// write the file may also roll back or finish what a writer that died left.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kfile/lock.h"
#include "kfile/sys_probe.h"
#include "../write_support.h"

namespace {

constexpr int32_t KIND = 9;

struct Umask {
    mode_t saved;
    explicit Umask(mode_t m) : saved(::umask(m)) {}
    ~Umask() { ::umask(saved); }
};

// Runs an add that dies at its first sync, when its side file is made and written.
void add_that_dies_at_its_first_sync(const std::string& path, int32_t key) {
    KeyedFile* h = KFILE_open(path.c_str(), KIND, KF_MODE_UPDATE);
    ASSERT_NE(h, nullptr) << kf_errno;
    kf_sys_probe_reset();
    kf_sys_probe.fault_mode = KF_FAULT_CRASH;
    kf_sys_probe.trace = [](KfSysCallKind kind, int, int, int64_t) {
        if (kind == KF_CALL_SYNC && kf_sys_probe.fail_at == 0) kf_sys_probe.fail_at = kf_sys_probe.total;
    };
    const std::string r = int_record(key, "a record");
    KFILE_add(h, r.data(), static_cast<int32_t>(r.size()));
    kf_sys_probe.trace = nullptr;
    EXPECT_TRUE(kf_sys_probe.fault_fired);
    kf_sys_probe.fail_at = 0;
    handle_abandon(h);
}

}  // namespace

TEST(SideFileRights, TheJournalAndTheRebuiltFileTakeTheFilesModeAndOwner) {
    const ScratchDir dir = scratch_dir();
    const std::string path = dir.path("f");
    const std::string side = path + ".journal";
    const Umask strict(077);
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        int32_t capacity;  // 1: the second add grows the file
    } cases[] = {{"the journal", 10}, {"the rebuilt file of growth", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path);
        std::filesystem::remove(side);
        KeyedFile* h = KFILE_create(path.c_str(), KIND, KEY_INT32, 0, 4, c.capacity, 4);
        ASSERT_NE(h, nullptr);
        const std::string first = int_record(1, "the first");
        ASSERT_EQ(KFILE_add(h, first.data(), static_cast<int32_t>(first.size())), 1);
        ASSERT_EQ(KFILE_close(h), 1);
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        if (root) {
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }

        add_that_dies_at_its_first_sync(path, 2);
        struct stat st{};
        ASSERT_EQ(::stat(side.c_str(), &st), 0) << "no side file was left";
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        if (root) {
            EXPECT_EQ(st.st_uid, 65534u);
            EXPECT_EQ(st.st_gid, 65534u);
        }
        // And it is settled as ever by the next open.
        h = KFILE_open(path.c_str(), KIND, KF_MODE_READ);
        ASSERT_NE(h, nullptr) << KFILE_last_detail();
        EXPECT_SOUND(h);
        KFILE_close(h);
        EXPECT_FALSE(std::filesystem::exists(side));
    }
}
