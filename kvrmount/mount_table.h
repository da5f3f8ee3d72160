// The mount table: which local root each node's (host's) files are reached under, and how a
// node's path becomes a local path below that root. Pure text work, no system calls, so the
// exported functions in kvrmount.cpp stay thin and every rule here is testable on its own.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace kvrmount {

constexpr size_t NODE_NAME_SIZE = 128;   // a node name of at most 127 characters
constexpr size_t LOCAL_PATH_SIZE = 256;  // the caller's local path buffer, and so any root

struct MountEntry {
    char node[NODE_NAME_SIZE];
    char root[LOCAL_PATH_SIZE];
};

enum class LineKind { nothing, entry, malformed };

// One line of the table, without its line end. A line holds the node name, blanks or tabs, and
// the root (the rest of the line, trailing blanks cut; it may hold blanks itself). Blank lines
// and lines whose first non-blank character is '#' give `nothing`. A line with no root, a node
// of more than 127 characters, a root of more than 255, a root that is not absolute (it must
// begin with a drive letter and colon, a backslash or a slash) or a control character gives
// `malformed`. `entry` is written only for LineKind::entry.
LineKind parse_mount_line(std::string_view line, MountEntry& entry);

// Every usable line of the table text, in file order; malformed lines are skipped. Line ends
// are LF or CR LF.
std::vector<MountEntry> parse_mount_table(std::string_view text);

// Node names compare without regard to ASCII case: host names do, and the system reports this
// computer's name in upper case while a table is often written in lower case.
bool same_node(std::string_view a, std::string_view b);

// The first entry for `node`, or null.
const MountEntry* find_mount(std::span<const MountEntry> table, std::string_view node);

// The root joined with `path`: the path's leading slashes of either kind dropped, its other
// slashes of either kind turned into `separator`, and one separator between the two unless the
// root ends in one. A path that begins with a drive letter and colon (a drive of the node, as in
// "D:\proj") is reached in a folder of the root named by the letter ("<root>\D\proj"). An empty
// path gives the root itself. Fails for a path that holds, after that, a character no Windows
// path may hold (< > : " | ? *). Writes `out` (size bytes) only when the whole result and its
// NUL fit.
bool join_local_path(std::string_view root, std::string_view path, char separator, char* out,
                     size_t size);

// The mount of (node, path) under `table` on the computer called `this_computer`:
// - a node in the table gives its root joined with the path;
// - this computer's own name with a UNC path (two backslashes first), when the table does not
//   name this computer, gives the UNC text itself: the share is reached as it stands;
// - any other node is unknown and fails.
// Writes `out` (size bytes) only on success.
bool map_mount(std::span<const MountEntry> table, std::string_view this_computer,
               std::string_view node, std::string_view path, char separator, char* out,
               size_t size);

}  // namespace kvrmount
