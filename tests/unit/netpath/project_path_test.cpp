#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "kvrmount/kvrmount.h"
#include "kvrmount/mount_system.h"
#include "netpath/project_path.h"
#include "platform/platform.h"
#include "tests/fake/fake_platform.h"
#include "tests/support/mount_table_file.h"

namespace {

namespace fs = std::filesystem;
using mount_test::SEP;

constexpr unsigned PATH_PROBLEM_STYLE = platform::BOX_TASK_MODAL | platform::BOX_ICON_HAND;
const std::string SYNTAX = "had a syntax error and could not be parsed.  Please enter path again.";
const std::string UNREACHABLE = "could not be located or had no read access.  Please enter path again.";
const std::string CAPTION = "Directory Path problem";

// --- the path forms -------------------------------------------------------------------------

struct SplitCase {
    const char* what;
    std::string text;
    int result;
    std::string node;
    std::string path;
};

TEST(SplitNodePath, Forms) {
    const std::string host127(127, 'h');
    const std::string long_local = "\\" + std::string(1022, 'd');
    const std::vector<SplitCase> cases = {
        // 1: two backslashes and a colon after them
        {"host and drive path", "\\\\hostA\\D:\\data\\proj", 1, "hostA", "D:\\data\\proj"},
        {"colon inside the host", "\\\\ho:st\\dir", 1, "ho:st", "dir"},
        {"colon in the host, empty path", "\\\\host:\\", 1, "host:", ""},
        {"colon in the host, no backslash after", "\\\\host:x", 0, "", ""},
        {"empty host", "\\\\\\C:\\x", 1, "", "C:\\x"},
        {"host of 127", "\\\\" + host127 + "\\C:\\x", 1, host127, "C:\\x"},
        {"host of 128", "\\\\" + host127 + "h\\C:\\x", 0, "", ""},
        // 2: an ordinary UNC path goes with this computer's name
        {"unc path", "\\\\srv\\share\\proj", 1, "TESTPC", "\\\\srv\\share\\proj"},
        {"unc host only", "\\\\srv", 1, "TESTPC", "\\\\srv"},
        // 3: rooted on the current drive
        {"current drive root", "\\data\\proj", 1, "", "\\data\\proj"},
        {"backslash and digit", "\\1data", 0, "", ""},
        {"backslash and dot", "\\.\\data", 0, "", ""},
        {"lone backslash", "\\", 0, "", ""},
        // 4: a drive letter and colon, then a backslash or the end
        {"drive path", "C:\\data\\proj", 1, "", "C:\\data\\proj"},
        {"bare drive", "c:", 1, "", "c:"},
        {"drive and forward slash", "C:/data", 0, "", ""},
        {"drive-relative", "C:data", 0, "", ""},
        // 5: host, colon, path
        {"host colon unix path", "hostA:/proj/db", 1, "hostA", "/proj/db"},
        {"two characters, empty path", "ab:", 1, "ab", ""},
        {"any characters after the letter", "h1-x.y:/p:q", 1, "h1-x.y", "/p:q"},
        {"one letter before the first colon", "a:b:c", 0, "", ""},
        {"host of 127", host127 + ":/p", 1, host127, "/p"},
        {"host of 128", host127 + "h:/p", 0, "", ""},
        {"digit first", "1host:/p", 0, "", ""},
        // 6: anything else
        {"empty", "", 0, "", ""},
        {"relative path", "data\\proj", 0, "", ""},
        {"single letter", "x", 0, "", ""},
        {"slash rooted", "/proj/db", 0, "", ""},
        // the working copy's limit
        {"text of 1023", long_local, 1, "", long_local},
        {"text of 1024", long_local + "d", 0, "", ""},
    };
    fake::reset();
    fake::state().computer = "TESTPC";
    for (const SplitCase& c : cases) {
        char node[NODE_NAME_SIZE];
        char path[NODE_PATH_SIZE];
        std::memset(node, '#', sizeof node);
        std::memset(path, '#', sizeof path);
        EXPECT_EQ(split_node_path(c.text.c_str(), node, path), c.result) << c.what;
        EXPECT_EQ(text_of(node), c.node) << c.what;
        EXPECT_EQ(text_of(path), c.path) << c.what;
    }
}

TEST(SplitNodePath, NullTextAndUnusableComputerName) {
    fake::reset();
    char node[NODE_NAME_SIZE] = "#";
    char path[NODE_PATH_SIZE] = "#";
    EXPECT_EQ(split_node_path(nullptr, node, path), 0);
    EXPECT_EQ(text_of(node), "");
    EXPECT_EQ(text_of(path), "");

    // The seam may report up to 255 characters; a name the node buffer cannot hold, or none at
    // all, leaves a UNC path without a node.
    for (const std::string& computer : {std::string(200, 'C'), std::string()}) {
        fake::state().computer = computer;
        std::memset(node, '#', sizeof node);
        EXPECT_EQ(split_node_path("\\\\srv\\share", node, path), 0) << computer.size();
        EXPECT_EQ(text_of(node), "");
        EXPECT_EQ(text_of(path), "");
    }
}

// --- the resolution, with the real mount library --------------------------------------------

// The caller's 256-byte buffer with a guard behind it, filled with a mark.
struct LocalBuffer {
    std::array<char, LOCAL_PATH_SIZE + 64> bytes;
    LocalBuffer() { bytes.fill('#'); }
    char* data() { return bytes.data(); }
    std::string text() const { return std::string(bytes.data(), strnlen(bytes.data(), LOCAL_PATH_SIZE)); }
    bool untouched() const {
        for (char c : bytes) if (c != '#') return false;
        return true;
    }
};

class ResolveProjectPath : public mount_test::TableFolder {
protected:
    void SetUp() override {
        TableFolder::SetUp();
        fake::reset();
        // The UNC form carries the name the seam reports; the library must see the same one.
        char name[256];
        ASSERT_TRUE(kvrmount::this_computer_name(name, sizeof name));
        computer_ = name;
        fake::state().computer = computer_;
        host_root_ = make_dir("hostA");
    }

    void expect_one_message(const std::string& location, const std::string& text) {
        ASSERT_EQ(fake::state().messages.size(), 1u) << location;
        const fake::ShownMessage& m = fake::state().messages[0];
        EXPECT_EQ(m.text, "'" + location + "' " + text);
        EXPECT_EQ(m.caption, CAPTION);
        EXPECT_EQ(m.style, PATH_PROBLEM_STYLE);
    }

    // A location text of form 3 or 4 that exists. On Windows that is a real directory's path;
    // elsewhere such a text is an ordinary relative name, created as it stands in the working
    // directory (the tests run in the build tree).
    std::string existing_local(bool current_drive_form, const std::string& tail = "") {
        std::string leaf = folder_.filename().string() + tail;
        if (SEP == '\\') {
            std::string full = make_dir(leaf);  // below the folder, on the working drive
            return current_drive_form ? full.substr(2) : full;
        }
        std::string text = (current_drive_form ? "\\" : "c:\\") + leaf;
        fs::create_directories(text);
        created_.push_back(text.substr(0, text.find('/')));
        return text;
    }

    void TearDown() override {
        std::error_code ec;
        for (const std::string& p : created_) fs::remove_all(p, ec);
        mount_test::TableFolder::TearDown();
    }

    std::string computer_;
    std::string host_root_;
    std::vector<std::string> created_;
};

TEST_F(ResolveProjectPath, MountedNodeThatExists) {
    use_table("# test mounts\nhostA " + host_root_ + "\n");
    make_dir("hostA/proj/db");
    for (const char* location : {"hostA:/proj/db", "HOSTA:proj\\db"}) {
        LocalBuffer local;
        ASSERT_EQ(resolve_project_path(location, local.data(), 1), 1) << location;
        EXPECT_EQ(local.text(), host_root_ + SEP + "proj" + SEP + "db") << location;
    }
    EXPECT_TRUE(fake::state().messages.empty());
}

// Form 1 with a drive of the node: the drive is a folder of the node's root, so the local path
// is one that Windows can hold (no colon after the root's own).
TEST_F(ResolveProjectPath, NodesDriveIsAFolderOfItsRoot) {
    use_table("hostA " + host_root_ + "\n");
    make_dir("hostA/D/proj/db");
    for (const char* location : {"\\\\hostA\\D:\\proj\\db", "hostA:D:\\proj\\db"}) {
        LocalBuffer local;
        ASSERT_EQ(resolve_project_path(location, local.data(), 1), 1) << location;
        EXPECT_EQ(local.text(), host_root_ + SEP + "D" + SEP + "proj" + SEP + "db") << location;
        EXPECT_EQ(local.text().find(':', 2), std::string::npos) << local.text();
    }
    EXPECT_TRUE(fake::state().messages.empty());
}

TEST_F(ResolveProjectPath, RefusedOrMissingMountIsReportedWithTheLocation) {
    use_table("hostA " + host_root_ + "\n");
    LocalBuffer unknown;
    EXPECT_EQ(resolve_project_path("hostZ:/proj/db", unknown.data(), 1), 0);
    expect_one_message("hostZ:/proj/db", UNREACHABLE);
    EXPECT_TRUE(unknown.untouched());

    // Mounted, but nothing is there: the mount's path stays in the buffer, the message names
    // the caller's text, not the local path.
    fake::state().messages.clear();
    LocalBuffer missing;
    EXPECT_EQ(resolve_project_path("hostA:/no/such/dir", missing.data(), 1), 0);
    expect_one_message("hostA:/no/such/dir", UNREACHABLE);
    EXPECT_EQ(missing.text(), host_root_ + SEP + "no" + SEP + "such" + SEP + "dir");
}

TEST_F(ResolveProjectPath, UncPathGoesWithThisComputersName) {
    // Not named in the table: the library hands the UNC text back as the local path, and the
    // share is tested as it stands (there is no such share here).
    use_table("hostA " + host_root_ + "\n");
    const std::string unc = "\\\\kelm-no-such-server\\share\\proj";
    LocalBuffer local;
    EXPECT_EQ(resolve_project_path(unc.c_str(), local.data(), 1), 0);
    EXPECT_EQ(local.text(), unc);
    expect_one_message(unc, UNREACHABLE);

    // Named in the table: the share is reached below this computer's root.
    KVRMOUNT_unmount_all();
    fake::state().messages.clear();
    std::string unc_root = make_dir("unc");
    make_dir("unc/kelm-no-such-server/share/proj");
    use_table(computer_ + " " + unc_root + "\n");
    LocalBuffer mapped;
    ASSERT_EQ(resolve_project_path(unc.c_str(), mapped.data(), 1), 1);
    EXPECT_EQ(mapped.text(), unc_root + SEP + "kelm-no-such-server" + SEP + "share" + SEP + "proj");
    EXPECT_TRUE(fake::state().messages.empty());
}

TEST_F(ResolveProjectPath, LocalLocationIsTestedAsItStands) {
    use_table("");
    for (bool current_drive : {true, false}) {
        std::string location = existing_local(current_drive);
        LocalBuffer local;
        ASSERT_EQ(resolve_project_path(location.c_str(), local.data(), 1), 1) << location;
        EXPECT_EQ(local.text(), location);
    }
    EXPECT_TRUE(fake::state().messages.empty());

    const std::string missing = "\\kelm_no_such_dir\\proj";
    LocalBuffer local;
    EXPECT_EQ(resolve_project_path(missing.c_str(), local.data(), 1), 0);
    expect_one_message(missing, UNREACHABLE);
    EXPECT_TRUE(local.untouched());
}

// Three backslashes and a drive path: form 1 with an empty node, so nothing is mounted and the
// text itself is tested as a local path.
TEST_F(ResolveProjectPath, EmptyNodeIsTestedAsALocalPath) {
    use_table("hostA " + host_root_ + "\n");
    const std::string missing = "\\\\\\C:\\kelm_no_such_dir";
    LocalBuffer local;
    EXPECT_EQ(resolve_project_path(missing.c_str(), local.data(), 1), 0);
    expect_one_message(missing, UNREACHABLE);
    EXPECT_TRUE(local.untouched());

    // Elsewhere than on Windows such a text is an ordinary relative name: made in the working
    // directory, it is found as it stands.
    if (SEP == '/') {
        const std::string location = "\\\\\\C:\\" + folder_.filename().string();
        fs::create_directories(location);
        created_.push_back(location);
        fake::state().messages.clear();
        LocalBuffer found;
        ASSERT_EQ(resolve_project_path(location.c_str(), found.data(), 1), 1);
        EXPECT_EQ(found.text(), location);
        EXPECT_TRUE(fake::state().messages.empty());
    }
}

TEST_F(ResolveProjectPath, LocalLocationLongerThanTheBufferFails) {
    // An existing directory whose location text is 256 characters, the first length the buffer
    // cannot hold. No longer: beyond 259 characters Windows' own path functions give up.
    const std::string base = existing_local(false);
    ASSERT_LT(base.size() + 2, LOCAL_PATH_SIZE) << "the build tree is too deep for this test";
    std::string tail;
    for (size_t extra = LOCAL_PATH_SIZE - base.size(); extra > 0;) {
        size_t n = extra <= 101 ? extra : (extra - 101 >= 2 ? 101 : extra - 2);
        tail += SEP + std::string(n - 1, 'l');
        extra -= n;
    }
    const std::string location = existing_local(false, tail);
    ASSERT_EQ(location.size(), LOCAL_PATH_SIZE);
    ASSERT_TRUE(platform::file_exists(location.c_str())) << location;

    LocalBuffer local;
    EXPECT_EQ(resolve_project_path(location.c_str(), local.data(), 1), 0);
    expect_one_message(location, UNREACHABLE);
    EXPECT_TRUE(local.untouched());

    // One character less fits.
    const std::string fits = location.substr(0, location.size() - 1);
    fs::create_directories(fits);
    fake::state().messages.clear();
    ASSERT_EQ(resolve_project_path(fits.c_str(), local.data(), 1), 1) << fits;
    EXPECT_EQ(local.text(), fits);
    EXPECT_TRUE(fake::state().messages.empty());
}

TEST_F(ResolveProjectPath, SyntaxErrorIsReportedAndNothingWritten) {
    use_table("hostA " + host_root_ + "\n");
    for (const char* location : {"data\\proj", "a:/proj", "\\9", "\\\\host:x"}) {
        fake::state().messages.clear();
        LocalBuffer local;
        EXPECT_EQ(resolve_project_path(location, local.data(), 1), 0) << location;
        expect_one_message(location, SYNTAX);
        EXPECT_TRUE(local.untouched()) << location;
    }
    for (const char* location : {"", static_cast<const char*>(nullptr)}) {
        fake::state().messages.clear();
        LocalBuffer local;
        EXPECT_EQ(resolve_project_path(location, local.data(), 1), 0);
        expect_one_message("", SYNTAX);
        EXPECT_TRUE(local.untouched());
    }
}

TEST_F(ResolveProjectPath, FlagZeroShowsNothing) {
    use_table("hostA " + host_root_ + "\n");
    const std::string missing_unc = "\\\\kelm-no-such-server\\share";
    for (const char* location : {"data\\proj", "", "hostZ:/proj", "hostA:/no/such", "\\kelm_no_such_dir",
                                 missing_unc.c_str()}) {
        LocalBuffer local;
        EXPECT_EQ(resolve_project_path(location, local.data(), 0), 0) << location;
    }
    EXPECT_TRUE(fake::state().messages.empty());
}

}  // namespace
