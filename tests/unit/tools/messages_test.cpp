// The library's file utilities tell the user of a move or copy that failed. Inside the tool that
// is a line on standard error like every other message, never a window: a message box would wait
// for a click that a scheduled job never gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kfile_fixture.h"
#include "kfile/file_utils.h"
#include "tools/cli.h"

TEST(ToolMessages, TheLibrarysMessagesGoToStandardErrorOnOneLine) {
    const std::vector<std::string> argv = {"kfadmin"};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(tool_main(argv), TOOL_FAILED);
    (void)::testing::internal::GetCapturedStderr();

    const ScratchDir dir = scratch_dir();
    const std::string missing = dir.path("missing");
    const std::string target = dir.path("target");
    ::testing::internal::CaptureStderr();
    EXPECT_NE(file_move(missing.c_str(), target.c_str()), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    kf_message_sink = nullptr;
    EXPECT_EQ(err.rfind("kfadmin: Error ", 0), 0u) << err;
    EXPECT_NE(err.find(" MoveFileEx( "), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_EQ(err.find('\r'), std::string::npos) << err;
}
