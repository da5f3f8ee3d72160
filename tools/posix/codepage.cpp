// Names between the locale's character set and a Windows code page, through iconv.
#include "tools/codepage.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <clocale>
#include <vector>

namespace {

// The character set of the user's locale (LANG, LC_ALL, LC_CTYPE), as the C library names it.
const char* user_charset() {
    static const char* charset = [] {
        std::setlocale(LC_CTYPE, "");
        return nl_langinfo(CODESET);
    }();
    return charset;
}

std::string codepage_name(int codepage) { return "CP" + std::to_string(codepage); }

// Strict conversion: any byte sequence that is not valid, or any character without a place in the
// target, fails.
bool convert(std::string_view text, const std::string& from, const std::string& to, std::string* out) {
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::vector<char> in(text.begin(), text.end());
    std::vector<char> buffer(text.size() * 4 + 16);
    char* src = in.data();
    size_t src_left = in.size();
    char* dst = buffer.data();
    size_t dst_left = buffer.size();
    bool ok = iconv(cd, &src, &src_left, &dst, &dst_left) != static_cast<size_t>(-1) &&
              iconv(cd, nullptr, nullptr, &dst, &dst_left) != static_cast<size_t>(-1);
    iconv_close(cd);
    if (ok) out->assign(buffer.data(), buffer.size() - dst_left);
    return ok;
}

}  // namespace

bool site_codepage_usable(int codepage) {
    std::string ascii;
    for (char c = 0x20; c < 0x7f; ++c) ascii += c;
    std::string converted;
    return codepage > 0 && convert(ascii, "ASCII", codepage_name(codepage), &converted) && converted == ascii;
}

bool to_site_text(std::string_view text, UserText, int codepage, std::string* out, std::string* why) {
    std::string wide;
    if (!convert(text, user_charset(), "UTF-8", &wide)) {
        *why = std::string("the text is not valid in the locale's character set ") + user_charset() +
               " (set LANG, for example LANG=C.UTF-8)";
        return false;
    }
    if (!convert(wide, "UTF-8", codepage_name(codepage), out)) {
        *why = "the name holds a character that code page " + std::to_string(codepage) + " cannot hold";
        return false;
    }
    return true;
}

bool from_site_text(std::string_view bytes, int codepage, std::string* out) {
    return convert(bytes, codepage_name(codepage), user_charset(), out);
}
