#include "app/job_text.h"

#include <cstdio>

#include "common/bounded_text.h"
#include "common/text_compare.h"

namespace {

constexpr char DRIVER_BATCH_NAME[] = "piddrv.bat";
constexpr char JOB_BATCH_NAME[] = "kelm.bat";
constexpr std::string_view CARET_ESCAPED = "^&|<>";          // escaped with a caret outside quotes
constexpr std::string_view CALL_OPERATORS = "&|<>";           // act in the second pass of a call
constexpr std::string_view PATH_NEEDS_QUOTES = " \t&|<>^,;=";  // would split or break a path word

bool holds_any(std::string_view text, std::string_view chars) {
    return text.find_first_of(chars) != std::string_view::npos;
}

bool is_control(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 && c != '\t';
}

// `percent` is what one percent sign of the value becomes.
std::string escape_unquoted(std::string_view value, std::string_view percent) {
    std::string out;
    out.reserve(value.size() + 8);
    for (char c : value) {
        if (c == '%') {
            out += percent;
        } else {
            if (CARET_ESCAPED.find(c) != std::string_view::npos) out += '^';
            out += c;
        }
    }
    return out;
}

bool is_driver_argument(JobField field) {
    return field != JobField::output_file && field != JobField::product_bin_dir;
}

std::string double_percent(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 4);
    for (char c : value) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    out += text;
    out += '"';
    return out;
}

// The output file as the redirection and the Notepad line name it. A TMP value that cannot be
// written into the job may hold anything, so its reference is quoted.
std::string output_path_word(std::string_view output_file, std::optional<std::string_view> tmp_value) {
    if (output_file == DEFAULT_OUTPUT_FILE) {
        bool needs_quotes = !tmp_value || holds_any(*tmp_value, PATH_NEEDS_QUOTES);
        return needs_quotes ? quoted(DEFAULT_OUTPUT_FILE) : std::string(DEFAULT_OUTPUT_FILE);
    }
    std::string word = double_percent(output_file);
    return holds_any(output_file, PATH_NEEDS_QUOTES) ? quoted(word) : word;
}

// The output file as the echo line shows it. The echo line expands a reference before it looks
// for operators, so a TMP value that holds one is written out instead, protected; one that
// cannot be written out is shown as the reference itself.
std::string output_echo_word(std::string_view output_file, std::optional<std::string_view> tmp_value) {
    if (output_file == DEFAULT_OUTPUT_FILE) {
        if (!tmp_value) return escape_unquoted(DEFAULT_OUTPUT_FILE, "%%");
        if (!holds_any(*tmp_value, CARET_ESCAPED)) return std::string(DEFAULT_OUTPUT_FILE);
        return escape_unquoted(std::string(*tmp_value) + "\\kelm.out", "%%");
    }
    return escape_unquoted(output_file, "%%");
}

// A driver argument holds no & | < > (they are refused), so only ^ and % are protected: each
// comes back to one through the call's two passes.
std::string call_argument(std::string_view value) { return escape_unquoted(value, "%%%%"); }

std::string driver_path_word(std::string_view product_bin_dir) {
    std::string path = driver_batch_path(product_bin_dir);
    return holds_any(product_bin_dir, PATH_NEEDS_QUOTES) ? quoted(path) : call_argument(path);
}

}  // namespace

bool unsafe_job_byte(JobField field, std::string_view value, size_t at, bool delayed_expansion) {
    const char c = value[at];
    if (c == '"' || is_control(c)) return true;
    // "call" takes a /? anywhere in its line, quoted or not, as a request for its own help and
    // calls nothing; echo does the same at the start of its text.
    if (c == '?' && at > 0 && value[at - 1] == '/') return true;
    // Under delayed expansion every ! of a line is read as the edge of a !NAME! reference (and
    // the carets are read again); no escape works both with it and without it.
    if (c == '!' && delayed_expansion) return true;
    // A percent sign in the called batch file's path makes cmd lose its place in the job
    // (the lines after the call never run), and "call" doubles a quoted caret.
    if (field == JobField::product_bin_dir && (c == '%' || c == '^')) return true;
    return is_driver_argument(field) && CALL_OPERATORS.find(c) != std::string_view::npos;
}

bool site_administrator_sets(JobField field) {
    switch (field) {
        case JobField::product_bin_dir:
        case JobField::app_bin_dir:
        case JobField::ref_data_dir:
        case JobField::language:
        case JobField::resources_dir: return true;
        default: return false;
    }
}

const char* job_field_name(JobField field) {
    switch (field) {
        case JobField::output_file: return "output file name";
        case JobField::product_bin_dir: return "product directory (registry PathName and binnt)";
        case JobField::app_bin_dir: return "application directory (line 1 of ntparams.dat)";
        case JobField::project_name: return "project name";
        case JobField::ref_data_dir: return "reference data directory (line 3 of ntparams.dat)";
        case JobField::language: return "language (line 6 of ntparams.dat)";
        case JobField::task_code: return "task";
        case JobField::validation_type: return "validation type";
        case JobField::file_to_validate: return "file to validate";
        case JobField::run_silent: return "run silent setting";
        case JobField::resources_dir: return "resources directory (line 2 of ntparams.dat)";
    }
    return "value";
}

Job make_job(const SiteParameters& lines, std::string_view product_bin_dir, std::string_view task_code) {
    Job job{lines, std::string(product_bin_dir), std::string(task_code)};
    SiteParameters& carried = job.lines;
    if (equals_ignore_case(text_of(carried.output_to_file), "NO") || stands_for_no_value(text_of(carried.output_file))) {
        copy_text(carried.output_file, DEFAULT_OUTPUT_FILE);
    }
    for (int i = 0; i < SITE_LINE_COUNT; ++i) {
        char* line = site_line(carried, i);
        if (stands_for_no_value(line)) copy_text(line, SITE_LINE_SIZE, EMPTY_LINE_PLACEHOLDER);
    }
    return job;
}

std::array<JobValue, JOB_VALUE_COUNT> job_values(const Job& job) {
    const SiteParameters& lines = job.lines;
    return {{
        {JobField::output_file, text_of(lines.output_file)},
        {JobField::product_bin_dir, job.product_bin_dir},
        {JobField::app_bin_dir, text_of(lines.app_bin_dir)},
        {JobField::project_name, text_of(lines.project_name)},
        {JobField::ref_data_dir, text_of(lines.ref_data_dir)},
        {JobField::language, text_of(lines.language)},
        {JobField::task_code, job.task_code},
        {JobField::validation_type, text_of(lines.validation_type)},
        {JobField::file_to_validate, text_of(lines.file_to_validate)},
        {JobField::run_silent, text_of(lines.run_silent)},
        {JobField::resources_dir, text_of(lines.resources_dir)},
    }};
}

std::string compose_job_text(const Job& job, std::optional<std::string_view> tmp_value) {
    const SiteParameters& lines = job.lines;
    std::string_view output_file = text_of(lines.output_file);
    std::string output_word = output_path_word(output_file, tmp_value);

    std::string text = "@echo off\r\n";
    text += "echo Please wait for results to be written to file:\r\n";
    text += " echo " + output_echo_word(output_file, tmp_value) + " ...\r\n";

    // A batch file named without "call" would never hand control back to this one.
    text += "call " + driver_path_word(job.product_bin_dir);
    text += ' ';
    text += call_argument(std::string(text_of(lines.app_bin_dir)) + "\\empty.pid");
    text += " DATABASE";
    for (std::string_view argument :
         {text_of(lines.project_name), text_of(lines.ref_data_dir), text_of(lines.language), std::string_view(job.task_code),
          text_of(lines.app_bin_dir), text_of(lines.validation_type), text_of(lines.file_to_validate),
          text_of(lines.run_silent), text_of(lines.resources_dir)}) {
        text += ' ';
        text += call_argument(argument);
    }
    text += " > " + output_word + "\r\n";

    text += "notepad.exe " + output_word;
    return text;
}

// Within the longest name that the product bin directory's PathName is bounded by.
static_assert(sizeof DRIVER_BATCH_NAME - 1 <= PRODUCT_FILE_NAME_LIMIT && sizeof JOB_BATCH_NAME - 1 <= PRODUCT_FILE_NAME_LIMIT);

std::string driver_batch_path(std::string_view product_bin_dir) {
    return std::string(product_bin_dir) + "\\" + DRIVER_BATCH_NAME;
}

std::string job_batch_path(std::string_view product_bin_dir) {
    return std::string(product_bin_dir) + "\\" + JOB_BATCH_NAME;
}

std::string job_command_line(std::string_view product_bin_dir) {
    std::string batch = job_batch_path(product_bin_dir);
    // cmd /c takes off the outermost pair of quotes; the inner pair keeps the path one word.
    if (holds_any(product_bin_dir, PATH_NEEDS_QUOTES)) return "cmd /c \"" + quoted(batch) + "\"";
    return "cmd /c " + batch;
}

bool write_job_file(const std::string& path, std::string_view job_text) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    constexpr std::string_view CLOSING_LINES = "\r\npause\r\n";
    bool written = std::fwrite(job_text.data(), 1, job_text.size(), file) == job_text.size() &&
                   std::fwrite(CLOSING_LINES.data(), 1, CLOSING_LINES.size(), file) == CLOSING_LINES.size();
    bool closed = std::fclose(file) == 0;
    return written && closed;
}
