#include "netpath/project_path.h"

#include <cstring>
#include <string>
#include <string_view>

#include "common/bounded_text.h"
#include "kvrmount/kvrmount.h"
#include "platform/messages.h"
#include "resources/resource_ids.h"

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Fills both outputs, or neither: a text that does not fit is no usable location.
bool give(std::string_view node_text, std::string_view path_text, char* node, char* path) {
    if (node_text.size() >= NODE_NAME_SIZE || path_text.size() >= NODE_PATH_SIZE) return false;
    copy_text(node, NODE_NAME_SIZE, node_text);
    copy_text(path, NODE_PATH_SIZE, path_text);
    return true;
}

bool split(std::string_view text, char* node, char* path) {
    if (text.empty() || text.size() >= NODE_PATH_SIZE) return false;
    if (text.size() >= 2 && text[0] == '\\' && text[1] == '\\') {
        std::string_view rest = text.substr(2);
        if (rest.find(':') != std::string_view::npos) {
            // With no backslash after the host the colon sits in the host name and no path is
            // named: refused. An empty host ("\\\\\\C:\\x") gives an empty node, and the
            // resolution then tests the whole text as a local path.
            size_t slash = rest.find('\\');
            if (slash == std::string_view::npos) return false;
            return give(rest.substr(0, slash), rest.substr(slash + 1), node, path);
        }
        // The seam may report up to 255 characters; a name the node cannot hold is no node.
        char computer[256];
        if (!platform::computer_name(computer, sizeof computer) || computer[0] == '\0') return false;
        return give(text_of(computer), text, node, path);
    }
    if (text.size() >= 2 && text[0] == '\\' && is_letter(text[1])) return give("", text, node, path);
    if (text.size() >= 2 && is_letter(text[0]) && text[1] == ':' &&
        (text.size() == 2 || text[2] == '\\')) {
        return give("", text, node, path);
    }
    size_t colon = text.find(':');
    if (is_letter(text[0]) && colon != std::string_view::npos && colon > 1) {
        return give(text.substr(0, colon), text.substr(colon + 1), node, path);
    }
    return false;
}

void show_path_problem(const char* location, int text_number) {
    std::string message = "'";
    message += location != nullptr ? location : "";
    message += "' ";
    message += platform::string_text(text_number);
    platform::show_text(message, IDS_PATH_CAPTION, platform::BOX_TASK_MODAL | platform::BOX_ICON_HAND);
}

}  // namespace

int split_node_path(const char* text, char* node, char* path) {
    if (text != nullptr && split(text, node, path)) return 1;
    node[0] = '\0';
    path[0] = '\0';
    return 0;
}

int resolve_project_path(const char* location, char* local_path, int message_flag) {
    char node[NODE_NAME_SIZE];
    char path[NODE_PATH_SIZE];
    if (location == nullptr || location[0] == '\0' || !split_node_path(location, node, path)) {
        if (message_flag) show_path_problem(location, IDS_PATH_SYNTAX);
        return 0;
    }
    int result = 0;
    if (node[0] != '\0') {
        // Only 1 means mounted; any other answer leaves no local path we could rely on.
        result = KVRMOUNT_filesystem_mount(node, path, local_path, 0) == 1 ? 1 : 0;
        if (result && (std::memchr(local_path, '\0', LOCAL_PATH_SIZE) == nullptr ||
                       !platform::file_exists(local_path))) {
            result = 0;
        }
    } else if (std::strlen(location) < LOCAL_PATH_SIZE && platform::file_exists(location)) {
        copy_text(local_path, LOCAL_PATH_SIZE, location);
        result = 1;
    }
    if (!result && message_flag) show_path_problem(location, IDS_PATH_UNREACHABLE);
    return result;
}
