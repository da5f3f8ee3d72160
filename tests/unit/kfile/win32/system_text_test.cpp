// Windows' texts for its error codes, as the file utilities' messages show them.
#include <gtest/gtest.h>

#include <string>

#include "kfile/sys.h"

// A text with an insert stands as the system has it ("%1 is not a valid Win32 application."): there
// are no arguments for it. A code without a text is named by its number, on a line of its own as a
// system text is.
TEST(SystemErrorText, ATextWithInsertsIsShownAsItStandsAndACodeWithoutTextByItsNumber) {
    const unsigned bad_exe_format = 193;
    const std::string text = kf_sys_error_text(bad_exe_format);
    EXPECT_NE(text.find("%1"), std::string::npos) << text;
    EXPECT_EQ(kf_sys_error_text(0x2FFFFFFF), "error 805306367\r\n");
}
