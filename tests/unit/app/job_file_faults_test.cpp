// Writing the job batch file when the system fails it part way: whether kelm.bat cannot be
// opened, any one of its writes fails or its close does, no process is started, the tool does
// not pause, and the system's text for the last error shows with caption 520.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "app/app_state.h"
#include "app/job_launch.h"
#include "app/job_text.h"
#include "common/bounded_text.h"
#include "config/site_params.h"
#include "tests/fake/fake_platform.h"
#include "tests/fake/site_install.h"
#include "tests/fake/stdio_faults.h"
#include "tests/support/front_end_fixture.h"

namespace {

namespace fs = std::filesystem;
using stdio_faults::Step;

constexpr uint32_t DISK_FULL = 112;

class JobFileFaults : public FrontEndTest {
protected:
    void SetUp() override {
        FrontEndTest::SetUp();
        fake::write_bytes(bin_file("piddrv.bat"), "@echo off\r\n");
    }
    void TearDown() override {
        stdio_faults::disarm();
        FrontEndTest::TearDown();
    }

    // A fresh launch of a plain site, its job handed over as OK hands it.
    void reset_site() {
        reset_state();
        copy_text(product_bin_dir, bin_dir());
        fake::state().error_code = DISK_FULL;
        site_parameters = SiteParameters{};
        for (int i = 0; i < SITE_LINE_COUNT; ++i) {
            copy_text(site_line(site_parameters, i), SITE_LINE_SIZE, "value" + std::to_string(i));
        }
        copy_text(site_parameters.output_to_file, "YES");
        copy_text(task_code, "PID");
        ASSERT_EQ(request_job(make_job(site_parameters, product_bin_dir, task_code)), 1);
    }
};

TEST_F(JobFileFaults, AFailingStepStartsNoJobAndShowsTheSystemText) {
    struct Case {
        const char* name;
        Step step;
    };
    const Case cases[] = {
        {"opening kelm.bat", Step::open},
        {"a write", Step::write},
        {"the close", Step::close},
    };
    for (const Case& c : cases) {
        int failed = 0;
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(c.name) + ", call " + std::to_string(nth));
            reset_site();
            stdio_faults::arm("kelm.bat", c.step, nth);
            launch_job();
            const bool reached = stdio_faults::calls(c.step) >= nth;
            stdio_faults::disarm();
            const auto& s = fake::state();
            if (!reached) {
                // Past the last call of the step the job is written and started as usual.
                EXPECT_EQ(s.processes.size(), 1u);
                EXPECT_TRUE(s.messages.empty());
                break;
            }
            ++failed;
            EXPECT_TRUE(s.processes.empty());
            EXPECT_TRUE(s.sleeps.empty());
            ASSERT_EQ(s.messages.size(), 1u);
            EXPECT_EQ(s.messages[0].text, platform::system_error_text(DISK_FULL));
            EXPECT_EQ(s.messages[0].caption, "CreateProcess problem");
            EXPECT_EQ(s.messages[0].style, platform::BOX_TASK_MODAL | platform::BOX_ICON_ERROR);
        }
        EXPECT_GE(failed, 1) << c.name << ": the launch never reached this step";
    }
}

}  // namespace
