// A reading handle's scan from the file in memory: it gives what the file holds at each step, also
// when a handle of this process changes the file between two steps, whatever the change (a record
// written over in place changes neither the header nor the length); and the handle that writes
// never scans from memory. Above the bound of its memory the scan reads as before.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_sys.h"
#include "write_support.h"

namespace {

constexpr int32_t KEYS = 40;

// String keys: an integer file's exact searches (those of a replace or a delete too) move its scan's
// cursor, a string file's do not, so that a scan on the handle that writes goes on where it stood.
constexpr int32_t KEY_LENGTH = 6;
std::string key_of(int32_t key) {
    char text[16];
    std::snprintf(text, sizeof text, "K%05d", static_cast<int>(key));
    return text;
}
std::string record_for(int32_t key, const std::string& text = "orig") { return key_of(key) + text; }

struct FileImageTest : ::testing::Test {
    ScratchDir dir = scratch_dir();
    std::string path = dir.path("f");

    void SetUp() override { make_file(); }
    void make_file() {
        std::filesystem::remove(path);
        KeyedFile* h = KFILE_create(path.c_str(), 1, KEY_STRING, 0, KEY_LENGTH, 100, 10);
        ASSERT_NE(h, nullptr) << kf_errno;
        for (int32_t k = 1; k <= KEYS; ++k) {
            const std::string r = record_for(10 * k);
            ASSERT_EQ(KFILE_add(h, r.data(), static_cast<int32_t>(r.size())), 1) << k;
        }
        ASSERT_EQ(KFILE_close(h), 1);
    }
    KeyedFile* open(int32_t mode) {
        KeyedFile* h = KFILE_open(path.c_str(), 1, mode);
        EXPECT_NE(h, nullptr) << kf_errno;
        return h;
    }
};

// The next record of the scan, or "" at its end.
std::string next(KeyedFile* h) {
    char buffer[64];
    int32_t length = 0;
    if (KFILE_read(h, nullptr, buffer, sizeof buffer, &length, "sq") != 1) return "";
    return std::string(buffer, static_cast<size_t>(length));
}

// Changes made between two steps of a scan that stands at the key 50. A record ahead written over
// in place changes neither the header nor the length, so that only the lost lock tells; the others
// (one ahead deleted, one added at the end, one behind replaced by a longer version, which moves
// its frame and changes the index) change the view too.
using Changes = void (*)(KeyedFile*, std::map<int32_t, std::string>&);

void replace_ahead_in_place(KeyedFile* w, std::map<int32_t, std::string>& expected) {
    const std::string in_place = record_for(200, "new!");
    ASSERT_EQ(KFILE_replace(w, in_place.data(), static_cast<int32_t>(in_place.size())), 1);
    expected[200] = in_place;
}

void change_the_tree(KeyedFile* w, std::map<int32_t, std::string>& expected) {
    replace_ahead_in_place(w, expected);
    ASSERT_EQ(KFILE_delete(w, record_for(300).data()), 1);
    expected.erase(300);
    const std::string added = record_for(10 * KEYS + 5);
    ASSERT_EQ(KFILE_add(w, added.data(), static_cast<int32_t>(added.size())), 1);
    expected[10 * KEYS + 5] = added;
    const std::string longer = record_for(20, "a longer one");
    ASSERT_EQ(KFILE_replace(w, longer.data(), static_cast<int32_t>(longer.size())), 1);
    expected[20] = longer;
}

TEST_F(FileImageTest, AScanSeesEveryChangeOfAHandleOfThisProcessBetweenItsSteps) {
    const struct {
        const char* what;
        Changes changes;
    } changes[] = {{"a record written over in place", replace_ahead_in_place}, {"the tree changed", change_the_tree}};
    for (const auto& c : changes) {
        for (const bool own : {false, true}) {
            const std::string what = std::string(c.what) + (own ? ", on the scanning handle" : ", beside a reader");
            make_file();
            KeyedFile* scanner = open(own ? KF_MODE_UPDATE : KF_MODE_READ);
            KeyedFile* writer = own ? scanner : open(KF_MODE_UPDATE);
            ASSERT_TRUE(scanner && writer);
            std::map<int32_t, std::string> expected;
            for (int32_t k = 1; k <= KEYS; ++k) expected[10 * k] = record_for(10 * k);
            for (int32_t k = 10; k <= 50; k += 10) EXPECT_EQ(next(scanner), expected[k]) << k;
            c.changes(writer, expected);
            // The rest of the scan: every key above 50 as the file holds it now.
            for (auto it = expected.upper_bound(50); it != expected.end(); ++it) {
                EXPECT_EQ(next(scanner), it->second) << what << ": " << it->first;
            }
            EXPECT_EQ(next(scanner), "") << what;
            if (!own) {
                ASSERT_EQ(KFILE_close(writer), 1);
            }
            ASSERT_EQ(KFILE_close(scanner), 1);
        }
    }
}

// Over the bound, and at it, the scan gives the same records; a lookup on a reader that has scanned
// gives the record too.
TEST_F(FileImageTest, TheBoundOfItsMemoryChangesNoResult) {
    const int64_t most = kf_image_most;
    const int64_t size = static_cast<int64_t>(std::filesystem::file_size(path));
    for (const int64_t bound : {size - 1, size, int64_t{0}}) {
        kf_image_most = bound;
        KeyedFile* h = open(KF_MODE_READ);
        ASSERT_NE(h, nullptr);
        for (int32_t k = 1; k <= KEYS; ++k) EXPECT_EQ(next(h), record_for(10 * k)) << bound << " " << k;
        EXPECT_EQ(next(h), "") << bound;
        char buffer[64];
        int32_t length = 0;
        ASSERT_EQ(KFILE_read(h, key_of(130).data(), buffer, sizeof buffer, &length, "eq"), 1) << bound;
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), record_for(130)) << bound;
        EXPECT_EQ(KFILE_close(h), 1);
    }
    kf_image_most = most;
}

}  // namespace
