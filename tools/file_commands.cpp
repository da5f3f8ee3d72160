// The commands for any keyed record file: check, stat, dump and load. Files are opened for
// reading with the kind in their header unless --kind names one; only load writes, and only to
// the new file it creates.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kfile/kfile.h"
#include "kfile/kfile_check.h"
#include "kfile/kfile_inspect.h"
#include "tools/commands.h"
#include "tools/dump_text.h"
#include "tools/escape.h"
#include "tools/file_open.h"

namespace {

// --- check -----------------------------------------------------------------------------------

int check_file(const Invocation& inv, bool quiet, size_t max_problems) {
    const std::string& file = inv.args[0];
    int result = TOOL_FAILED;
    KeyedFile* h = open_for_reading(inv, file, quiet, &result);
    if (!h) return result;
    KfCheckOptions options;
    options.max_problems = max_problems;
    KfCheckReport report;
    const int found = KFILE_check(h, options, &report);
    KFILE_close(h);
    if (found < 0) return quiet ? TOOL_FAILED : library_failure(file, "cannot check the file", found);
    if (quiet) return found == 0 ? TOOL_OK : TOOL_FAILED;
    if (found == 0) {
        std::printf("ok\n");
        return TOOL_OK;
    }
    for (const KfProblem& p : report.problems) std::printf("%d %s: %s\n", p.offset, p.name, p.text.c_str());
    const size_t shown = report.problems.size();
    if (shown < static_cast<size_t>(report.problem_count)) {
        std::printf("%d problems, %s shown\n", report.problem_count, std::to_string(shown).c_str());
    }
    return TOOL_FAILED;
}

// --- stat ------------------------------------------------------------------------------------

void stat_line(const char* name, const std::string& value) { std::printf("%-18s %s\n", name, value.c_str()); }
void stat_line(const char* name, int64_t value) { stat_line(name, std::to_string(value)); }

std::string share(int64_t part, int64_t whole) {
    if (whole <= 0) return "";
    char text[32];
    std::snprintf(text, sizeof text, " (%.1f%%)", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

// --- dump ------------------------------------------------------------------------------------

// The key to search from for the smallest key of the file: the least value of the key type, or
// the empty text. The key of a record is its key field, at most 51 bytes, zero bytes after it.
using KeyBytes = std::array<unsigned char, KF_KEY_SLOT_SIZE + 1>;

KeyBytes least_key(const KeyedFile& h) {
    KeyBytes key{};
    if (h.key_type == KEY_INT32) key[3] = 0x80;  // INT32_MIN, little-endian
    return key;
}

KeyBytes key_of_record(const KeyedFile& h, const unsigned char* record, int32_t length) {
    KeyBytes key{};
    if (h.key_offset >= 0 && h.key_offset < length) {
        const size_t n = std::min<size_t>(static_cast<size_t>(length - h.key_offset), KF_KEY_SLOT_SIZE);
        std::memcpy(key.data(), record + h.key_offset, n);
    }
    return key;
}

// Every live record in key order, each one fetched by the first key above the last one's.
int dump_records(const std::string& file, KeyedFile* h) {
    std::vector<unsigned char> buffer(4096);
    KeyBytes key = least_key(*h);
    const char* mode = "ge";
    int32_t dumped = 0;
    for (;;) {
        int32_t length = 0;
        const int r = KFILE_read(h, key.data(), buffer.data(), buffer.size(), &length, mode);
        if (r == KF_E_TOOLONG && length > 0 && length <= h->end_offset) {
            buffer.resize(static_cast<size_t>(length));
            continue;
        }
        // The end: the first search finds no record at all, or no key follows the last one.
        if (r == KF_E_EMPTY || (r == KF_E_FAIL && dumped == h->record_count)) break;
        if (r != 1) {
            return library_failure(file, "cannot read the record after the " + std::to_string(dumped) + " dumped", r);
        }
        if (dumped == h->record_count) {
            return tool_failure(file, "the tree holds more keys than its record_count " + std::to_string(h->record_count) +
                                          "; see check");
        }
        std::fputs(dump_record_line(std::span<const unsigned char>(buffer.data(), static_cast<size_t>(length))).c_str(), stdout);
        ++dumped;
        key = key_of_record(*h, buffer.data(), length);
        mode = "gt";
    }
    if (dumped != h->record_count) {
        return tool_failure(file, "dumped " + std::to_string(dumped) + " records of the " + std::to_string(h->record_count) +
                                      " that record_count gives; see check");
    }
    return TOOL_OK;
}

struct TreeView {
    const KeyedFile* h;
};

std::string shown_key(const KeyedFile& h, const IndexNode& node, int i) {
    const std::string key = KFILE_slot_key(h, node, i);
    return h.key_type == KEY_STRING ? quoted(key) : key;
}

void print_node(int32_t offset, int depth, const IndexNode& node, void* context) {
    const KeyedFile& h = *static_cast<TreeView*>(context)->h;
    const bool leaf = node.child_offset[0] == KF_NO_OFFSET;
    std::printf("node %d depth %d %s keys %d", offset, depth, leaf ? "leaf" : "inner", node.key_count);
    const int n = std::clamp(node.key_count, 0, KF_NODE_KEYS);
    if (!leaf) {
        std::printf(" children");
        for (int i = 0; i <= n && i < KF_NODE_CHILDREN; ++i) std::printf(" %d", node.child_offset[i]);
    }
    std::printf("\n");
    for (int i = 0; i < n; ++i) std::printf("  key %d %s record %d\n", i, shown_key(h, node, i).c_str(), node.record_offset[i]);
}

void print_free(int32_t offset, void*) { std::printf("free %d\n", offset); }

int dump_tree(const std::string& file, KeyedFile* h) {
    TreeView view{h};
    KfCheckOptions options;
    options.max_problems = 0;
    options.on_node = print_node;
    options.on_free = print_free;
    options.context = &view;
    KfCheckReport report;
    const int found = KFILE_check(h, options, &report);
    if (found < 0) return library_failure(file, "cannot walk the tree", found);
    if (found > 0) std::printf("%d problems; see check\n", found);
    return TOOL_OK;
}

// --- load ------------------------------------------------------------------------------------

struct FreeDeleter {
    void operator()(unsigned char* p) const { std::free(p); }
};

// Creates the new file and adds every record; on a failure the new file is removed again.
int load_dump(const std::string& file, const std::string& source, const Dump& dump) {
    const DumpParameters& p = dump.parameters;
    kf_errno = 0;
    KeyedFile* h = KFILE_create(file.c_str(), p.file_kind, p.key_type, p.key_offset, p.key_length, p.capacity,
                                p.growth_increment);
    if (!h) return library_failure(file, "cannot create the file", library_code());
    for (const DumpRecord& record : dump.records) {
        const std::string where = source + ":" + std::to_string(record.line);
        std::unique_ptr<unsigned char, FreeDeleter> bytes(static_cast<unsigned char*>(std::calloc(static_cast<size_t>(record.length) + 1, 1)));
        if (!bytes) {
            KFILE_close(h);
            std::remove(file.c_str());
            return tool_failure(file, "no memory for the record of " + where + "; the new file is removed");
        }
        std::memcpy(bytes.get(), record.bytes.data(), record.bytes.size());
        kf_errno = 0;
        if (KFILE_add(h, bytes.get(), record.length) != 1) {
            const int code = library_code();
            KFILE_close(h);
            std::remove(file.c_str());
            return library_failure(file, "cannot add the record of " + where + "; the new file is removed", code);
        }
    }
    kf_errno = 0;
    if (KFILE_close(h) != 1) {
        const int code = library_code();
        std::remove(file.c_str());
        return library_failure(file, "cannot close the file; it is removed", code);
    }
    std::printf("%s records loaded\n", std::to_string(dump.records.size()).c_str());
    return TOOL_OK;
}

}  // namespace

int run_check(const Invocation& inv) {
    size_t max_problems = SIZE_MAX;
    if (const std::string* max = option_value(inv, "--max")) {
        if (!parse_count(*max, &max_problems)) return usage_error(inv.command, "--max needs a number of 0 or more");
    }
    return check_file(inv, option_given(inv, "--quiet"), max_problems);
}

int run_stat(const Invocation& inv) {
    const std::string& file = inv.args[0];
    int result = TOOL_FAILED;
    KeyedFile* h = open_for_reading(inv, file, false, &result);
    if (!h) return result;
    KeyedFileHeader on_disk{};
    kf_errno = 0;
    const int read = KFILE_read_header(file.c_str(), &on_disk);
    KfCheckOptions options;
    options.max_problems = 0;
    KfCheckReport report;
    const int found = KFILE_check(h, options, &report);
    const int64_t file_size = h->end_offset;
    KFILE_close(h);
    if (read != 1) return library_failure(file, "cannot read the header", read);
    if (found < 0) return library_failure(file, "cannot walk the file", found);

    const KfCheckStats& s = report.stats;
    // Every slot of the node area is in the tree, on the free list, left out of both, or not used yet.
    const int64_t slots = static_cast<int64_t>(s.tree_nodes) + s.free_nodes + s.leaked_nodes + s.never_used_nodes;
    const char* type = key_type_name(on_disk.key_type);
    stat_line("file_kind", on_disk.file_kind);
    stat_line("key_type", std::to_string(on_disk.key_type) + (type ? std::string(" (") + type + ")" : ""));
    stat_line("key_offset", on_disk.key_offset);
    stat_line("key_length", on_disk.key_length);
    stat_line("record_count", on_disk.record_count);
    stat_line("capacity", on_disk.capacity);
    stat_line("growth_increment", on_disk.growth_increment);
    stat_line("next_node_offset", on_disk.next_node_offset);
    stat_line("data_start", on_disk.data_start);
    stat_line("root_offset", on_disk.root_offset);
    stat_line("free_head", on_disk.free_head);
    stat_line("file_size", file_size);
    stat_line("tree_height", s.height);
    stat_line("tree_nodes", s.tree_nodes);
    stat_line("free_nodes", s.free_nodes);
    stat_line("never_used_nodes", s.never_used_nodes);
    stat_line("live_frames", s.live_frames);
    stat_line("deleted_frames", s.deleted_frames);
    stat_line("unused_bytes", std::to_string(s.unused_bytes) + " of the record area's " + std::to_string(s.record_area_bytes) +
                                  share(s.unused_bytes, s.record_area_bytes));
    stat_line("node_area_fill", std::to_string(s.tree_nodes) + " of " + std::to_string(slots) + " slots in the tree" +
                                    share(s.tree_nodes, slots));
    stat_line("key_fill", std::to_string(s.keys) + " of " + std::to_string(KF_NODE_KEYS * s.tree_nodes) +
                              " key places in the tree's nodes" + share(s.keys, KF_NODE_KEYS * s.tree_nodes));
    stat_line("problems", std::to_string(found) + (found > 0 ? " (see check)" : ""));
    return TOOL_OK;
}

int run_dump(const Invocation& inv) {
    const std::string& file = inv.args[0];
    int result = TOOL_FAILED;
    int32_t kind = 0;
    KeyedFile* h = open_for_reading(inv, file, false, &result, &kind);
    if (!h) return result;
    const DumpParameters parameters{kind, h->key_type, h->key_offset, h->key_length, h->capacity,
                                    h->growth_increment, h->record_count};
    std::fputs(dump_heading(parameters).c_str(), stdout);
    result = option_given(inv, "--tree") ? dump_tree(file, h) : dump_records(file, h);
    KFILE_close(h);
    return result;
}

int run_load(const Invocation& inv) {
    const std::string& file = inv.args[0];
    const bool from_stdin = inv.args.size() < 2 || inv.args[1] == "-";
    const std::string source = from_stdin ? "(standard input)" : inv.args[1];
    std::string text;
    if (!(from_stdin ? read_stream(stdin, &text) : read_file(source, &text))) {
        return tool_failure(source, std::string("cannot read the dump: ") + std::strerror(errno));
    }
    Dump dump;
    std::string error;
    if (!parse_dump(text, &dump, &error)) return tool_failure(source, error);
    return load_dump(file, source, dump);
}
