#include "config/site_file.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "common/bounded_text.h"
#include "config/site_params.h"
#include "platform/messages.h"
#include "resources/resource_ids.h"

namespace {

constexpr char BIN_SUFFIX[] = "binnt";
constexpr size_t PATH_NAME_SIZE = 2048;
// PathName, "binnt", a backslash and a file's name must make a path that Windows can open: a
// longer value would be refused later as a missing site parameter file. (It also keeps PathName
// and "binnt" within product_bin_dir: a cut directory would name another place.)
constexpr size_t MAX_PATH_NAME_LENGTH = SYSTEM_PATH_LIMIT - PRODUCT_FILE_NAME_LIMIT - 1 - (sizeof BIN_SUFFIX - 1);
static_assert(MAX_PATH_NAME_LENGTH + (sizeof BIN_SUFFIX - 1) < SITE_LINE_SIZE);

constexpr char SITE_FILE_NAME[] = "ntparams.dat";
// The new file is written beside the old one and then put in its place, so that a failed write
// never leaves the settings truncated; the old one is kept aside under the backup name until the
// new one is in place.
constexpr char SITE_FILE_NEW_NAME[] = "ntparams.new";
constexpr char SITE_FILE_BACKUP_NAME[] = "ntparams.bak";
static_assert(sizeof SITE_FILE_NAME - 1 <= PRODUCT_FILE_NAME_LIMIT && sizeof SITE_FILE_NEW_NAME - 1 <= PRODUCT_FILE_NAME_LIMIT &&
              sizeof SITE_FILE_BACKUP_NAME - 1 <= PRODUCT_FILE_NAME_LIMIT);
// Ctrl-Z, where text mode ends a file.
constexpr int TEXT_END = 0x1A;

constexpr unsigned SITE_MESSAGE_STYLE = platform::BOX_TASK_MODAL | platform::BOX_ICON_INFORMATION;

// A file of the product bin directory: at most 255 characters of directory and a short name.
using ProductPath = char[SITE_LINE_SIZE + 32];

void product_file(ProductPath& path, const char* name) {
    std::string text(text_of(product_bin_dir));
    text += '\\';
    text += name;
    copy_text(path, text);
}

// Reads one line into `line`. The line end (a line feed, with the carriage return before it) is
// cut. Of a longer line the first 255 characters are kept and the rest is read past, so that it
// never comes back as the next line. Returns false at the end of the file when nothing was read.
bool read_site_line(std::FILE* file, char (&line)[SITE_LINE_SIZE]) {
    char text[SITE_LINE_SIZE];
    size_t length = 0;  // characters before the line feed, kept or not
    int last = 0;
    bool ended = false;
    int c;
    while ((c = std::fgetc(file)) != EOF) {
        // The file is read as text mode reads it on Windows, the same in every build: a Ctrl-Z
        // ends the file (it is put back, so that every later read ends there too), and a
        // carriage return right before a line feed belongs to the line end.
        if (c == TEXT_END) {
            std::ungetc(c, file);
            break;
        }
        if (c == '\r') {
            const int next = std::fgetc(file);
            if (next == '\n') {
                c = next;
            } else if (next != EOF) {
                std::ungetc(next, file);
            }
        }
        if (c == '\n') {
            ended = true;
            break;
        }
        if (length < SITE_LINE_SIZE - 1) text[length] = static_cast<char>(c);
        ++length;
        last = c;
    }
    if (length == 0 && !ended) return false;
    if (ended && length > 0 && last == '\r') --length;
    copy_text(line, std::string_view(text, length < SITE_LINE_SIZE - 1 ? length : SITE_LINE_SIZE - 1));
    return true;
}

// PROJ_ADDR and PROJ_FILE together name the project database location: host, colon and UNIX
// path when PROJ_FILE begins with a slash, otherwise a UNC path. A location that would not fit
// the line leaves the file's value standing.
void apply_project_db_override() {
    std::optional<std::string> address = platform::env_get("PROJ_ADDR");
    if (!address) return;
    std::optional<std::string> file = platform::env_get("PROJ_FILE");
    if (!file) return;
    std::string location;
    if (!file->empty() && (*file)[0] == '/') {
        location = *address + ":" + *file;
    } else {
        location = "\\\\" + *address + "\\" + *file;
    }
    if (location.size() <= SITE_LINE_SIZE - 1) copy_text(site_parameters.project_db_location, location);
}

// Writes the 14 lines from the start of the file and flushes them; the file's size in `size`.
bool write_site_lines(std::FILE* file, long& size) {
    size = 0;
    for (int i = 0; i < SITE_LINE_COUNT; ++i) {
        std::string_view line = text_of(site_parameters.*SITE_LINES[i]);
        if (std::fwrite(line.data(), 1, line.size(), file) != line.size()) return false;
        if (std::fwrite("\r\n", 1, 2, file) != 2) return false;
        size += static_cast<long>(line.size()) + 2;
    }
    return std::fflush(file) == 0;
}

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_whole(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return std::nullopt;
    std::string bytes;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, n);
    bool read = std::ferror(file) == 0;
    std::fclose(file);
    if (!read) return std::nullopt;
    return bytes;
}

// The first way: the new lines go to ntparams.new beside the file, which then takes the file's
// place keeping the file's own permissions and attributes. It needs the right to create files in
// the directory; where that is refused, or the new file cannot take the place, nothing has
// changed and ntparams.new is gone again.
bool save_by_replacement(const char* path) {
    ProductPath new_path;
    ProductPath backup_path;
    product_file(new_path, SITE_FILE_NEW_NAME);
    product_file(backup_path, SITE_FILE_BACKUP_NAME);
    std::FILE* file = std::fopen(new_path, "wb");
    if (file == nullptr) return false;
    long size = 0;
    bool written = write_site_lines(file, size);
    if (std::fclose(file) != 0) written = false;
    if (written) written = platform::replace_file(new_path, path, backup_path);
    if (!written) std::remove(new_path);
    return written;
}

// Puts `bytes` back as the whole file; false when that could not be done either.
bool restore(const char* path, const std::string& bytes) {
    std::FILE* file = std::fopen(path, "r+b");
    if (file == nullptr) return false;
    bool restored = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() && std::fflush(file) == 0 &&
                    platform::truncate_file(file, static_cast<long>(bytes.size()));
    return std::fclose(file) == 0 && restored;
}

// The second way, for a site that grants only the right to change the file itself: the new
// lines are written over the old ones in the same file. If any write fails the old text is
// written back, so the file holds either the new lines or what it held before.
bool rewrite_in_place(const char* path) {
    std::optional<std::string> old_bytes = read_whole(path);
    if (!old_bytes) return false;
    std::FILE* file = std::fopen(path, "r+b");
    if (file == nullptr) return false;
    long size = 0;
    bool written = write_site_lines(file, size) && platform::truncate_file(file, size);
    if (std::fclose(file) != 0) written = false;
    if (!written) restore(path, *old_bytes);
    return written;
}

}  // namespace

int load_site_parameters() {
    char path_name[PATH_NAME_SIZE];
    if (!platform::registry_read_text(INSTALL_KEY, INSTALL_VALUE, path_name, sizeof path_name) ||
        strnlen(path_name, sizeof path_name) > MAX_PATH_NAME_LENGTH) {
        platform::show_message(IDS_REGISTRY_MISSING, IDS_SETUP_CAPTION, SITE_MESSAGE_STYLE);
        return 0;
    }
    std::string bin_dir(text_of(path_name));
    bin_dir += BIN_SUFFIX;
    copy_text(product_bin_dir, bin_dir);

    ProductPath path;
    product_file(path, SITE_FILE_NAME);
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        platform::show_message(IDS_SITE_READ_ERROR, IDS_DATA_FILE_CAPTION, SITE_MESSAGE_STYLE);
        return 0;
    }
    for (int i = 0; i < SITE_LINE_COUNT; ++i) {
        if (!read_site_line(file, site_parameters.*SITE_LINES[i])) break;
    }
    std::fclose(file);

    apply_project_db_override();
    return 1;
}

int save_site_parameters() {
    ProductPath path;
    product_file(path, SITE_FILE_NAME);
    if (!save_by_replacement(path) && !rewrite_in_place(path)) {
        platform::show_message(IDS_SITE_WRITE_ERROR, IDS_DATA_FILE_CAPTION, SITE_MESSAGE_STYLE);
        return 0;
    }
    return 1;
}
