// Opens arbitrary bytes as a keyed record file and drives the read path: every search mode with
// keys taken from the input, and a full scan. Then it opens the bytes for update, allocates and
// frees node slots and closes. Besides the sanitizers it checks what no input may break: a scan
// moves its cursor strictly upwards and ends, and nothing but the header and the node area is
// ever written.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kfile/kfile.h"
#include "kfile/sys.h"
#include "kfile/tree.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using fuzz::read_back;
using fuzz::require;

const std::string& scratch_path() {
    static const std::string path = fuzz::scratch_dir("kfile_open_fuzz") + "/f";
    return path;
}

// The cursor of the handle's key type as a comparable text or number.
struct Cursor {
    int32_t number;
    std::string text;
};

Cursor cursor_of(const KeyedFile& h) { return {h.int_cursor.key, h.string_cursor.key.text}; }

int compare(const KeyedFile& h, const Cursor& a, const Cursor& b) {
    if (h.key_type == KEY_STRING) return std::strcmp(a.text.c_str(), b.text.c_str());
    return a.number < b.number ? -1 : (a.number > b.number ? 1 : 0);
}

void search_everything(KeyedFile* h, const unsigned char* key) {
    static const char* const modes[] = {"eq", "gt", "ge", "sq", nullptr, "EQ"};
    unsigned char buffer[256];
    int32_t length = 0;
    for (const char* mode : modes) {
        if (KFILE_read(h, key, buffer, sizeof buffer, &length, mode) == 1) {
            require(length >= 0 && static_cast<size_t>(length) <= sizeof buffer, "the record fits the buffer");
        }
    }

    // A full scan from the start, as a fresh open begins it. The cursor moves only when a search
    // found a key, and then strictly upwards, so the scan ends after at most every key slot of the
    // node area once.
    h->int_cursor.key = 0;
    if (h->key_type == KEY_STRING) {
        std::memset(h->string_cursor.key.text, ' ', static_cast<size_t>(h->key_length));
        h->string_cursor.key.text[h->key_length] = '\0';
    }
    const int64_t slots = (h->data_start - KF_HEADER_SIZE) / KF_NODE_SIZE;
    for (int64_t steps = 0;; ++steps) {
        const Cursor before = cursor_of(*h);
        const int r = KFILE_read(h, nullptr, buffer, sizeof buffer, &length, "sq");
        const int moved = compare(*h, cursor_of(*h), before);
        if (moved == 0) {
            require(r != 1, "a found record moves the cursor");
            break;
        }
        require(moved > 0, "the cursor moves upwards only");
        require(steps < 4 * slots, "a scan returns each key slot at most once");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The fuzzer tests what a change does, not that it is durable: syncing off keeps it fast.
    static const int sync_was = KFILE_set_sync(0);
    (void)sync_was;
    const std::string& path = scratch_path();
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    // The input's own first word is its kind, so that the header checks behind the kind check
    // are reached.
    const int32_t kind = size >= 4 ? get_le32(data) : 0;
    unsigned char key[KF_KEY_SLOT_SIZE] = {};
    const size_t key_bytes = size < sizeof key ? size : sizeof key;
    if (key_bytes) std::memcpy(key, data + size - key_bytes, key_bytes);

    if (KeyedFile* h = KFILE_open(path.c_str(), kind, KF_MODE_READ)) {
        search_everything(h, key);
        static const unsigned char low[KF_KEY_SLOT_SIZE] = {};
        search_everything(h, low);
        require(KFILE_close(h) == 1, "a read-only close succeeds");
        require(read_back(path) == std::vector<unsigned char>(data, data + size), "reading writes nothing");
    }

    if (KeyedFile* h = KFILE_open(path.c_str(), kind, KF_MODE_UPDATE)) {
        const int32_t data_start = h->data_start;
        int32_t taken[3];
        int n = 0;
        for (; n < 3; ++n) {
            if (!node_alloc(h, &taken[n]).ok()) break;
            require(is_node_slot(*h, taken[n]), "node_alloc hands out node slots");
        }
        while (n > 0 && node_free(taken[--n], h).ok()) {
        }
        if (KFILE_close(h) != 1) {
            kf_sys_close(h->fd);
            delete h;
        }
        const std::vector<unsigned char> after = read_back(path);
        require(after.size() == size, "the file keeps its size");
        require(std::memcmp(after.data(), data, 4) == 0, "the kind word is kept");
        require(std::memcmp(after.data() + data_start, data + data_start, size - static_cast<size_t>(data_start)) == 0,
                "the record area is never written");
    }
    return 0;
}
