// The commands for any keyed record file: check, stat, dump and load. check, stat and dump
// --tree read the file as the integrity check does, header word by header word, so that they
// speak of a file that the library would refuse to open; dump opens it for reading with the kind
// in its header unless --kind names one; only load writes, and only to the new file it creates.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kfile/kfile.h"
#include "kfile/kfile_check.h"
#include "kfile/kfile_inspect.h"
#include "tools/bulk.h"
#include "tools/commands.h"
#include "tools/dump_text.h"
#include "tools/escape.h"
#include "tools/file_open.h"
#include "tools/key_scan.h"

namespace {

// The check as the tool runs it: a kind the caller named, records the tool cannot load, and
// records the index has lost are all problems.
bool check_options(const Invocation& inv, KfCheckOptions* options, int* result) {
    bool given = false;
    if (!kind_option(inv, &options->file_kind, &given, result)) return false;
    options->check_kind = given;
    options->record_limit = TOOL_RECORD_LIMIT;
    options->report_lost = true;
    return true;
}

// The check's options and the header words as the file holds them, for the commands that show
// both; false with the failure reported in *result.
bool options_and_header(const Invocation& inv, KfCheckOptions* options, KeyedFileHeader* header, int* result) {
    if (!check_options(inv, options, result)) return false;
    LibraryFailure failure;
    if (call_library(&failure, [&] { return KFILE_read_header(inv.args[0].c_str(), header); }) == 1) return true;
    *result = library_failure(inv.args[0], "cannot read the header", failure);
    return false;
}

// --- check -----------------------------------------------------------------------------------

int check_file(const Invocation& inv, bool quiet, size_t max_problems) {
    const std::string& file = inv.args[0];
    KfCheckOptions options;
    int result = TOOL_FAILED;
    if (!check_options(inv, &options, &result)) return result;
    options.max_problems = quiet ? 0 : max_problems;
    // The quick check: the tree and the frames its keys point to, not the walk of the record area.
    options.record_area = !option_given(inv, "--quick");
    KfCheckReport report;
    LibraryFailure code;
    const int found = call_library(&code, [&] { return KFILE_check_file(file.c_str(), options, &report); });
    if (found < 0) return quiet ? TOOL_FAILED : library_failure(file, "cannot check the file", code);
    if (quiet) return found == 0 ? TOOL_OK : TOOL_PROBLEMS;
    if (found == 0) {
        std::printf("ok\n");
        return TOOL_OK;
    }
    for (const KfProblem& p : report.problems) std::printf("%d %s: %s\n", p.offset, p.name, p.text.c_str());
    const size_t shown = report.problems.size();
    if (shown < static_cast<size_t>(report.problem_count)) {
        std::printf("%s, %s shown\n", counted(report.problem_count, "problem").c_str(), std::to_string(shown).c_str());
    }
    return TOOL_PROBLEMS;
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

void print_header_words(const KeyedFileHeader& on_disk) {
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
}

// --- dump ------------------------------------------------------------------------------------

void print_record(std::span<const unsigned char> record, void*) { std::fputs(dump_record_line(record).c_str(), stdout); }
void skip_record(std::span<const unsigned char>, void*) {}

// The tree's nodes as the check walks them: the layout the header words give.
struct TreeView {
    KeyedFile layout;
};

std::string shown_slot_key(const KeyedFile& h, const IndexNode& node, int i) { return shown_key(h, KFILE_slot_key(h, node, i)); }

void print_node(int32_t offset, int depth, const IndexNode& node, void* context) {
    const KeyedFile& h = static_cast<TreeView*>(context)->layout;
    const bool leaf = node.child_offset[0] == KF_NO_OFFSET;
    std::printf("node %d depth %d %s keys %d", offset, depth, leaf ? "leaf" : "inner", node.key_count);
    const int n = std::clamp(node.key_count, 0, KF_NODE_KEYS);
    if (!leaf) {
        std::printf(" children");
        for (int i = 0; i <= n && i < KF_NODE_CHILDREN; ++i) std::printf(" %d", node.child_offset[i]);
    }
    std::printf("\n");
    for (int i = 0; i < n; ++i) std::printf("  key %d %s record %d\n", i, shown_slot_key(h, node, i).c_str(), node.record_offset[i]);
}

void print_free(int32_t offset, void*) { std::printf("free %d\n", offset); }

int dump_tree(const Invocation& inv) {
    const std::string& file = inv.args[0];
    KfCheckOptions options;
    KeyedFileHeader header{};
    int result = TOOL_FAILED;
    if (!options_and_header(inv, &options, &header, &result)) return result;
    TreeView view{};
    view.layout.key_type = header.key_type;
    view.layout.key_length = header.key_length;
    const bool quiet = option_given(inv, "--quiet");
    // The file's own kind, whatever --kind asked for: a kind that differs is the check's problem.
    if (!quiet) std::fputs(dump_heading(DumpParameters{header.file_kind, header.key_type,
                                           header.key_offset, header.key_length, header.capacity, header.growth_increment,
                                           header.record_count})
                   .c_str(),
               stdout);
    // The whole check, the record area too: the tree is whole only in a sound file.
    options.max_problems = 0;
    options.on_node = quiet ? nullptr : print_node;
    options.on_free = quiet ? nullptr : print_free;
    options.context = &view;
    KfCheckReport report;
    LibraryFailure code;
    const int found = call_library(&code, [&] { return KFILE_check_file(file.c_str(), options, &report); });
    if (found < 0) return library_failure(file, "cannot walk the tree", code);
    if (found > 0) return tool_failure(file, counted(found, "problem") + "; see check", TOOL_PROBLEMS);
    return TOOL_OK;
}

// The name a lost frame is marked with: the check's problem for it.
const char* lost_mark(KfFrameVerdict verdict) {
    if (verdict == KF_AREA_LOST) return "frame-unindexed";
    if (verdict == KF_AREA_UNREACHED) return "frame-unreached";
    return "frame-doubtful";
}

void print_lost(const KfAreaFrame& frame, void*) {
    const std::string line = dump_record_line(std::span<const unsigned char>(frame.record, static_cast<size_t>(frame.record_length)));
    std::printf("lost %d %s %s", frame.offset, lost_mark(frame.verdict), line.c_str());
}

void count_record(std::span<const unsigned char>, void*) {}
void count_lost(const KfAreaFrame&, void*) {}

// dump --recover: what the index still reaches, then the frames it cannot vouch for, each on a
// line of its own that load refuses until a person has judged it.
int dump_recovered(const Invocation& inv) {
    const std::string& file = inv.args[0];
    KfCheckOptions options;
    KeyedFileHeader header{};
    int result = TOOL_FAILED;
    if (!options_and_header(inv, &options, &header, &result)) return result;
    Recovery counted;
    LibraryFailure code;
    if (recover_records(file, options.check_kind, options.file_kind, TOOL_RECORD_LIMIT, count_record, count_lost, nullptr, &counted, &code) != 1) {
        return library_failure(file, "cannot read the file", code);
    }
    std::fputs(dump_heading(DumpParameters{options.check_kind ? options.file_kind : header.file_kind, header.key_type,
                                           header.key_offset, header.key_length, header.capacity, header.growth_increment,
                                           counted.records})
                   .c_str(),
               stdout);
    Recovery recovery;
    if (recover_records(file, options.check_kind, options.file_kind, TOOL_RECORD_LIMIT, print_record, print_lost, nullptr, &recovery, &code) != 1) {
        return library_failure(file, "cannot read the file", code);
    }
    if (recovery.problems == 0 && recovery.lost == 0) return TOOL_OK;
    return incomplete_answer(file, "the file has " + std::to_string(recovery.problems) + " problems: " +
                                       std::to_string(recovery.records) + " records read from the index, " +
                                       std::to_string(recovery.lost) + " frames it cannot vouch for on \"lost\" lines");
}

// --- load ------------------------------------------------------------------------------------

struct FreeDeleter {
    void operator()(unsigned char* p) const { std::free(p); }
};

// A load under way: the new file exists from its create on and is removed on every failure.
struct Load {
    const std::string& file;
    const std::string& source;
    KeyedFile* h = nullptr;
    std::unique_ptr<BulkAdds> adds{};

    int give_up(const std::string& report_on, const std::string& message, const LibraryFailure* failure = nullptr) {
        if (adds) adds->drop();  // the file goes: nothing of it is to be written first
        const std::string removed = h ? abandon_new_file(h, file) : "";
        h = nullptr;
        return failure ? library_failure(report_on, message + removed, *failure) : tool_failure(report_on, message + removed);
    }
};

int load_dump(const std::string& file, const std::string& source, FILE* stream) {
    Load load{file, source};
    LineReader reader(stream, dump_line_limit(TOOL_RECORD_LIMIT));
    DumpParameters p{};
    std::string error;
    if (!read_dump_heading(reader, &p, &error)) return load.give_up(source, error);
    LibraryFailure code;
    load.h = call_library(&code, [&] {
        return KFILE_create(file.c_str(), p.file_kind, p.key_type, p.key_offset, p.key_length, p.capacity, p.growth_increment);
    });
    if (!load.h) return load.give_up(file, "cannot create the file", &code);
    load.adds = std::make_unique<BulkAdds>(load.h, file);
    int32_t loaded = 0;
    for (LineReader::Result r; (r = reader.next()) != LineReader::END;) {
        const std::string line = "line " + std::to_string(reader.number);
        if (r == LineReader::TOO_LONG) {
            return load.give_up(source, line + ": the line is longer than " + std::to_string(reader.limit) + " bytes");
        }
        if (r == LineReader::FAILED) return load.give_up(source, line + ": cannot read the dump: " + std::strerror(errno));
        DumpRecord record;
        if (!parse_record_line(reader.line, reader.number, &record, &error)) return load.give_up(source, error);
        if (record.length > TOOL_RECORD_LIMIT) {
            return load.give_up(source, line + ": the record is " + std::to_string(record.length) + " bytes long, more than the " +
                                            std::to_string(TOOL_RECORD_LIMIT) + " the tool loads");
        }
        if (loaded == p.record_count) {
            return load.give_up(source, line + ": the dump holds more records than its record_count " + std::to_string(p.record_count));
        }
        const std::string where = source + ":" + std::to_string(reader.number);
        std::unique_ptr<unsigned char, FreeDeleter> bytes(static_cast<unsigned char*>(std::calloc(static_cast<size_t>(record.length) + 1, 1)));
        if (!bytes) return load.give_up(file, "no memory for the record of " + where);
        std::memcpy(bytes.get(), record.bytes.data(), record.bytes.size());
        if (load.adds->add(bytes.get(), record.length, &code) != 1) {
            return load.give_up(file, "cannot add the record of " + where, &code);
        }
        ++loaded;
    }
    if (loaded != p.record_count) {
        return load.give_up(source, "line " + std::to_string(reader.number) + ": the dump holds " + std::to_string(loaded) +
                                        " records, record_count says " + std::to_string(p.record_count));
    }
    if (load.adds->finish(&code) != 1) return load.give_up(file, "cannot write the records", &code);
    KeyedFile* h = load.h;
    load.h = nullptr;
    if (call_library(&code, [&] { return KFILE_close(h); }) != 1) {
        return library_failure(file, "cannot close the file" + abandon_new_file(h, file), code);
    }
    std::printf("%s loaded\n", counted(loaded, "record").c_str());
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
    const bool quiet = option_given(inv, "--quiet");
    KfCheckOptions options;
    int result = TOOL_FAILED;
    if (!check_options(inv, &options, &result)) return result;
    KeyedFileHeader on_disk{};
    LibraryFailure failure;
    const bool has_header = call_library(&failure, [&] { return KFILE_read_header(file.c_str(), &on_disk); }) == 1;
    // A file shorter than a header is a problem the check reports (header-short), not a failure:
    // stat then gives check's answer and exit status.
    if (!has_header && failure.code != KF_E_READ) return quiet ? TOOL_FAILED : library_failure(file, "cannot read the header", failure);
    if (has_header && !quiet) print_header_words(on_disk);

    options.max_problems = 0;
    KfCheckReport report;
    LibraryFailure code;
    const int found = call_library(&code, [&] { return KFILE_check_file(file.c_str(), options, &report); });
    if (found < 0) return quiet ? TOOL_FAILED : library_failure(file, "cannot walk the file", code);
    if (quiet) return found > 0 ? TOOL_PROBLEMS : TOOL_OK;
    if (!has_header) {
        stat_line("file_size", report.stats.file_bytes);
        stat_line("problems", std::to_string(found) + " (see check)");
        return TOOL_PROBLEMS;
    }
    const KfCheckStats& s = report.stats;
    // Every slot of the node area is in the tree, on the free list, left out of both, or not used yet.
    const int64_t slots = static_cast<int64_t>(s.tree_nodes) + s.free_nodes + s.leaked_nodes + s.never_used_nodes;
    stat_line("file_size", s.file_bytes);
    stat_line("tree_height", s.height);
    stat_line("tree_nodes", s.tree_nodes);
    stat_line("free_nodes", s.free_nodes);
    stat_line("never_used_nodes", s.never_used_nodes);
    stat_line("live_frames", s.live_frames);
    stat_line("deleted_frames", s.deleted_frames);
    stat_line("leftover_frames", std::to_string(s.leftover_frames) + " live frames no key points to (refused duplicates)");
    if (s.lost_frames + s.unanswered_frames + s.doubtful_frames > 0) {
        stat_line("lost_frames", std::to_string(s.lost_frames) + " live frames whose keys the index has lost");
        stat_line("unreached_frames", std::to_string(s.unanswered_frames) + " live frames the damaged index cannot answer for");
        stat_line("doubtful_frames", std::to_string(s.doubtful_frames) +
                                         " live frames the index lacks that may be records it lost or bytes of a tail");
    }
    stat_line("unused_bytes", std::to_string(s.unused_bytes) + " of the record area's " + std::to_string(s.record_area_bytes) +
                                  share(s.unused_bytes, s.record_area_bytes) +
                                  (s.unused_bytes > 0 ? ", which compact gives back" : ""));
    stat_line("node_area_fill", std::to_string(s.tree_nodes) + " of " + std::to_string(slots) + " slots in the tree" +
                                    share(s.tree_nodes, slots));
    stat_line("key_fill", std::to_string(s.keys) + " of " + std::to_string(KF_NODE_KEYS * s.tree_nodes) +
                              " key places in the tree's nodes" + share(s.keys, KF_NODE_KEYS * s.tree_nodes));
    stat_line("problems", std::to_string(found) + (found > 0 ? " (see check)" : ""));
    return found > 0 ? TOOL_PROBLEMS : TOOL_OK;
}

int run_dump(const Invocation& inv) {
    if (option_given(inv, "--tree")) return dump_tree(inv);
    if (option_given(inv, "--recover")) return dump_recovered(inv);
    const std::string& file = inv.args[0];
    int result = TOOL_FAILED;
    int32_t kind = 0;
    KeyedFile* h = open_for_reading(inv, file, false, &result, &kind);
    if (!h) return result;
    const DumpParameters parameters{kind, h->key_type, h->key_offset, h->key_length, h->capacity,
                                    h->growth_increment, h->record_count};
    const bool quiet = option_given(inv, "--quiet");
    if (!quiet) std::fputs(dump_heading(parameters).c_str(), stdout);
    const KeyScan scan = scan_in_key_order(file, h, TOOL_RECORD_LIMIT, quiet ? skip_record : print_record, nullptr);
    KFILE_close(h);
    if (!scan.incomplete.empty()) return incomplete_answer(file, scan.incomplete);
    return TOOL_OK;
}

int run_load(const Invocation& inv) {
    const std::string& file = inv.args[0];
    const bool from_stdin = inv.args.size() < 2 || inv.args[1] == "-";
    const std::string source = from_stdin ? "(standard input)" : inv.args[1];
    FILE* stream = from_stdin ? stdin : std::fopen(source.c_str(), "rb");
    if (!stream) return tool_failure(source, std::string("cannot read the dump: ") + std::strerror(errno));
    const int result = load_dump(file, source, stream);
    if (!from_stdin) std::fclose(stream);
    return result;
}
