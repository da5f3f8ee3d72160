// The job batch file as the command interpreter really runs it: kelm.bat is composed and written
// by the launch's own functions, the stand-in driver batch records every argument it receives,
// the stand-in Notepad records its command line and what the output file held when it was
// called, and the job is started with the launch's own command line. The values hold every
// character that the command interpreter treats specially.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/job_check.h"
#include "app/job_text.h"
#include "common/bounded_text.h"
#include "config/site_params.h"
#include "tests/support/job_site.h"

namespace {

namespace fs = std::filesystem;

// Writes each argument between brackets, one a line. The values reach it through delayed
// expansion, which happens after the line is parsed, so no character of a value can act here;
// %~0 drops the quotes that a quoted driver path brings.
constexpr const char* DRIVER_STAND_IN =
    "@echo off\r\n"
    "setlocal EnableDelayedExpansion\r\n"
    "echo driver ran\r\n"
    "set \"a=%~0\"\r\n"
    ">>\"%KELM_ARGS_LOG%\" echo 0=[!a!]\r\n"
    "set n=0\r\n"
    ":next\r\n"
    "set /a n+=1\r\n"
    "set \"a=%1\"\r\n"
    "if not defined a goto done\r\n"
    ">>\"%KELM_ARGS_LOG%\" echo !n!=[!a!]\r\n"
    "shift\r\n"
    "goto next\r\n"
    ":done\r\n";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> split_at_blanks(const std::string& value) {
    std::vector<std::string> words;
    std::istringstream in(value);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

fs::path here() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return fs::path(std::string(path, n)).parent_path();
}

// Runs the command line in `directory` with no input (so that "pause" does not wait) and its
// output in `console`; ends it if it has not finished within the time limit.
DWORD run_bounded(const std::string& command_line, const fs::path& directory, const fs::path& console) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    HANDLE out = CreateFileA(console.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = out;
    PROCESS_INFORMATION process{};
    std::string line = command_line;
    BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                  directory.string().c_str(), &startup, &process);
    DWORD result = started ? 0 : 0xFFFFFFFE;
    if (started) {
        if (WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0) {
            TerminateProcess(process.hProcess, 1);
            WaitForSingleObject(process.hProcess, 5000);
            result = 0xFFFFFFFF;
        } else {
            GetExitCodeProcess(process.hProcess, &result);
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(in);
    CloseHandle(out);
    return result;
}

class JobBatchUnderCmd : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("kelm_jobrun_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                 std::to_string(std::random_device{}()));
        std::error_code ec;
        fs::remove_all(root_, ec);
        fs::create_directories(root_);
        // The job looks for notepad.exe in its current directory first.
        fs::copy_file(here() / "standin" / "notepad.exe", root_ / "notepad.exe", ec);
        ASSERT_FALSE(ec) << "stand-in Notepad: " << ec.message();
        SetEnvironmentVariableA("KELM_ARGS_LOG", (root_ / "args.txt").string().c_str());
        SetEnvironmentVariableA("KELM_NOTEPAD_LOG", (root_ / "notepad.txt").string().c_str());
        char tmp[MAX_PATH];
        DWORD n = GetEnvironmentVariableA("TMP", tmp, MAX_PATH);
        saved_tmp_ = std::string(tmp, n < MAX_PATH ? n : 0);
    }
    void TearDown() override {
        SetEnvironmentVariableA("TMP", saved_tmp_.c_str());
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // The launch's steps from the defaults to the start, with the job's TMP set to `tmp`.
    void run_job(const SiteParameters& lines, const fs::path& product_dir, const std::string& task, const fs::path& tmp) {
        for (const char* log : {"args.txt", "notepad.txt", "console.txt"}) fs::remove(root_ / log);
        fs::create_directories(product_dir);
        fs::create_directories(tmp);
        std::ofstream(product_dir / "piddrv.bat", std::ios::binary) << DRIVER_STAND_IN;
        SetEnvironmentVariableA("TMP", tmp.string().c_str());

        const std::string dir = product_dir.string();
        const Job job = make_job(lines, dir, task);
        ASSERT_FALSE(find_unsafe_job_value(job).has_value());
        ASSERT_TRUE(write_job_file(job_batch_path(dir), compose_job_text(job, tmp.string())));
        ASSERT_EQ(run_bounded(job_command_line(dir), root_, root_ / "console.txt"), 0u)
            << read_file(root_ / "console.txt");
    }

    // What the driver received: %0 without quotes, then %1 onwards.
    std::vector<std::string> driver_arguments() {
        std::vector<std::string> args;
        for (const std::string& line : lines_of(read_file(root_ / "args.txt"))) {
            size_t open = line.find("=[");
            EXPECT_NE(open, std::string::npos) << line;
            EXPECT_EQ(std::to_string(args.size()), line.substr(0, open)) << line;
            EXPECT_EQ(line.back(), ']') << line;
            args.push_back(line.substr(open + 2, line.size() - open - 3));
        }
        return args;
    }

    // The driver's output went to the output file, then Notepad was called with that file and
    // found the output in it, then the job paused.
    void expect_output_shown_in_notepad(const std::string& output_path) {
        EXPECT_EQ(lines_of(read_file(output_path)), std::vector<std::string>{"driver ran"}) << output_path;
        auto notepad = lines_of(read_file(root_ / "notepad.txt"));
        ASSERT_EQ(notepad.size(), 4u) << read_file(root_ / "notepad.txt");
        EXPECT_EQ(notepad[1], "argc=2");
        EXPECT_EQ(notepad[2], "argv1=[" + output_path + "]");
        EXPECT_EQ(notepad[3], "content=[driver ran]");
        auto console = lines_of(read_file(root_ / "console.txt"));
        ASSERT_GE(console.size(), 3u) << read_file(root_ / "console.txt");
        EXPECT_EQ(console[0], "Please wait for results to be written to file:");
        EXPECT_EQ(console[1], output_path + " ...");
        EXPECT_NE(console.back().find("Press any key"), std::string::npos) << console.back();
    }

    std::vector<std::string> expected_arguments(const SiteParameters& p, const fs::path& product_dir,
                                                const std::string& task) {
        std::vector<std::string> expected{(product_dir / "piddrv.bat").string()};
        auto add = [&](const std::string& value) {
            for (const std::string& w : split_at_blanks(value)) expected.push_back(w);
        };
        add(std::string(p.app_bin_dir) + "\\empty.pid");
        add("DATABASE");
        for (const char* v : {p.project_name, p.ref_data_dir, p.language}) add(v);
        add(task);
        for (const char* v : {p.app_bin_dir, p.validation_type, p.file_to_validate, p.run_silent, p.resources_dir}) {
            add(v);
        }
        return expected;
    }

    fs::path root_;
    std::string saved_tmp_;
};

TEST_F(JobBatchUnderCmd, PlainSiteRunsDriverThenNotepadThenPause) {
    SiteParameters p = typical_job_site();
    fs::create_directories(root_ / "out");
    copy_text(p.output_file, (root_ / "out" / "val.txt").string());
    run_job(p, root_ / "binnt", "PID", root_ / "tmp");
    EXPECT_EQ(driver_arguments(), expected_arguments(p, root_ / "binnt", "PID"));
    expect_output_shown_in_notepad((root_ / "out" / "val.txt").string());
}

TEST_F(JobBatchUnderCmd, SpecialCharactersReachEveryPlaceLiterally) {
    // The driver's arguments hold no & | < >: those are refused before a job is written, since
    // no escape carries them through the second pass of Windows' "call".
    SiteParameters p{};
    copy_text(p.app_bin_dir, "C:\\a(b)^c%x%");
    copy_text(p.resources_dir, "r)s(t");
    copy_text(p.ref_data_dir, "C:\\ref^2%");
    copy_text(p.language, "EN^^GL");
    copy_text(p.project_name, "P^ID%1");
    copy_text(p.validation_type, "100%");
    copy_text(p.file_to_validate, "%KELM_ARGS_LOG% %1 %~dp0 %%");  // a defined variable and batch parameters
    copy_text(p.run_silent, "a^b c%d");
    copy_text(p.output_to_file, "YES");
    const fs::path out_dir = root_ / "Program Files (x86)" / "R&D 100%" / "a^b,c;d=e";
    fs::create_directories(out_dir);
    const fs::path output = out_dir / "val&(1).txt";
    copy_text(p.output_file, output.string());
    const SiteParameters carried = make_job(p, "", "").lines;

    run_job(p, root_ / "binnt", "I^N", root_ / "tmp");
    EXPECT_EQ(driver_arguments(), expected_arguments(carried, root_ / "binnt", "I^N"));
    expect_output_shown_in_notepad(output.string());
    // Nothing of a value ran as a command or a redirection.
    auto console = lines_of(read_file(root_ / "console.txt"));
    EXPECT_EQ(console.size(), 3u) << read_file(root_ / "console.txt");
}

TEST_F(JobBatchUnderCmd, DefaultOutputFileExpandsTmp) {
    SiteParameters p = typical_job_site();
    copy_text(p.output_to_file, "NO");
    copy_text(p.output_file, "C:\\never\\used.txt");
    run_job(p, root_ / "binnt", "PFD", root_ / "tmp");
    EXPECT_EQ(driver_arguments(), expected_arguments(p, root_ / "binnt", "PFD"));
    expect_output_shown_in_notepad((root_ / "tmp" / "kelm.out").string());
}

TEST_F(JobBatchUnderCmd, DefaultOutputFileInATmpWithBlanksOrSpecials) {
    for (const char* folder : {"Temp Dir (x86)", "Tom&Jerry^1", "a,b;c=d"}) {
        SCOPED_TRACE(folder);
        SiteParameters p = typical_job_site();
        copy_text(p.output_file, "");
        const fs::path tmp = root_ / folder;
        run_job(p, root_ / "binnt", "PID", tmp);
        EXPECT_EQ(driver_arguments(), expected_arguments(p, root_ / "binnt", "PID"));
        expect_output_shown_in_notepad((tmp / "kelm.out").string());
    }
}

TEST_F(JobBatchUnderCmd, OutputFileWithBlanksOrSeparatorsStaysWhole) {
    const std::pair<const char*, const char*> paths[] = {
        {"Program Files (x86)", "val 1.txt"}, {"a,b", "val.txt"}, {"a;b", "val.txt"}, {"a=b", "val.txt"}};
    for (const auto& [folder, name] : paths) {
        SCOPED_TRACE(folder);
        SiteParameters p = typical_job_site();
        fs::create_directories(root_ / folder);
        const fs::path output = root_ / folder / name;
        copy_text(p.output_file, output.string());
        run_job(p, root_ / "binnt", "PID", root_ / "tmp");
        EXPECT_EQ(driver_arguments(), expected_arguments(p, root_ / "binnt", "PID"));
        expect_output_shown_in_notepad(output.string());
    }
}

TEST_F(JobBatchUnderCmd, ProductDirectoryWithBlanksOrSpecials) {
    for (const char* folder : {"Program Files (x86)", "R&D,1", "a;b=c"}) {
        SCOPED_TRACE(folder);
        SiteParameters p = typical_job_site();
        fs::create_directories(root_ / "out");
        copy_text(p.output_file, (root_ / "out" / "val.txt").string());
        const fs::path dir = root_ / folder / "binnt";
        run_job(p, dir, "PID", root_ / "tmp");
        EXPECT_EQ(driver_arguments(), expected_arguments(p, dir, "PID"));
        expect_output_shown_in_notepad((root_ / "out" / "val.txt").string());
    }
}

}  // namespace
