#include <cstdlib>
#include <string>

#include "common/bounded_text.h"
#include "kvrmount/mount_system.h"

namespace kvrmount {

bool this_computer_name(char* buffer, size_t size) {
    std::string name = system_computer_name();
    if (size > 0) buffer[0] = '\0';
    if (name.empty() || name.size() >= size) return false;
    return copy_text(buffer, size, name);
}

std::string mount_table_path() {
    const char* chosen = std::getenv(MOUNT_TABLE_VARIABLE);
    if (chosen != nullptr && chosen[0] != '\0') return chosen;
    std::string dir = library_directory();
    if (dir.empty()) return {};
    if (dir.back() != LOCAL_SEPARATOR) dir += LOCAL_SEPARATOR;
    return dir + MOUNT_TABLE_NAME;
}

}  // namespace kvrmount
