// Names between the user's code page and the site's, through the system's own conversions.
#include "tools/codepage.h"

#include <windows.h>

#include <vector>

namespace {

bool is_console(DWORD which) { return GetFileType(GetStdHandle(which)) == FILE_TYPE_CHAR; }

// Arguments come in the ANSI code page; a console reads and writes in its own code pages.
UINT user_codepage(UserText text) {
    switch (text) {
    case UserText::input: return is_console(STD_INPUT_HANDLE) ? GetConsoleCP() : CP_ACP;
    case UserText::output: return is_console(STD_OUTPUT_HANDLE) ? GetConsoleOutputCP() : CP_ACP;
    case UserText::argument: break;
    }
    return CP_ACP;
}

bool to_wide(std::string_view text, UINT codepage, std::wstring* wide) {
    wide->clear();
    if (text.empty()) return true;
    const int n = static_cast<int>(text.size());
    const int needed = MultiByteToWideChar(codepage, MB_ERR_INVALID_CHARS, text.data(), n, nullptr, 0);
    if (needed <= 0) return false;
    wide->resize(static_cast<size_t>(needed));
    return MultiByteToWideChar(codepage, MB_ERR_INVALID_CHARS, text.data(), n, wide->data(), needed) == needed;
}

bool from_wide(const std::wstring& wide, UINT codepage, std::string* out) {
    out->clear();
    if (wide.empty()) return true;
    const int n = static_cast<int>(wide.size());
    const int needed = WideCharToMultiByte(codepage, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return false;
    std::string bytes(static_cast<size_t>(needed), '\0');
    if (WideCharToMultiByte(codepage, 0, wide.data(), n, bytes.data(), needed, nullptr, nullptr) != needed) return false;
    // A character without a place in the code page comes out as a default or a look-alike
    // ("best fit"); only a conversion that comes back unchanged kept every character.
    std::wstring back;
    if (!to_wide(bytes, codepage, &back) || back != wide) return false;
    *out = std::move(bytes);
    return true;
}

}  // namespace

bool site_codepage_usable(int codepage) {
    if (codepage <= 0 || !IsValidCodePage(static_cast<UINT>(codepage))) return false;
    std::string ascii;
    for (char c = 0x20; c < 0x7f; ++c) ascii += c;
    std::wstring wide;
    std::string back;
    return to_wide(ascii, static_cast<UINT>(codepage), &wide) && from_wide(wide, static_cast<UINT>(codepage), &back) &&
           back == ascii && wide == std::wstring(ascii.begin(), ascii.end());
}

bool to_site_text(std::string_view text, UserText from, int codepage, std::string* out, std::string* why) {
    std::wstring wide;
    const UINT user = user_codepage(from);
    if (!to_wide(text, user, &wide)) {
        *why = "the text is not valid in code page " + std::to_string(user == CP_ACP ? GetACP() : user);
        return false;
    }
    if (!from_wide(wide, static_cast<UINT>(codepage), out)) {
        *why = "the name holds a character that code page " + std::to_string(codepage) + " cannot hold";
        return false;
    }
    return true;
}

bool from_site_text(std::string_view bytes, int codepage, std::string* out) {
    std::wstring wide;
    return to_wide(bytes, static_cast<UINT>(codepage), &wide) && from_wide(wide, user_codepage(UserText::output), out);
}
