// Numbers, shown texts and the line reader of the administration tool.
#include "tools/text.h"

#include <climits>
#include <cstring>

#include "tools/escape.h"

namespace {
// The first bytes of a text that is too long to show whole, and its length.
std::string cut(std::string_view shown, std::string_view closing, size_t length) {
    std::string text(shown);
    text.append("...").append(closing).append(" (").append(std::to_string(length)).append(" bytes)");
    return text;
}
}  // namespace

bool parse_int32(std::string_view text, int32_t* value) {
    size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) i = 1;
    if (i == text.size()) return false;
    int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
        if (v > static_cast<int64_t>(INT32_MAX) + 1) return false;
    }
    if (negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *value = static_cast<int32_t>(v);
    return true;
}

std::string counted(int64_t n, std::string_view singular, std::string_view plural) {
    std::string text = std::to_string(n) + " ";
    if (n == 1) return text.append(singular);
    return plural.empty() ? text.append(singular).append("s") : text.append(plural);
}

bool parse_count(std::string_view text, size_t* value) {
    int32_t v = 0;
    if (!parse_int32(text, &v) || v < 0 || text[0] == '-') return false;
    *value = static_cast<size_t>(v);
    return true;
}

std::string quoted(std::string_view text) {
    std::string q(1, '"');
    if (text.size() <= SHOWN_TEXT) return q.append(escape_bytes(text)).append(1, '"');
    return cut(q.append(escape_bytes(text.substr(0, SHOWN_TEXT))), "\"", text.size());
}

std::string shown_path(std::string_view path) {
    if (path.size() <= SHOWN_PATH) return std::string(path);
    return cut(path.substr(0, SHOWN_PATH), "", path.size());
}

LineReader::Result LineReader::next() {
    line.clear();
    bool any = false;
    for (;;) {
        if (at_ == filled_) {
            filled_ = std::fread(buffer_.data(), 1, buffer_.size(), stream);
            at_ = 0;
            if (filled_ == 0) {
                if (std::ferror(stream)) return FAILED;
                if (!any) return END;
                ++number;
                return line.size() > limit ? TOO_LONG : LINE;
            }
        }
        any = true;
        const char* start = buffer_.data() + at_;
        const auto* end = static_cast<const char*>(std::memchr(start, '\n', filled_ - at_));
        const size_t n = end ? static_cast<size_t>(end - start) : filled_ - at_;
        if (line.size() + n > limit + 1) {
            ++number;
            return TOO_LONG;
        }
        line.append(start, n);
        at_ += n;
        if (!end) continue;
        ++at_;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ++number;
        if (line.size() > limit) return TOO_LONG;
        return LINE;
    }
}
