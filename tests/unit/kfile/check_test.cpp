// The integrity check: a sound file gives no problem and the statistics and spans it holds; every
// kind of damage the check knows is named with the offset concerned; the report keeps to its limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "write_support.h"

namespace {

constexpr int32_t CAPACITY = 20;
const int32_t DATA_START = fx_data_start(CAPACITY);
constexpr int32_t FREE_SLOT = 776;

std::string with_key(const FxKey& k) { return k.slot.substr(0, 4) + " rec"; }

// Root 20 over the leaves 10 15 and 30 40 50, slot 776 on the free list, the rest never used.
struct Sound {
    FixtureFile f;
    FxTree t;
    int32_t root() const { return t.node_offsets[0]; }
    int32_t leaf1() const { return t.node_offsets[1]; }
    int32_t leaf2() const { return t.node_offsets[2]; }
    int32_t frame(int32_t key) const { return t.frame_of.at(std::to_string(key)); }
};

Sound sound() {
    Sound s;
    s.f = fx_file(1, KEY_INT32, 50, CAPACITY);
    s.t = fx_tree(s.f, FxNode{{ikey(20)}, {FxNode{{ikey(10), ikey(15)}, {}}, FxNode{{ikey(30), ikey(40), ikey(50)}, {}}}}, with_key);
    fx_image(s.f, FREE_SLOT, FxImage{2, {}, {-1, -1, -1, -1, -1}, {}});
    fx_set_word(s.f, 28, FREE_SLOT + 244);
    fx_set_word(s.f, 40, FREE_SLOT);
    return s;
}

struct CheckTest : ::testing::Test {
    ScratchDir dir = scratch_dir();
    std::string path = dir.path("f");
    KeyedFile* h = nullptr;

    void open(const FixtureFile& f) {
        fx_write(f, path);
        h = KFILE_open(path.c_str(), 1, KF_MODE_READ);
        ASSERT_NE(h, nullptr) << kf_errno;
    }
    void TearDown() override {
        if (h) {
            EXPECT_EQ(KFILE_close(h), 1);
        }
    }
};

bool reports(const std::vector<std::string>& problems, int32_t offset, const std::string& name) {
    const std::string prefix = std::to_string(offset) + ": " + name + ": ";
    for (const std::string& p : problems) {
        if (p.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

void set_slot_bytes(FixtureFile& f, int32_t node, int slot, const std::string& bytes) {
    for (size_t b = 0; b < bytes.size(); ++b) f.bytes.at(static_cast<size_t>(node + 40 + 51 * slot) + b) = static_cast<unsigned char>(bytes[b]);
}

}  // namespace

TEST_F(CheckTest, SoundFileHasNoProblemAndItsStatisticsAndSpans) {
    Sound s = sound();
    // Record 40 shortened in place, leaving a 2-byte tail; a deleted frame no key points to.
    fx_set_word(s.f, s.frame(40) + 4, 6);
    const int32_t gone = fx_frame(s.f, "gone", 1);
    open(s.f);

    struct Seen {
        std::vector<KfAreaFrame> spans;
    } seen;
    KfCheckOptions options;
    options.on_frame = [](const KfAreaFrame& span, void* context) { static_cast<Seen*>(context)->spans.push_back(span); };
    options.context = &seen;
    KfCheckReport report;
    ASSERT_EQ(KFILE_check(h, options, &report), 0);
    EXPECT_TRUE(report.problems.empty());

    const KfCheckStats& st = report.stats;
    EXPECT_EQ(st.height, 2);
    EXPECT_EQ(st.keys, 6);
    EXPECT_EQ(st.tree_nodes, 3);
    EXPECT_EQ(st.free_nodes, 1);
    EXPECT_EQ(st.never_used_nodes, (DATA_START - (FREE_SLOT + 244)) / 244);
    EXPECT_EQ(st.leaked_nodes, 0);
    EXPECT_EQ(st.live_frames, 6);
    EXPECT_EQ(st.deleted_frames, 1);
    EXPECT_EQ(st.unframed_spans, 1);
    EXPECT_EQ(st.record_area_bytes, static_cast<int64_t>(s.f.bytes.size()) - DATA_START);
    EXPECT_EQ(st.unused_bytes, 2 + 12);  // the tail and the deleted frame

    struct Expected {
        int32_t offset, size;
        KfFrameVerdict verdict;
    };
    const Expected expected[] = {
        {s.frame(20), 16, KF_AREA_INDEXED}, {s.frame(10), 16, KF_AREA_INDEXED},      {s.frame(15), 16, KF_AREA_INDEXED},
        {s.frame(30), 16, KF_AREA_INDEXED}, {s.frame(40), 14, KF_AREA_INDEXED},      {s.frame(40) + 14, 2, KF_AREA_UNFRAMED},
        {s.frame(50), 16, KF_AREA_INDEXED}, {gone, 12, KF_AREA_DELETED},
    };
    ASSERT_EQ(seen.spans.size(), std::size(expected));
    for (size_t i = 0; i < seen.spans.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen.spans[i].offset, expected[i].offset);
        EXPECT_EQ(seen.spans[i].size, expected[i].size);
        EXPECT_EQ(seen.spans[i].verdict, expected[i].verdict);
    }
}

// Damage in the file, each of a kind the check names, at the offset it names.
TEST_F(CheckTest, DamagedFilesAreNamed) {
    const struct Case {
        const char* what;
        const char* name;
        std::function<int32_t(Sound&)> damage;  // returns the offset the check must name
    } cases[] = {
        {"leaf below two keys", "node-key-count", [](Sound& s) { fx_set_word(s.f, s.leaf1(), 1); return s.leaf1(); }},
        {"node without keys", "node-key-count", [](Sound& s) { fx_set_word(s.f, s.leaf2(), 0); return s.leaf2(); }},
        {"leaf with a child", "node-leaf-child", [](Sound& s) { fx_set_word(s.f, s.leaf1() + 24, FREE_SLOT); return s.leaf1() + 24; }},
        {"child inside a slot", "node-offset", [](Sound& s) { fx_set_word(s.f, s.root() + 24, 45); return s.root() + 24; }},
        {"child never handed out", "node-offset", [](Sound& s) { fx_set_word(s.f, s.root() + 24, FREE_SLOT + 244); return s.root() + 24; }},
        {"inner node without its last child", "node-offset", [](Sound& s) { fx_set_word(s.f, s.root() + 24, -1); return s.root() + 24; }},
        {"child reached twice", "node-twice", [](Sound& s) { fx_set_word(s.f, s.root() + 24, s.leaf1()); return s.root() + 24; }},
        {"keys out of order", "key-order", [](Sound& s) {
             set_slot_bytes(s.f, s.leaf2(), 0, ikey(40).slot);
             set_slot_bytes(s.f, s.leaf2(), 1, ikey(30).slot);
             return s.leaf2() + 40 + 51;
         }},
        {"free link inside a slot", "free-link", [](Sound& s) { fx_set_word(s.f, FREE_SLOT + 20, 45); return FREE_SLOT + 20; }},
        {"free list cycle", "free-cycle", [](Sound& s) { fx_set_word(s.f, FREE_SLOT + 20, FREE_SLOT); return FREE_SLOT + 20; }},
        {"free slot in the tree", "free-in-tree", [](Sound& s) { fx_set_word(s.f, FREE_SLOT + 20, s.leaf1()); return FREE_SLOT + 20; }},
        {"slot leaked", "node-leaked", [](Sound& s) { fx_set_word(s.f, 40, -1); return FREE_SLOT; }},
        {"record count", "record-count", [](Sound& s) { fx_set_word(s.f, 16, 5); return 16; }},
        {"frame past the end", "frame-outside", [](Sound& s) { fx_set_word(s.f, s.leaf1() + 4, 100000); return s.leaf1() + 4; }},
        {"frame in the node area", "frame-outside", [](Sound& s) { fx_set_word(s.f, s.leaf1() + 4, 44); return s.leaf1() + 4; }},
        {"frame marked deleted", "frame-deleted", [](Sound& s) { fx_set_word(s.f, s.frame(30), 1); return s.frame(30); }},
        {"frame longer than the file", "frame-length", [](Sound& s) { fx_set_word(s.f, s.frame(30) + 4, 100000); return s.frame(30); }},
        {"negative record length", "frame-length", [](Sound& s) { fx_set_word(s.f, s.frame(30) + 4, -1); return s.frame(30); }},
        {"record with another key", "frame-key", [](Sound& s) { fx_set_word(s.f, s.frame(30) + 8, 31); return s.frame(30); }},
        {"record too short for its key", "frame-key", [](Sound& s) { fx_set_word(s.f, s.frame(30) + 4, 3); return s.frame(30); }},
        {"two keys, one frame", "frame-key", [](Sound& s) { fx_set_word(s.f, s.leaf2() + 8, s.frame(30)); return s.frame(30); }},
        {"a frame over the next one", "frame-overlap", [](Sound& s) { fx_set_word(s.f, s.frame(30) + 4, 8 + 16); return s.frame(30); }},
        {"leaves at different depths", "leaf-depth", [](Sound& s) {
             s.f = fx_file(1, KEY_INT32, 50, CAPACITY);
             s.t = fx_tree(s.f, FxNode{{ikey(20)}, {FxNode{{ikey(10), ikey(15)}, {}},
                                                    FxNode{{ikey(40)}, {FxNode{{ikey(30), ikey(35)}, {}}, FxNode{{ikey(45), ikey(50)}, {}}}}}},
                           with_key);
             return s.t.node_offsets[3];
         }},
        {"string key without its NUL", "key-unterminated", [](Sound& s) {
             s.f = fx_file(1, KEY_STRING, 4, CAPACITY);
             s.t = fx_tree(s.f, FxNode{{skey("AAAA"), skey("BBBB")}, {}}, [](const FxKey& k) { return k.label + " rec"; });
             set_slot_bytes(s.f, s.t.node_offsets[0], 1, std::string(51, 'B'));
             return s.t.node_offsets[0] + 40 + 51;
         }},
        {"tree deeper than any sound tree", "tree-depth", [](Sound& s) {
             // A chain of inner nodes, each with a leaf beside it: 34 levels.
             s.f = fx_file(1, KEY_INT32, 50, 200);
             const int levels = 34;
             for (int i = 0; i < levels; ++i) {
                 const int32_t inner = fx_slot(2 * i), leaf = fx_slot(2 * i + 1);
                 const int32_t below = i + 1 < levels ? fx_slot(2 * i + 2) : fx_slot(2 * i + 1);
                 fx_node(s.f, inner, {ikey(1000 - i)}, {fx_frame(s.f, with_key(ikey(1000 - i)))}, {below, leaf});
                 fx_node(s.f, leaf, {ikey(2000 + 2 * i), ikey(2001 + 2 * i)},
                         {fx_frame(s.f, with_key(ikey(2000 + 2 * i))), fx_frame(s.f, with_key(ikey(2001 + 2 * i)))}, {});
             }
             fx_set_word(s.f, 36, fx_slot(0));
             fx_set_word(s.f, 28, fx_slot(2 * levels));
             fx_set_word(s.f, 16, 3 * levels);
             return fx_slot(2 * 31) + 20;  // the child word that leads to depth 32
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sound s = sound();
        const int32_t offset = c.damage(s);
        open(s.f);
        const std::vector<std::string> problems = check_problems(h);
        EXPECT_TRUE(reports(problems, offset, c.name)) << ::testing::PrintToString(problems);
        ASSERT_EQ(KFILE_close(h), 1);
        h = nullptr;
    }
}

// Header words that open would refuse in the file, and handle fields that no longer match the
// file, set on the handle of a sound file.
TEST_F(CheckTest, HeaderProblemsAreNamed) {
    const struct Case {
        const char* what;
        const char* name;
        std::function<int32_t(KeyedFile&, int32_t)> damage;  // gets the file's size
    } cases[] = {
        {"key type", "header-key-type", [](KeyedFile& h, int32_t) { h.key_type = 9; return 4; }},
        {"integer key length", "header-key-length", [](KeyedFile& h, int32_t) { h.key_length = 7; return 12; }},
        {"key offset", "header-key-offset", [](KeyedFile& h, int32_t) { h.key_offset = -1; return 8; }},
        {"record count", "header-record-count", [](KeyedFile& h, int32_t) { h.record_count = -1; return 16; }},
        {"capacity", "header-capacity", [](KeyedFile& h, int32_t) { h.capacity = -1; return 20; }},
        {"growth increment", "header-growth", [](KeyedFile& h, int32_t) { h.growth_increment = -1; return 24; }},
        {"data start", "header-data-start", [](KeyedFile& h, int32_t) { h.data_start += 244; return 32; }},
        {"next node offset", "header-next-node", [](KeyedFile& h, int32_t) { h.next_node_offset = 45; return 28; }},
        {"root offset", "header-root", [](KeyedFile& h, int32_t) { h.root_offset = 45; return 36; }},
        {"free head", "header-free-head", [](KeyedFile& h, int32_t) { h.free_head = DATA_START; return 40; }},
        {"word in the file", "header-word", [](KeyedFile& h, int32_t) { h.growth_increment = 6; return 24; }},
        {"append position", "end-offset", [](KeyedFile& h, int32_t size) { h.end_offset = size + 1; return size; }},
        {"root cache", "root-cache", [](KeyedFile& h, int32_t) { h.root_node.record_offset[1] = 1; return h.root_offset; }},
        {"file shorter than the node area", "file-short", [](KeyedFile& h, int32_t size) {
             h.capacity = 100;
             h.data_start = static_cast<int32_t>(data_start_for(100));
             return size;
         }},
    };
    const Sound s = sound();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(s.f);
        const int32_t offset = c.damage(*h, static_cast<int32_t>(s.f.bytes.size()));
        const std::vector<std::string> problems = check_problems(h);
        EXPECT_TRUE(reports(problems, offset, c.name)) << ::testing::PrintToString(problems);
        ASSERT_EQ(KFILE_close(h), 1);  // read-only: nothing is written back
        h = nullptr;
    }
}

TEST_F(CheckTest, ReportKeepsToItsLimitAndCountsTheRest) {
    Sound s = sound();
    fx_set_word(s.f, 40, -1);  // leaks the free slot
    for (int32_t key : {10, 15, 30, 40, 50}) fx_set_word(s.f, s.frame(key), 1);
    open(s.f);
    KfCheckOptions options;
    options.max_problems = 2;
    KfCheckReport report;
    EXPECT_EQ(KFILE_check(h, options, &report), 6);
    EXPECT_EQ(report.problems.size(), 2u);
    EXPECT_EQ(report.problem_count, 6);
    EXPECT_EQ(KFILE_check(nullptr, options, &report), KF_E_BADHANDLE);
}

namespace {

struct FileCheck {
    std::vector<std::string> problems;
    KfCheckStats stats{};
    int result = 0;
};

FileCheck check_path(const std::string& path, KfCheckOptions options = {}) {
    options.report_lost = true;
    KfCheckReport report;
    FileCheck c;
    c.result = KFILE_check_file(path.c_str(), options, &report);
    for (const KfProblem& p : report.problems) c.problems.push_back(std::to_string(p.offset) + ": " + p.name + ": " + p.text);
    c.stats = report.stats;
    return c;
}

std::vector<std::string> names_of(const FileCheck& c) {
    std::vector<std::string> names;
    for (const std::string& p : c.problems) names.push_back(p.substr(p.find(": ") + 2, p.find(": ", p.find(": ") + 2) - p.find(": ") - 2));
    return names;
}

}  // namespace

// The check by path reads the header itself: words open refuses are named one by one, and the
// rest of the file is checked on the layout they still give.
TEST_F(CheckTest, HeaderWordsThatOpenRefusesAreNamedAndTheRestChecked) {
    const struct Case {
        const char* what;
        std::function<void(FixtureFile&)> damage;
        std::vector<std::string> names;
    } cases[] = {
        {"capacity changed", [](FixtureFile& f) { fx_set_word(f, 20, 50); }, {"header-data-start"}},
        {"key type 7", [](FixtureFile& f) { fx_set_word(f, 4, 7); }, {"header-key-type"}},
        {"data_start inside a slot", [](FixtureFile& f) { fx_set_word(f, 32, DATA_START + 3); }, {"header-data-start"}},
        {"a file not yet closed", [](FixtureFile& f) { fx_set_word(f, 32, 0); }, {}},
        {"shorter than its header", [](FixtureFile& f) { f.bytes.resize(30); }, {"header-short"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sound s = sound();
        c.damage(s.f);
        fx_write(s.f, path);
        const FileCheck found = check_path(path);
        EXPECT_EQ(found.result, static_cast<int>(c.names.size()));
        EXPECT_EQ(names_of(found), c.names) << ::testing::PrintToString(found.problems);
        if (c.names.empty() || c.names[0] != "header-short") {
            EXPECT_EQ(found.stats.keys, 6);
        }
    }
    // A data_start word that could be where the record area begins (a slot boundary inside the
    // file) is the layout walked, though the capacity puts the area elsewhere: every key then
    // points below it.
    {
        Sound moved = sound();
        fx_frame(moved.f, std::string(300, 'p'), 1);
        fx_set_word(moved.f, 32, DATA_START + 244);
        fx_write(moved.f, path);
        const std::vector<std::string> names = names_of(check_path(path));
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names[0], "header-data-start");
        EXPECT_EQ(std::count(names.begin(), names.end(), "frame-outside"), 6) << ::testing::PrintToString(names);
    }
    Sound s = sound();
    fx_write(s.f, path);
    KfCheckOptions kind;
    kind.check_kind = true;
    kind.file_kind = 8;
    EXPECT_EQ(names_of(check_path(path, kind)), std::vector<std::string>{"header-kind"});
    kf_errno = 0;
    KfCheckReport report;
    EXPECT_EQ(KFILE_check_file(dir.path("missing").c_str(), KfCheckOptions{}, &report), KF_E_NOFILE);
    EXPECT_EQ(kf_errno, KF_E_NOFILE);
}

// A live frame whose key the index does not hold is a lost record unless an earlier frame with
// its key explains it, as a refused duplicate whose key was deleted later is explained. Where a
// frame does not certainly begin (after a frame a key points to, which may have been shortened
// in place), such a frame is only doubtful: reported where the index is damaged.
TEST_F(CheckTest, LiveFramesTheIndexLacksAreLostUnlessAnEarlierFrameExplainsThem) {
    {
        SCOPED_TRACE("made by ordinary operations");
        KeyedFile* w = KFILE_create(path.c_str(), 1, KEY_INT32, 0, 4, 10, 5);
        ASSERT_NE(w, nullptr);
        for (int32_t k : {5, 6, 7}) ASSERT_EQ(KFILE_add(w, int_record(k, "one").data(), 7), 1);
        ASSERT_EQ(KFILE_add(w, int_record(6, "dup").data(), 7), KF_E_DUPLICATE);
        const int32_t six = 6;
        ASSERT_EQ(KFILE_delete(w, &six), 1);
        ASSERT_EQ(KFILE_add(w, int_record(7, "dup").data(), 7), KF_E_DUPLICATE);
        ASSERT_EQ(KFILE_close(w), 1);
        const FileCheck found = check_path(path);
        EXPECT_EQ(found.problems, std::vector<std::string>{});
        EXPECT_EQ(found.stats.leftover_frames, 2);  // the duplicate of 6 after its delete, and of 7
        EXPECT_EQ(found.stats.lost_frames, 0);
        std::filesystem::remove(path);
    }
    // Keys 40 and 50 dropped from their leaf (a damaged index); a live frame of key 30 after the
    // one the index gives; a live frame of key 60 before a deleted one of the same key.
    Sound s = sound();
    fx_set_word(s.f, s.leaf2(), 1);
    fx_set_word(s.f, 16, 4);
    const int32_t first60 = fx_frame(s.f, with_key(ikey(60)));
    fx_frame(s.f, with_key(ikey(60)), 1);
    fx_frame(s.f, with_key(ikey(30)));
    fx_write(s.f, path);
    const FileCheck found = check_path(path);
    EXPECT_EQ(names_of(found), (std::vector<std::string>{"node-key-count", "frame-doubtful", "frame-doubtful", "frame-doubtful"}))
        << ::testing::PrintToString(found.problems);
    EXPECT_TRUE(reports(found.problems, s.frame(40), "frame-doubtful"));
    EXPECT_TRUE(reports(found.problems, s.frame(50), "frame-doubtful"));
    EXPECT_TRUE(reports(found.problems, first60, "frame-doubtful"));
    EXPECT_EQ(found.stats.doubtful_frames, 3);
    EXPECT_EQ(found.stats.leftover_frames, 1);
    // Unless asked, the check only counts them.
    KfCheckReport report;
    EXPECT_EQ(KFILE_check_file(path.c_str(), KfCheckOptions{.report_lost = false}, &report), 1);
    EXPECT_EQ(report.stats.doubtful_frames, 3);
}

// The frame at data_start certainly begins a slot: a live frame there that the index gives up for
// a later one of the same key, with none before it, is a record the index lost track of. The
// same frame after a frame a key points to may be the tail of that record.
TEST_F(CheckTest, AFrameWhereOneCertainlyBeginsThatTheIndexGivesUpForALaterOneIsLost) {
    Sound s = sound();
    ASSERT_EQ(s.frame(20), DATA_START);
    const int32_t later = fx_frame(s.f, with_key(ikey(20)));
    fx_set_word(s.f, s.root() + 4, later);  // record_offset[0] of the root, the key 20
    fx_write(s.f, path);
    FileCheck found = check_path(path);
    const std::string length = std::to_string(fx_frame_record(s.f, s.frame(20)).size());
    EXPECT_EQ(found.problems, std::vector<std::string>{std::to_string(s.frame(20)) + ": frame-unindexed: a live record of " +
                                                       length + " bytes with the key 20, which the index gives at the later frame " +
                                                       std::to_string(later) + " and no earlier frame has"});
    EXPECT_EQ(found.stats.lost_frames, 1);
    Sound t = sound();
    fx_set_word(t.f, t.leaf1() + 4, fx_frame(t.f, with_key(ikey(10))));  // the key 10, after the frame of 20
    fx_write(t.f, path);
    found = check_path(path);
    EXPECT_EQ(found.problems, std::vector<std::string>{});
    EXPECT_EQ(found.stats.doubtful_frames, 1);
}

// After the tail of a record shortened in place the walk goes on at the next frame, so that a
// deleted frame there still explains a later duplicate.
TEST_F(CheckTest, FramesAfterATailStillExplainLaterOnes) {
    Sound s = sound();
    fx_set_word(s.f, s.frame(50) + 4, 5);  // record 50 shortened in place: a 3-byte tail
    const int32_t deleted = fx_frame(s.f, with_key(ikey(70)), 1);
    const int32_t kept = fx_frame(s.f, with_key(ikey(80)));
    // Key 80 joins the last leaf as its fourth key.
    fx_set_word(s.f, s.leaf2(), 4);
    fx_set_word(s.f, s.leaf2() + 4 + 4 * 3, kept);
    set_slot_bytes(s.f, s.leaf2(), 3, ikey(80).slot);
    fx_set_word(s.f, 16, 7);
    const int32_t duplicate = fx_frame(s.f, with_key(ikey(70)));
    fx_write(s.f, path);
    std::vector<KfAreaFrame> spans;
    KfCheckOptions options;
    options.on_frame = [](const KfAreaFrame& span, void* context) { static_cast<std::vector<KfAreaFrame>*>(context)->push_back(span); };
    options.context = &spans;
    const FileCheck found = check_path(path, options);
    EXPECT_EQ(found.problems, std::vector<std::string>{});
    EXPECT_EQ(found.stats.leftover_frames, 1);
    ASSERT_GE(spans.size(), 4u);
    const KfAreaFrame& last = spans.back();
    EXPECT_EQ(last.offset, duplicate);
    EXPECT_EQ(last.verdict, KF_AREA_LEFTOVER);
    EXPECT_EQ(last.related, deleted);
    EXPECT_EQ(spans[spans.size() - 3].offset, deleted);
    EXPECT_EQ(spans[spans.size() - 3].verdict, KF_AREA_DELETED);
    EXPECT_EQ(spans[spans.size() - 4].verdict, KF_AREA_UNFRAMED);
}

// The last byte of a tail, 1, and the head of a refused duplicate after it read as the head of a
// deleted frame 256 times as long as the duplicate. Taken for a frame, it would hide the frame of
// key 5 that explains a later duplicate of key 5: a file made by ordinary operations.
TEST_F(CheckTest, ATailThatReadsAsTheHeadOfALongFrameHidesNoFrame) {
    auto record = [](int32_t key, size_t length, char last) {
        std::string r(length, 'x');
        for (int i = 0; i < 4; ++i) r[static_cast<size_t>(i)] = static_cast<char>((key >> (8 * i)) & 0xFF);
        r.back() = last;
        return r;
    };
    KeyedFile* f = KFILE_create(path.c_str(), 1, KEY_INT32, 0, 4, 100, 10);
    ASSERT_NE(f, nullptr) << kf_errno;
    auto add = [&](const std::string& r) { return KFILE_add(f, r.data(), static_cast<int32_t>(r.size())); };
    auto key = [](int32_t k) { return std::string(reinterpret_cast<const char*>(&k), 4); };
    EXPECT_EQ(add(record(1, 13, '\x01')), 1);
    EXPECT_EQ(add(record(1, 12, 'x')), KF_E_DUPLICATE);
    EXPECT_EQ(add(record(5, 12, 'x')), 1);
    for (int32_t k = 1000; k < 1040; ++k) {
        EXPECT_EQ(add(record(k, 100, 'x')), 1);
        EXPECT_EQ(KFILE_delete(f, key(k).data()), 1);
    }
    EXPECT_EQ(add(record(5, 12, 'x')), KF_E_DUPLICATE);
    EXPECT_EQ(KFILE_delete(f, key(5).data()), 1);
    const std::string shorter = record(1, 12, 'y');
    EXPECT_EQ(KFILE_replace(f, shorter.data(), 12), 1);  // in place: a tail of 1 byte, 1
    ASSERT_EQ(KFILE_close(f), 1);
    const FileCheck found = check_path(path);
    EXPECT_EQ(found.problems, std::vector<std::string>{});
    EXPECT_EQ(found.stats.leftover_frames, 2);
    EXPECT_EQ(found.stats.deleted_frames, 41);
}

// The 5 zero bytes of a tail and the head of a deleted frame after them read as the head of a
// live frame of 256 bytes, whose key is "" and which a frame follows: no record of the file, the
// frames from the deleted one on run to its end.
TEST_F(CheckTest, ATailReadWithTheNextHeadIsNoLostRecord) {
    auto record = [](const char* key, size_t length) {
        std::string r(key);
        r.resize(length, '\0');
        return r;
    };
    KeyedFile* f = KFILE_create(path.c_str(), 1, KEY_STRING, 0, 20, 100, 10);
    ASSERT_NE(f, nullptr) << kf_errno;
    auto add = [&](const std::string& r) { return KFILE_add(f, r.data(), static_cast<int32_t>(r.size())); };
    EXPECT_EQ(add(record("A", 45)), 1);
    EXPECT_EQ(add(record("D", 251)), 1);
    EXPECT_EQ(KFILE_delete(f, record("D", 20).data()), 1);
    EXPECT_EQ(add(record("E", 30)), 1);
    const std::string shorter = record("A", 40);
    EXPECT_EQ(KFILE_replace(f, shorter.data(), 40), 1);  // in place: a tail of 5 zero bytes
    ASSERT_EQ(KFILE_close(f), 1);
    const FileCheck found = check_path(path);
    EXPECT_EQ(found.problems, std::vector<std::string>{});
    EXPECT_EQ(found.stats.lost_frames, 0);
    EXPECT_EQ(found.stats.deleted_frames, 1);
    EXPECT_EQ(found.stats.live_frames, 2);
}

// Many frames the index lacks, each where a frame certainly begins: every one is lost but the last,
// which the first frame of its key explains; the check stays linear in their number.
TEST_F(CheckTest, ManyFramesTheIndexLacks) {
    FixtureFile f = fx_file(1, KEY_INT32, 50, 0);
    const int n = 70000;
    f.bytes.reserve(f.bytes.size() + static_cast<size_t>(n + 1) * 12);
    for (int i = 0; i < n; ++i) fx_frame(f, ikey(i == n - 1 ? 1 : 2 * i + 1).slot.substr(0, 4));
    fx_write(f, path);
    const FileCheck found = check_path(path, KfCheckOptions{.max_problems = 0});
    EXPECT_EQ(found.result, n - 1);
    EXPECT_EQ(found.stats.lost_frames, n - 1);
    EXPECT_EQ(found.stats.leftover_frames, 1);
    EXPECT_EQ(found.stats.live_frames, n);
}

TEST_F(CheckTest, RecordsBeyondTheCallersLimitAreNamedAndNeverHandedOut) {
    Sound s = sound();
    fx_write(s.f, path);
    struct Seen {
        int keys = 0;
        int records = 0;
    } seen;
    KfCheckOptions options;
    options.record_limit = 7;
    options.want_records = true;
    options.on_key = [](const KfKey& key, void* context) {
        auto& seen = *static_cast<Seen*>(context);
        ++seen.keys;
        if (key.record) ++seen.records;
        EXPECT_STREQ(key.problem, "frame-too-long");
    };
    options.context = &seen;
    const FileCheck found = check_path(path, options);
    EXPECT_EQ(found.result, 6);
    EXPECT_TRUE(reports(found.problems, s.frame(10), "frame-too-long"));
    EXPECT_EQ(seen.keys, 6);
    EXPECT_EQ(seen.records, 0);
}

// A record replaced in place by a shorter one leaves its old bytes behind; a frame head those
// bytes happen to hold is no record, however well it fits.
TEST_F(CheckTest, AHeadInTheTailOfAShortenedRecordIsNoRecord) {
    Sound s = sound();
    // Record 50 was 8 bytes: its key and " rec". Make it 28, holding a frame of key 99, then
    // shorten it in place to its key alone.
    const int32_t at = s.frame(50);
    s.f.bytes.resize(static_cast<size_t>(at) + 8);
    fx_set_word(s.f, at + 4, 28);
    const std::string old_record = ikey(50).slot.substr(0, 4) + std::string("\0\0\0\0\x08\0\0\0", 8) + ikey(99).slot.substr(0, 4) +
                                   "fake" + "more";
    s.f.bytes.insert(s.f.bytes.end(), old_record.begin(), old_record.end());
    fx_set_word(s.f, at + 4, 4);
    fx_write(s.f, path);
    std::vector<KfAreaFrame> pieces;
    KfCheckOptions options;
    options.on_frame = [](const KfAreaFrame& f, void* context) { static_cast<std::vector<KfAreaFrame>*>(context)->push_back(f); };
    options.context = &pieces;
    const FileCheck found = check_path(path, options);
    EXPECT_EQ(found.problems, std::vector<std::string>{});
    EXPECT_EQ(found.stats.lost_frames, 0);
    EXPECT_EQ(found.stats.doubtful_frames, 1);
    const auto inner = std::find_if(pieces.begin(), pieces.end(), [&](const KfAreaFrame& f) { return f.offset == at + 12; });
    ASSERT_NE(inner, pieces.end());
    EXPECT_EQ(inner->verdict, KF_AREA_UNSURE);
}

// A record that ends in zeros, shortened in place, and a million-fold row of deleted frames after
// it: the zeros and the first deleted head read as heads of long frames, which the walk does not
// take, so every deleted frame is counted and no frame swallows them.
TEST_F(CheckTest, AZeroTailBeforeDeletedFramesDoesNotDerailTheWalk) {
    KeyedFile* f = KFILE_create(path.c_str(), 1, KEY_INT32, 0, 4, 2000, 10);
    ASSERT_NE(f, nullptr) << kf_errno;
    std::string first(40, '\0');
    first[0] = 1;
    ASSERT_EQ(KFILE_add(f, first.data(), 40), 1);
    ASSERT_EQ(KFILE_replace(f, first.data(), 33), 1);  // a tail of 7 zero bytes
    // Enough of them that a head read 6 bytes early, of 65536 bytes, would fit.
    const int n = 6000;
    const int sync = KFILE_set_sync(0);
    for (int32_t k = 2; k < n + 2; ++k) {
        const std::string r = int_record(k, "");
        ASSERT_EQ(KFILE_add(f, r.data(), 4), 1);
        ASSERT_EQ(KFILE_delete(f, &k), 1);
    }
    KFILE_set_sync(sync);
    ASSERT_EQ(KFILE_close(f), 1);
    const FileCheck found = check_path(path);
    EXPECT_EQ(found.problems, std::vector<std::string>{});
    EXPECT_EQ(found.stats.deleted_frames, n);
    EXPECT_EQ(found.stats.live_frames, 1);
}

// Where a frame certainly begins, bytes that hold none are damage: zeros at the start of the
// record area of a file without records, or after a record that no key points to. After a record
// the index points to they may be the tail it left when shortened in place, and are counted.
TEST_F(CheckTest, BytesOfNoFrameWhereOneCertainlyBeginsAreDamage) {
    FixtureFile f = fx_file(1, KEY_INT32, 50, 4);
    const int32_t start = static_cast<int32_t>(f.bytes.size());
    f.bytes.resize(f.bytes.size() + 4096, 0);
    fx_write(f, path);
    EXPECT_EQ(check_path(path).problems, std::vector<std::string>{std::to_string(start) +
                                                                 ": area-unframed: 4096 bytes where a frame certainly begins hold no "
                                                                 "frame that holds its key"});
    Sound s = sound();
    s.f.bytes.resize(s.f.bytes.size() + 4096, 0);
    fx_write(s.f, path);
    const FileCheck tail = check_path(path);
    EXPECT_EQ(tail.problems, std::vector<std::string>{});
    EXPECT_EQ(tail.stats.unframed_spans, 1);
}

// A string key in a problem's text: printable ASCII as itself, every other byte, the quote and the
// backslash too, as \x and two upper-case digits, so that the text never ends the quotes early.
TEST_F(CheckTest, StringKeysInProblemsShowEveryByteThatIsNotPlainText) {
    FixtureFile f = fx_file(1, KEY_STRING, 6, CAPACITY);
    const int32_t frame = fx_frame(f, std::string("a\xC3\x01\"\\z rec"));
    fx_node(f, fx_slot(0), {skey("ab\x01\"\\z")}, {frame}, {});
    fx_set_word(f, 16, 1);
    fx_set_word(f, 28, fx_slot(1));
    fx_set_word(f, 36, fx_slot(0));
    fx_write(f, path);
    KfCheckReport report;
    ASSERT_GT(KFILE_check_file(path.c_str(), KfCheckOptions{}, &report), 0);
    ASSERT_FALSE(report.problems.empty());
    EXPECT_STREQ(report.problems[0].name, "frame-key");
    EXPECT_EQ(report.problems[0].text, "the record holds the key \"a\\xC3\\x01\\x22\\x5Cz\", the key \"ab\\x01\\x22\\x5Cz\" points to it");
}
