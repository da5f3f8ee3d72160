// Test files made through the library, and the model of what they hold.
#include "tool_files.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>

#include "kfile/kfile.h"
#include "projdb/projdb.h"
#include "test_sys.h"
#include "tool_test.h"

namespace {

int32_t key_width(const FileShape& s) { return s.key_type == KEY_INT32 ? 4 : s.key_type == KEY_INT16 ? 2 : s.key_length; }

std::string le_bytes(uint32_t v, int n) {
    std::string b;
    for (int i = 0; i < n; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
    return b;
}

// The key of a key field in a form whose std::string order is the file's key order.
std::string sortable(const FileShape& s, const std::string& field) {
    auto byte = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(field[static_cast<size_t>(i)])); };
    if (s.key_type == KEY_STRING) return field.substr(0, strnlen(field.data(), field.size()));
    const uint32_t v = s.key_type == KEY_INT16 ? (byte(0) | byte(1) << 8)
                                               : (byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24) ^ 0x80000000u;
    std::string key;
    for (int i = 3; i >= 0; --i) key += static_cast<char>((v >> (8 * i)) & 0xff);
    return key;
}

struct Generator {
    const FileShape& shape;
    const RandomFileOptions& options;
    std::mt19937 rng;

    unsigned char byte(bool any) {
        static constexpr char TEXT[] = "abcdefghijklmnopqrstuvwxyz ABCXYZ0123456789\"\\_-.";
        if (any) return static_cast<unsigned char>(rng() & 0xff);
        return static_cast<unsigned char>(TEXT[rng() % (sizeof TEXT - 1)]);
    }

    std::string bytes(size_t n, bool any) {
        std::string b;
        for (size_t i = 0; i < n; ++i) b += static_cast<char>(byte(any));
        return b;
    }

    std::string key_field() {
        if (shape.key_type == KEY_INT32) return le_bytes(static_cast<uint32_t>(rng()), 4);
        if (shape.key_type == KEY_INT16) return le_bytes(static_cast<uint32_t>(rng()), 2);
        // A text of any length up to the field, with bytes below the space and above 0x7e among
        // them; after an early NUL the field goes on with bytes that are no part of the key.
        const size_t n = rng() % (static_cast<size_t>(shape.key_length) + 1);
        std::string field;
        for (size_t i = 0; i < n; ++i) field += static_cast<char>(rng() % 4 == 0 ? 1 + rng() % 255 : byte(false));
        if (field.size() < static_cast<size_t>(shape.key_length)) field += '\0';
        return field + bytes(static_cast<size_t>(shape.key_length) - field.size(), options.binary);
    }

    std::vector<std::string> edge_fields() {
        if (shape.key_type == KEY_INT32) {
            return {le_bytes(0x80000000u, 4), le_bytes(0xffffffffu, 4), le_bytes(0, 4), le_bytes(1, 4), le_bytes(0x7fffffffu, 4)};
        }
        if (shape.key_type == KEY_INT16) return {le_bytes(0, 2), le_bytes(1, 2), le_bytes(0x7fff, 2), le_bytes(0x8000, 2), le_bytes(0xffff, 2)};
        const size_t w = static_cast<size_t>(shape.key_length);
        auto starting = [w](std::string_view start, char rest) {
            std::string field(w, rest);
            for (size_t i = 0; i < w && i < start.size(); ++i) field[i] = start[i];
            return field;
        };
        return {std::string(w, '\0'), std::string(w, ' '), starting(" ", '\0'), starting("\x01", '\0'), std::string(w, '\xff'),
                starting("\"\\", 'z')};
    }

    // A record around a key field: bytes before it up to key_offset, bytes after it, sometimes
    // ending in zero bytes.
    std::string record(const std::string& field) {
        std::string r = bytes(static_cast<size_t>(shape.key_offset), options.binary) + field;
        if (options.zero_padded) {
            r += bytes(rng() % 20, false);
            r.append(1 + rng() % 200, '\0');
            if (rng() % 4 == 0) r.back() = static_cast<char>(rng() % 2);
            return r;
        }
        const size_t tail = rng() % 41;
        r += bytes(tail, options.binary);
        if (options.binary && rng() % 4 == 0) r.append(rng() % 5, '\0');
        return r;
    }

    std::string field_of(const std::string& r) const {
        return r.substr(static_cast<size_t>(shape.key_offset), static_cast<size_t>(key_width(shape)));
    }
};

int32_t length_of(const std::string& r) { return static_cast<int32_t>(r.size()); }

}  // namespace

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    const std::string t = plain(text);
    size_t at = 0;
    while (at < t.size()) {
        const size_t end = t.find('\n', at);
        lines.push_back(t.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

FileModel random_file(const std::string& path, const FileShape& shape, uint32_t seed, const RandomFileOptions& options) {
    FileModel model{shape, {}};
    KeyedFile* h = KFILE_create(path.c_str(), shape.kind, shape.key_type, shape.key_offset, shape.key_length, shape.capacity, shape.growth);
    if (!h) {
        ADD_FAILURE() << "cannot create " << path << ": " << kf_errno;
        return model;
    }
    Generator g{shape, options, std::mt19937(seed)};
    auto add = [&](const std::string& record, int expected) {
        const int r = KFILE_add(h, record.data(), length_of(record));
        EXPECT_EQ(r, expected) << "add, kf_errno " << kf_errno;
        if (r == 1) model.live[sortable(shape, g.field_of(record))] = record;
    };
    auto fresh_field = [&] {
        std::string field = g.key_field();
        for (int tries = 0; tries < 50 && model.live.count(sortable(shape, field)); ++tries) field = g.key_field();
        return field;
    };
    for (const std::string& field : g.edge_fields()) add(g.record(field), model.live.count(sortable(shape, field)) ? KF_E_DUPLICATE : 1);
    // Each step is a few system calls, which are slow under emulation: fewer steps there.
    const int steps = options.steps / test_step_divisor;
    for (int step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
        const unsigned choice = g.rng() % 12;
        if (choice < 5 || model.live.empty()) {
            const std::string field = fresh_field();
            add(g.record(field), model.live.count(sortable(shape, field)) ? KF_E_DUPLICATE : 1);
            continue;
        }
        auto existing = std::next(model.live.begin(), static_cast<long>(g.rng() % model.live.size()));
        const std::string field = g.field_of(existing->second);
        if (choice == 5 && options.duplicates) {
            add(g.record(field), KF_E_DUPLICATE);
        } else if (choice < 8) {
            EXPECT_EQ(KFILE_delete(h, field.data()), 1) << "delete, kf_errno " << kf_errno;
            model.live.erase(existing);
        } else if (choice == 8) {
            const std::string absent = fresh_field();
            if (!model.live.count(sortable(shape, absent))) {
                EXPECT_EQ(KFILE_delete(h, absent.data()), KF_E_NOTFOUND);
            }
        } else {
            const std::string record = g.record(field);
            EXPECT_EQ(KFILE_replace(h, record.data(), length_of(record)), 1) << "replace, kf_errno " << kf_errno;
            existing->second = record;
        }
    }
    EXPECT_EQ(KFILE_close(h), 1);
    return model;
}

std::string differences(const std::string& path, const FileModel& model) {
    KeyedFile* h = KFILE_open(path.c_str(), model.shape.kind, KF_MODE_READ);
    if (!h) return "cannot open " + path + ": " + std::to_string(kf_errno);
    std::string found;
    if (h->record_count != static_cast<int32_t>(model.live.size())) {
        found += "record_count " + std::to_string(h->record_count) + " instead of " + std::to_string(model.live.size()) + "; ";
    }
    std::vector<char> buffer(1024);
    for (const auto& [key, record] : model.live) {
        const std::string field = record.substr(static_cast<size_t>(model.shape.key_offset), static_cast<size_t>(key_width(model.shape)));
        int32_t length = 0;
        const int r = KFILE_read(h, field.data(), buffer.data(), buffer.size(), &length, "eq");
        if (r != 1) {
            found += "a key is missing (" + std::to_string(r) + "); ";
        } else if (std::string(buffer.data(), static_cast<size_t>(length)) != record) {
            found += "a record differs; ";
        }
    }
    KFILE_close(h);
    return found;
}

void project_db(const std::string& path, const std::vector<std::string>& names) {
    ASSERT_EQ(create_project_db(path.c_str()), 1) << kf_errno;
    for (const std::string& name : names) {
        ProjectRecord record{};
        std::memcpy(record.name, name.data(), std::min(name.size(), sizeof record.name));
        const std::string data = "of " + name;
        std::memcpy(record.other_data, data.data(), std::min(data.size(), sizeof record.other_data));
        ASSERT_EQ(add_project(path.c_str(), &record), 1) << name << ": " << kf_errno;
    }
}
