// A node that cannot be read in the middle of a change fails the change, whatever step met it,
// and the file stays as it was: a search that fails is never taken for a key that is not there.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "kfile/sys_probe.h"
#include "test_sys.h"
#include "write_support.h"

namespace {

static_assert(KF_SYS_PROBES_BUILT, "the failed read tests need the probed library");

// The first read that takes in the byte at g_fail_offset fails; later reads of it succeed.
int64_t g_fail_offset = -1;
void fail_first_read_of(KfSysCallKind kind, int, int count, int64_t offset) {
    if (kind != KF_CALL_READ || g_fail_offset < 0 || offset < 0) return;
    if (offset > g_fail_offset || offset + count <= g_fail_offset) return;
    kf_sys_probe.fault_mode = KF_FAULT_ERROR;
    kf_sys_probe.fail_at = kf_sys_probe.total;
    g_fail_offset = -1;
}

}  // namespace

TEST(FailedRead, AChangeWhoseNodeCannotBeReadFailsAndLeavesTheFile) {
    const ScratchDir dir = scratch_dir();
    const std::string path = dir.path("f");
    const struct {
        const char* what;
        std::function<int(KeyedFile*)> act;
        int result;
        int kf_errno_after;  // 12345: left as it was
    } cases[] = {
        {"delete", [](KeyedFile* h) { const int32_t k = 10; return KFILE_delete(h, &k); }, KF_E_READ, KF_E_READ},
        {"add", [](KeyedFile* h) {
             const std::string r = int_record(12, " rec 12");
             return KFILE_add(h, r.data(), static_cast<int32_t>(r.size()));
         }, KF_E_READ, KF_E_READ},
        {"replace", [](KeyedFile* h) {
             const std::string r = int_record(10, " a record longer than the one it replaces");
             return KFILE_replace(h, r.data(), static_cast<int32_t>(r.size()));
         }, KF_E_FAIL, 12345},
    };
    for (const auto& c : cases) {
        FixtureFile f = fx_file(1, KEY_INT32, 50, 10);
        const FxTree tree = fx_tree(f, FxNode{{ikey(20)}, {FxNode{{ikey(10), ikey(15)}, {}}, FxNode{{ikey(30), ikey(40)}, {}}}});
        fx_write(f, path);
        KeyedFile* h = KFILE_open(path.c_str(), 1, KF_MODE_UPDATE);
        ASSERT_NE(h, nullptr) << c.what;

        kf_sys_probe_reset();
        g_fail_offset = tree.node_offsets[1];  // the leaf that holds 10 and 15
        kf_sys_probe.trace = fail_first_read_of;
        kf_errno = 12345;
        EXPECT_EQ(c.act(h), c.result) << c.what;
        kf_sys_probe.trace = nullptr;
        EXPECT_TRUE(kf_sys_probe.fault_fired) << c.what;
        kf_sys_probe.fail_at = 0;
        EXPECT_EQ(kf_errno, c.kf_errno_after) << c.what;
        EXPECT_EQ(h->last_error, KF_E_READ) << c.what;
        EXPECT_EQ(read_int_record(h, 10), fx_record(f, ikey(10))) << c.what;
        ASSERT_EQ(KFILE_close(h), 1) << c.what;
        EXPECT_EQ(fx_read_file(path), f.bytes) << c.what;
        std::filesystem::remove(path);
    }
}
