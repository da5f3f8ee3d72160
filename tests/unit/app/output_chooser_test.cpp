#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/output_chooser.h"
#include "platform/platform.h"
#include "tests/fake/fake_platform.h"

namespace {

using namespace std::string_literals;

class OutputChooserTest : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    const fake::FileRequestSeen& only_request() {
        EXPECT_EQ(fake::state().file_requests.size(), 1u);
        return fake::state().file_requests.at(0);
    }
};

TEST_F(OutputChooserTest, RequestOffersTheDefaultNameFirst) {
    char chosen[CHOSEN_PATH_SIZE] = "";
    choose_output_file(fake::dialog(), chosen, "C:\\out\\old.out", "kelm.out");

    const fake::FileRequestSeen& seen = only_request();
    EXPECT_EQ(seen.filter_bytes, "Selected Files (kelm.out)\0kelm.out\0All Files (*.*)\0*.*\0\0"s);
    EXPECT_EQ(seen.file, "kelm.out");
    EXPECT_EQ(seen.initial_dir, "C:\\out\\old.out");
    const platform::OpenFileRequest& r = seen.request;
    EXPECT_EQ(r.struct_size, 76u);
    EXPECT_EQ(r.owner, fake::dialog());
    EXPECT_EQ(r.instance, nullptr);
    EXPECT_EQ(r.custom_filter, nullptr);
    EXPECT_EQ(r.max_cust_filter, 256u);
    EXPECT_EQ(r.filter_index, 1u);
    EXPECT_EQ(r.max_file, 512u);
    EXPECT_NE(r.file_title, nullptr);
    EXPECT_EQ(r.max_file_title, 256u);
    EXPECT_EQ(r.title, nullptr);
    EXPECT_EQ(r.flags, platform::OPEN_PATH_MUST_EXIST | platform::OPEN_NO_CHANGE_DIR);
    EXPECT_EQ(r.def_ext, nullptr);
    EXPECT_EQ(r.cust_data, 0);
    EXPECT_EQ(r.hook, nullptr);
    EXPECT_EQ(r.template_name, nullptr);
}

TEST_F(OutputChooserTest, WithoutADefaultNameAllFilesAreOfferedAndTheNameIsStar) {
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        fake::reset();
        char chosen[CHOSEN_PATH_SIZE] = "";
        choose_output_file(fake::dialog(), chosen, "", name);
        const fake::FileRequestSeen& seen = only_request();
        EXPECT_EQ(seen.filter_bytes, "All Files (*.*)\0*.*\0\0"s);
        EXPECT_EQ(seen.file, "*");
    }
}

// A name too long for the 256-byte list leaves the list offering all files only.
TEST_F(OutputChooserTest, DefaultNameTooLongForTheFilterListIsOnlyTheInitialName) {
    std::string name(200, 'n');
    char chosen[CHOSEN_PATH_SIZE] = "";
    choose_output_file(fake::dialog(), chosen, "", name.c_str());
    const fake::FileRequestSeen& seen = only_request();
    EXPECT_EQ(seen.filter_bytes, "All Files (*.*)\0*.*\0\0"s);
    EXPECT_EQ(seen.file, name);
}

TEST_F(OutputChooserTest, ConfirmedPathIsHandedBackAndCancelLeavesTheBufferAlone) {
    char chosen[CHOSEN_PATH_SIZE] = "untouched";
    fake::state().open_file_result = 0;
    fake::state().open_file_choice = "C:\\ignored.out";
    EXPECT_EQ(choose_output_file(fake::dialog(), chosen, "", "kelm.out"), 0);
    EXPECT_STREQ(chosen, "untouched");

    std::string long_path = "C:\\" + std::string(500, 'd') + "\\new.out";  // 511 characters
    fake::state().open_file_result = 1;
    fake::state().open_file_choice = long_path;
    EXPECT_EQ(choose_output_file(fake::dialog(), chosen, "", "kelm.out"), 1);
    EXPECT_EQ(std::string(chosen), long_path);
}

TEST_F(OutputChooserTest, AppendFindsTheEndByTheDoubleNul) {
    char list[FILTER_LIST_SIZE];
    std::memset(list, 'X', sizeof list);
    ASSERT_EQ(append_filter(list, sizeof list, "Text (*.txt)", "*.txt", true), 1);
    ASSERT_EQ(append_filter(list, sizeof list, "Logs", "*.log", false), 1);
    ASSERT_EQ(append_filter(list, sizeof list, "All", "*", false), 1);
    EXPECT_EQ(std::string(list, 37), "Text (*.txt)\0*.txt\0Logs\0*.log\0All\0*\0\0"s);

    // Starting anew writes over the old list from its start.
    ASSERT_EQ(append_filter(list, sizeof list, "A", "a", true), 1);
    EXPECT_EQ(std::string(list, 5), "A\0a\0\0"s);
}

TEST_F(OutputChooserTest, PairThatDoesNotFitIsRefusedAndTheListStands) {
    char list[16];
    std::memset(list, 'X', sizeof list);
    ASSERT_EQ(append_filter(list, sizeof list, "Four", "*.4", true), 1);  // 10 bytes
    EXPECT_EQ(append_filter(list, sizeof list, "Sixty", "*", false), 0);  // would need bytes 9 to 17
    EXPECT_EQ(std::string(list, 10), "Four\0*.4\0\0"s);
    EXPECT_EQ(list[10], 'X');
    EXPECT_EQ(append_filter(list, sizeof list, "Fiv", "*", false), 1);  // bytes 9 to 15: just fits
    EXPECT_EQ(std::string(list, 16), "Four\0*.4\0Fiv\0*\0\0"s);
    EXPECT_EQ(append_filter(list, sizeof list, "A very long description", "*", true), 0);
    EXPECT_EQ(std::string(list, 16), "Four\0*.4\0Fiv\0*\0\0"s);
}

}  // namespace
