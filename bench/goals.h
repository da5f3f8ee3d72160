// How the timing program judges a goal from its ratios to a peer: as they are shown, to two
// decimals.
#pragma once

#include <cmath>
#include <optional>
#include <vector>

namespace bench {

inline double rounded(double ratio) { return std::round(ratio * 100) / 100; }

enum class Verdict { met, not_met, not_measured };

// One ratio over the limit fails the goal, even where others are missing; with none over it, a
// missing ratio (or none at all) leaves the goal unjudged.
inline Verdict judge(const std::vector<std::optional<double>>& ratios, double limit) {
    bool missing = ratios.empty();
    for (const std::optional<double>& q : ratios) {
        if (!q) {
            missing = true;
        } else if (rounded(*q) > limit) {
            return Verdict::not_met;
        }
    }
    return missing ? Verdict::not_measured : Verdict::met;
}

}  // namespace bench
