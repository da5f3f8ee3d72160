#include "resources/resource_ids.h"

namespace {
struct StringEntry {
    int number;
    const char* text;
};

constexpr StringEntry STRING_TABLE[] = {
#define KELM_STRING(number, symbol, text) {number, text},
#include "resources/strings.def"
#undef KELM_STRING
};
}  // namespace

const char* kelm_string_text(int number) {
    for (const StringEntry& e : STRING_TABLE) {
        if (e.number == number) return e.text;
    }
    return nullptr;
}
