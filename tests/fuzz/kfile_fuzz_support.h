// What the keyed record file's fuzz targets share besides the general support.
#pragma once

#include <cstddef>

#include "kfile/kfile_check.h"
#include "tests/fuzz/fuzz_support.h"

namespace fuzz {

// The integrity check's result on the open file, after the properties of its report: it keeps
// to its limit, the result counts the problems, and every problem has a name and a text.
inline int problems_of(const KeyedFile* h, size_t max_problems) {
    KfCheckOptions options;
    options.max_problems = max_problems;
    KfCheckReport report;
    const int r = KFILE_check(h, options, &report);
    require(report.problems.size() <= max_problems, "the report keeps to its limit");
    require(r < 0 || r == report.problem_count, "the check returns its count");
    if (r > 0) {
        for (const KfProblem& p : report.problems) require(p.name != nullptr && !p.text.empty(), "a problem has a name and a text");
    }
    return r;
}

}  // namespace fuzz
