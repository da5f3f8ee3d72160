// The job batch file's text and the rule that keeps every value in it literal.
//
// The job runs under the command interpreter, which treats some characters of a line as
// commands, redirections, escapes or variable references. The driver's line is a "call", which
// the interpreter parses twice: after the first pass it doubles every caret that is left and
// expands and parses the arguments again. A value is written exactly as it is unless it holds
// such a character; then it is protected where it stands:
//
//   echo line (" echo %s ..."):     ^ & | < > get a caret in front, % is doubled.
//   driver arguments (line 4):      ^ becomes ^^ and % becomes %%%%, which the two passes
//                                   bring back to one. Blanks, tabs and , ; = still split a
//                                   value into several arguments.
//   output file in the redirection and the Notepad line, the driver's directory on line 4 and
//   in the command line:            put in quotes when the path holds a blank, a tab or one of
//                                   & | < > ^ , ; = so that it stays one word; % is doubled in
//                                   the output file (the redirection is taken in the first pass).
//   command line:                   "cmd /c ""<dir>\kelm.bat""" for a quoted directory; the
//                                   outer pair is what cmd /c removes.
//
// The default output file "%TMP%\kelm.out" stays a reference that the job expands. It is quoted
// in the redirection and the Notepad line when the TMP value that the job inherits holds a
// blank or one of the characters above; the echo line shows that value itself, protected, when
// it holds one of ^ & | < >.
//
// What no form can carry is refused before the job is written (see job_check.h): a double
// quote or a control character (other than the tab) in any value; "/?" in any value, which
// "call" anywhere in its line (and echo at the start of its text) takes as a request for its
// help; "!" in any value where the registry turns on delayed expansion; a character that the
// console's code page lacks, or that it holds as the byte 0xFF (the non-breaking space of code
// pages 437 and 850, which cmd takes for a blank between arguments); & | < > in a driver
// argument, where no escape survives the second pass (a caret in front is doubled, and the
// character then acts); a percent sign or a caret in the driver's directory.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "config/site_params.h"

// "%TMP%\kelm.out" with the reference left in: the job's command interpreter expands it.
inline constexpr std::string_view DEFAULT_OUTPUT_FILE = "%TMP%\\kelm.out";
inline constexpr std::string_view EMPTY_LINE_PLACEHOLDER = "-";
inline constexpr std::string_view JOB_WINDOW_TITLE = "KVR 2D Validate Database - Batch Command Window";

// The values that the job carries, in the order in which they are checked.
enum class JobField {
    output_file,
    product_bin_dir,
    app_bin_dir,
    project_name,
    ref_data_dir,
    language,
    task_code,
    validation_type,
    file_to_validate,
    run_silent,
    resources_dir,
};

// The name under which the refusal message names a value.
const char* job_field_name(JobField field);

// The job, built once when OK has the dialog's values and written by the launch as it is: the
// site parameters as the job carries them, the product directory and the task.
struct Job {
    SiteParameters lines;
    std::string product_bin_dir;
    std::string task_code;
};

// The job of these values. Its lines are the site parameters with the launch's own changes,
// which never reach ntparams.dat: the default output file when output to file is "NO" (in any
// case) or no file is named, and "-" for every line that stands for no value.
Job make_job(const SiteParameters& lines, std::string_view product_bin_dir, std::string_view task_code);

// A value the job carries, and where.
struct JobValue {
    JobField field;
    std::string_view text;
};
constexpr int JOB_VALUE_COUNT = 11;

// The values of the job in JobField order.
std::array<JobValue, JOB_VALUE_COUNT> job_values(const Job& job);

// Whether the job cannot carry the one-byte character value[at] literally in `field`'s places
// (the bytes of a character of two bytes are not characters of their own here).
bool unsafe_job_byte(JobField field, std::string_view value, size_t at, bool delayed_expansion);

// The values that users cannot change in the dialog: the lines of ntparams.dat that the dialog
// never writes, and the product directory of the registry.
bool site_administrator_sets(JobField field);

// The job text: the five lines of the job, each but the last ending in CR LF. `tmp_value` is
// the TMP value that the job will inherit, or nothing when that value cannot be written into
// the job (the job then names the default output file by its reference only). Values refused by
// unsafe_job_byte are not protected here; the caller refuses them first.
std::string compose_job_text(const Job& job, std::optional<std::string_view> tmp_value);

// "<product_bin_dir>\piddrv.bat", the suite's driver.
std::string driver_batch_path(std::string_view product_bin_dir);

// "<product_bin_dir>\kelm.bat" and the command line that runs it.
std::string job_batch_path(std::string_view product_bin_dir);
std::string job_command_line(std::string_view product_bin_dir);

// Writes the job text, the Notepad line's end and the closing "pause" line, in binary with
// CR LF line ends, replacing the file. False when the file could not be opened or written.
bool write_job_file(const std::string& path, std::string_view job_text);
