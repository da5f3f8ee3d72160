// The project database commands, run as a process: the record operations and the list, names
// taken as the list shows them, and every refusal with its reason or the library's code.
#include <cstring>

#include "kfile/kfile.h"
#include "projdb/projdb.h"
#include "tool_files.h"
#include "tool_test.h"

namespace {

struct ProjectTest : ToolTest {
    std::string db = path("proj_file");

    ToolRun project(std::vector<std::string> args, const std::string& input = {}) const {
        args.insert(args.begin(), "project");
        return run(args, input);
    }
    std::string list() const { return plain(project({"list", db}).out); }
};

// A run that did its work silently.
::testing::AssertionResult quietly_done(const ToolRun& r) {
    if (r.exit_code == 0 && r.out.empty() && r.err.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "exit " << r.exit_code << ", out \"" << r.out << "\", err \"" << r.err << "\"";
}

}  // namespace

TEST_F(ProjectTest, CreateAddListFindReplaceDelete) {
    EXPECT_TRUE(quietly_done(project({"create", db})));
    EXPECT_EQ(list(), "");
    for (const char* name : {"MIKE", "ALPHA", "ZULU", "BRAVO"}) {
        EXPECT_TRUE(quietly_done(project({"add", db, name, std::string("data of ") + name}))) << name;
    }
    EXPECT_EQ(list(), "ALPHA\nBRAVO\nMIKE\nZULU\n");

    const ToolRun find = project({"find", db, "MIKE"});
    EXPECT_EQ(find.exit_code, 0);
    EXPECT_EQ(plain(find.out), "MIKE\tdata of MIKE\n");

    EXPECT_TRUE(quietly_done(project({"replace", db, "MIKE", "new data"})));
    EXPECT_EQ(plain(project({"find", db, "MIKE"}).out), "MIKE\tnew data\n");
    EXPECT_TRUE(quietly_done(project({"replace", db, "MIKE"})));
    EXPECT_EQ(plain(project({"find", db, "MIKE"}).out), "MIKE\n");

    EXPECT_TRUE(quietly_done(project({"delete", db, "ALPHA"})));
    EXPECT_EQ(list(), "BRAVO\nMIKE\nZULU\n");
    EXPECT_TRUE(failed_saying(project({"find", db, "ALPHA"}), 1, db, "cannot find \"ALPHA\": -17 KF_E_NOTFOUND"));
}

TEST_F(ProjectTest, NamesAreTakenAsTheListShowsThem) {
    ASSERT_TRUE(quietly_done(project({"create", db})));
    EXPECT_TRUE(quietly_done(project({"add", db, "PLANT 2   "})));
    EXPECT_TRUE(quietly_done(project({"add", db, " LEADING"})));
    EXPECT_TRUE(quietly_done(project({"add", db, "TWENTY_CHARACTERS_20"})));
    EXPECT_EQ(list(), " LEADING\nPLANT 2\nTWENTY_CHARACTERS_20\n");
    EXPECT_EQ(plain(project({"find", db, "PLANT 2"}).out), "PLANT 2\n");
    EXPECT_EQ(plain(project({"find", db, "PLANT 2  \t"}).out), "PLANT 2\n");
    EXPECT_TRUE(failed_saying(project({"add", db, "PLANT 2"}), 2, db, "the project is already in the database"));
    EXPECT_TRUE(quietly_done(project({"delete", db, "PLANT 2 "})));
    EXPECT_EQ(list(), " LEADING\nTWENTY_CHARACTERS_20\n");
}

TEST_F(ProjectTest, DataIsEscapedBothWays) {
    ASSERT_TRUE(quietly_done(project({"create", db})));
    ASSERT_TRUE(quietly_done(project({"add", db, "P", "a\\x00b\\\\c\\\"\\xFF"})));
    EXPECT_EQ(plain(project({"find", db, "P"}).out), "P\ta\\x00b\\\\c\\\"\\xff\n");
    ProjectRecord record{};
    ASSERT_EQ(find_project(db.c_str(), "P", &record), 1);
    EXPECT_EQ(std::string(record.other_data, 7), std::string("a\0b\\c\"\xff", 7));
    EXPECT_EQ(record.other_data[7], '\0');
    // The longest data a record holds.
    EXPECT_TRUE(quietly_done(project({"replace", db, "P", std::string(83, 'd')})));
    EXPECT_EQ(plain(project({"find", db, "P"}).out), "P\t" + std::string(83, 'd') + "\n");
}

TEST_F(ProjectTest, RefusedNamesAndDataChangeNothing) {
    project_db(db, {"ALPHA"});
    const std::vector<unsigned char> before = fx_read_file(db);
    const struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"add", db, "ALPHA"}, "cannot add \"ALPHA\": the project is already in the database"},
        {{"add", db, "ALPHA   "}, "cannot add \"ALPHA\": the project is already in the database"},
        {{"add", db, "ABCDEFGHIJKLMNOPQRSTU"}, "cannot add \"ABCDEFGHIJKLMNOPQRSTU\": the name is longer than 20 bytes in code page 1252"},
        {{"add", db, std::string(20000, 'N')}, "cannot add \"" + std::string(60, 'N') + "...\" (20000 bytes): the name is longer"},
        {{"add", db, ""}, "cannot add \"\": the name is empty"},
        {{"add", db, "   "}, "the name is empty"},
        {{"add", db, "A\tB"}, "the name holds a control character"},
        {{"add", db, "A\x7f"}, "the name holds a control character"},
        {{"add", db, "NEW", std::string(84, 'd')}, "cannot add \"NEW\": DATA is 84 bytes, more than the 83 a project record holds"},
        {{"add", db, "NEW", "\\q"}, "cannot add \"NEW\": DATA holds an escape other than"},
        {{"add", db, "NEW", "\\x4"}, "DATA holds an escape other than"},
        {{"replace", db, "ALPHA", std::string(84, 'd')}, "DATA is 84 bytes"},
        {{"find", db, "ABCDEFGHIJKLMNOPQRSTUV"}, "the name is longer than 20 bytes"},
        {{"delete", db, "ABCDEFGHIJKLMNOPQRSTUV"}, "the name is longer than 20 bytes"},
        {{"delete", db, "BETA"}, "cannot delete \"BETA\": -17 KF_E_NOTFOUND"},
        {{"replace", db, "BETA", "x"}, "cannot replace \"BETA\": -17 KF_E_NOTFOUND"},
        {{"create", db}, "cannot create the project database: -11 KF_E_EXISTS (the file to be created already exists)"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(failed_saying(project(c.args), 2, db, c.says)) << c.says;
        EXPECT_EQ(fx_read_file(db), before) << c.says;
    }
    // No such project is an answer, not a failure.
    EXPECT_TRUE(failed_saying(project({"find", db, "BETA"}), 1, db, "cannot find \"BETA\": -17 KF_E_NOTFOUND (no record has the key)"));
}

TEST_F(ProjectTest, FailuresOfTheLibraryShowItsCodeAndTheFile) {
    const std::string missing = path("missing");
    const std::string empty = path("empty");
    const std::string other = path("other_kind");
    const std::string long_name = path("a_name_of_15_ch");
    project_db(empty, {});
    KeyedFile* h = KFILE_create(other.c_str(), 7, KEY_STRING, 0, 20, 10, 5);
    ASSERT_NE(h, nullptr);
    KFILE_close(h);
    const struct Case {
        std::vector<std::string> args;
        std::string file;
        const char* says;
        int exit_code = 2;
    } cases[] = {
        {{"list", missing}, missing, "cannot list the projects: -14 KF_E_NOFILE (the file does not exist)"},
        {{"add", missing, "A"}, missing, "cannot add \"A\": -14 KF_E_NOFILE"},
        {{"find", missing, "A"}, missing, "-14 KF_E_NOFILE"},
        {{"delete", missing, "A"}, missing, "-14 KF_E_NOFILE"},
        {{"replace", missing, "A"}, missing, "-14 KF_E_NOFILE"},
        {{"list", other}, other, "-19 KF_E_KIND (the file is not of the expected kind)"},
        {{"add", other, "A"}, other, "-19 KF_E_KIND"},
        {{"find", empty, "A"}, empty, "cannot find \"A\": -20 KF_E_EMPTY (the file holds no records)", 1},
        {{"delete", empty, "A"}, empty, "-17 KF_E_NOTFOUND"},
        {{"create", long_name}, long_name, "-10 KF_E_NAME"},
        {{"list", long_name}, long_name, "-10 KF_E_NAME"},
    };
    for (const Case& c : cases) EXPECT_TRUE(failed_saying(project(c.args), c.exit_code, c.file, c.says)) << c.says;
}

TEST_F(ProjectTest, ImportReportsEveryRefusedNameAndAddsTheOthers) {
    ASSERT_TRUE(quietly_done(project({"create", db})));
    const std::string names = path("names.txt");
    // CR LF and LF line ends, trailing blanks, a blank line, a name twice, one too long, one with a
    // control character, and a last line without its line end.
    const std::string text = "ZULU\r\nALPHA  \n\n   \nALPHA\nA_NAME_OF_21_LETTERS_\nMI\x01KE\nMIKE\t\nBRAVO";
    fx_write(FixtureFile{0, std::vector<unsigned char>(text.begin(), text.end())}, names);
    const ToolRun r = project({"import", db, names});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(plain(r.out), "4 added, 3 refused\n");
    EXPECT_EQ(lines_of(r.err), (std::vector<std::string>{
                                   "kfadmin: " + names + ":5: \"ALPHA\" refused: the project is already in the database",
                                   "kfadmin: " + names + ":6: \"A_NAME_OF_21_LETTERS_\" refused: the name is longer than 20 bytes in code page 1252",
                                   "kfadmin: " + names + ":7: \"MI\\x01KE\" refused: the name holds a control character",
                               }));
    EXPECT_EQ(list(), "ALPHA\nBRAVO\nMIKE\nZULU\n");

    const ToolRun again = project({"import", db, "-"}, "ECHO\nZULU\n");
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(plain(again.out), "1 added, 1 refused\n");
    EXPECT_EQ(plain(again.err), "kfadmin: (standard input):2: \"ZULU\" refused: the project is already in the database\n");

    const ToolRun clean = project({"import", db, "-"}, "FOXTROT\nGOLF\n");
    EXPECT_EQ(clean.exit_code, 0);
    EXPECT_EQ(plain(clean.out), "2 added, 0 refused\n");
    EXPECT_EQ(clean.err, "");
    EXPECT_EQ(list(), "ALPHA\nBRAVO\nECHO\nFOXTROT\nGOLF\nMIKE\nZULU\n");
}

TEST_F(ProjectTest, ImportInBatchesWritesTheBytesOfTheNamesAddedOneByOne) {
    // More names than one batch holds, the file growing on the way, and a name given twice in one
    // batch: refused, and without the frame an add would leave.
    std::vector<std::string> names;
    std::string list;
    for (int i = 0; i < 1203; ++i) {
        std::string name = "P";
        name += std::to_string(i * 7919 % 100003);
        if (i == 700) name = names[5];
        list += name + "\n";
        if (i % 400 == 0) list += "\n";
        if (i != 700) names.push_back(name);
    }
    // A project database that grows by 200 (a site may make one so): few growths, which are
    // slow where system calls are, and still several inside one batch.
    const auto create = [](const std::string& file) {
        KeyedFile* h = KFILE_create(file.c_str(), PROJECT_DB_KIND, KEY_STRING, 0, PROJECT_NAME_LEN, PROJECT_DB_CAPACITY, 200);
        return h != nullptr && KFILE_close(h) == 1;
    };
    const std::string one_by_one = path("one_by_one");
    ASSERT_TRUE(create(one_by_one));
    for (const std::string& name : names) {
        ProjectRecord record{};
        std::memcpy(record.name, name.data(), name.size());
        ASSERT_EQ(add_project(one_by_one.c_str(), &record), 1) << name << " " << kf_errno;
    }
    ASSERT_TRUE(create(db));
    const ToolRun r = project({"import", "--no-sync", db, "-"}, list);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(plain(r.out), "1202 added, 1 refused\n");
    EXPECT_EQ(plain(r.err), "kfadmin: (standard input):703: \"" + names[5] + "\" refused: the project is already in the database\n");
    EXPECT_TRUE(fx_read_file(db) == fx_read_file(one_by_one));
}

TEST_F(ProjectTest, ImportStopsWhenTheDatabaseFails) {
    const std::string missing = path("missing");
    const ToolRun r = project({"import", missing, "-"}, "ALPHA\nBRAVO\n");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(one_line(r.err));
    EXPECT_TRUE(has(r.err, "kfadmin: " + missing + ": cannot open the project database: -14 KF_E_NOFILE")) << r.err;
    const ToolRun unreadable = project({"import", db, path("no_list")});
    EXPECT_EQ(unreadable.exit_code, 2);
    EXPECT_TRUE(has(unreadable.err, "kfadmin: " + path("no_list") + ": cannot read the list: ")) << unreadable.err;
}

// A list is read whole before anything is added: a line too long for a name adds nothing and
// costs no more memory than the line limit.
TEST_F(ProjectTest, ImportOfAnOverLongLineAddsNothing) {
    ASSERT_TRUE(quietly_done(project({"create", db})));
    const std::vector<unsigned char> before = fx_read_file(db);
    const struct Case {
        std::string what;
        std::string input;
        std::string says;
    } cases[] = {
        {"a long second line", "ALPHA\n" + std::string(5000, 'B') + "\nCHARLIE\n", "(standard input):2: the line is longer than 4096 bytes; nothing is added"},
        {"zero bytes without a line end", std::string(100000, '\0'), "(standard input):1: the line is longer than 4096 bytes; nothing is added"},
    };
    for (const Case& c : cases) {
        const ToolRun r = project({"import", db, "-"}, c.input);
        EXPECT_EQ(r.exit_code, 2) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(plain(r.err), "kfadmin: " + c.says + "\n") << c.what;
        EXPECT_EQ(fx_read_file(db), before) << c.what;
    }
}

// Names are stored in the site's code page and shown in the user's character set.
TEST_F(ProjectTest, NamesAreStoredInTheSitesCodePage) {
    const std::string cafe = in_user_text("Caf\xc3\xa9");
    const std::string euro = in_user_text("\xe2\x82\xac" "1");
    ASSERT_FALSE(cafe.empty());
    ASSERT_FALSE(euro.empty());
    ASSERT_TRUE(quietly_done(project({"create", db})));
    EXPECT_TRUE(quietly_done(project({"add", db, cafe, "x"})));
    EXPECT_TRUE(quietly_done(project({"add", "--codepage", "1252", db, euro})));
    EXPECT_EQ(list(), cafe + "\n" + euro + "\n");
    EXPECT_EQ(plain(project({"find", db, cafe}).out), cafe + "\tx\n");
    ProjectRecord record{};
    ASSERT_EQ(find_project(db.c_str(), "Caf\xe9", &record), 1);  // the bytes of code page 1252
    ASSERT_EQ(find_project(db.c_str(), "\x80" "1", &record), 1);
    // In code page 850 the same name is other bytes, and the euro sign has no place.
    EXPECT_TRUE(quietly_done(project({"add", "--codepage", "850", db, cafe})));
    ASSERT_EQ(find_project(db.c_str(), "Caf\x82", &record), 1);
    EXPECT_TRUE(failed_saying(project({"add", "--codepage", "850", db, euro}), 2, db, "the name holds a character that code page 850 cannot hold"));
    const ToolRun imported = project({"import", "--codepage", "850", db, "-"}, euro + "\n");
    EXPECT_EQ(imported.exit_code, 1);
    EXPECT_EQ(plain(imported.out), "0 added, 1 refused\n");
    EXPECT_TRUE(has(imported.err, "(standard input):1: \"")) << imported.err;
    EXPECT_TRUE(has(imported.err, "refused: the name holds a character that code page 850 cannot hold")) << imported.err;
    if (!tool_run_options_apply()) return;
    // A name the locale's character set does not hold is refused with what to do.
    const std::string ja = "\xe6\x97\xa5\xe6\x9c\xac";
    EXPECT_TRUE(failed_saying(project({"add", db, ja}), 2, db, "the name holds a character that code page 1252 cannot hold"));
    EXPECT_TRUE(quietly_done(project({"add", "--codepage", "932", db, ja})));
    EXPECT_TRUE(failed_saying(run({"project", "add", db, "N\xc3\xa9"}, {}, ToolRunOptions{"C"}), 2, db,
                              "the text is not valid in the locale's character set ANSI_X3.4-1968 (set LANG"));
}

// What the dialog's list never shows is not listed either, and standard error says so: a name
// that sorts at or below 20 spaces (not one the tool adds), and a record that is no project
// record at all.
TEST_F(ProjectTest, ListSaysWhatItLeavesOut) {
    project_db(db, {"ALPHA"});
    KeyedFile* h = KFILE_open(db.c_str(), PROJECT_DB_KIND, KF_MODE_UPDATE);
    ASSERT_NE(h, nullptr);
    ProjectRecord hidden{};
    std::memcpy(hidden.name, "\x01HIDDEN", 7);
    ASSERT_EQ(KFILE_add(h, &hidden, PROJECT_RECORD_LEN), 1);
    const std::string longer = std::string("BRAVO") + std::string(15, ' ') + std::string(200, 'x');
    ASSERT_EQ(KFILE_add(h, longer.data(), static_cast<int32_t>(longer.size())), 1);
    ASSERT_EQ(KFILE_close(h), 1);
    const ToolRun r = project({"list", db});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(plain(r.out), "ALPHA\n");
    EXPECT_EQ(lines_of(r.err), (std::vector<std::string>{
                                   "kfadmin: " + db + ": the record of key \"BRAVO               \" is 220 bytes long, more than the 104 "
                                                      "this command reads; it is left out",
                                   "kfadmin: " + db + ": 1 record whose name sorts at or below 20 spaces is not listed: the dialog "
                                                      "never shows it (dump shows it)",
                                   "kfadmin: " + db + ": the answer is incomplete: 1 record could not be read; see kfadmin check",
                               }));
}
