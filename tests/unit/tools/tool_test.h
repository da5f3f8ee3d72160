// The fixture of the tool's process-level tests: a scratch directory per test, the tool run in
// it, and the checks every case makes of what came back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kfile_fixture.h"
#include "tool_run.h"

struct ToolTest : ::testing::Test {
    ScratchDir dir = scratch_dir();

    ToolRun run(const std::vector<std::string>& args, const std::string& input = {}, const ToolRunOptions& options = {}) const {
        return run_tool(dir.dir, args, input, options);
    }
    std::string path(std::string_view name) const { return dir.path(name); }
    // A path for the n-th file of a series: stem and number.
    std::string path(std::string_view stem, int n) const {
        std::string name(stem);
        name.append(std::to_string(n));
        return dir.path(name);
    }
};

// Exactly one line: text that ends with its only line end.
inline ::testing::AssertionResult one_line(const std::string& text) {
    const std::string t = plain(text);
    if (!t.empty() && t.back() == '\n' && t.find('\n') == t.size() - 1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not one line: \"" << text << "\"";
}

inline bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A run that ended with the exit code, nothing on standard output, and one line on standard
// error that names the file and says `says`.
inline ::testing::AssertionResult failed_saying(const ToolRun& r, int exit_code, const std::string& file, const std::string& says) {
    const std::string err = plain(r.err);
    if (r.exit_code == exit_code && r.out.empty() && one_line(r.err) && has(err, "kfadmin: " + file + ": ") && has(err, says)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "exit " << r.exit_code << ", out \"" << r.out << "\", err \"" << r.err << "\"";
}

// The lines of what the tool printed, on either system.
std::vector<std::string> lines_of(const std::string& text);
