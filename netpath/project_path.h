// Turning the project database location (a local path, a UNC path or host:path) into a path
// that the local file functions can open, mounting a remote node's file system on the way.
#pragma once

#include <cstddef>

constexpr size_t NODE_NAME_SIZE = 128;   // node buffer: at most 127 characters
constexpr size_t NODE_PATH_SIZE = 1024;  // path part buffer: at most 1023 characters
constexpr size_t LOCAL_PATH_SIZE = 256;  // the caller's local path buffer

// Splits `text` into a node name and a path part:
//   \\host\X:path  -> node "host", path "X:path"        (a colon after the two backslashes)
//   \\host\share   -> node = this computer's name, path = the whole text
//   \dir, X:\dir, X: -> node "", path = the whole text  (local)
//   host:path      -> node "host", path "path"           (two or more characters before the colon)
// Returns 1 for these forms; 0 for anything else, for a text of more than 1023 characters,
// a node of more than 127, or a two-backslash text whose colon sits in the host name with no
// backslash after it (it names no path). Three backslashes and a path with a colon give an
// empty node. On 0, node and path are empty texts.
// `node` holds NODE_NAME_SIZE bytes, `path` NODE_PATH_SIZE bytes.
int split_node_path(const char* text, char* node, char* path);

// Resolves `location` into `local_path` (LOCAL_PATH_SIZE bytes): a local path is tested as it
// stands, anything naming a node is mounted through the network mount library and the path it
// gives is tested. Returns 1 when the local path exists and has been written, else 0. With
// `message_flag` nonzero a failure is reported in a message box naming `location`. The buffer is
// never written for a syntax error or a local location that fails.
int resolve_project_path(const char* location, char* local_path, int message_flag);
