// Every line of the job batch file, and the command line that starts it, read by the model of
// Windows' command interpreter, over a table of hostile values in every place of the job: each
// value is either refused before the job is written (message 538) or delivered exactly as it
// stands, to the driver, the redirection, the echo line and Notepad.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/job_check.h"
#include "app/job_launch.h"
#include "app/job_text.h"
#include "common/bounded_text.h"
#include "config/site_params.h"
#include "tests/fake/fake_platform.h"
#include "tests/support/cmd_model.h"
#include "tests/support/job_lines.h"
#include "tests/support/job_site.h"

namespace {

constexpr char PLAIN_DIR[] = "C:\\KVR2D\\binnt";
constexpr char PLAIN_TMP[] = "C:\\Temp";

// Values that the interpreter reads as something else when written plainly, and some that it
// does not but that a careless escape would change.
const std::vector<std::string> HOSTILE = {
    "R&D",         "a|b",         "a<b",         "a>b",           "2>&1",        "&&x",       "x||y",
    "^",           "x^",          "^^",          "x^y",           "^&",          "%",         "50%",
    "%%",          "%TMP%",       "%PATH%",      "%KELM_NONE%",   "%1",          "%*",        "%~dp0",
    "%~",          "%TMP:~1%",    "%TMP:T=X%",   "^%TMP^%",       "%^&",         "!TMP!",     "(1)",
    ")",           "a,b;c=d",     "two words",   "tab\tword",     "\"quoted\"",  "a\"b",      "line\rbreak",
    "line\nbreak", "end\x1a" "x", "\xE9t\xE9",   "\x80uro",       "C:\\dir\\",   "x.bat",     "/?",
    "a/?b",        "\"/?\"",      "a\xA0" "b",     "!",             "R!D",         "^!",        "%TMP%!",
};

// One job: the lines as the launch carries them, the product directory, the task and the TMP
// value the job inherits.
struct ModelJob {
    SiteParameters lines = typical_job_site();
    std::string dir = PLAIN_DIR;
    std::string task = "PID";
    std::string tmp = PLAIN_TMP;

    Job job() const { return make_job(lines, dir, task); }
};

// The place a hostile value is put into.
enum class Place { field, tmp };
struct Where {
    Place place;
    JobField field;
    const char* name;
};
const Where PLACES[] = {
    {Place::field, JobField::output_file, "output file"},
    {Place::field, JobField::product_bin_dir, "product directory"},
    {Place::field, JobField::app_bin_dir, "application directory"},
    {Place::field, JobField::project_name, "project"},
    {Place::field, JobField::ref_data_dir, "reference data"},
    {Place::field, JobField::language, "language"},
    {Place::field, JobField::task_code, "task"},
    {Place::field, JobField::validation_type, "validation type"},
    {Place::field, JobField::file_to_validate, "file to validate"},
    {Place::field, JobField::run_silent, "run silent"},
    {Place::field, JobField::resources_dir, "resources"},
    {Place::tmp, JobField::output_file, "TMP of the default output file"},
};

ModelJob job_with(const Where& where, const std::string& value) {
    ModelJob job;
    if (where.place == Place::tmp) {
        copy_text(job.lines.output_to_file, "NO");
        job.tmp = value;
    } else {
        switch (where.field) {
            case JobField::output_file: copy_text(job.lines.output_file, value); break;
            case JobField::product_bin_dir: job.dir = value; break;
            case JobField::app_bin_dir: copy_text(job.lines.app_bin_dir, value); break;
            case JobField::project_name: copy_text(job.lines.project_name, value); break;
            case JobField::ref_data_dir: copy_text(job.lines.ref_data_dir, value); break;
            case JobField::language: copy_text(job.lines.language, value); break;
            case JobField::task_code: job.task = value; break;
            case JobField::validation_type: copy_text(job.lines.validation_type, value); break;
            case JobField::file_to_validate: copy_text(job.lines.file_to_validate, value); break;
            case JobField::run_silent: copy_text(job.lines.run_silent, value); break;
            case JobField::resources_dir: copy_text(job.lines.resources_dir, value); break;
        }
    }
    job.lines = job.job().lines;
    return job;
}

// A value in the console's code page, as the job carries it.
std::string console(std::string_view text) { return platform::to_console_code_page(text).value_or("<none>"); }

// Reads the job under the model and compares what each line does with what the values say.
// Returns the first difference, or nothing.
std::optional<std::string> job_difference(const ModelJob& job) {
    std::optional<std::string_view> tmp_in_job = tmp_for_job(job.tmp);
    std::optional<std::string> text =
        platform::to_console_code_page(compose_job_text(job.job(), tmp_in_job));
    if (!text) return "the job text does not fit the console's code page";
    std::vector<std::string> lines = crlf_lines(*text + "\r\npause\r\n");
    if (lines.size() != 7 || !lines.back().empty()) return "the job has " + std::to_string(lines.size()) + " lines";

    cmd_model::Context context;
    context.variables["TMP"] = console(job.tmp);
    context.variables["PATH"] = "C:\\Windows";
    context.parameters = {console(job.dir) + "\\kelm.bat"};
    context.delayed_expansion = fake::state().delayed_expansion;

    const std::string output_file = text_of(job.lines.output_file) == DEFAULT_OUTPUT_FILE
                                        ? console(job.tmp) + "\\kelm.out"
                                        : console(text_of(job.lines.output_file));
    std::vector<cmd_model::Run> runs;
    for (size_t i = 0; i < 6; ++i) {
        runs.push_back(cmd_model::run_batch_line(lines[i], context));
        if (!runs.back().failure.empty()) return "line " + std::to_string(i + 1) + ": " + runs.back().failure;
    }
    auto no_redirection = [&](size_t i) -> std::optional<std::string> {
        if (runs[i].redirections.empty()) return std::nullopt;
        return "line " + std::to_string(i + 1) + " redirects to " + runs[i].redirections[0].target;
    };
    for (size_t i : {0u, 1u, 2u, 4u, 5u}) {
        if (auto d = no_redirection(i)) return d;
    }

    if (runs[0].command != "echo" || cmd_model::echo_output(runs[0])) return "line 1 is not echo off";
    if (runs[1].command != "echo" ||
        cmd_model::echo_output(runs[1]) != "Please wait for results to be written to file:") {
        return "line 2 prints " + cmd_model::echo_output(runs[1]).value_or("nothing");
    }
    // A TMP value that the job cannot hold is shown by its reference.
    const std::string shown =
        text_of(job.lines.output_file) == DEFAULT_OUTPUT_FILE && !tmp_in_job ? "%TMP%\\kelm.out" : output_file;
    if (runs[2].command != "echo" || cmd_model::echo_output(runs[2]) != shown + " ...") {
        return "line 3 prints " + cmd_model::echo_output(runs[2]).value_or("nothing");
    }

    const cmd_model::Run& call = runs[3];
    if (call.command != "call") return "line 4 runs " + call.command;
    if (call.called != console(job.dir) + "\\piddrv.bat") return "line 4 calls " + call.called;
    std::string expected = console(text_of(job.lines.app_bin_dir)) + "\\empty.pid DATABASE";
    for (std::string_view value : {text_of(job.lines.project_name), text_of(job.lines.ref_data_dir),
                                   text_of(job.lines.language), std::string_view(job.task),
                                   text_of(job.lines.app_bin_dir), text_of(job.lines.validation_type),
                                   text_of(job.lines.file_to_validate), text_of(job.lines.run_silent),
                                   text_of(job.lines.resources_dir)}) {
        expected += " " + console(value);
    }
    if (cmd_model::batch_parameters(call.call_parameters) != cmd_model::batch_parameters(expected)) {
        return "line 4 passes [" + call.call_parameters + "] for [" + expected + "]";
    }
    if (call.redirections.size() != 1 || call.redirections[0].op != ">" ||
        call.redirections[0].target != output_file) {
        return "line 4 redirects to " + (call.redirections.empty() ? std::string("nothing") : call.redirections[0].target);
    }

    if (runs[4].command != "notepad.exe" ||
        cmd_model::program_arguments("notepad.exe " + runs[4].rest) != std::vector<std::string>{output_file}) {
        return "line 5 runs " + runs[4].command + " " + runs[4].rest;
    }
    if (runs[5].command != "pause" || !runs[5].rest.empty()) return "line 6 runs " + runs[5].command;

    // The command line goes to the system in the ANSI code page, not through the console's.
    cmd_model::Run start = cmd_model::run_cmd_c(job_command_line(job.dir), context);
    if (!start.failure.empty() || start.command != job.dir + "\\kelm.bat" ||
        !start.redirections.empty()) {
        return "the command line runs " + start.command + start.failure;
    }
    return std::nullopt;
}

class JobUnderCmdModel : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
};

// The property: whatever is not refused is delivered as it stands, with delayed expansion off
// and on.
TEST_F(JobUnderCmdModel, EveryHostileValueIsRefusedOrDeliveredLiterally) {
    for (bool delayed : {false, true}) {
        SCOPED_TRACE(delayed ? "delayed expansion on" : "delayed expansion off");
        fake::state().delayed_expansion = delayed;
        ASSERT_EQ(job_difference(ModelJob{}), std::nullopt);
        for (const Where& where : PLACES) {
            for (const std::string& value : HOSTILE) {
                SCOPED_TRACE(std::string(where.name) + " = [" + value + "]");
                ModelJob job = job_with(where, value);
                if (where.place == Place::tmp) {
                    // The TMP value is the environment's and never refused: any folder's name
                    // must come through (a quote, a control character or a "?" is in no folder's
                    // name). Under delayed expansion a "!" of it is expanded after the reference,
                    // which no writing of the job prevents.
                    if (value.find_first_of("\"\r\n\t\x1a?") == std::string::npos &&
                        !(delayed && value.find('!') != std::string::npos)) {
                        EXPECT_EQ(job_difference(job), std::nullopt);
                    }
                    continue;
                }
                if (find_unsafe_job_value(job.job())) continue;
                EXPECT_EQ(job_difference(job), std::nullopt);
            }
        }
    }
}

// What is refused, and where: the characters no escape carries through the call's second pass
// are refused in the driver's arguments only, and a value is never refused in a place that
// carries it.
TEST_F(JobUnderCmdModel, RefusedCharactersAndTheirPlaces) {
    struct Case {
        JobField field;
        const char* value;
        std::optional<char> at_ok;      // the character OK names, if any
        std::optional<char> at_launch;  // the character the launch names, if any
    };
    const Case cases[] = {
        {JobField::project_name, "R&D", '&', '&'},
        {JobField::file_to_validate, "a|b", '|', '|'},
        {JobField::resources_dir, "C:\\<x>", '<', '<'},
        {JobField::task_code, "I>", '>', '>'},
        {JobField::app_bin_dir, "C:\\R&D", '&', '&'},
        {JobField::language, "x^y%z%", std::nullopt, std::nullopt},
        {JobField::output_file, "C:\\R&D\\a|b<c>.txt", std::nullopt, std::nullopt},
        {JobField::output_file, "C:\\\"q\".txt", '"', '"'},
        // The product directory is left to the launch: OK saves whatever it holds.
        {JobField::product_bin_dir, "C:\\100%\\binnt", std::nullopt, '%'},
        {JobField::product_bin_dir, "C:\\a^b\\binnt", std::nullopt, '^'},
        {JobField::product_bin_dir, "C:\\Program Files\\R&D\\binnt", std::nullopt, std::nullopt},
        // The console's code page: what it holds arrives as typed, what it lacks is refused.
        {JobField::project_name, "\xE9t\xE9", std::nullopt, std::nullopt},
        {JobField::project_name, "\x80uro", '\x80', '\x80'},
        {JobField::product_bin_dir, "C:\\\x80\\binnt", std::nullopt, '\x80'},
        // What cmd reads its own way: a help request, the non-breaking space (console byte
        // 0xFF, a blank to cmd), and "!" only under delayed expansion (off here).
        {JobField::project_name, "/?", '?', '?'},
        {JobField::file_to_validate, "rep/?1", '?', '?'},
        {JobField::output_file, "C:\\x/?.txt", '?', '?'},
        {JobField::product_bin_dir, "C:\\a/?b\\binnt", std::nullopt, '?'},
        {JobField::project_name, "a/b?", std::nullopt, std::nullopt},
        {JobField::project_name, "R\xA0" "D", '\xA0', '\xA0'},
        {JobField::output_file, "C:\\a\xA0" "b.txt", '\xA0', '\xA0'},
        {JobField::project_name, "R!D", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ModelJob job = job_with({Place::field, c.field, ""}, c.value);
        auto at_launch = find_unsafe_job_value(job.job());
        auto as_char = [](const std::optional<UnsafeJobValue>& u) -> std::optional<char> {
            if (!u) return std::nullopt;
            EXPECT_EQ(u->character.size(), 1u);
            return u->character[0];
        };
        // OK refuses what it names and hands the rest to the launch, which refuses what is left.
        EXPECT_EQ(at_launch && refused_at_ok(*at_launch) ? as_char(at_launch) : std::nullopt, c.at_ok);
        EXPECT_EQ(request_job(job.job()), c.at_ok ? 0 : 1);
        EXPECT_EQ(as_char(at_launch), c.at_launch);
        if (at_launch) {
            EXPECT_EQ(at_launch->field, c.field);
        } else {
            EXPECT_EQ(job_difference(job), std::nullopt);
        }
    }
}

// Where the registry turns on delayed expansion, a "!" is refused in every value.
TEST_F(JobUnderCmdModel, ExclamationMarkIsRefusedUnderDelayedExpansion) {
    fake::state().delayed_expansion = true;
    for (JobField field : {JobField::project_name, JobField::output_file, JobField::language, JobField::product_bin_dir}) {
        ModelJob job = job_with({Place::field, field, ""}, "R!D");
        auto at_launch = find_unsafe_job_value(job.job());
        ASSERT_TRUE(at_launch);
        EXPECT_EQ(at_launch->field, field);
        EXPECT_EQ(at_launch->character, "!");
    }
}

// A character of two bytes (code page 932) is named whole, even where its second byte is an
// ASCII operator (0x83 0x7C holds '|').
TEST_F(JobUnderCmdModel, DoubleByteCharacterIsNamedWhole) {
    fake::state().ansi_double_byte = true;
    fake::state().console_multi_byte = true;
    ModelJob job = job_with({Place::field, JobField::project_name, ""}, "P\x83\x7C" "1");
    auto unsafe = find_unsafe_job_value(job.job());
    ASSERT_TRUE(unsafe);
    EXPECT_EQ(unsafe->field, JobField::project_name);
    EXPECT_EQ(unsafe->character, "\x83\x7C");
    // A lead byte at the very end is a character of its own.
    job = job_with({Place::field, JobField::project_name, ""}, "P\x83");
    unsafe = find_unsafe_job_value(job.job());
    ASSERT_TRUE(unsafe);
    EXPECT_EQ(unsafe->character, "\x83");
}

// A console code page of several bytes a character gets ASCII only: the job's escapes work on
// single bytes.
TEST_F(JobUnderCmdModel, MultiByteConsoleGetsAsciiOnly) {
    fake::state().console_multi_byte = true;
    ModelJob job = job_with({Place::field, JobField::project_name, ""}, "\xE9t\xE9");
    auto unsafe = find_unsafe_job_value(job.job());
    ASSERT_TRUE(unsafe);
    EXPECT_EQ(unsafe->field, JobField::project_name);
    EXPECT_EQ(unsafe->character, "\xE9");
    EXPECT_EQ(job_difference(job_with({Place::field, JobField::project_name, ""}, "x^y%")), std::nullopt);
}

}  // namespace
