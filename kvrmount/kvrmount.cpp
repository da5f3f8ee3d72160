#include "kvrmount/kvrmount.h"

#include <cstdio>
#include <string>
#include <vector>

#include "common/bounded_text.h"
#include "kvrmount/mount_system.h"
#include "kvrmount/mount_table.h"

namespace {

// What the mounts made: the mount table, read at the first mount and kept until
// KVRMOUNT_unmount_all, so that every mount of one run sees the same table.
bool g_table_loaded = false;
std::vector<kvrmount::MountEntry> g_table;

// A missing or unreadable table is an empty one: every named node is then unknown, while a UNC
// share of this computer is still reached as it stands.
void load_table() {
    if (g_table_loaded) return;
    g_table_loaded = true;
    std::string path = kvrmount::mount_table_path();
    if (path.empty()) return;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return;
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
    std::fclose(file);
    g_table = kvrmount::parse_mount_table(text);
}

}  // namespace

// The flag carries nothing for this library; callers pass 0.
extern "C" int KVRMOUNT_filesystem_mount(const char* node, const char* path, char* local_path, int) {
    if (node == nullptr || path == nullptr || local_path == nullptr) return 0;
    load_table();
    char computer[256];
    kvrmount::this_computer_name(computer, sizeof computer);
    return kvrmount::map_mount(g_table, text_of(computer), node, path, kvrmount::LOCAL_SEPARATOR,
                               local_path, kvrmount::LOCAL_PATH_SIZE)
               ? 1
               : 0;
}

extern "C" void KVRMOUNT_unmount_all(void) {
    std::vector<kvrmount::MountEntry>().swap(g_table);
    g_table_loaded = false;
}
