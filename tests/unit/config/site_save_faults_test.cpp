// The site parameter save when the system fails it part way: whichever step fails (opening the
// new file, any one of its writes, the flush, the close, putting it in place), the save reports
// message 517, the old file stays whole and no half-written new file is left behind. A later
// save, with the fault gone, writes the new lines.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/site_file.h"
#include "config/site_params.h"
#include "tests/fake/fake_platform.h"
#include "tests/fake/site_install.h"
#include "tests/support/front_end_fixture.h"
#include "tests/fake/stdio_faults.h"

namespace {

using stdio_faults::Step;

std::vector<std::string> lines_with(const std::string& prefix) {
    std::vector<std::string> lines;
    // Every line holds text, so that each of its writes has bytes that can go missing.
    for (int i = 0; i < SITE_LINE_COUNT; ++i) lines.push_back(prefix + " line " + std::to_string(i));
    return lines;
}

class SiteSaveFaults : public FrontEndTest {
protected:
    void TearDown() override {
        stdio_faults::disarm();
        FrontEndTest::TearDown();
    }

    // Loads the old file and puts the new values into the lines.
    void prepare() {
        fake::write_bytes(install.params_file, old_bytes);
        ASSERT_EQ(load_site_parameters(), 1);
        const std::vector<std::string> fresh = lines_with("new");
        for (int i = 0; i < SITE_LINE_COUNT; ++i) std::strcpy(site_line(site_parameters, i), fresh[i].c_str());
        fake::state().messages.clear();
    }

    void expect_failed_save_left_the_old_file() {
        const auto& messages = fake::state().messages;
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, "Error writing to the file ntparam.dat");
        EXPECT_EQ(messages[0].caption, "Data file problem");
        EXPECT_EQ(fake::read_bytes(install.params_file), old_bytes);
        EXPECT_FALSE(std::filesystem::exists(install.new_params_file));
    }

    const std::string old_bytes = fake::site_file_text(lines_with("old"));
};

TEST_F(SiteSaveFaults, EveryFailingStepLeavesTheOldFileWhole) {
    struct Case {
        const char* name;
        Step step;
    };
    const Case cases[] = {
        {"opening the new file", Step::open},
        {"a write", Step::write},
        {"the flush", Step::flush},
        {"the close", Step::close},
    };
    for (const Case& c : cases) {
        // The nth call of the step fails, for every n the save reaches.
        int failed = 0;
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(c.name) + ", call " + std::to_string(nth));
            prepare();
            stdio_faults::arm("ntparams.new", c.step, nth);
            const int result = save_site_parameters();
            const bool reached = stdio_faults::calls(c.step) >= nth;
            stdio_faults::disarm();
            if (!reached) {
                EXPECT_EQ(result, 1);
                break;
            }
            EXPECT_EQ(result, 0);
            expect_failed_save_left_the_old_file();
            ++failed;
        }
        EXPECT_GE(failed, 1) << c.name << ": the save never reached this step";
        if (c.step == Step::write) {
            EXPECT_GE(failed, 2 * SITE_LINE_COUNT) << "each line and each line end";
        }
    }
}

TEST_F(SiteSaveFaults, FailedReplaceLeavesTheOldFileWhole) {
    prepare();
    fake::state().replace_result = false;
    EXPECT_EQ(save_site_parameters(), 0);
    expect_failed_save_left_the_old_file();
}

TEST_F(SiteSaveFaults, SaveAfterAFailureWritesTheNewLines) {
    prepare();
    stdio_faults::arm("ntparams.new", Step::write, 3);
    ASSERT_EQ(save_site_parameters(), 0);
    stdio_faults::disarm();
    fake::state().messages.clear();
    EXPECT_EQ(save_site_parameters(), 1);
    EXPECT_EQ(fake::read_bytes(install.params_file), fake::site_file_text(lines_with("new")));
    EXPECT_TRUE(fake::state().messages.empty());
}

}  // namespace
