// The operations on single project records, on databases made by create_project_db.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kfile_fixture.h"
#include "kfile/kfile.h"
#include "projdb/projdb.h"

namespace {

// A record as a caller fills it: the name NUL-terminated (not padded), other data behind it.
ProjectRecord record_named(const char* name, const char* other = "data") {
    ProjectRecord r;
    std::memset(&r, '\0', sizeof r);
    std::memcpy(r.name, name, strnlen(name, sizeof r.name));
    std::memcpy(r.other_data, other, strnlen(other, sizeof r.other_data - 1));
    return r;
}

std::string name_of(const ProjectRecord& r) { return std::string(r.name, sizeof r.name); }

struct ProjectOpsTest : ::testing::Test {
    ScratchDir dir = scratch_dir();
    std::string path = dir.path("proj_file");
    void SetUp() override { ASSERT_EQ(create_project_db(path.c_str()), 1) << kf_errno; }
};

}  // namespace

TEST_F(ProjectOpsTest, CreateMakesAnEmptyDatabaseOnce) {
    EXPECT_EQ(fx_read_file(path).size(), static_cast<size_t>(44 + 27 * 244));
    kf_errno = 0;
    EXPECT_EQ(create_project_db(path.c_str()), 0);
    EXPECT_EQ(kf_errno, KF_E_EXISTS);
    int count = -1;
    std::vector<std::string> names;
    EXPECT_EQ(list_projects(path.c_str(), &count, &names), 0);
    EXPECT_EQ(count, 0);
}

TEST_F(ProjectOpsTest, AddPadsTheNameAndRefusesADuplicate) {
    ProjectRecord b = record_named("B");
    ASSERT_EQ(add_project(path.c_str(), &b), 1);
    EXPECT_EQ(name_of(b), "B" + std::string(19, ' '));
    EXPECT_EQ(b.terminator, '\0');
    ProjectRecord a = record_named("A");
    ASSERT_EQ(add_project(path.c_str(), &a), 1);

    ProjectRecord again = record_named("B", "other");
    kf_errno = 0;
    EXPECT_EQ(add_project(path.c_str(), &again), 0);
    EXPECT_EQ(kf_errno, KF_E_DUPLICATE);
    EXPECT_EQ(name_of(again), "B" + std::string(19, ' '));  // prepared all the same
    EXPECT_EQ(again.terminator, '\0');

    int count = 0;
    std::vector<std::string> names;
    ASSERT_EQ(list_projects(path.c_str(), &count, &names), 1);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
}

TEST_F(ProjectOpsTest, FindTakesTheFirstTwentyCharactersOfTheName) {
    ProjectRecord p = record_named("ABCDEFGHIJKLMNOPQRST", "twenty");
    ASSERT_EQ(add_project(path.c_str(), &p), 1);
    ProjectRecord q = record_named("Short", "short one");
    ASSERT_EQ(add_project(path.c_str(), &q), 1);

    ProjectRecord found;
    std::memset(&found, 'x', sizeof found);
    ASSERT_EQ(find_project(path.c_str(), "ABCDEFGHIJKLMNOPQRSTUVWXY", &found), 1);  // 25 characters
    EXPECT_EQ(name_of(found), "ABCDEFGHIJKLMNOPQRST");
    EXPECT_EQ(found.terminator, '\0');
    EXPECT_STREQ(found.other_data, "twenty");
    ASSERT_EQ(find_project(path.c_str(), "Short", &found), 1);
    EXPECT_STREQ(found.other_data, "short one");

    ProjectRecord untouched;
    std::memset(&untouched, 'x', sizeof untouched);
    const ProjectRecord before = untouched;
    kf_errno = 0;
    EXPECT_EQ(find_project(path.c_str(), "Missing", &untouched), 0);
    EXPECT_EQ(kf_errno, KF_E_NOTFOUND);
    EXPECT_EQ(std::memcmp(&untouched, &before, sizeof before), 0);
    EXPECT_EQ(find_project(dir.path("nowhere").c_str(), "Short", &untouched), 0);
    EXPECT_EQ(kf_errno, KF_E_NOFILE);

    // A record shorter than 104 bytes, as another writer may have stored it: what it holds comes
    // into the caller's record, whose other bytes stay as they were.
    KeyedFile* h = KFILE_open(path.c_str(), 18, KF_MODE_UPDATE);
    ASSERT_NE(h, nullptr);
    const std::string brief = std::string("Brief") + std::string(15, ' ') + '\0' + "abc";
    ASSERT_EQ(KFILE_add(h, brief.data(), static_cast<int32_t>(brief.size())), 1);
    ASSERT_EQ(KFILE_close(h), 1);
    std::memset(&found, 'x', sizeof found);
    ASSERT_EQ(find_project(path.c_str(), "Brief", &found), 1);
    EXPECT_EQ(name_of(found), "Brief" + std::string(15, ' '));
    EXPECT_EQ(std::string(found.other_data, 5), "abcxx");
}

TEST_F(ProjectOpsTest, DeleteAndReplace) {
    for (const char* name : {"One", "Two", "Three"}) {
        ProjectRecord r = record_named(name);
        ASSERT_EQ(add_project(path.c_str(), &r), 1);
    }
    ASSERT_EQ(delete_project(path.c_str(), "Two"), 1);
    kf_errno = 0;
    EXPECT_EQ(delete_project(path.c_str(), "Two"), 0);
    EXPECT_EQ(kf_errno, KF_E_NOTFOUND);

    ProjectRecord changed = record_named("Three", "changed");
    ASSERT_EQ(replace_project(path.c_str(), &changed), 1);
    EXPECT_EQ(name_of(changed), "Three" + std::string(15, ' '));
    ProjectRecord found;
    ASSERT_EQ(find_project(path.c_str(), "Three", &found), 1);
    EXPECT_STREQ(found.other_data, "changed");
    ProjectRecord absent = record_named("Two");
    EXPECT_EQ(replace_project(path.c_str(), &absent), 0);

    int count = 0;
    std::vector<std::string> names;
    ASSERT_EQ(list_projects(path.c_str(), &count, &names), 1);
    EXPECT_EQ(names, (std::vector<std::string>{"One", "Three"}));
}

// Beyond its first 50 projects the database grows, and every project stays listed and found.
TEST_F(ProjectOpsTest, DatabaseGrowsPastItsFirstCapacity) {
    std::vector<std::string> expected;
    for (int i = 0; i < 60; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "Project %02d", i);
        ProjectRecord r = record_named(name);
        ASSERT_EQ(add_project(path.c_str(), &r), 1) << name << " " << kf_errno;
        expected.push_back(name);
    }
    int count = 0;
    std::vector<std::string> names;
    ASSERT_EQ(list_projects(path.c_str(), &count, &names), 1);
    EXPECT_EQ(names, expected);
    KeyedFile* h = KFILE_open(path.c_str(), PROJECT_DB_KIND, KF_MODE_READ);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->capacity, 60);
    EXPECT_EQ(KFILE_close(h), 1);
    ProjectRecord found;
    EXPECT_EQ(find_project(path.c_str(), "Project 07", &found), 1);
}

TEST(ProjectOps, ANonProjectFileIsRefused) {
    const ScratchDir dir = scratch_dir();
    const std::string path = dir.path("other");
    fx_write(fx_file(17, KEY_STRING, 20, 50), path);
    ProjectRecord r = record_named("A");
    kf_errno = 0;
    EXPECT_EQ(add_project(path.c_str(), &r), 0);
    EXPECT_EQ(kf_errno, KF_E_KIND);
    EXPECT_EQ(delete_project(path.c_str(), "A"), 0);
    EXPECT_EQ(kf_errno, KF_E_KIND);
}
