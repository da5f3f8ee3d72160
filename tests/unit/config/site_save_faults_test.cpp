// The site parameter save when the system fails it part way. A failing step of the first way
// (opening ntparams.new, any one of its writes, the flush, the close, putting it in place) leaves
// the save to the second way, the rewrite in place, and no half-written new file behind. A
// failing step of the rewrite leaves the file with either the new lines (the save says so) or
// exactly its old text (the save reports message 517): never a mix. A later save, with the fault
// gone, writes the new lines.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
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

    // Saves once for every call of `step` on `file` that the save reaches, with that call
    // failing (and the first way refused, if asked), and once more past the last call, which
    // must succeed; `check` judges each result. No new file is ever left behind. Returns how
    // many calls the save reached.
    int save_failing_each_call(const char* file, Step step, bool first_way_refused,
                               const std::function<void(int)>& check) {
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE("call " + std::to_string(nth));
            prepare();
            fake::state().replace_result = !first_way_refused;
            stdio_faults::arm(file, step, nth);
            const int result = save_site_parameters();
            const bool reached = stdio_faults::calls(step) >= nth;
            stdio_faults::disarm();
            check(result);
            EXPECT_FALSE(std::filesystem::exists(install.new_params_file));
            if (!reached) {
                EXPECT_EQ(result, 1);
                return nth - 1;
            }
        }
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
        SCOPED_TRACE(c.name);
        int reached = save_failing_each_call("ntparams.new", c.step, false, [&](int result) {
            EXPECT_EQ(result, 1);
            EXPECT_TRUE(fake::state().messages.empty());
            EXPECT_EQ(fake::read_bytes(install.params_file), new_bytes);
        });
        EXPECT_GE(reached, 1) << c.name << ": the save never reached this step";
        if (c.step == Step::write) {
            EXPECT_GE(reached, 2 * SITE_LINE_COUNT) << "each line and each line end";
        }
    }
}

TEST_F(SiteSaveFaults, AFailingStepOfTheRewriteLeavesTheNewLinesOrTheOldText) {
    for (const StepCase& c : STEPS) {
        SCOPED_TRACE(c.name);
        int reached = save_failing_each_call("ntparams.dat", c.step, true, [&](int result) {
            if (result == 1) {
                EXPECT_EQ(fake::read_bytes(install.params_file), new_bytes);
                EXPECT_TRUE(fake::state().messages.empty());
            } else {
                expect_failed_save_left_the_old_file();
            }
        });
        EXPECT_GE(reached, 1) << c.name << ": the rewrite never reached this step";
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
