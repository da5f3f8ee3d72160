// The site parameter save when the system fails it part way. A failing step of the first way
// (opening ntparams.new, any one of its writes, the flush, the close, putting it in place) leaves
// the save to the second way, the rewrite in place, and no half-written new file behind. A
// failing step of the rewrite leaves the file with either the new lines (the save says so) or
// exactly its old text (the save reports message 517): never a mix. A later save, with the fault
// gone, writes the new lines.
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

    // The old lines are the longer: the rewrite in place must cut the file to the new lines.
    const std::string old_bytes = fake::site_file_text(lines_with("older"));
    const std::string new_bytes = fake::site_file_text(lines_with("new"));
};

struct StepCase {
    const char* name;
    Step step;
};
const StepCase STEPS[] = {
    {"an open", Step::open},
    {"a write", Step::write},
    {"a flush", Step::flush},
    {"a close", Step::close},
};

TEST_F(SiteSaveFaults, AFailingStepOfTheFirstWayLeavesTheSaveToTheSecond) {
    for (const StepCase& c : STEPS) {
        // The nth call of the step fails, for every n the save reaches.
        int failed = 0;
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(c.name) + ", call " + std::to_string(nth));
            prepare();
            stdio_faults::arm("ntparams.new", c.step, nth);
            const int result = save_site_parameters();
            const bool reached = stdio_faults::calls(c.step) >= nth;
            stdio_faults::disarm();
            EXPECT_EQ(result, 1);
            EXPECT_TRUE(fake::state().messages.empty());
            EXPECT_EQ(fake::read_bytes(install.params_file), new_bytes);
            EXPECT_FALSE(std::filesystem::exists(install.new_params_file));
            if (!reached) break;
            ++failed;
        }
        EXPECT_GE(failed, 1) << c.name << ": the save never reached this step";
        if (c.step == Step::write) {
            EXPECT_GE(failed, 2 * SITE_LINE_COUNT) << "each line and each line end";
        }
    }
}

TEST_F(SiteSaveFaults, AFailingStepOfTheRewriteLeavesTheNewLinesOrTheOldText) {
    for (const StepCase& c : STEPS) {
        int reached_steps = 0;
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(c.name) + ", call " + std::to_string(nth));
            prepare();
            fake::state().replace_result = false;  // the first way is refused
            stdio_faults::arm("ntparams.dat", c.step, nth);
            const int result = save_site_parameters();
            const bool reached = stdio_faults::calls(c.step) >= nth;
            stdio_faults::disarm();
            const std::string bytes = fake::read_bytes(install.params_file);
            if (result == 1) {
                EXPECT_EQ(bytes, new_bytes);
                EXPECT_TRUE(fake::state().messages.empty());
            } else {
                expect_failed_save_left_the_old_file();
            }
            EXPECT_FALSE(std::filesystem::exists(install.new_params_file));
            if (!reached) {
                EXPECT_EQ(result, 1);
                break;
            }
            ++reached_steps;
        }
        EXPECT_GE(reached_steps, 1) << c.name << ": the rewrite never reached this step";
    }
}

TEST_F(SiteSaveFaults, SaveAfterAFailureWritesTheNewLines) {
    prepare();
    fake::state().replace_result = false;
    stdio_faults::arm("ntparams.dat", Step::write, 3);
    ASSERT_EQ(save_site_parameters(), 0);
    expect_failed_save_left_the_old_file();
    stdio_faults::disarm();
    fake::state().replace_result = true;
    fake::state().messages.clear();
    EXPECT_EQ(save_site_parameters(), 1);
    EXPECT_EQ(fake::read_bytes(install.params_file), new_bytes);
    EXPECT_TRUE(fake::state().messages.empty());
}

}  // namespace
