#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kvrmount/kvrmount.h"
#include "kvrmount/mount_system.h"
#include "kvrmount/mount_table.h"
#include "tests/support/mount_table_file.h"

using kvrmount::LineKind;
using kvrmount::MountEntry;

namespace {

// A caller's 256-byte buffer with a guard behind it, both filled with a mark, so that a test
// sees every byte written, including any past the buffer.
struct GuardedBuffer {
    static constexpr size_t SIZE = kvrmount::LOCAL_PATH_SIZE;
    std::array<char, SIZE + 64> bytes;
    GuardedBuffer() { bytes.fill('#'); }
    char* data() { return bytes.data(); }
    std::string text() const { return std::string(bytes.data(), strnlen(bytes.data(), SIZE)); }
    bool untouched() const {
        for (char c : bytes) if (c != '#') return false;
        return true;
    }
    bool guard_untouched() const {
        for (size_t i = SIZE; i < bytes.size(); ++i) if (bytes[i] != '#') return false;
        return true;
    }
};

struct LineCase {
    const char* what;
    std::string line;
    LineKind kind;
    std::string node;
    std::string root;
};

TEST(MountLine, Forms) {
    const std::string node127(127, 'n');
    std::string root255(255, 'r');
    root255[0] = '/';
    const std::vector<LineCase> cases = {
        {"empty", "", LineKind::nothing, "", ""},
        {"blanks and tabs", "  \t  ", LineKind::nothing, "", ""},
        {"comment", "# hostA /srv/a", LineKind::nothing, "", ""},
        {"indented comment", "   # note", LineKind::nothing, "", ""},
        {"posix root", "hostA /srv/a", LineKind::entry, "hostA", "/srv/a"},
        {"tab, trailing blanks", "\thostA\tD:\\data\\a  \t", LineKind::entry, "hostA", "D:\\data\\a"},
        {"bare drive", "hostA D:", LineKind::entry, "hostA", "D:"},
        {"unc root", "hostB   \\\\srv\\share\\dir", LineKind::entry, "hostB", "\\\\srv\\share\\dir"},
        {"root with blanks", "hostC C:\\Program Files\\kvr data", LineKind::entry, "hostC",
         "C:\\Program Files\\kvr data"},
        {"hash inside a name", "host#1 /srv/x", LineKind::entry, "host#1", "/srv/x"},
        {"node without root", "hostD", LineKind::malformed, "", ""},
        {"node and blanks", "hostD   ", LineKind::malformed, "", ""},
        {"relative root", "hostE srv\\e", LineKind::malformed, "", ""},
        {"control character", "hostF /srv/\x01" "f", LineKind::malformed, "", ""},
        {"node of 127", node127 + " /srv", LineKind::entry, node127, "/srv"},
        {"node of 128", node127 + "n /srv", LineKind::malformed, "", ""},
        {"root of 255", "hostG " + root255, LineKind::entry, "hostG", root255},
        {"root of 256", "hostG " + root255 + "r", LineKind::malformed, "", ""},
    };
    for (const LineCase& c : cases) {
        MountEntry entry;
        std::memset(&entry, '#', sizeof entry);
        EXPECT_EQ(kvrmount::parse_mount_line(c.line, entry), c.kind) << c.what;
        if (c.kind == LineKind::entry) {
            EXPECT_EQ(text_of(entry.node), c.node) << c.what;
            EXPECT_EQ(text_of(entry.root), c.root) << c.what;
        } else {
            EXPECT_EQ(entry.node[0], '#') << c.what << ": entry written";
        }
    }
}

TEST(MountTable, SkipsWhatIsNotAnEntryAndKeepsTheRest) {
    const std::string text =
        "# mount table\r\n"
        "\r\n"
        "hostA /srv/a\r\n"
        "broken\n"
        "hostB relative\n"
        "   \n"
        "hostC D:\\c\n"
        "HOSTA /srv/second\n"
        "hostD /srv/d";  // no line end after the last line
    std::vector<MountEntry> table = kvrmount::parse_mount_table(text);
    ASSERT_EQ(table.size(), 4u);
    EXPECT_EQ(text_of(table[0].root), "/srv/a");
    EXPECT_EQ(text_of(table[1].root), "D:\\c");
    EXPECT_EQ(text_of(table[3].node), "hostD");
    EXPECT_EQ(text_of(table[3].root), "/srv/d");

    // Names compare without regard to case, and the first line for a node wins.
    const MountEntry* a = kvrmount::find_mount(table, "HostA");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(text_of(a->root), "/srv/a");
    EXPECT_EQ(kvrmount::find_mount(table, "broken"), nullptr);
    EXPECT_EQ(kvrmount::find_mount(table, "host"), nullptr);
}

struct MapCase {
    const char* what;
    std::string node;
    std::string path;
    char separator;
    bool mounted;
    std::string local;
};

// The sample table of the site's package is a "commented sample": every line of it is a comment
// or blank, so that a site that leaves it as it is mounts nothing it did not name.
TEST(MountTable, ThePackagesSampleHoldsOnlyComments) {
    std::FILE* file = std::fopen(KVRMOUNT_SAMPLE_TABLE, "rb");
    ASSERT_NE(file, nullptr) << KVRMOUNT_SAMPLE_TABLE;
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    std::fclose(file);
    ASSERT_FALSE(text.empty());
    size_t lines = 0;
    for (size_t start = 0; start < text.size(); ++lines) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        MountEntry entry{};
        EXPECT_EQ(kvrmount::parse_mount_line(line, entry), LineKind::nothing) << line;
        start = end + 1;
    }
    EXPECT_GT(lines, 5u);
    EXPECT_TRUE(kvrmount::parse_mount_table(text).empty());
}

TEST(MapMount, JoinsRootAndPath) {
    const std::vector<MountEntry> table = kvrmount::parse_mount_table(
        "hosta Z:\\srv\\a\n"
        "drive D:\\\n"
        "bare E:\n"
        "share \\\\srv\\share\n"
        "posix /srv/p\n");
    const std::vector<MapCase> cases = {
        {"slashes turned", "hostA", "/proj/db", '\\', true, "Z:\\srv\\a\\proj\\db"},
        {"case of the node", "HOSTA", "proj\\db", '\\', true, "Z:\\srv\\a\\proj\\db"},
        {"root ends in a separator", "drive", "/x", '\\', true, "D:\\x"},
        {"bare drive root", "bare", "x/y", '\\', true, "E:\\x\\y"},
        {"unc root", "share", "dir/sub", '\\', true, "\\\\srv\\share\\dir\\sub"},
        {"empty path", "hostA", "", '\\', true, "Z:\\srv\\a"},
        {"only slashes", "drive", "//", '\\', true, "D:\\"},
        {"posix separator", "posix", "/a\\b/c", '/', true, "/srv/p/a/b/c"},
        // A drive of the node is a folder of the root named by its letter.
        {"node's drive", "hostA", "D:\\proj\\db", '\\', true, "Z:\\srv\\a\\D\\proj\\db"},
        {"node's drive, slashes", "hostA", "/d:/proj", '\\', true, "Z:\\srv\\a\\d\\proj"},
        {"node's drive alone", "hostA", "D:", '\\', true, "Z:\\srv\\a\\D"},
        {"node's drive root", "hostA", "D:\\", '\\', true, "Z:\\srv\\a\\D"},
        {"node's drive, posix", "posix", "D:\\proj", '/', true, "/srv/p/D/proj"},
        // What no Windows path holds: a colon elsewhere, and < > " | ? *.
        {"drive-relative path", "hostA", "D:proj", '\\', false, ""},
        {"colon inside", "hostA", "/proj/a:b", '\\', false, ""},
        {"two drives", "hostA", "D:\\E:\\x", '\\', false, ""},
        {"wildcard", "hostA", "/proj/*", '\\', false, ""},
        {"reserved characters", "hostA", "/a<b>c|d?\"", '\\', false, ""},
        {"unknown node", "hostZ", "/proj", '\\', false, ""},
        {"empty node", "", "/proj", '\\', false, ""},
    };
    for (const MapCase& c : cases) {
        GuardedBuffer out;
        bool ok = kvrmount::map_mount(table, "MYPC", c.node, c.path, c.separator, out.data(),
                                      GuardedBuffer::SIZE);
        EXPECT_EQ(ok, c.mounted) << c.what;
        if (c.mounted) {
            EXPECT_EQ(out.text(), c.local) << c.what;
            EXPECT_TRUE(out.guard_untouched()) << c.what;
        } else {
            EXPECT_TRUE(out.untouched()) << c.what;
        }
    }
}

TEST(MapMount, UncPathOfThisComputer) {
    const std::string unc = "\\\\srv\\share/dir";
    std::vector<MountEntry> table = kvrmount::parse_mount_table("hostA /srv/a\n");
    GuardedBuffer out;
    // Not in the table: the share is reached as it stands, whatever the case of the name.
    ASSERT_TRUE(kvrmount::map_mount(table, "MYPC", "mypc", unc, '\\', out.data(), GuardedBuffer::SIZE));
    EXPECT_EQ(out.text(), unc);

    // Another node's UNC text, or this computer with a path that is no UNC text, is unknown.
    GuardedBuffer other;
    EXPECT_FALSE(kvrmount::map_mount(table, "MYPC", "OTHER", unc, '\\', other.data(), GuardedBuffer::SIZE));
    EXPECT_FALSE(kvrmount::map_mount(table, "MYPC", "MYPC", "\\srv\\x", '\\', other.data(), GuardedBuffer::SIZE));
    EXPECT_FALSE(kvrmount::map_mount(table, "", "", unc, '\\', other.data(), GuardedBuffer::SIZE));
    EXPECT_TRUE(other.untouched());

    // Named in the table: the UNC text lives below that root.
    table = kvrmount::parse_mount_table("MyPc Z:\\unc\n");
    GuardedBuffer mapped;
    ASSERT_TRUE(kvrmount::map_mount(table, "MYPC", "MYPC", unc, '\\', mapped.data(), GuardedBuffer::SIZE));
    EXPECT_EQ(mapped.text(), "Z:\\unc\\srv\\share\\dir");
}

TEST(MapMount, LocalPathMustFitTheCallersBuffer) {
    // Root "/" and a path: the local path is exactly 1 + path length characters.
    const std::vector<MountEntry> table = kvrmount::parse_mount_table("hostA /\nMYPC /\n");
    GuardedBuffer fits;
    ASSERT_TRUE(kvrmount::map_mount(table, "MYPC", "hostA", std::string(254, 'p'), '/', fits.data(),
                                    GuardedBuffer::SIZE));
    EXPECT_EQ(fits.text().size(), 255u);
    EXPECT_EQ(fits.data()[255], '\0');
    EXPECT_TRUE(fits.guard_untouched());

    GuardedBuffer too_long;
    EXPECT_FALSE(kvrmount::map_mount(table, "MYPC", "hostA", std::string(255, 'p'), '/',
                                     too_long.data(), GuardedBuffer::SIZE));
    EXPECT_TRUE(too_long.untouched());

    // The UNC text handed back as it stands obeys the same limit.
    const std::vector<MountEntry> empty;
    GuardedBuffer unc;
    EXPECT_TRUE(kvrmount::map_mount(empty, "MYPC", "MYPC", "\\\\" + std::string(253, 'u'), '\\',
                                    unc.data(), GuardedBuffer::SIZE));
    GuardedBuffer unc_long;
    EXPECT_FALSE(kvrmount::map_mount(empty, "MYPC", "MYPC", "\\\\" + std::string(254, 'u'), '\\',
                                     unc_long.data(), GuardedBuffer::SIZE));
    EXPECT_TRUE(unc_long.untouched());
}

TEST(ComputerName, AsTheSystemReportsIt) {
    char name[256];
    ASSERT_TRUE(kvrmount::this_computer_name(name, sizeof name));
    std::string text(name);
    EXPECT_GE(text.size(), 1u);
    EXPECT_LE(text.size(), 15u);
    for (char c : text) EXPECT_FALSE(c >= 'a' && c <= 'z') << text;

    // A buffer too small for the name gets an empty text, never a cut name.
    char small[2] = {'#', '#'};
    if (text.size() >= 2) {
        EXPECT_FALSE(kvrmount::this_computer_name(small, sizeof small));
        EXPECT_EQ(small[0], '\0');
    }
}

// The exported functions, over a table file named through the environment.
using ExportedMount = mount_test::TableFolder;

TEST_F(ExportedMount, MountsFromTheTableFile) {
    use_table("# site mounts\n"
              "broken line without root\n"
              "hostA " + folder_.string() + "\n");
    GuardedBuffer out;
    ASSERT_EQ(KVRMOUNT_filesystem_mount("HostA", "/proj/db", out.data(), 0), 1);
    EXPECT_EQ(out.text(), folder_.string() + mount_test::SEP + "proj" + mount_test::SEP + "db");

    GuardedBuffer unknown;
    EXPECT_EQ(KVRMOUNT_filesystem_mount("hostZ", "/proj/db", unknown.data(), 0), 0);
    EXPECT_EQ(KVRMOUNT_filesystem_mount("broken", "/proj/db", unknown.data(), 0), 0);
    EXPECT_EQ(KVRMOUNT_filesystem_mount(nullptr, "/proj", unknown.data(), 0), 0);
    EXPECT_EQ(KVRMOUNT_filesystem_mount("hostA", nullptr, unknown.data(), 0), 0);
    EXPECT_EQ(KVRMOUNT_filesystem_mount("hostA", "/proj", nullptr, 0), 0);
    EXPECT_TRUE(unknown.untouched());
}

TEST_F(ExportedMount, MissingTableKnowsNoNode) {
    mount_test::set_table_variable((folder_ / "no_such.tab").string());
    GuardedBuffer out;
    EXPECT_EQ(KVRMOUNT_filesystem_mount("hostA", "/proj", out.data(), 0), 0);
    EXPECT_TRUE(out.untouched());
}

TEST_F(ExportedMount, UnmountAllReleasesTheTable) {
    use_table("hostA /first\n");
    GuardedBuffer out;
    ASSERT_EQ(KVRMOUNT_filesystem_mount("hostA", "x", out.data(), 0), 1);
    EXPECT_EQ(out.text(), std::string("/first") + mount_test::SEP + "x");

    // The table read at the first mount holds until everything is released.
    use_table("hostA /second\n");
    ASSERT_EQ(KVRMOUNT_filesystem_mount("hostA", "x", out.data(), 0), 1);
    EXPECT_EQ(out.text(), std::string("/first") + mount_test::SEP + "x");

    KVRMOUNT_unmount_all();
    KVRMOUNT_unmount_all();  // a second release, with nothing mounted, is harmless
    ASSERT_EQ(KVRMOUNT_filesystem_mount("hostA", "x", out.data(), 0), 1);
    EXPECT_EQ(out.text(), std::string("/second") + mount_test::SEP + "x");
}

}  // namespace
