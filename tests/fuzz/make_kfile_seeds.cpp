// Writes the seed corpus of kfile_open_fuzz: small sound files laid out with the test fixture
// builder, one per shape the read path knows. Usage: make_kfile_seeds <directory>
#include <cstdio>
#include <string>

#include "kfile_fixture.h"

namespace {
std::vector<FxKey> ints(std::initializer_list<int32_t> values) {
    std::vector<FxKey> keys;
    for (int32_t v : values) keys.push_back(ikey(v));
    return keys;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = std::string(argv[1]) + "/";

    fx_write(fx_file(18, 2, 20, 4), dir + "empty_string");

    FixtureFile leaf = fx_file(1, 1, 50, 4);
    fx_tree(leaf, FxNode{ints({-5, 10, 20, 30}), {}});
    fx_write(leaf, dir + "int_leaf");

    FixtureFile two = fx_file(1, 1, 50, 6);
    const FxTree t = fx_tree(two, FxNode{ints({20}), {FxNode{ints({10, 15}), {}}, FxNode{ints({30, 40}), {}}}});
    fx_write(two, dir + "int_two_levels");

    fx_set_word(two, t.frame_of.at("15"), 1);
    fx_write(two, dir + "deleted_frame");

    FixtureFile strings = fx_file(7, 2, 4, 6);
    fx_tree(strings, FxNode{{skey("M")}, {FxNode{{skey("A"), skey("A "), skey("C")}, {}}, FxNode{{skey("P"), skey("\xE9")}, {}}}});
    fx_write(strings, dir + "string_two_levels");

    FixtureFile shorts = fx_file(3, 3, 50, 4);
    fx_tree(shorts, FxNode{{i16key(1), i16key(0x7FFF), i16key(0xFFFF)}, {}});
    fx_write(shorts, dir + "int16_leaf");

    // A writer that stopped before close: placeholders, one slot taken, one on the free list.
    FixtureFile stopped = fx_file(1, 1, 50, 6);
    fx_tree(stopped, FxNode{ints({5, 6}), {}});
    fx_set_word(stopped, 28, fx_slot(2));
    fx_set_word(stopped, 32, 0);
    fx_set_word(stopped, 40, fx_slot(1));
    fx_set_word(stopped, fx_slot(1) + 20, -1);
    fx_write(stopped, dir + "placeholders_free_list");

    FixtureFile projects = fx_file(18, 2, 20, 6);
    fx_tree(projects, FxNode{{skey("ALPHA               "), skey("Big Plant           ")}, {}}, [](const FxKey& k) {
        std::string r = k.slot;
        r.resize(104, '\0');
        return r;
    });
    fx_write(projects, dir + "project_db");
    return 0;
}
