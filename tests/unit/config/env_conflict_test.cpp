#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/env_conflict.h"
#include "platform/platform.h"
#include "tests/fake/fake_platform.h"

namespace {

class EnvConflictTest : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
};

TEST_F(EnvConflictTest, AgreeingOrMissingVariablesGiveNoPrompt) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        const char* setting;
    };
    const Case cases[] = {
        {"not defined", std::nullopt, "FULL"},
        {"equal", "SHORT", "SHORT"},
        {"differs only in case", "one_Report", "ONE_REPORT"},
        {"both empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::state().env.clear();
        if (c.value) fake::state().env["RDB_VALIDATION"] = *c.value;
        EXPECT_EQ(check_env_conflict("RDB_VALIDATION", c.setting), 1);
    }
    EXPECT_TRUE(fake::state().messages.empty());
}

TEST_F(EnvConflictTest, DifferenceAsksAndNoStops) {
    struct Case {
        const char* name;
        const char* value;
        const char* setting;
        int answer;
        int result;
    };
    const Case cases[] = {
        {"YES goes on", "SHORT", "FULL", platform::ANSWER_YES, 1},
        {"NO stops", "SHORT", "FULL", platform::ANSWER_NO, 0},
        {"empty setting, defined value", "rep1", "", platform::ANSWER_NO, 0},
        {"defined empty value, set setting", "", "rep1", platform::ANSWER_YES, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        fake::state().env["report_to_val"] = c.value;
        fake::state().answers = {c.answer};
        EXPECT_EQ(check_env_conflict("report_to_val", c.setting), c.result);
        ASSERT_EQ(fake::state().messages.size(), 1u);
        const fake::ShownMessage& shown = fake::state().messages[0];
        EXPECT_EQ(shown.text,
                  "Warning! Potential conflict with existing report_to_val environment variable.  "
                  "Do you wish to continue?");
        EXPECT_EQ(shown.caption, "Environment variable problem");
        EXPECT_EQ(shown.style, platform::BOX_TASK_MODAL | platform::BOX_YES_NO);
    }
}

}  // namespace
