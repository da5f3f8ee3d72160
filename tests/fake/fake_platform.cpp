#include "tests/fake/fake_platform.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <unistd.h>

#include "resources/resource_ids.h"

namespace fake {

namespace {
State g_state;
platform::WindowTag* const FAKE_DIALOG = reinterpret_cast<platform::WindowTag*>(0x1000);
platform::CursorTag* const ARROW_CURSOR = reinterpret_cast<platform::CursorTag*>(0x2000);
platform::CursorTag* const WAIT_CURSOR = reinterpret_cast<platform::CursorTag*>(0x2001);

int copy_out(const std::string& text, char* buffer, int size) {
    if (size <= 0) return 0;
    int n = static_cast<int>(std::min<size_t>(text.size(), static_cast<size_t>(size - 1)));
    std::memcpy(buffer, text.data(), static_cast<size_t>(n));
    buffer[n] = '\0';
    return n;
}

// The filter list ends at the first pair of NULs.
std::string filter_list_bytes(const char* filter) {
    if (filter == nullptr) return {};
    size_t i = 0;
    while (!(filter[i] == '\0' && filter[i + 1] == '\0')) ++i;
    return std::string(filter, i + 2);
}
}  // namespace

State& state() { return g_state; }
void reset() { g_state = State{}; }
platform::Window dialog() { return FAKE_DIALOG; }
platform::Window item_window(int id) { return reinterpret_cast<platform::Window>(0x10000 + static_cast<uintptr_t>(id)); }
Control& control(int id) { return g_state.controls[id]; }

}  // namespace fake

namespace platform {

// The tests' files are real files of the system the tests run on.
const char path_separator = static_cast<char>(std::filesystem::path::preferred_separator);

using fake::g_state;

int load_text(int number, char* buffer, int size) {
    const char* text = kelm_string_text(number);
    return fake::copy_out(text ? text : "", buffer, size);
}

int message_box(const char* text, const char* caption, unsigned style) {
    int answer;
    if (g_state.typed_return) {
        g_state.typed_return = false;
        answer = (style & 0xF) == BOX_YES_NO ? ANSWER_YES : ANSWER_OK;
    } else if (!g_state.answers.empty()) {
        answer = g_state.answers.front();
        g_state.answers.pop_front();
    } else {
        answer = (style & 0xF) == BOX_YES_NO ? ANSWER_YES : ANSWER_OK;
    }
    g_state.messages.push_back({text ? text : "", caption ? caption : "", style, answer});
    if (g_state.while_box_open) {
        std::function<void()> run = std::move(g_state.while_box_open);
        g_state.while_box_open = nullptr;
        run();
    }
    return answer;
}

void set_item_text(Window, int id, const char* text) { g_state.controls[id].text = text ? text : ""; }

int get_item_text(Window, int id, char* buffer, int size) {
    return fake::copy_out(g_state.controls[id].text, buffer, size);
}

void check_button(Window, int id, bool checked) { g_state.controls[id].checked = checked; }
bool is_button_checked(Window, int id) { return g_state.controls[id].checked; }
void enable_item(Window, int id, bool enabled) { g_state.controls[id].enabled = enabled; }

void combo_add_string(Window, int id, const char* text) {
    // The system's sorted combo box orders without regard to case.
    auto& list = g_state.controls[id].list;
    std::string t = text ? text : "";
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    auto at = std::upper_bound(list.begin(), list.end(), t, [&](const std::string& a, const std::string& b) {
        return lower(a) < lower(b);
    });
    list.insert(at, t);
}

void destroy_dialog(Window) { g_state.destroyed = true; }
void post_quit(int exit_code) { g_state.quit_code = exit_code; }
Window focus_window() { return g_state.focus; }

Window dialog_item(Window, int id) { return fake::item_window(id); }
void set_dialog_focus(Window, Window control) {
    if (control != nullptr) g_state.focus = control;
}

uint32_t tick_ms() { return g_state.now_ms; }
void start_timer(Window, unsigned id, uint32_t milliseconds) { g_state.timers[id] = milliseconds; }
void stop_timer(Window, unsigned id) { g_state.timers.erase(id); }
void discard_typed_input() {
    ++g_state.input_discards;
    g_state.typed_return = false;
}

Cursor set_wait_cursor() {
    ++g_state.wait_cursor_sets;
    Cursor before = g_state.wait_cursor_showing ? fake::WAIT_CURSOR : fake::ARROW_CURSOR;
    g_state.wait_cursor_showing = true;
    return before;
}

void restore_cursor(Cursor previous) {
    ++g_state.cursor_restores;
    g_state.wait_cursor_showing = (previous == fake::WAIT_CURSOR);
}

bool win_help(Window window, const char* help_file, unsigned command, uint32_t data) {
    g_state.help_calls.push_back({window, help_file ? help_file : "", command, data});
    return command == WIN_HELP_QUIT ? true : g_state.help_result;
}

int get_open_file_name(OpenFileRequest& request) {
    fake::FileRequestSeen seen;
    seen.request = request;
    seen.filter_bytes = fake::filter_list_bytes(request.filter);
    seen.file = request.file ? request.file : "";
    seen.initial_dir = request.initial_dir ? request.initial_dir : "";
    g_state.file_requests.push_back(seen);
    if (g_state.open_file_result != 0 && request.file != nullptr) {
        fake::copy_out(g_state.open_file_choice, request.file, static_cast<int>(request.max_file));
    }
    return g_state.open_file_result;
}

uint32_t comm_dlg_extended_error() { return g_state.comm_dlg_error; }

bool registry_read_text(const char* subkey, const char* value, char* buffer, uint32_t size) {
    g_state.registry_key_seen = std::string(subkey ? subkey : "") + "|" + (value ? value : "");
    if (!g_state.registry_path_name) return false;
    fake::copy_out(*g_state.registry_path_name, buffer, static_cast<int>(size));
    return true;
}

std::optional<std::string> env_get(const char* name) {
    auto it = g_state.env.find(name ? name : "");
    if (it == g_state.env.end()) return std::nullopt;
    return it->second;
}

bool computer_name(char* buffer, uint32_t size) {
    fake::copy_out(g_state.computer, buffer, static_cast<int>(size));
    return true;
}

bool file_exists(const char* path) {
    std::error_code ec;
    return path != nullptr && std::filesystem::exists(path, ec);
}

bool can_open_for_read(const char* path) {
    std::FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (f == nullptr) return false;
    std::fclose(f);
    return true;
}

bool replace_file(const char* replacement, const char* replaced, const char*) {
    if (!g_state.replace_result) return false;
    std::error_code ec;
    if (std::filesystem::exists(replaced, ec)) {
        std::filesystem::permissions(replacement, std::filesystem::status(replaced, ec).permissions(), ec);
        if (ec) return false;
    }
    std::filesystem::rename(replacement, replaced, ec);
    return !ec;
}

bool truncate_file(std::FILE* file, long size) {
    if (g_state.truncate_failures > 0) {
        --g_state.truncate_failures;
        return false;
    }
    // The C run-times of both builds have ftruncate (mingw's over _chsize).
    return std::fflush(file) == 0 && ftruncate(fileno(file), size) == 0;
}

bool create_console_process(const char* command_line, const char* title) {
    g_state.processes.push_back(command_line ? command_line : "");
    g_state.process_titles.push_back(title ? title : "");
    return g_state.process_result;
}

std::optional<std::string> to_console_code_page(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x80) {
            out += c;
            continue;
        }
        auto letter = g_state.console_letters.find(c);
        if (g_state.console_multi_byte || letter == g_state.console_letters.end()) return std::nullopt;
        out += letter->second;
    }
    return out;
}

size_t ansi_character_length(std::string_view text, size_t at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    const bool lead = g_state.ansi_double_byte && ((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC));
    return lead && at + 1 < text.size() ? 2 : 1;
}

bool delayed_expansion_on() { return g_state.delayed_expansion; }

uint32_t last_error() { return g_state.error_code; }
std::string system_error_text(uint32_t code) { return "System error " + std::to_string(code) + ".\r\n"; }
void sleep_ms(uint32_t milliseconds) { g_state.sleeps.push_back(milliseconds); }

}  // namespace platform
