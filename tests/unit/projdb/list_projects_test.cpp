// The project list, read from project databases laid out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kfile_fixture.h"
#include "kfile/kfile.h"
#include "projdb/projdb.h"

namespace {

// A project record as the project database stores it: the name padded with spaces to 20
// characters, a NUL, and other data.
std::string project_record(const std::string& name) {
    std::string r(static_cast<size_t>(PROJECT_RECORD_LEN), '\0');
    std::string padded = name;
    padded.resize(static_cast<size_t>(PROJECT_NAME_LEN), ' ');
    r.replace(0, padded.size(), padded);
    r.replace(21, 10, "other data");
    return r;
}

FxKey name_key(const std::string& name) {
    std::string padded = name;
    padded.resize(static_cast<size_t>(PROJECT_NAME_LEN), ' ');
    return FxKey{padded + '\0', name};
}

FixtureFile project_db(int32_t capacity = PROJECT_DB_CAPACITY) {
    return fx_file(PROJECT_DB_KIND, KEY_STRING, PROJECT_NAME_LEN, capacity);
}

FxTree lay_out(FixtureFile& f, const FxNode& root) {
    return fx_tree(f, root, [](const FxKey& k) { return project_record(k.label); });
}

struct ListProjectsTest : ::testing::Test {
    ScratchDir dir = scratch_dir();
    std::string path = dir.path("proj_file");
    int count = -7;
    std::vector<std::string> names{"left over"};

    int list(const FixtureFile& f) {
        fx_write(f, path);
        return list_projects(path.c_str(), &count, &names);
    }
};

}  // namespace

TEST_F(ListProjectsTest, NamesComeSortedAndTrimmed) {
    FixtureFile f = project_db();
    // Frames in the order B, A, ...; "A\x01" sorts before "A" as a padded key but after it as a
    // trimmed name, so the list must be sorted after the scan.
    lay_out(f, FxNode{{name_key("B")},
                      {FxNode{{name_key("A\x01"), name_key("A")}, {}}, FxNode{{name_key("Big Plant"), name_key("ZZZZZZZZZZZZZZZZZZZZ")}, {}}}});
    ASSERT_EQ(list(f), 1);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "A\x01", "B", "Big Plant", "ZZZZZZZZZZZZZZZZZZZZ"}));
}

TEST_F(ListProjectsTest, EmptyDatabaseGivesNoProject) {
    EXPECT_EQ(list(project_db()), 0);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(kf_errno, KF_E_EMPTY);
}

TEST_F(ListProjectsTest, FileThatCannotBeOpenedLeavesTheCallersList) {
    EXPECT_EQ(list_projects(dir.path("missing").c_str(), &count, &names), 0);
    EXPECT_EQ(kf_errno, KF_E_NOFILE);
    FixtureFile other = fx_file(17, KEY_STRING, 20, 50);
    EXPECT_EQ(list(other), 0);
    EXPECT_EQ(kf_errno, KF_E_KIND);
    EXPECT_EQ(count, -7);
    EXPECT_EQ(names, std::vector<std::string>{"left over"});
}

// The dialog had room for 100 names; the list grows to hold them all.
TEST_F(ListProjectsTest, MoreThanAHundredProjects) {
    std::vector<FxKey> keys;
    std::vector<std::string> expected;
    for (int i = 0; i < 242; ++i) {  // 3^5 - 1 keys in a full tree of five levels
        char name[8];
        std::snprintf(name, sizeof name, "P%03d", i);
        keys.push_back(name_key(name));
        expected.push_back(name);
    }
    FixtureFile f = project_db(242);
    lay_out(f, fx_full_tree(keys, 5));
    ASSERT_EQ(list(f), 1);
    EXPECT_EQ(count, 242);
    EXPECT_EQ(names, expected);
}

TEST_F(ListProjectsTest, RecordsOfOtherLengths) {
    FixtureFile f = project_db();
    const FxTree t = lay_out(f, FxNode{{name_key("ALPHA"), name_key("BETA"), name_key("GAMMA"), name_key("SHORT")}, {}});
    // BETA's record is longer than a project record: it is skipped, and the list goes on.
    const int32_t long_frame = fx_frame(f, project_record("BETA") + std::string(50, 'x'));
    fx_set_word(f, t.node_offsets[0] + 8, long_frame);
    // SHORT's frame holds only 3 bytes, not the key that leads to it: a damaged frame, skipped too.
    const int32_t short_frame = fx_frame(f, "SHO");
    fx_set_word(f, t.node_offsets[0] + 16, short_frame);
    ASSERT_EQ(list(f), 1);
    EXPECT_EQ(names, (std::vector<std::string>{"ALPHA", "GAMMA"}));
}

TEST_F(ListProjectsTest, ReadFailureEndsTheListWithTheNamesSoFar) {
    FixtureFile f = project_db();
    const FxTree t = lay_out(f, FxNode{{name_key("C"), name_key("D"), name_key("E")}, {}});
    fx_set_word(f, t.frame_of.at("D"), 1);  // marked deleted while its key stayed
    ASSERT_EQ(list(f), 1);
    EXPECT_EQ(names, std::vector<std::string>{"C"});
}

TEST_F(ListProjectsTest, NameOfTwentySpacesIsNeverListed) {
    FixtureFile f = project_db();
    lay_out(f, FxNode{{name_key(""), name_key("Q")}, {}});
    ASSERT_EQ(list(f), 1);
    EXPECT_EQ(names, std::vector<std::string>{"Q"});
}
