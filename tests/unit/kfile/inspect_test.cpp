// Looking at a file without a handle (its header, its record area without the index), what a
// check shows its caller of the tree, the keys of node slots for people, and the error names.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "kfile_fixture.h"
#include "kfile/kfile_check.h"
#include "kfile/kfile_errors.h"
#include "kfile/kfile_inspect.h"
#include "kfile/sys.h"

namespace {

struct InspectTest : ::testing::Test {
    ScratchDir dir = scratch_dir();
    std::string write(const FixtureFile& f, const char* name = "f") {
        const std::string path = dir.path(name);
        fx_write(f, path);
        return path;
    }
};

struct Seen {
    std::vector<std::string> events;
};

void seen_frame(const KfFrame& frame, void* context) {
    static_cast<Seen*>(context)->events.push_back(
        "frame " + std::to_string(frame.offset) + (frame.deleted_flag ? " deleted " : " live ") +
        std::string(reinterpret_cast<const char*>(frame.record), static_cast<size_t>(frame.record_length)) +
        (frame.holds_key ? "" : " (no key)"));
}

void seen_unframed(int32_t offset, int32_t size, void* context) {
    static_cast<Seen*>(context)->events.push_back("unframed " + std::to_string(offset) + " " + std::to_string(size));
}

std::vector<std::string> walk(const std::string& path, int* result) {
    Seen seen;
    KfWalkOptions options;
    options.on_frame = seen_frame;
    options.on_unframed = seen_unframed;
    options.context = &seen;
    *result = KFILE_walk_frames(path.c_str(), options);
    return seen.events;
}

}  // namespace

TEST_F(InspectTest, ReadHeaderGivesEveryWordAsItStands) {
    FixtureFile f = fx_file(77, 9, -4, 10);
    fx_set_word(f, 20, -10);
    fx_set_word(f, 36, 12345);
    const std::string path = write(f);
    KeyedFileHeader h{};
    ASSERT_EQ(KFILE_read_header(path.c_str(), &h), 1);
    EXPECT_EQ(h.file_kind, 77);
    EXPECT_EQ(h.key_type, 9);
    EXPECT_EQ(h.key_length, -4);
    EXPECT_EQ(h.capacity, -10);
    EXPECT_EQ(h.root_offset, 12345);
    EXPECT_EQ(fx_read_file(path), f.bytes);

    f.bytes.resize(43);
    const std::string short_path = write(f, "short");
    const struct Case {
        std::string path;
        int code;
    } cases[] = {{short_path, KF_E_READ}, {dir.path("missing"), KF_E_NOFILE}, {dir.path("fifteen_letters"), KF_E_NAME}};
    for (const Case& c : cases) {
        kf_errno = 0;
        EXPECT_EQ(KFILE_read_header(c.path.c_str(), &h), c.code) << c.path;
        EXPECT_EQ(kf_errno, c.code);
    }
}

TEST_F(InspectTest, WalkFindsFramesWithoutTheIndex) {
    // A string file with 4-byte keys, capacity 4 (data_start 1020), its node area garbage.
    FixtureFile f = fx_file(5, KEY_STRING, 4, 4);
    for (size_t i = 44; i < 1020; ++i) f.bytes[i] = static_cast<unsigned char>(i * 7);
    const int32_t a = fx_frame(f, "AAAAone");
    const int32_t b = fx_frame(f, "BBBB", 1);
    // Bytes of no frame. Within them a head that fits and holds a key, but whose frame would end
    // inside the record of e, where no head fits, and cover c, which ends at a head: no place to
    // go on from.
    const int32_t junk = static_cast<int32_t>(f.bytes.size());
    const std::string fake("xy\0\0\0\0\x1a\0\0\0ZZZZ", 14);
    f.bytes.insert(f.bytes.end(), fake.begin(), fake.end());
    const int32_t c = fx_frame(f, "CCCC");
    const int32_t e = fx_frame(f, "EEEEqqqq");
    const int32_t d = fx_frame(f, "D");
    // A frame cut short by the end of the file.
    const int32_t cut = fx_frame(f, "EEEEEEEE");
    f.bytes.resize(f.bytes.size() - 3);
    const std::string path = write(f);
    int result = 0;
    EXPECT_EQ(walk(path, &result), (std::vector<std::string>{
                                       "frame " + std::to_string(a) + " live AAAAone",
                                       "frame " + std::to_string(b) + " deleted BBBB",
                                       "unframed " + std::to_string(junk) + " 14",
                                       "frame " + std::to_string(c) + " live CCCC",
                                       "frame " + std::to_string(e) + " live EEEEqqqq",
                                       // After a deleted frame, which may have been shortened, a
                                       // frame too short for its key is taken for no frame.
                                       "unframed " + std::to_string(d) + " " + std::to_string(cut + 13 - d),
                                   }));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(fx_read_file(path), f.bytes);

    // A file not yet closed carries the placeholder 0 for data_start.
    fx_set_word(f, 32, 0);
    EXPECT_EQ(walk(write(f, "open"), &result).size(), 6u);
    EXPECT_EQ(result, 1);
}

TEST_F(InspectTest, WalkGoesOnAfterTheTailsOfShortenedRecords) {
    // Records replaced in place by shorter ones, one after the other: each frame is followed by
    // the tail of its old record, where no head fits.
    FixtureFile f = fx_file(5, KEY_STRING, 4, 4);
    const int32_t a = fx_frame(f, "AAAA");
    const int32_t tail_a = static_cast<int32_t>(f.bytes.size());
    f.bytes.insert(f.bytes.end(), {'o', 'l', 'd', ' ', 'a'});
    const int32_t b = fx_frame(f, "BBBBb");
    const int32_t tail_b = static_cast<int32_t>(f.bytes.size());
    f.bytes.insert(f.bytes.end(), {'o', 'l', 'd', ' ', 'b', 'b', 'b'});
    const int32_t c = fx_frame(f, "CCCC");
    int result = 0;
    EXPECT_EQ(walk(write(f), &result), (std::vector<std::string>{
                                           "frame " + std::to_string(a) + " live AAAA",
                                           "unframed " + std::to_string(tail_a) + " 5",
                                           "frame " + std::to_string(b) + " live BBBBb",
                                           "unframed " + std::to_string(tail_b) + " 7",
                                           "frame " + std::to_string(c) + " live CCCC",
                                       }));
    EXPECT_EQ(result, 1);
}

TEST_F(InspectTest, WalkRefusesAHeaderThatNamesNoRecordArea) {
    const struct Case {
        const char* what;
        int32_t word;
        int32_t value;
    } cases[] = {
        {"key type 0", 4, 0},        {"key type 4", 4, 4},         {"string key length 0", 12, 0},
        {"string key length 51", 12, 51}, {"negative key offset", 8, -1}, {"negative capacity", 20, -2},
        {"data_start off", 32, 1020 + 244}, {"file ends in the node area", 20, 10},
    };
    for (const Case& c : cases) {
        FixtureFile f = fx_file(5, KEY_STRING, 4, 4);
        fx_frame(f, "AAAA");
        fx_set_word(f, c.word, c.value);
        if (c.word == 20 && c.value == 10) fx_set_word(f, 32, 0);
        int result = 0;
        kf_errno = 0;
        EXPECT_EQ(walk(write(f), &result), std::vector<std::string>{}) << c.what;
        EXPECT_EQ(result, KF_E_DAMAGED) << c.what;
        EXPECT_EQ(kf_errno, KF_E_DAMAGED) << c.what;
    }
}

// One judgement of the header words, acted on three ways: open refuses only what would take a
// search or an allocation outside the file, the walk also what leaves no key in any record, and
// the check names every flaw. A word one of them passes the others may refuse; each case pins who.
TEST_F(InspectTest, OpenTheWalkAndTheCheckEachActOnTheFlawsTheyName) {
    const struct Case {
        const char* what;
        int32_t key_type;
        int32_t word;
        int32_t value;
        bool opens;
        bool walks;
        const char* problem;  // the check's header problem, or null for none
    } cases[] = {
        {"sound", KEY_INT32, 16, 1, true, true, nullptr},
        {"the data_start placeholder of a file never closed", KEY_STRING, 32, 0, true, true, nullptr},
        {"negative key offset", KEY_INT32, 8, -1, true, false, "header-key-offset"},
        {"integer key length 49", KEY_INT32, 12, 49, true, true, "header-key-length"},
        {"string key length 0", KEY_STRING, 12, 0, false, false, "header-key-length"},
        {"negative record count", KEY_INT32, 16, -1, true, true, "header-record-count"},
        {"negative growth increment", KEY_INT16, 24, -1, true, true, "header-growth"},
        {"next node offset inside a slot", KEY_INT32, 28, 45, false, true, "header-next-node"},
        {"data_start a slot after the capacity's", KEY_INT32, 32, fx_data_start(5) + 244, false, false, "header-data-start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureFile f = fx_file(3, c.key_type, c.key_type == KEY_STRING ? 4 : 50, 5);
        const int32_t frame = fx_frame(f, "AAAAB");
        fx_node(f, fx_slot(0), {c.key_type == KEY_STRING ? skey("AAAA") : ikey(c.key_type == KEY_INT16 ? 0x4141 : 0x41414141)}, {frame}, {});
        fx_set_word(f, 16, 1);
        fx_set_word(f, 28, fx_slot(1));
        fx_set_word(f, 36, fx_slot(0));
        fx_set_word(f, c.word, c.value);
        const std::string path = write(f);

        kf_errno = 0;
        KeyedFile* h = KFILE_open(path.c_str(), 3, KF_MODE_READ);
        EXPECT_EQ(h != nullptr, c.opens) << kf_errno;
        if (h) {
            EXPECT_EQ(KFILE_close(h), 1);
        } else {
            EXPECT_EQ(kf_errno, KF_E_DAMAGED);
        }

        int walked = 0;
        walk(path, &walked);
        EXPECT_EQ(walked, c.walks ? 1 : KF_E_DAMAGED);

        KfCheckReport report;
        const int found = KFILE_check_file(path.c_str(), KfCheckOptions{}, &report);
        std::set<std::string> header_problems;
        for (const KfProblem& p : report.problems) {
            if (std::string(p.name).starts_with("header-")) header_problems.insert(p.name);
        }
        EXPECT_EQ(header_problems, c.problem ? std::set<std::string>{c.problem} : std::set<std::string>{});
        if (!c.problem) {
            EXPECT_EQ(found, 0);
        }
    }
}

TEST_F(InspectTest, CheckShowsNodesBeforeTheirChildrenAndTheFreeList) {
    FixtureFile f = fx_file(1, KEY_INT32, 50, 20);
    const FxTree t = fx_tree(f, fx_full_tree({ikey(1), ikey(2), ikey(3), ikey(4), ikey(5), ikey(6), ikey(7), ikey(8)}, 2),
                             [](const FxKey& k) { return k.slot.substr(0, 4); });
    // Two slots after the tree's, freed: the list runs from the later one to the earlier.
    const int32_t next = fx_word(f, 28);
    fx_set_word(f, 28, next + 2 * 244);
    fx_set_word(f, 40, next + 244);
    fx_set_word(f, next + 244 + 20, next);
    fx_set_word(f, next + 20, -1);
    const std::string path = write(f);
    KeyedFile* h = KFILE_open(path.c_str(), 1, KF_MODE_READ);
    ASSERT_NE(h, nullptr);
    Seen seen;
    KfCheckOptions options;
    options.on_node = [](int32_t offset, int depth, const IndexNode& node, void* context) {
        static_cast<Seen*>(context)->events.push_back(std::to_string(offset) + "@" + std::to_string(depth) + ":" +
                                                      std::to_string(node.key_count));
    };
    options.on_free = [](int32_t offset, void* context) { static_cast<Seen*>(context)->events.push_back("free " + std::to_string(offset)); };
    options.context = &seen;
    KfCheckReport report;
    EXPECT_EQ(KFILE_check(h, options, &report), 0);
    KFILE_close(h);
    std::vector<std::string> expected;
    for (size_t i = 0; i < t.node_offsets.size(); ++i) {
        expected.push_back(std::to_string(t.node_offsets[i]) + "@" + (i == 0 ? "0" : "1") + ":2");
    }
    expected.push_back("free " + std::to_string(next + 244));
    expected.push_back("free " + std::to_string(next));
    EXPECT_EQ(seen.events, expected);
}

TEST_F(InspectTest, SlotKeysAsEachKeyTypeReadsThem) {
    KeyedFile h{};
    IndexNode node{};
    const std::string slots[] = {std::string("\xff\xff\xff\xff", 4), std::string("\xff\xff\0\0", 4), std::string(51, 'k')};
    for (int i = 0; i < 3; ++i) std::copy(slots[i].begin(), slots[i].end(), node.key_slot[static_cast<size_t>(i)].begin());
    h.key_type = KEY_INT32;
    EXPECT_EQ(KFILE_slot_key(h, node, 0), "-1");
    h.key_type = KEY_INT16;
    EXPECT_EQ(KFILE_slot_key(h, node, 1), "65535");
    // A slot without its NUL gives no more than key_length characters.
    h.key_type = KEY_STRING;
    h.key_length = 20;
    EXPECT_EQ(KFILE_slot_key(h, node, 2), std::string(20, 'k'));
    EXPECT_EQ(KFILE_slot_key(h, node, 4), "");
}

// A key field as a record holds it: 4 bytes, 2 for a 16-bit key (whose negative numbers name the
// same 2 bytes as their unsigned value), key_length for a string; an integer key written into a
// field reads back as itself and touches no byte beyond the field.
TEST_F(InspectTest, KeyFieldsAsEachKeyTypeWritesAndReadsThem) {
    KeyedFile h{};
    const struct Case {
        int32_t key_type;
        int32_t key;
        std::string_view field;  // the key field's bytes
        const char* text;
    } cases[] = {
        {KEY_INT32, -2, std::string_view("\xfe\xff\xff\xff", 4), "-2"},
        {KEY_INT32, INT32_MIN, std::string_view("\x00\x00\x00\x80", 4), "-2147483648"},
        {KEY_INT16, 65535, std::string_view("\xff\xff", 2), "65535"},
        {KEY_INT16, -1, std::string_view("\xff\xff", 2), "65535"},
        {KEY_INT16, 258, std::string_view("\x02\x01", 2), "258"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        h.key_type = c.key_type;
        unsigned char field[8];
        std::fill(std::begin(field), std::end(field), 0xAA);
        KFILE_int_key_field(h, c.key, field);
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(field), c.field.size()), c.field);
        EXPECT_EQ(field[c.field.size()], 0xAA);
        EXPECT_EQ(KFILE_key_field_width(h), static_cast<int32_t>(c.field.size()));
        EXPECT_EQ(KFILE_field_key(h, field), c.text);
    }
    h.key_type = KEY_STRING;
    h.key_length = 6;
    EXPECT_EQ(KFILE_key_field_width(h), 6);
    EXPECT_EQ(KFILE_field_key(h, "ab\x01\"\\zTAIL"), "ab\x01\"\\z");
    EXPECT_EQ(KFILE_field_key(h, "ab\0cdefg"), "ab");
}

TEST(ErrorNames, EveryCodeOfTheLibraryHasItsOwnName) {
    const int codes[] = {KF_E_READ,     KF_E_WRITE,    KF_E_SEEK,     KF_E_KEYLEN,    KF_E_DUPLICATE, KF_E_NAME,
                         KF_E_EXISTS,   KF_E_KEYTYPE,  KF_E_OPEN,     KF_E_NOFILE,    KF_E_MODE,      KF_E_READONLY,
                         KF_E_NOTFOUND, KF_E_BADHANDLE, KF_E_KIND,    KF_E_EMPTY,     KF_E_DAMAGED,   KF_E_TOOLONG,
                         KF_E_BADRECORD, KF_E_NOTFILE,  KF_E_BUSY,     KF_E_FAIL};
    std::set<std::string> names;
    std::set<std::string> texts;
    for (const int code : codes) {
        const char* name = KFILE_error_name(code);
        ASSERT_NE(name, nullptr) << code;
        EXPECT_EQ(std::string(name).rfind("KF_E_", 0), 0u) << name;
        names.insert(name);
        texts.insert(KFILE_error_text(code));
    }
    EXPECT_EQ(names.size(), std::size(codes));
    EXPECT_EQ(texts.size(), std::size(codes));
    EXPECT_STREQ(KFILE_error_name(KF_E_NOFILE), "KF_E_NOFILE");
    for (const int other : {0, 1, -6, -26, -98}) {
        EXPECT_EQ(KFILE_error_name(other), nullptr) << other;
        EXPECT_STREQ(KFILE_error_text(other), "not an error code of the library");
    }
}

// Looking without a handle waits for a writer and settles the side file as an operation does; what
// stops it is its own code, never a failed seek or read on a descriptor that was none: a writer
// that keeps the file past the wait (KF_E_BUSY), a path too long for its side file's name
// (KF_E_OPEN).
TEST_F(InspectTest, WhatStopsALookIsItsOwnCode) {
    FixtureFile f = fx_file(1, KEY_INT32, 50, 10);
    fx_tree(f, FxNode{{ikey(10)}, {}});
    const std::string busy = write(f, "busy");
    const int writer = kf_sys_open(busy.c_str(), KF_SYS_RDWR, 0);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(kf_sys_try_lock(writer, KF_LOCK_EXCLUSIVE), 0);

    std::string long_path = dir.dir;
    while (long_path.size() < KF_PATH_CAPACITY - 20) {
        long_path += KF_SYS_SEPARATOR + std::string("dddddddddddddddddddddddddddddddddddddddd").substr(0, KF_PATH_CAPACITY - 20 - long_path.size());
        std::filesystem::create_directory(long_path);
    }
    long_path += KF_SYS_SEPARATOR + std::string("f");
    while (long_path.size() < KF_PATH_CAPACITY - 6) long_path += "f";
    fx_write(f, long_path);
    // Windows reaches no path this long through the calls the library makes.
    const bool reachable = kf_sys_access(long_path.c_str(), 0) == 0;

    const int32_t wait = KFILE_set_lock_wait(50);
    const struct {
        std::string path;
        int code;
    } cases[] = {{busy, KF_E_BUSY}, {long_path, KF_E_OPEN}};
    for (const auto& c : cases) {
        if (c.path == long_path && !reachable) continue;
        SCOPED_TRACE(c.path.substr(c.path.size() - 10));
        KeyedFileHeader header{};
        kf_errno = 0;
        EXPECT_EQ(KFILE_read_header(c.path.c_str(), &header), c.code);
        EXPECT_EQ(kf_errno, c.code);
        int walked = 0;
        walk(c.path, &walked);
        EXPECT_EQ(walked, c.code);
        KfCheckReport report;
        EXPECT_EQ(KFILE_check_file(c.path.c_str(), KfCheckOptions{}, &report), c.code);
        EXPECT_NE(std::string(KFILE_last_detail()), "");
    }
    KFILE_set_lock_wait(wait);
    kf_sys_close(writer);
}
