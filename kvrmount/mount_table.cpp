#include "kvrmount/mount_table.h"

#include <string>

#include "common/bounded_text.h"

namespace kvrmount {

namespace {

// What Windows allows in no file or folder name: such a path names nothing there (Wine is more
// lenient and finds some of them).
constexpr std::string_view RESERVED_IN_PATHS = "<>:\"|?*";

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_slash(char c) { return c == '/' || c == '\\'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// A root must name a place on its own: relative to the working directory it would move with
// whichever program loaded the library.
bool is_absolute_root(std::string_view root) {
    if (root.size() >= 2 && is_letter(root[0]) && root[1] == ':') return true;
    return is_slash(root[0]);
}

}  // namespace

LineKind parse_mount_line(std::string_view line, MountEntry& entry) {
    line = trim(line);
    if (line.empty() || line.front() == '#') return LineKind::nothing;
    for (char c : line) {
        unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7F) return LineKind::malformed;
    }
    size_t node_end = 0;
    while (node_end < line.size() && !is_blank(line[node_end])) ++node_end;
    std::string_view node = line.substr(0, node_end);
    std::string_view root = trim(line.substr(node_end));
    if (root.empty() || node.size() >= NODE_NAME_SIZE || root.size() >= LOCAL_PATH_SIZE ||
        !is_absolute_root(root)) {
        return LineKind::malformed;
    }
    copy_text(entry.node, node);
    copy_text(entry.root, root);
    return LineKind::entry;
}

std::vector<MountEntry> parse_mount_table(std::string_view text) {
    std::vector<MountEntry> table;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        MountEntry entry;
        if (parse_mount_line(line, entry) == LineKind::entry) table.push_back(entry);
    }
    return table;
}

bool same_node(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

const MountEntry* find_mount(std::span<const MountEntry> table, std::string_view node) {
    for (const MountEntry& e : table) {
        if (same_node(text_of(e.node), node)) return &e;
    }
    return nullptr;
}

bool join_local_path(std::string_view root, std::string_view path, char separator, char* out,
                     size_t size) {
    while (!path.empty() && is_slash(path.front())) path.remove_prefix(1);
    // A drive of the node ("D:" first) is a folder of the root named by its letter: "D:\proj"
    // below P:\host is P:\host\D\proj. No colon may stand inside a local path.
    std::string relative;
    if (path.size() >= 2 && is_letter(path[0]) && path[1] == ':' && (path.size() == 2 || is_slash(path[2]))) {
        relative += path[0];
        path.remove_prefix(2);
        while (!path.empty() && is_slash(path.front())) path.remove_prefix(1);
        if (!path.empty()) relative += separator;
    }
    for (char c : path) {
        if (RESERVED_IN_PATHS.find(c) != std::string_view::npos) return false;
        relative += is_slash(c) ? separator : c;
    }
    std::string joined(root);
    if (!relative.empty()) {
        if (joined.empty() || !is_slash(joined.back())) joined += separator;
        joined += relative;
    }
    if (joined.size() >= size) return false;
    return copy_text(out, size, joined);
}

bool map_mount(std::span<const MountEntry> table, std::string_view this_computer,
               std::string_view node, std::string_view path, char separator, char* out,
               size_t size) {
    if (const MountEntry* e = find_mount(table, node)) {
        return join_local_path(text_of(e->root), path, separator, out, size);
    }
    bool unc = path.size() >= 2 && path[0] == '\\' && path[1] == '\\';
    if (unc && !this_computer.empty() && same_node(node, this_computer)) {
        if (path.size() >= size) return false;
        return copy_text(out, size, path);
    }
    return false;
}

}  // namespace kvrmount
