// Splits and resolves arbitrary texts as project database locations, with a small mount table
// and a few local places that exist. The first input byte picks the computer name that the
// platform reports; the rest is the text. Besides the sanitizers it checks what no input may
// break: node, path and local path end within their buffers and nothing is written past them,
// a text of none of the known forms leaves node and path empty, the split agrees with a plain
// model of the forms, and a resolution that succeeds has written a path that exists.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "kvrmount/kvrmount.h"
#include "netpath/project_path.h"
#include "platform/platform.h"
#include "tests/fake/fake_platform.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using fuzz::require;

namespace fs = std::filesystem;

constexpr unsigned char kGuard = 0xA5;
constexpr size_t kGuardBytes = 32;

// A buffer of `size` bytes followed by guard bytes that nothing may touch.
template <size_t Size>
struct Guarded {
    unsigned char bytes[Size + kGuardBytes];
    Guarded() { std::memset(bytes, kGuard, sizeof bytes); }
    char* text() { return reinterpret_cast<char*>(bytes); }
    bool untouched() const {
        for (size_t i = 0; i < sizeof bytes; ++i) {
            if (bytes[i] != kGuard) return false;
        }
        return true;
    }
    bool guards_intact() const {
        for (size_t i = Size; i < sizeof bytes; ++i) {
            if (bytes[i] != kGuard) return false;
        }
        return true;
    }
    std::string_view value() const {
        const char* p = reinterpret_cast<const char*>(bytes);
        size_t n = strnlen(p, Size);
        require(n < Size, "a text ends within its buffer");
        return std::string_view(p, n);
    }
};

// Local locations are tested relative to the working directory: each run works inside the
// scratch directory and goes back afterwards, where the fuzzer reads its inputs.
fs::path& scratch() {
    static fs::path dir;
    return dir;
}

// A working directory with a mount table and places that exist, so that successes are reached:
// local names as this system sees them, and directories below the mount roots.
void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    char dir[] = "/tmp/path_forms_fuzz_XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    fs::path root(dir);
    scratch() = root;
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(scratch(), ignored);
    });
    for (const char* place : {"\\proj", "\\db", "C:", "C:\\proj", "u1/proj/db", "u1/db", "hh", "pc/srv/share"}) {
        fs::create_directories(root / place);
    }
    std::ofstream table(root / "mounts.tab", std::ios::binary);
    table << "# fuzz table\n"
          << "unixhost1 " << (root / "u1").string() << "\n"
          << "hh\t" << (root / "hh").string() << "\r\n"
          << "TESTHOST " << (root / "pc").string() << "\n"
          << "bad relative\n";
    table.close();
    static std::string setting = "KVRMOUNT_TABLE=" + (root / "mounts.tab").string();
    putenv(setting.data());
    fake::reset();
}


bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

struct Split {
    int result;
    std::string node;
    std::string path;
};

// The forms, written from their table: two backslashes with a colon after them (host up to the
// next backslash, then the path), two backslashes (this computer, the whole text), a backslash
// and a letter or a drive letter with its colon (local), a letter-led host of two or more
// characters before the first colon; anything that does not fit the buffers is refused.
Split model_split(std::string_view text, std::string_view computer) {
    const Split none{0, "", ""};
    auto fits = [&](const Split& s) {
        return s.node.size() < NODE_NAME_SIZE && s.path.size() < NODE_PATH_SIZE ? s : none;
    };
    if (text.empty() || text.size() >= NODE_PATH_SIZE) return none;
    if (text.substr(0, 2) == "\\\\") {
        std::string_view rest = text.substr(2);
        if (rest.find(':') != std::string_view::npos) {
            size_t slash = rest.find('\\');
            if (slash == std::string_view::npos) return none;  // an empty host: the local test
            return fits({1, std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))});
        }
        if (computer.empty()) return none;
        return fits({1, std::string(computer), std::string(text)});
    }
    if (text.size() >= 2 && text[0] == '\\' && is_letter(text[1])) return {1, "", std::string(text)};
    if (text.size() >= 2 && is_letter(text[0]) && text[1] == ':' && (text.size() == 2 || text[2] == '\\')) {
        return {1, "", std::string(text)};
    }
    size_t colon = text.find(':');
    if (is_letter(text[0]) && colon != std::string_view::npos && colon >= 2) {
        return fits({1, std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))});
    }
    return none;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    if (size == 0) return 0;
    // The computer name: the usual one, none, or names at and past what a node holds.
    static const std::string computers[] = {"TESTHOST", "", std::string(127, 'c'), std::string(128, 'c'),
                                            std::string(300, 'c'), "PC"};
    const std::string& computer = computers[data[0] % (sizeof computers / sizeof computers[0])];
    fake::state().computer = computer;
    fake::state().messages.clear();
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const char* location = text.c_str();  // cut at the first NUL, as a C text is
    const std::string_view as_text(location);
    // The platform reports at most 255 characters of the name.
    const std::string_view reported = std::string_view(computer).substr(0, 255);
    const fs::path home = fs::current_path();
    fs::current_path(scratch());

    Guarded<NODE_NAME_SIZE> node;
    Guarded<NODE_PATH_SIZE> path;
    const int result = split_node_path(location, node.text(), path.text());
    require(node.guards_intact() && path.guards_intact(), "the split writes nothing past its buffers");
    require(result == 0 || result == 1, "the split answers 1 or 0");
    const Split expected = model_split(as_text, reported);
    require(result == expected.result, "the split recognises the forms of the table");
    require(node.value() == expected.node, "the node is the model's");
    require(path.value() == expected.path, "the path part is the model's");
    if (result == 0) require(node.value().empty() && path.value().empty(), "a refused text leaves both empty");

    for (int flag : {0, 1}) {
        fake::state().messages.clear();
        Guarded<LOCAL_PATH_SIZE> local;
        const int resolved = resolve_project_path(location, local.text(), flag);
        require(local.guards_intact(), "the resolution writes nothing past the local path buffer");
        require(resolved == 0 || resolved == 1, "the resolution answers 1 or 0");
        if (resolved) {
            require(platform::file_exists(std::string(local.value()).c_str()), "a resolved path exists");
            if (expected.node.empty()) require(local.value() == as_text, "a local location is its own path");
            require(fake::state().messages.empty(), "a success shows nothing");
        } else {
            if (result == 0 || expected.node.empty()) require(local.untouched(), "a failed local or bad text writes nothing");
            require(fake::state().messages.size() == static_cast<size_t>(flag), "a failure shows one message when asked");
        }
    }
    fs::current_path(home);
    return 0;
}
