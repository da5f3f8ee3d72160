// The system calls of the keyed record file library's operations, counted one operation at a
// time by the probed build and set beside the designed cost of that very operation, its floor
// (call_costs.h): its tree's height, the depth of the node that holds its key, what its commit
// wrote. Then the cost of growth: the bytes that 10,000 adds through the project database move as
// its file grows 5 records at a time.
//
// The files are built and changed with syncing off, whose commits make the same calls as with it
// on but for the syncs; a sample of the changes of every size is made with syncing on and held to
// the cost with its syncs, so that both stay proven without a run of several fsyncs per change.
//
//   kfile_calls [--quick]
//
// Prints markdown tables on standard output. Exits with 3 when an operation that has a designed
// cost made other calls than that cost (the tables say how many, where), with 1 when an operation
// failed.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/workload.h"
#include "call_costs.h"
#include "kfile/sys.h"
#include "kfile/tree.h"
#include "projdb/projdb.h"

using namespace bench;

namespace {

// The calls of a run of operations of one kind, and of the designed cost where there is one.
struct Tally {
    int64_t ops = 0;
    Calls measured;
    Calls designed;
    int64_t at_design = 0;
    bool has_design = true;

    void note(const Calls& counted, const Calls& cost) {
        ++ops;
        measured = measured + counted;
        designed = designed + cost;
        at_design += counted == cost;
    }
    void note_measured(const Calls& counted) {
        ++ops;
        measured = measured + counted;
        has_design = false;
    }
};

// The designed cost as the setting makes it: with syncing off a commit makes the same calls but
// for its syncs.
Calls as_set(Calls cost, bool sync) {
    if (!sync) cost.syncs = 0;
    return cost;
}

struct Row {
    std::string operation;
    KeyKind kind;
    int64_t records;
    int height;
    Tally tally;
    int64_t per;  // the number the totals are divided by: operations, or records for a scan
};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "kfile_calls: %s (kf_errno %d)\n", what.c_str(), kf_errno);
    std::exit(1);
}

int32_t key_type_of(KeyKind kind) { return kind == KeyKind::string20 ? KEY_STRING : KEY_INT32; }

// The levels of the tree, counted down its leftmost path (before the probe is reset).
int tree_height(KeyedFile* h) {
    int height = 0;
    for (int32_t at = h->root_offset; at != KF_NO_OFFSET; ++height) {
        IndexNode node;
        if (!node_read(at, &node, h).ok()) die("a node cannot be read");
        at = node.child_offset[0];
    }
    return height;
}

// The nodes (below the root) on the way from the root toward key, as a search goes: an exact search
// stops at the node that holds the key. Read through `ref`, a handle of their own, before the
// measured operation's count begins.
std::vector<int32_t> way_to(KeyedFile* ref, const std::string& key, bool stop_at_key) {
    std::vector<int32_t> way;
    with_key_form(*ref, 0, [&](auto form) {
        using Form = decltype(form);
        const typename Form::Key k = Form::from_bytes(*ref, key.data());
        for (int32_t at = ref->root_offset; at != KF_NO_OFFSET;) {
            IndexNode node;
            if (!node_read(at, &node, ref).ok()) die("a node cannot be read");
            if (at != ref->root_offset) way.push_back(at);
            const NodeKeys<Form> keys = node_keys<Form>(*ref, node);
            const int i = find_slot(k, keys.span());
            if (stop_at_key && i < keys.count && compare_keys(keys.key[i], k) == 0) break;
            if (is_leaf(node)) break;
            at = node.child_offset[i];
        }
        return 0;
    });
    return way;
}

// The node reads of a way for the measured handle: the nodes it does not have in hand yet.
Calls unread(const KeyedFile& h, const std::vector<int32_t>& way) {
    int64_t n = 0;
    for (int32_t at : way) n += cache_holds(h, at) ? 0 : 1;
    return n * cost::NODE_READ;
}

KeyedFile* open_file(const std::string& path, int32_t mode) {
    KeyedFile* h = KFILE_open(path.c_str(), FILE_KIND, mode);
    if (!h) die("cannot open " + path);
    return h;
}

void close_file(KeyedFile* h) {
    if (KFILE_close(h) != 1) die("cannot close");
}

struct Record {
    char bytes[RECORD_LENGTH];
    int32_t length = 0;
};

// Reads with the mode and insists on the record of `expected` (0: on the end of the scan).
void read_expecting(KeyedFile* h, KeyKind kind, const std::string& key, const char* mode, int32_t expected,
                    Record& record) {
    const int r = KFILE_read(h, key.data(), record.bytes, sizeof record.bytes, &record.length, mode);
    if (expected == 0) {
        if (r == 1) die(std::string("a ") + mode + " read found a record past the last one");
        return;
    }
    if (r != 1 || record_number(kind, record.bytes) != expected) die(std::string("a ") + mode + " read went wrong");
}

// The operations of one key kind at one size, each compared with its designed cost; the last
// `synced` adds, the first `synced` replaces and as many plain deletes with syncing on.
std::vector<Row> measure_size(const std::string& dir, KeyKind kind, int64_t n, int64_t sample, int64_t synced) {
    const std::string path = dir + "/" + key_kind_name(kind) + std::to_string(n);
    Tally add;
    Tally synced_add;
    KeyedFile* h = KFILE_create(path.c_str(), FILE_KIND, key_type_of(kind), 0,
                                kind == KeyKind::string20 ? STRING_KEY_LENGTH : 4, capacity_for(n),
                                growth_increment_for(n));
    if (!h) die("cannot create " + path);
    int height = 0;
    int64_t added = 0;
    for (int64_t i : shuffled(n, 1)) {
        const bool sync = added++ >= n - synced;
        KFILE_set_sync(sync);
        const std::string record = record_bytes(kind, stored_number(i));
        const int32_t root = h->root_offset;
        // The descent to the leaf that takes the key, as the handle itself would go (its nodes
        // are its own, so this reads nothing the add would not).
        const Calls reads = unread(*h, way_to(h, record, false));
        kf_sys_probe_reset();
        if (KFILE_add(h, record.data(), RECORD_LENGTH) != 1) die("an add failed");
        (sync ? synced_add : add).note(calls_counted(), as_set(cost::WRITE_LOCKED + reads + cost::last_commit(), sync));
        height += h->root_offset != root;
    }
    KFILE_set_sync(0);
    close_file(h);
    KeyedFile* ref = open_file(path, KF_MODE_READ);

    Record record;
    Tally eq;
    Tally ge;
    h = open_file(path, KF_MODE_READ);
    if (tree_height(h) != height) die("the adds' heights were not followed");
    for (int64_t i : draws(n, sample, 2)) {
        const std::string key = key_bytes(kind, stored_number(i));
        const Calls reads = unread(*h, way_to(ref, key, true));
        kf_sys_probe_reset();
        read_expecting(h, kind, key, "eq", stored_number(i), record);
        eq.note(calls_counted(), reads + cost::frame_fetch(RECORD_LENGTH));
    }
    for (int64_t i : draws(n, sample, 3)) {
        // An odd number is absent: the exact search fails in a leaf, and the greater search finds
        // the even number above it on the same way.
        const std::string absent = key_bytes(kind, stored_number(i) - 1);
        const Calls reads = unread(*h, way_to(ref, absent, false));
        kf_sys_probe_reset();
        read_expecting(h, kind, absent, "ge", stored_number(i), record);
        ge.note(calls_counted(), reads + cost::frame_fetch(RECORD_LENGTH));
    }
    close_file(h);

    // A fresh handle's scan, as the project list makes it: the first step reads the whole file
    // and the others nothing; a file above the bound of that memory is read step by step, the
    // nodes a step enters for the first time and the frame. The step after the last record reads
    // nothing.
    Tally scan;
    h = open_file(path, KF_MODE_READ);
    const int64_t file_bytes = h->own->view.length;
    const bool in_memory = file_bytes <= kf_image_most;
    for (int64_t i = 0; i <= n; ++i) {
        if (i < n) {
            const Calls reads = unread(*h, way_to(ref, key_bytes(kind, stored_number(i)), true));
            kf_sys_probe_reset();
            read_expecting(h, kind, "", "sq", stored_number(i), record);
            const Calls step = !in_memory ? reads + cost::frame_fetch(RECORD_LENGTH)
                               : i == 0   ? cost::image_load(file_bytes)
                                          : Calls{};
            scan.note(calls_counted(), step);
        } else {
            kf_sys_probe_reset();
            read_expecting(h, kind, "", "sq", 0, record);
            scan.note(calls_counted(), Calls{});
        }
    }
    close_file(h);

    // The writes make the reading handles of this process give up their lock; none is left open.
    close_file(ref);
    Tally replace;
    Tally synced_replace;
    h = open_file(path, KF_MODE_UPDATE);
    int64_t replaced = 0;
    for (int64_t i : draws(n, sample, 4)) {
        const bool sync = replaced++ < synced;
        KFILE_set_sync(sync);
        const std::string key = key_bytes(kind, stored_number(i));
        const std::string changed = record_bytes(kind, stored_number(i), 'x');
        const Calls reads = unread(*h, way_to(h, key, true));
        kf_sys_probe_reset();
        if (KFILE_replace(h, changed.data(), RECORD_LENGTH) != 1) die("a replace failed");
        (sync ? synced_replace : replace)
            .note(calls_counted(),
                  as_set(cost::WRITE_LOCKED + reads + cost::replace_in_place_reads(0, RECORD_LENGTH) + cost::commit_in_hand(), sync));
    }

    // A tenth of the records, each deleted from the file as the deletes before it left it. A key in
    // a leaf that keeps 2 keys or more has a designed cost; the others rebalance.
    Tally plain_delete;
    Tally synced_delete;
    Tally any_delete;
    const std::vector<int64_t> order = shuffled(n, 5);
    for (int64_t k = 0; k < n / 10; ++k) {
        const std::string key = key_bytes(kind, stored_number(order[static_cast<size_t>(k)]));
        int32_t node_offset = KF_NO_OFFSET;
        if (kind == KeyKind::int32) {
            KeyPosition<int32_t> at{};
            if (find_exact_int(h, int_key_from_bytes(*h, key.data()), &at).ok()) node_offset = at.node_offset;
        } else {
            KeyPosition<StringKey> at{};
            if (find_exact_string(h, string_key_from_bytes(*h, key.data()), &at).ok()) node_offset = at.node_offset;
        }
        IndexNode node;
        if (node_offset == KF_NO_OFFSET || !node_read(node_offset, &node, h).ok()) die("a key to delete is missing");
        const bool plain = is_leaf(node) && node.key_count > 2 && node_offset != h->root_offset;
        // Plain deletes take turns with syncing on and off until the synced ones are enough.
        const bool sync = plain && synced_delete.ops < synced && synced_delete.ops <= plain_delete.ops;
        KFILE_set_sync(sync);
        // The way was just walked through the handle itself: its nodes are in hand.
        const Calls reads = unread(*h, way_to(h, key, true));
        kf_sys_probe_reset();
        if (KFILE_delete(h, key.data()) != 1) die("a delete failed");
        const Calls counted = calls_counted();
        const Calls designed =
            as_set(cost::WRITE_LOCKED + reads + cost::plain_delete_reads(1) + cost::commit_in_hand(), sync);
        if (sync) {
            synced_delete.note(counted, designed);
            continue;
        }
        any_delete.note_measured(counted);
        if (plain) plain_delete.note(counted, designed);
    }
    KFILE_set_sync(0);
    close_file(h);

    return {
        {"add", kind, n, height, add, add.ops},
        {"add, syncing on", kind, n, height, synced_add, synced_add.ops},
        {"exact lookup (\"eq\")", kind, n, height, eq, eq.ops},
        {"\"ge\" lookup, key absent", kind, n, height, ge, ge.ops},
        {"ordered scan (\"sq\"), per record", kind, n, height, scan, n},
        {"replace in place", kind, n, height, replace, replace.ops},
        {"replace in place, syncing on", kind, n, height, synced_replace, synced_replace.ops},
        {"delete, leaf keeps 2 keys or more", kind, n, height, plain_delete, plain_delete.ops},
        {"delete, leaf keeps 2 keys or more, syncing on", kind, n, height, synced_delete, synced_delete.ops},
        {"delete, any", kind, n, height, any_delete, any_delete.ops},
    };
}

std::string fixed(double v, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// The rows of one operation and key kind, by size.
using Lines = std::map<std::pair<std::string, int>, std::map<int64_t, const Row*>>;

double per_operation(const Row& row, int64_t calls) {
    return static_cast<double>(calls) / static_cast<double>(row.per > 0 ? row.per : 1);
}

// The calls table: one line per operation and key kind; per size the calls measured and the floor
// beside them. Returns whether every operation that has a designed cost made exactly that.
bool print_calls(const std::vector<Row>& rows, const std::vector<int64_t>& sizes, Lines& lines) {
    bool all_at_design = true;
    std::printf("| operation | keys |");
    for (int64_t n : sizes) std::printf(" %s records | floor |", grouped(n).c_str());
    std::printf("\n|---|---|");
    for (size_t i = 0; i < sizes.size(); ++i) std::printf("---|---|");
    std::printf("\n");
    // One line per operation and key kind, the operations in the order they were measured.
    std::vector<std::string> operations;
    for (const Row& row : rows) {
        if (std::find(operations.begin(), operations.end(), row.operation) == operations.end()) {
            operations.push_back(row.operation);
        }
        lines[{row.operation, static_cast<int>(row.kind)}][row.records] = &row;
    }
    for (KeyKind kind : {KeyKind::string20, KeyKind::int32}) {
        std::printf("| tree height (levels) | %s |", key_kind_name(kind));
        for (int64_t n : sizes) std::printf(" %d | |", lines[{"add", static_cast<int>(kind)}][n]->height);
        std::printf("\n");
    }
    for (const std::string& operation : operations) {
        for (KeyKind kind : {KeyKind::string20, KeyKind::int32}) {
            std::printf("| %s | %s |", operation.c_str(), key_kind_name(kind));
            for (int64_t n : sizes) {
                const Row& row = *lines[{operation, static_cast<int>(kind)}][n];
                const Tally& t = row.tally;
                std::string cell = fixed(per_operation(row, t.measured.total()), 1);
                if (t.has_design && t.at_design != t.ops) {
                    cell += " (" + grouped(t.ops - t.at_design) + " of " + grouped(t.ops) + " off)";
                    all_at_design = false;
                }
                std::printf(" %s | %s |", cell.c_str(),
                            t.has_design ? fixed(per_operation(row, t.designed.total()), 1).c_str() : "–");
            }
            std::printf("\n");
        }
    }
    return all_at_design;
}

// The goals of the calls, size by size: lookups at their floor, a reading handle's whole scan in a
// few reads whatever the count of records.
constexpr int64_t SCAN_GOAL = 4;

void print_goals(Lines& lines, const std::vector<int64_t>& sizes) {
    std::printf("| goal (string keys / integer keys) |");
    for (int64_t n : sizes) std::printf(" %s records |", grouped(n).c_str());
    std::printf(" |\n|---|");
    for (size_t i = 0; i <= sizes.size(); ++i) std::printf("---|");
    std::printf("\n");
    const std::pair<const char*, const char*> goals[] = {
        {"exact lookup (\"eq\"), calls per lookup at the floor", "exact lookup (\"eq\")"},
        {"ordered scan, the whole scan in 4 calls or fewer", "ordered scan (\"sq\"), per record"},
    };
    for (const auto& [text, operation] : goals) {
        const bool scan = std::string(operation).find("scan") != std::string::npos;
        bool met = true;
        std::printf("| %s |", text);
        for (int64_t n : sizes) {
            std::string cell;
            for (KeyKind kind : {KeyKind::string20, KeyKind::int32}) {
                const Row& row = *lines[{operation, static_cast<int>(kind)}][n];
                // The scan's calls in all; a lookup's per lookup.
                const int64_t all = row.tally.measured.total();
                cell += (cell.empty() ? "" : " / ") + (scan ? grouped(all) : fixed(per_operation(row, all), 1));
                met = met && (scan ? all <= SCAN_GOAL : row.tally.at_design == row.tally.ops);
            }
            std::printf(" %s |", cell.c_str());
        }
        std::printf(" %s |\n", met ? "met" : "**not met**");
    }
}

// The capacity word of the file's header, read without the library.
int32_t capacity_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char word[4] = {};
    in.seekg(20);
    in.read(reinterpret_cast<char*>(word), 4);
    return get_le32(word);
}

// What a growth must write under its protocol: the rebuilt file's bytes that hold anything (the
// header and the node slots handed out, the record area behind the node area; the slots never
// handed out are the length's zeros), once into the side file, whole and durable before the old
// file is touched, and once over the old file, which keeps its identity.
int64_t growth_floor(const std::string& path) {
    KeyedFile* h = KFILE_open(path.c_str(), PROJECT_DB_KIND, KF_MODE_READ);
    if (!h) die("cannot open the project database");
    const int64_t held = static_cast<int64_t>(h->next_node_offset) + (h->own->view.length - h->data_start);
    close_file(h);
    return 2 * held;
}

// adds through add_project from an empty project database, in stretches. An add that grows the
// file writes the rebuilt file; how many times the file's size it writes, beside how many its
// protocol must (growth_floor), shows what growth writes beyond its floor.
void measure_growth(const std::string& dir, int64_t adds, int64_t stretch) {
    const std::string path = dir + "/proj_file";
    if (create_project_db(path.c_str()) != 1) die("cannot create the project database");
    std::printf("| adds | growths | capacity after | file size after | bytes written per add | "
                "bytes written by growing adds, per add | file sizes written per growth | floor: file sizes "
                "per growth | written / floor | calls per add |\n"
                "|---|---|---|---|---|---|---|---|---|---|\n");
    const std::vector<int64_t> order = shuffled(adds, 6);
    struct Stretch {
        int64_t growths = 0;
        Calls calls;
        int64_t grown_bytes = 0;
        int64_t floor_bytes = 0;  // what the growths must write
        double file_sizes = 0;  // summed over the growths
        double floor_sizes = 0;
    };
    const auto growth_sizes = [](const Stretch& t) {
        return t.growths ? fixed(t.file_sizes / static_cast<double>(t.growths), 2) : std::string("–");
    };
    const auto floor_sizes = [](const Stretch& t) {
        return t.growths ? fixed(t.floor_sizes / static_cast<double>(t.growths), 2) : std::string("–");
    };
    const auto rounded_ratio = [](const Stretch& t) {
        return std::round(static_cast<double>(t.grown_bytes) / static_cast<double>(t.floor_bytes) * 100) / 100;
    };
    const auto over_floor = [&](const Stretch& t) {
        return t.floor_bytes > 0 ? fixed(rounded_ratio(t), 2) : std::string("–");
    };
    Stretch part;
    Stretch all;
    for (int64_t i = 0; i < adds; ++i) {
        ProjectRecord record{};
        const std::string name = key_bytes(KeyKind::string20, stored_number(order[static_cast<size_t>(i)]));
        std::memcpy(record.name, name.data(), sizeof record.name);
        const int32_t capacity_before = capacity_of(path);
        kf_sys_probe_reset();
        if (add_project(path.c_str(), &record) != 1) die("add_project failed");
        const Calls counted = calls_counted();
        part.calls = part.calls + counted;
        if (capacity_of(path) != capacity_before) {
            ++part.growths;
            part.grown_bytes += counted.bytes_written;
            const double size = static_cast<double>(std::filesystem::file_size(path));
            part.file_sizes += static_cast<double>(counted.bytes_written) / size;
            const int64_t floor = growth_floor(path);
            part.floor_bytes += floor;
            part.floor_sizes += static_cast<double>(floor) / size;
        }
        if ((i + 1) % stretch != 0) continue;
        KeyedFile* h = KFILE_open(path.c_str(), PROJECT_DB_KIND, KF_MODE_READ);
        if (!h) die("cannot open the project database");
        const int32_t capacity = h->capacity;
        KFILE_close(h);
        std::printf("| %s to %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", grouped(i + 2 - stretch).c_str(),
                    grouped(i + 1).c_str(), grouped(part.growths).c_str(), grouped(capacity).c_str(),
                    grouped(static_cast<int64_t>(std::filesystem::file_size(path))).c_str(),
                    grouped(part.calls.bytes_written / stretch).c_str(), grouped(part.grown_bytes / stretch).c_str(),
                    growth_sizes(part).c_str(), floor_sizes(part).c_str(), over_floor(part).c_str(),
                    fixed(static_cast<double>(part.calls.total()) / static_cast<double>(stretch), 1).c_str());
        all.growths += part.growths;
        all.calls = all.calls + part.calls;
        all.grown_bytes += part.grown_bytes;
        all.floor_bytes += part.floor_bytes;
        all.file_sizes += part.file_sizes;
        all.floor_sizes += part.floor_sizes;
        part = Stretch{};
    }
    std::printf("| all %s | %s | | | %s | %s | %s | %s | %s | %s |\n", grouped(adds).c_str(), grouped(all.growths).c_str(),
                grouped(all.calls.bytes_written / adds).c_str(), grouped(all.grown_bytes / adds).c_str(),
                growth_sizes(all).c_str(), floor_sizes(all).c_str(), over_floor(all).c_str(),
                fixed(static_cast<double>(all.calls.total()) / static_cast<double>(adds), 1).c_str());
    std::printf("\nGoal of growth: the bytes of the growing adds within 1.2 times their floor: %s %s\n",
                over_floor(all).c_str(),
                all.floor_bytes > 0 && rounded_ratio(all) <= 1.2 ? "(met)" : "(**not met**)");
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else {
            std::fprintf(stderr, "usage: kfile_calls [--quick]\n");
            return 2;
        }
    }
    const std::string dir = make_work_dir("kfile_calls");
    const std::vector<int64_t> sizes = quick ? std::vector<int64_t>{1000} : std::vector<int64_t>{1000, 10000, 100000};
    const int64_t sample = quick ? 300 : 10000;
    const int64_t synced = quick ? 5 : 100;

    std::vector<Row> rows;
    for (KeyKind kind : {KeyKind::string20, KeyKind::int32}) {
        for (int64_t n : sizes) {
            for (Row& row : measure_size(dir, kind, n, std::min(sample, n), synced)) rows.push_back(row);
        }
    }
    std::printf("System calls per operation (reads, writes, syncs, lock calls and every other call of the "
                "library, together), measured beside the floor: the designed cost of each operation, summed. "
                "With syncing off, but for the lines that say otherwise (%s changes of each kind at each "
                "size):\n\n",
                grouped(synced).c_str());
    Lines lines;
    const bool at_design = print_calls(rows, sizes, lines);
    std::printf("\nGoals of the calls:\n\n");
    print_goals(lines, sizes);
    std::printf("\nGrowth of the project database (capacity 50, growth increment 5), add_project from empty, "
                "with syncing off:\n\n");
    KFILE_set_sync(0);
    measure_growth(dir, quick ? 300 : 10000, quick ? 100 : 1000);
    remove_work_dir(dir);
    if (!at_design) {
        std::fprintf(stderr, "kfile_calls: operations made other calls than their designed cost\n");
        return 3;
    }
    return 0;
}
