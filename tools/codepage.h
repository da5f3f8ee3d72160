// Names between the user's character set and the site's Windows code page: the dialog runs on
// Windows and shows a name's bytes in the system's ANSI code page, while people type names on
// Linux in their locale (UTF-8 as a rule) and on Windows in the ANSI or the console's code page.
// One implementation per system (tools/posix/codepage.cpp, tools/win32/codepage.cpp).
#pragma once

#include <string>
#include <string_view>

constexpr int DEFAULT_SITE_CODEPAGE = 1252;

// Where a text of the user's comes from or goes to: a command-line argument, a line read from a
// file or standard input, or standard output. On Windows these can be in different code pages.
enum class UserText { argument, input, output };

// Whether names can be converted to and from the code page, and the code page keeps printable
// ASCII as it is (as every Windows ANSI and OEM code page does).
bool site_codepage_usable(int codepage);

// The text in the code page. False, with what is wrong in *why, when the text is not valid in
// the user's character set or holds a character the code page cannot hold.
bool to_site_text(std::string_view text, UserText from, int codepage, std::string* out, std::string* why);

// The code page's bytes in the user's character set, for standard output. False when a byte is
// not defined in the code page or the user's character set cannot show a character.
bool from_site_text(std::string_view bytes, int codepage, std::string* out);
