// Record bytes as plain ASCII text: the form of records in a dump, and of a project's data on the
// command line and in what the tool prints.
#pragma once

#include <span>
#include <string>
#include <string_view>

// Printable ASCII stands for itself, except the backslash (\\) and the double quote (\"); every
// other byte is \x and two lower-case hexadecimal digits.
std::string escape_bytes(std::span<const unsigned char> bytes);
std::string escape_bytes(std::string_view bytes);

// The bytes of an escaped text: \\, \", and \x with two hexadecimal digits of either case. False,
// with the reason in *error, for another escape or a character outside printable ASCII.
bool unescape_text(std::string_view text, std::string* bytes, std::string* error);
