#include "bench/goals.h"

#include <gtest/gtest.h>

namespace bench {
namespace {

TEST(GoalVerdict, JudgesRatiosAsShownAndNeverCallsAFailureUnmeasured) {
    const std::optional<double> none;
    struct Case {
        std::vector<std::optional<double>> ratios;
        double limit;
        Verdict verdict;
    } cases[] = {
        {{0.4, 0.5}, 0.5, Verdict::met},
        {{0.4, 0.51}, 0.5, Verdict::not_met},
        {{1.004}, 1, Verdict::met},      // shown as 1.00
        {{1.006}, 1, Verdict::not_met},  // shown as 1.01
        {{none, 2.5}, 2, Verdict::not_met},
        {{none, 1.5}, 2, Verdict::not_measured},
        {{}, 2, Verdict::not_measured},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(judge(c.ratios, c.limit), c.verdict) << c.ratios.size() << " ratios, limit " << c.limit;
    }
}

}  // namespace
}  // namespace bench
