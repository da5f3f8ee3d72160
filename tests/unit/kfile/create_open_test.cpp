// Create, open and close: the bytes of a new file, the designed order of the checks, the header
// written back at close, and files left by a writer that stopped before closing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kfile_fixture.h"
#include "kfile/sys.h"
#include "kfile/tree.h"
#include "test_sys.h"

namespace {

int32_t word_at(const std::vector<unsigned char>& bytes, size_t offset) {
    return static_cast<int32_t>(bytes.at(offset) | bytes.at(offset + 1) << 8 | bytes.at(offset + 2) << 16 |
                                static_cast<uint32_t>(bytes.at(offset + 3)) << 24);
}

std::vector<int32_t> header_words(const std::string& path) {
    const std::vector<unsigned char> bytes = fx_read_file(path);
    std::vector<int32_t> words;
    for (size_t i = 0; i < 11; ++i) words.push_back(word_at(bytes, 4 * i));
    return words;
}

bool exists(const std::string& path) { return kf_sys_access(path.c_str(), 0) == 0; }

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

const int32_t DATA_START_50 = 44 + 27 * 244;

}  // namespace

TEST(Create, NewFileHasTheDesignedBytesAndPlaceholdersUntilClose) {
    const ScratchDir d = scratch_dir();
    const std::string path = d.path("proj_file");
    KeyedFile* h = KFILE_create(path.c_str(), 18, KEY_STRING, 0, 20, 50, 5);
    ASSERT_NE(h, nullptr) << kf_errno;

    std::vector<unsigned char> bytes = fx_read_file(path);
    ASSERT_EQ(bytes.size(), static_cast<size_t>(DATA_START_50));
    EXPECT_EQ(header_words(path), (std::vector<int32_t>{18, 2, 0, 20, 0, 50, 5, 0, 0, -1, -1}));
    EXPECT_EQ(bytes[DATA_START_50 - 1], static_cast<unsigned char>((DATA_START_50 - 1) & 0xFF));
    for (int32_t i = 44; i < DATA_START_50 - 1; ++i) ASSERT_EQ(bytes[i], 0) << "at " << i;

    EXPECT_EQ(h->writable, 1);
    EXPECT_EQ(h->next_node_offset, 44);
    EXPECT_EQ(h->data_start, DATA_START_50);
    EXPECT_EQ(h->end_offset, DATA_START_50);
    EXPECT_EQ(h->count_field_pos, 16);
    EXPECT_EQ(h->next_node_field_pos, 28);
    EXPECT_EQ(h->root_field_pos, 36);
    EXPECT_EQ(h->root_offset, -1);
    EXPECT_EQ(h->free_head, -1);
    EXPECT_STREQ(h->string_cursor.key.text, std::string(20, ' ').c_str());
    EXPECT_EQ(h->string_cursor.node_offset, 0);
    EXPECT_EQ(std::string(h->path), path);

    ASSERT_EQ(KFILE_close(h), 1);
    bytes = fx_read_file(path);
    EXPECT_EQ(bytes.size(), static_cast<size_t>(DATA_START_50));
    EXPECT_EQ(header_words(path), (std::vector<int32_t>{18, 2, 0, 20, 0, 50, 5, 44, DATA_START_50, -1, -1}));
}

TEST(Create, NodeAreaSizeFollowsTheCapacity) {
    const ScratchDir d = scratch_dir();
    const struct {
        int32_t capacity;
        int32_t data_start;
    } cases[] = {{0, 532}, {1, 532}, {2, 776}, {50, DATA_START_50}, {55, 44 + 29 * 244}, {60, 44 + 32 * 244}};
    for (const auto& c : cases) {
        const std::string path = d.path(std::to_string(c.capacity));
        KeyedFile* h = KFILE_create(path.c_str(), 1, KEY_INT32, 0, 4, c.capacity, 1);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->data_start, c.data_start);
        ASSERT_EQ(KFILE_close(h), 1);
        EXPECT_EQ(fx_read_file(path).size(), static_cast<size_t>(c.data_start)) << c.capacity;
    }
}

TEST(Create, IntegerKeyTypesCarryKeyLength50) {
    const ScratchDir d = scratch_dir();
    const struct {
        int32_t key_type;
        int32_t key_length;
    } cases[] = {{KEY_INT32, 8}, {KEY_INT16, 0}, {KEY_INT32, -3}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = d.path(std::to_string(n++));
        KeyedFile* h = KFILE_create(path.c_str(), 7, c.key_type, 4, c.key_length, 10, 2);
        ASSERT_NE(h, nullptr) << kf_errno;
        EXPECT_EQ(h->key_length, 50);
        EXPECT_EQ(h->int_cursor.key, 0);
        EXPECT_EQ(header_words(path)[3], 50);  // written from the handle, not from the argument
        ASSERT_EQ(KFILE_close(h), 1);
    }
}

TEST(Create, ChecksRunInTheirOrderAndWriteNothing) {
    const ScratchDir d = scratch_dir();
    const std::string existing = d.path("existing");
    write_text(existing, "keep me");
    const std::string long_existing = d.path("abcdefghijklmno");  // 15 characters
    write_text(long_existing, "keep me too");
    const std::string fresh = d.path("fresh");
    const std::string in_missing_dir = d.path("no_such_dir") + KF_SYS_SEPARATOR + "f";
    const std::string very_long = d.dir + KF_SYS_SEPARATOR + std::string(600, 'd') + KF_SYS_SEPARATOR + "f";

    const struct Case {
        const char* what;
        std::string path;
        int32_t key_type, key_length, capacity, growth;
        int expected;
    } cases[] = {
        {"bad name beats existing file", long_existing, 9, 99, -1, -1, KF_E_NAME},
        {"existing file beats bad key type", existing, 9, 99, -1, -1, KF_E_EXISTS},
        {"key type 0 beats key length", fresh, 0, 60, 50, 5, KF_E_KEYTYPE},
        {"key type 4", fresh, 4, 20, 50, 5, KF_E_KEYTYPE},
        {"integer key length 60", fresh, KEY_INT32, 60, 50, 5, KF_E_KEYLEN},
        {"string key length 51", fresh, KEY_STRING, 51, 50, 5, KF_E_KEYLEN},
        {"string key length 0", fresh, KEY_STRING, 0, 50, 5, KF_E_KEYLEN},
        {"string key length -1", fresh, KEY_STRING, -1, 50, 5, KF_E_KEYLEN},
        {"key length beats capacity", fresh, KEY_STRING, 60, -1, 5, KF_E_KEYLEN},
        {"negative capacity", fresh, KEY_STRING, 20, -1, 5, KF_E_FAIL},
        {"negative growth increment", fresh, KEY_STRING, 20, 50, -1, KF_E_FAIL},
        {"node area past 32-bit offsets", fresh, KEY_INT32, 4, INT32_MAX, 5, KF_E_FAIL},
        {"first capacity past 32-bit offsets", fresh, KEY_INT32, 4, 17602322, 5, KF_E_FAIL},
        {"directory missing", in_missing_dir, KEY_STRING, 20, 50, 5, KF_E_OPEN},
        {"path longer than 511 characters", very_long, KEY_STRING, 20, 50, 5, KF_E_OPEN},
    };
    for (const Case& c : cases) {
        kf_errno = 0;
        EXPECT_EQ(KFILE_create(c.path.c_str(), 18, c.key_type, 0, c.key_length, c.capacity, c.growth), nullptr)
            << c.what;
        EXPECT_EQ(kf_errno, c.expected) << c.what;
        EXPECT_FALSE(exists(fresh)) << c.what;
    }
    EXPECT_EQ(fx_read_file(existing).size(), 7u);
    EXPECT_EQ(fx_read_file(long_existing).size(), 11u);
}

TEST(Open, ChecksRunInTheirOrder) {
    const ScratchDir d = scratch_dir();
    const std::string good = d.path("good");
    FixtureFile f = fx_file(18, KEY_STRING, 20, 50);
    fx_write(f, good);
    const std::string long_name = d.path("abcdefghijklmno");
    fx_write(f, long_name);
    const std::string empty = d.path("empty");
    write_text(empty, "");
    const std::string stub = d.path("stub");  // the right kind, then the header ends
    write_text(stub, std::string("\x12\0\0\0\x02\0\0\0", 8));

    const struct Case {
        const char* what;
        std::string path;
        int32_t kind, mode;
        int expected;
    } cases[] = {
        {"bad name beats everything", long_name, 18, 3, KF_E_NAME},
        {"missing file beats bad mode", d.path("missing"), 18, 3, KF_E_NOFILE},
        {"bad mode of an existing file", good, 18, 3, KF_E_MODE},
        {"mode 0", good, 18, 0, KF_E_MODE},
        {"another kind", good, 19, KF_MODE_READ, KF_E_KIND},
        {"an empty file has no kind", empty, 18, KF_MODE_READ, KF_E_KIND},
        {"a header cut short", stub, 18, KF_MODE_READ, KF_E_READ},
    };
    for (const Case& c : cases) {
        kf_errno = 0;
        EXPECT_EQ(KFILE_open(c.path.c_str(), c.kind, c.mode), nullptr) << c.what;
        EXPECT_EQ(kf_errno, c.expected) << c.what;
    }
}

// Only a regular file is opened: a pipe would make the open or every read wait for a writer, a
// device would read without end, a directory holds no file at all.
TEST(Open, RefusesWhatIsNoRegularFile) {
    const ScratchDir d = scratch_dir();
    const std::string directory = d.path("dir");
    std::filesystem::create_directory(directory);
    const std::string fifo = d.path("fifo");
    std::vector<std::string> paths = {directory, test_device_path()};
    if (test_make_fifo(fifo)) paths.push_back(fifo);
    for (const std::string& path : paths) {
        for (const int32_t mode : {KF_MODE_READ, KF_MODE_UPDATE}) {
            kf_errno = 0;
            EXPECT_EQ(KFILE_open(path.c_str(), 18, mode), nullptr) << path << " mode " << mode;
            EXPECT_EQ(kf_errno, KF_E_NOTFILE) << path << " mode " << mode;
        }
    }
}

// The system's account of a failure names what was attempted, the file and the system's text; a
// failure of the library's own (a missing file, a wrong kind) has none, and every operation starts
// afresh.
TEST(Failures, TheSystemsAccountNamesTheFileAndTheCause) {
    const ScratchDir d = scratch_dir();
    const std::string in_missing_dir = d.path("no_dir") + KF_SYS_SEPARATOR + "f";
    EXPECT_EQ(KFILE_create(in_missing_dir.c_str(), 18, KEY_STRING, 0, 20, 50, 5), nullptr);
    EXPECT_EQ(kf_errno, KF_E_OPEN);
    // A new file is made beside its name first (in its side file), but what the caller asked to
    // create is the file: the account names it.
    EXPECT_EQ(std::string(KFILE_last_detail()), "cannot create " + in_missing_dir + ": " + std::strerror(ENOENT));
    EXPECT_EQ(KFILE_open(in_missing_dir.c_str(), 18, KF_MODE_READ), nullptr);
    EXPECT_EQ(kf_errno, KF_E_NOFILE);
    EXPECT_STREQ(KFILE_last_detail(), "");
    const std::string good = d.path("good");
    fx_write(fx_file(18, KEY_STRING, 20, 50), good);
    KeyedFile* h = KFILE_open(good.c_str(), 18, KF_MODE_READ);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(KFILE_last_detail(), "");
    EXPECT_EQ(KFILE_close(h), 1);
}

TEST(Open, FreshlyCreatedFileOpensEmpty) {
    const ScratchDir d = scratch_dir();
    const std::string path = d.path("f");
    ASSERT_EQ(KFILE_close(KFILE_create(path.c_str(), 18, KEY_STRING, 0, 20, 50, 5)), 1);
    for (int32_t mode : {KF_MODE_READ, KF_MODE_UPDATE}) {
        KeyedFile* h = KFILE_open(path.c_str(), 18, mode);
        ASSERT_NE(h, nullptr) << kf_errno;
        EXPECT_EQ(h->writable, mode == KF_MODE_UPDATE ? 1 : 0);
        EXPECT_EQ(h->record_count, 0);
        EXPECT_EQ(h->root_offset, -1);
        EXPECT_EQ(h->free_head, -1);
        EXPECT_EQ(h->end_offset, DATA_START_50);
        EXPECT_EQ(h->next_node_offset, 44);
        EXPECT_STREQ(h->string_cursor.key.text, std::string(20, ' ').c_str());
        EXPECT_EQ(h->root_field_pos, 36);
        ASSERT_EQ(KFILE_close(h), 1);
    }
}

TEST(Open, PathsLongerThanTheDesignedFieldWork) {
    const ScratchDir d = scratch_dir();
    std::string dir = d.dir;
    // Well past the 100 bytes of the designed field, and short enough for the 260 characters
    // that a Windows path may have when the test directory is added in front.
    for (int i = 0; i < 6; ++i) dir += KF_SYS_SEPARATOR + std::string(16, static_cast<char>('a' + i));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    ASSERT_FALSE(ec) << dir;
    const std::string path = dir + KF_SYS_SEPARATOR + "proj_file";
    ASSERT_GT(path.size(), 150u);
    KeyedFile* h = KFILE_create(path.c_str(), 18, KEY_STRING, 0, 20, 50, 5);
    ASSERT_NE(h, nullptr) << kf_errno;
    EXPECT_EQ(std::string(h->path), path);
    ASSERT_EQ(KFILE_close(h), 1);
    h = KFILE_open(path.c_str(), 18, KF_MODE_READ);
    ASSERT_NE(h, nullptr) << kf_errno;
    EXPECT_EQ(std::string(h->path), path);
    ASSERT_EQ(KFILE_close(h), 1);
}

// A writer that stopped before close leaves 0 in words 28 and 32. Reading must go by the
// capacity, not treat the record area as beginning at offset 0.
TEST(Open, FileOfAWriterThatStoppedBeforeClose) {
    const ScratchDir d = scratch_dir();
    {
        FixtureFile f = fx_file(18, KEY_INT32, 50, 10);
        fx_set_word(f, 28, 0);
        fx_set_word(f, 32, 0);
        const std::string path = d.path("untouched");
        fx_write(f, path);
        KeyedFile* h = KFILE_open(path.c_str(), 18, KF_MODE_UPDATE);
        ASSERT_NE(h, nullptr) << kf_errno;
        EXPECT_EQ(h->data_start, fx_data_start(10));
        EXPECT_EQ(h->next_node_offset, 44);  // no slot was ever taken
        int32_t slot = KF_NO_OFFSET;
        ASSERT_TRUE(node_alloc(h, &slot).ok());
        EXPECT_EQ(slot, 44);
        ASSERT_EQ(KFILE_close(h), 1);
        EXPECT_EQ(header_words(path)[8], fx_data_start(10));
    }
    {
        // One slot taken (node_alloc wrote word 28 at once), data_start still a placeholder.
        FixtureFile f = fx_file(18, KEY_INT32, 50, 10);
        fx_tree(f, FxNode{{ikey(5), ikey(9)}, {}});
        ASSERT_EQ(fx_word(f, 36), 44);
        fx_set_word(f, 32, 0);
        const std::string path = d.path("one_slot");
        fx_write(f, path);
        KeyedFile* h = KFILE_open(path.c_str(), 18, KF_MODE_UPDATE);
        ASSERT_NE(h, nullptr) << kf_errno;
        EXPECT_EQ(h->data_start, fx_data_start(10));
        EXPECT_EQ(h->next_node_offset, 288);
        char buf[32];
        int32_t len = 0;
        const int32_t key = 9;
        ASSERT_EQ(KFILE_read(h, &key, buf, sizeof buf, &len, "eq"), 1);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), fx_record(f, ikey(9)));
        int32_t slot = KF_NO_OFFSET;
        ASSERT_TRUE(node_alloc(h, &slot).ok());
        EXPECT_EQ(slot, 288);
        ASSERT_EQ(KFILE_close(h), 1);
    }
}

TEST(Close, ReadOnlyHandleWritesNothing) {
    const ScratchDir d = scratch_dir();
    FixtureFile f = fx_file(18, KEY_STRING, 20, 50);
    fx_set_word(f, 28, 0);
    fx_set_word(f, 32, 0);
    const std::string path = d.path("f");
    fx_write(f, path);
    KeyedFile* h = KFILE_open(path.c_str(), 18, KF_MODE_READ);
    ASSERT_NE(h, nullptr);
    h->record_count = 3;  // even a changed handle is not written back
    ASSERT_EQ(KFILE_close(h), 1);
    EXPECT_EQ(fx_read_file(path), f.bytes);
}

// A file that its writer left with the placeholders of create gets its real words from the close
// of the next handle that writes, along with what its operations changed.
TEST(Close, WritableHandleWritesEveryHeaderWordBack) {
    const ScratchDir d = scratch_dir();
    FixtureFile f = fx_file(18, KEY_INT32, 50, 10);
    fx_set_word(f, 28, 0);
    fx_set_word(f, 32, 0);
    const std::string path = d.path("f");
    fx_write(f, path);
    KeyedFile* h = KFILE_open(path.c_str(), 18, KF_MODE_UPDATE);
    ASSERT_NE(h, nullptr);
    const std::string record = std::string("\x07\0\0\0", 4) + "seven";
    ASSERT_EQ(KFILE_add(h, record.data(), static_cast<int32_t>(record.size())), 1);
    EXPECT_EQ(header_words(path)[7], 288);  // the slot taken writes word 28 with the add
    EXPECT_EQ(header_words(path)[8], 0);    // data_start only with close
    ASSERT_EQ(KFILE_close(h), 1);
    EXPECT_EQ(header_words(path), (std::vector<int32_t>{18, 1, 0, 50, 1, 10, 5, 288, fx_data_start(10), 44, -1}));
    EXPECT_EQ(word_at(fx_read_file(path), 44), 1);  // the root reached its slot
}

TEST(Close, FailedCloseKeepsTheHandleOpen) {
    const ScratchDir d = scratch_dir();
    const std::string path = d.path("f");
    KeyedFile* h = KFILE_create(path.c_str(), 18, KEY_STRING, 0, 20, 50, 5);
    ASSERT_NE(h, nullptr);
    const int writable_fd = h->fd;
    // A descriptor number that names nothing: every call on it fails (Wine lets a write through a
    // descriptor opened for reading pass, so that would prove nothing there).
    h->fd = kf_sys_open(path.c_str(), KF_SYS_RDONLY, 0);
    kf_sys_close(h->fd);
    kf_errno = 0;
    EXPECT_EQ(KFILE_close(h), KF_E_FAIL);
    EXPECT_EQ(kf_errno, KF_E_FAIL);
    h->fd = writable_fd;
    ASSERT_EQ(KFILE_close(h), 1);
    EXPECT_EQ(header_words(path)[7], 44);
}
