// kelmdrv: a test-only console program that works the tool's windows from inside Wine.
//
// It runs the chain of commands on its command line, in order, against the windows of its desktop,
// and stops at the first one that fails or times out: it then prints what failed and the visible
// windows, and exits with 1 (2 for a command line it cannot read). Every wait has a time limit and
// every message it sends has one, so a stuck tool cannot hang it.
//
//   wait SECS CAPTION      wait for a visible top-level window titled exactly CAPTION; the
//                          commands after it work on that window
//   gone SECS CAPTION      wait until no visible top-level window has that title
//   box SECS CAPTION PART BUTTON
//                          wait for a message box titled CAPTION whose text contains PART, press
//                          BUTTON (ok, cancel, yes, no) and wait until the box is gone
//   shown SECS CAPTION PART
//                          wait for a message box titled CAPTION whose text contains PART, and
//                          leave it open
//   responsive SECS MS     for SECS seconds, every 20 ms, send the window a message that does
//                          nothing (WM_NULL): it must answer each within MS milliseconds (a
//                          window that answers none for 5 s is "Not Responding" to Windows)
//   set ID TEXT            set a control's text
//   click ID               click a button and wait until its handler has run
//   open ID                click a button whose handler opens a modal window (posted: the handler
//                          only returns when that window closes)
//   text ID TEXT           the control's text is exactly TEXT
//   checked ID 0|1         the button is checked (1) or not (0)
//   enabled ID 0|1         the control is enabled (1) or disabled (0)
//   list ID ITEMS          the combo box's list is exactly ITEMS, joined by '|' ("" for none)
//                          (each check waits up to 3 s for its value: see settle())
//   escape                 press Escape in the window (through the tool's own message loop)
//   close                  send the window the Close command (WM_CLOSE, posted)
//   controls               print the window and its controls, one a line (see print_controls)
//   windows                print the visible top-level windows
//
// Captions and texts are compared as the tool shows them; the driver reads them with the wide
// messages, because Wine 8 answers some ANSI requests from another process with the first
// character only. In an argument, \uXXXX (four hex digits) stands for that character: a Wine
// started for a code page the Linux side has no locale for (932 from ja_JP) cannot take it from
// the command line.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr DWORD POLL_MS = 20;
constexpr UINT SEND_LIMIT_MS = 5000;

std::string utf8(std::wstring_view text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

void say(const std::wstring& line) {
    std::string text = utf8(line);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::wstring quoted(std::wstring_view text) {
    std::wstring out = L"\"";
    for (wchar_t c : text) {
        if (c == L'\r') out += L"\\r";
        else if (c == L'\n') out += L"\\n";
        else if (c == L'"' || c == L'\\') out += std::wstring{L'\\', c};
        else out += c;
    }
    return out + L"\"";
}

std::wstring hex(unsigned long value) {
    wchar_t buffer[16];
    swprintf(buffer, 16, L"0x%lx", value);
    return buffer;
}

// The text of a window of any process. A top-level window's caption is held by the system;
// a control's text has to be asked of its owner, with a time limit.
std::wstring window_text(HWND window) {
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, SEND_LIMIT_MS,
                             &length)) {
        wchar_t caption[512] = L"";
        GetWindowTextW(window, caption, 512);
        return caption;
    }
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(window, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()),
                        SMTO_ABORTIFHUNG, SEND_LIMIT_MS, &copied);
    text.resize(copied);
    return text;
}

std::wstring class_of(HWND window) {
    wchar_t name[256] = L"";
    GetClassNameW(window, name, 256);
    return name;
}

bool is_dialog_class(HWND window) { return class_of(window) == L"#32770"; }

BOOL CALLBACK collect_visible(HWND window, LPARAM into) {
    if (IsWindowVisible(window)) reinterpret_cast<std::vector<HWND>*>(into)->push_back(window);
    return TRUE;
}

std::vector<HWND> visible_top_windows() {
    std::vector<HWND> found;
    EnumWindows(collect_visible, reinterpret_cast<LPARAM>(&found));
    return found;
}

std::vector<HWND> children_of(HWND parent) {
    std::vector<HWND> found;
    for (HWND child = GetWindow(parent, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        found.push_back(child);
    return found;
}

std::wstring control_id(HWND control) {
    int id = GetDlgCtrlID(control);
    // Controls without a number carry -1, which a dialog template holds in 16 bits.
    if (id == -1 || id == 0xFFFF) return L"-";
    return std::to_wstring(id);
}

void print_windows() {
    say(L"visible windows:");
    for (HWND window : visible_top_windows()) {
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        say(L"  " + hex(reinterpret_cast<ULONG_PTR>(window)) + L" pid " + std::to_wstring(pid) + L" " +
            class_of(window) + L" " + quoted(window_text(window)));
        if (!is_dialog_class(window)) continue;
        for (HWND child : children_of(window)) {
            if (!IsWindowVisible(child)) continue;
            say(L"      " + control_id(child) + L" " + class_of(child) + L" " +
                quoted(window_text(child)));
        }
    }
}

// --- dialog units ----------------------------------------------------------------------------

// The dialog's base units, computed as the dialog manager computes them for a template font:
// the font's average character width over the Latin letters and its height. They cannot be
// asked of the tool (MapDialogRect works only inside the dialog's own process), so the driver
// builds the same font itself; a dialog whose font differs then shows the wrong size.
struct BaseUnits {
    int x = 0;
    int y = 0;
};

BaseUnits base_units_of(const wchar_t* face, int points) {
    BaseUnits units;
    HDC dc = GetDC(nullptr);
    int pixels = MulDiv(points, GetDeviceCaps(dc, LOGPIXELSY), 72);
    HFONT font = CreateFontW(-pixels, 0, 0, 0, FW_DONTCARE, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0,
                             0, PROOF_QUALITY, FF_DONTCARE, face);
    HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    static constexpr wchar_t LETTERS[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    SIZE size{};
    GetTextExtentPoint32W(dc, LETTERS, 52, &size);
    units.x = (size.cx / 26 + 1) / 2;
    units.y = metrics.tmHeight;
    SelectObject(dc, old);
    DeleteObject(font);
    ReleaseDC(nullptr, dc);
    return units;
}

// Pixels back to dialog units: the unit count that the dialog manager's rounding turns into
// exactly these pixels, or that count marked with '~' when none does.
std::wstring to_units(int pixels, int base, int per) {
    int guess = MulDiv(pixels, per, base);
    for (int units : {guess, guess - 1, guess + 1})
        if (MulDiv(units, base, per) == pixels) return std::to_wstring(units);
    return L"~" + std::to_wstring(guess);
}

std::wstring place_in_units(RECT r, BaseUnits units) {
    return to_units(r.left, units.x, 4) + L"," + to_units(r.top, units.y, 8) + L" " +
           to_units(r.right - r.left, units.x, 4) + L"x" + to_units(r.bottom - r.top, units.y, 8);
}

// --- style words -----------------------------------------------------------------------------

struct Bit {
    DWORD mask;
    const wchar_t* word;
};

// Appends the word of every bit in `bits` that `style` has and clears those bits from it.
void take_bits(DWORD& style, std::span<const Bit> bits, std::wstring& words) {
    for (const Bit& bit : bits) {
        if ((style & bit.mask) == bit.mask) {
            words += L" ";
            words += bit.word;
            style &= ~bit.mask;
        }
    }
}

// A control's kind and style as words: the kind from its class and type bits, then its other
// style bits by name, then any bit left over in hex, so that no bit of the style goes unseen.
// WS_CHILD is implied and WS_DISABLED is run-time state (the "enabled" command tests it);
// WS_EX_NOPARENTNOTIFY is given to every dialog control by the dialog manager.
std::wstring control_words(HWND control) {
    std::wstring cls = class_of(control);
    DWORD style = static_cast<DWORD>(GetWindowLongW(control, GWL_STYLE));
    DWORD ex = static_cast<DWORD>(GetWindowLongW(control, GWL_EXSTYLE)) & ~WS_EX_NOPARENTNOTIFY;
    std::wstring words;
    style &= ~(WS_CHILD | WS_DISABLED);
    if (!(style & WS_VISIBLE)) words += L" hidden";
    style &= ~WS_VISIBLE;

    if (cls == L"Button") {
        static const wchar_t* const VALIDATION_TYPES[16] = {
            L"push",   L"defpush", L"check",     L"autocheck", L"radio",  L"3state",
            L"auto3state", L"groupbox", L"userbutton", L"autoradio", L"pushbox", L"ownerdraw",
            L"button:0xc", L"button:0xd", L"button:0xe", L"button:0xf"};
        words = std::wstring(L" ") + VALIDATION_TYPES[style & BS_TYPEMASK] + words;
        style &= ~static_cast<DWORD>(BS_TYPEMASK);
        static constexpr Bit BITS[] = {{BS_LEFTTEXT, L"lefttext"}, {BS_MULTILINE, L"multiline"},
                                        {BS_NOTIFY, L"notify"},     {BS_FLAT, L"flat"},
                                        {BS_PUSHLIKE, L"pushlike"}};
        take_bits(style, BITS, words);
    } else if (cls == L"Static") {
        DWORD type = style & SS_TYPEMASK;
        std::wstring kind = type == SS_LEFT ? L"label"
                            : type == SS_CENTER ? L"center"
                            : type == SS_RIGHT ? L"right"
                            : type == SS_ICON ? L"icon"
                            // A black rectangle and a black frame both draw a one-unit-high
                            // control as a black line.
                            : (type == SS_BLACKRECT || type == SS_BLACKFRAME) ? L"black"
                            : type == SS_ETCHEDHORZ ? L"etchedhorz"
                            : L"static:" + hex(type);
        words = L" " + kind + words;
        style &= ~static_cast<DWORD>(SS_TYPEMASK);
        if (type == SS_ICON) {
            DWORD_PTR icon = 0;
            SendMessageTimeoutW(control, STM_GETICON, 0, 0, SMTO_ABORTIFHUNG, SEND_LIMIT_MS, &icon);
            words += icon ? L" image" : L" noimage";
        }
        static constexpr Bit BITS[] = {{SS_NOPREFIX, L"noprefix"}, {SS_NOTIFY, L"notify"},
                                        {SS_CENTERIMAGE, L"centerimage"},
                                        {SS_SUNKEN, L"sunken"}};
        take_bits(style, BITS, words);
    } else if (cls == L"Edit") {
        words = L" edit" + words;
        static constexpr Bit BITS[] = {{ES_AUTOHSCROLL, L"autohscroll"},
                                        {ES_AUTOVSCROLL, L"autovscroll"},
                                        {ES_MULTILINE, L"multiline"}, {ES_READONLY, L"readonly"},
                                        {ES_PASSWORD, L"password"}, {ES_NUMBER, L"number"},
                                        {ES_UPPERCASE, L"uppercase"}, {ES_LOWERCASE, L"lowercase"},
                                        {ES_NOHIDESEL, L"nohidesel"}, {ES_WANTRETURN, L"wantreturn"}};
        take_bits(style, BITS, words);
    } else if (cls == L"ComboBox") {
        DWORD type = style & 0x3;
        words = std::wstring(L" ") +
                (type == CBS_SIMPLE ? L"simple" : type == CBS_DROPDOWN ? L"dropdown" : L"dropdownlist") +
                words;
        style &= ~DWORD{0x3};
        static constexpr Bit BITS[] = {{CBS_SORT, L"sort"}, {CBS_AUTOHSCROLL, L"autohscroll"},
                                        {CBS_HASSTRINGS, L"hasstrings"},
                                        {CBS_DISABLENOSCROLL, L"disablenoscroll"},
                                        {CBS_NOINTEGRALHEIGHT, L"nointegralheight"},
                                        {CBS_OWNERDRAWFIXED, L"ownerdrawfixed"},
                                        {CBS_OWNERDRAWVARIABLE, L"ownerdrawvariable"}};
        take_bits(style, BITS, words);
        words = L" combo" + words;
    } else {
        words = L" " + cls + words;
    }
    static constexpr Bit WINDOW_BITS[] = {{WS_BORDER, L"border"}, {WS_VSCROLL, L"vscroll"},
                                          {WS_HSCROLL, L"hscroll"}, {WS_GROUP, L"group"},
                                          {WS_TABSTOP, L"tab"}};
    take_bits(style, WINDOW_BITS, words);
    if (style) words += L" +" + hex(style);
    static constexpr Bit EX_BITS[] = {{WS_EX_CLIENTEDGE, L"clientedge"},
                                      {WS_EX_STATICEDGE, L"staticedge"},
                                      {WS_EX_TRANSPARENT, L"transparent"}};
    take_bits(ex, EX_BITS, words);
    if (ex) words += L" +ex" + hex(ex);
    return words;
}

std::wstring dialog_words(HWND dialog) {
    DWORD style = static_cast<DWORD>(GetWindowLongW(dialog, GWL_STYLE));
    DWORD ex = static_cast<DWORD>(GetWindowLongW(dialog, GWL_EXSTYLE));
    std::wstring words;
    static constexpr Bit BITS[] = {{WS_POPUP, L"popup"},       {WS_CAPTION, L"caption"},
                                    {WS_SYSMENU, L"sysmenu"},   {DS_MODALFRAME, L"modalframe"},
                                    {DS_SETFONT, L"setfont"},   {DS_3DLOOK, L"3dlook"},
                                    {WS_VISIBLE, L"visible"},
                                    {WS_DISABLED, L"disabled"}, {WS_CLIPSIBLINGS, L"clipsiblings"}};
    take_bits(style, BITS, words);
    if (style) words += L" +" + hex(style);
    static constexpr Bit EX_BITS[] = {{WS_EX_DLGMODALFRAME, L"dlgmodalframe"},
                                      {WS_EX_WINDOWEDGE, L"windowedge"},
                                      {WS_EX_CONTROLPARENT, L"controlparent"}};
    take_bits(ex, EX_BITS, words);
    if (ex) words += L" +ex" + hex(ex);
    return words;
}

// The dialog first, then its controls in template order (the order of the dialog's children,
// which is also the tab order), one a line:
//   dialog "CAPTION" WxH STYLE...            client area in dialog units of System 8 pt
//   ID KIND STYLE... X,Y WxH "TEXT"          ID "-" for a control without a number
// Where the running dialog no longer shows the template's numbers, it shows what the system made
// of them: an icon control takes the size of its image (given in pixels, "32x32px"); a drop-down
// combo box is given with the height of its dropped list, which the list cuts to whole items.
// The dialog's position is left out: the system moves a window whose caption would be off the
// screen, and a template's y of 13 units is less than a caption.
void print_controls(HWND dialog) {
    BaseUnits units = base_units_of(L"System", 8);
    RECT client{};
    GetClientRect(dialog, &client);
    POINT origin{0, 0};
    ClientToScreen(dialog, &origin);
    say(L"dialog " + quoted(window_text(dialog)) + L" " + to_units(client.right, units.x, 4) + L"x" +
        to_units(client.bottom, units.y, 8) + dialog_words(dialog));
    for (HWND control : children_of(dialog)) {
        RECT r{};
        GetWindowRect(control, &r);
        OffsetRect(&r, -origin.x, -origin.y);
        std::wstring words = control_words(control);
        std::wstring place = place_in_units(r, units);
        if (class_of(control) == L"ComboBox") {
            RECT dropped{};
            DWORD_PTR result = CB_ERR;
            if (SendMessageTimeoutW(control, CB_GETDROPPEDCONTROLRECT, 0,
                                    reinterpret_cast<LPARAM>(&dropped), SMTO_ABORTIFHUNG,
                                    SEND_LIMIT_MS, &result) &&
                static_cast<LRESULT>(result) == CB_OKAY)
                r.bottom = r.top + (dropped.bottom - dropped.top);
            place = place_in_units(r, units);
        } else if ((GetWindowLongW(control, GWL_STYLE) & SS_TYPEMASK) == SS_ICON &&
                   class_of(control) == L"Static") {
            place = to_units(r.left, units.x, 4) + L"," + to_units(r.top, units.y, 8) + L" " +
                    std::to_wstring(r.right - r.left) + L"x" + std::to_wstring(r.bottom - r.top) + L"px";
        }
        say(control_id(control) + words + L" " + place + L" " + quoted(window_text(control)));
    }
}

// --- the commands ----------------------------------------------------------------------------

struct Run {
    HWND window = nullptr;       // the window found by the last "wait"
    std::wstring window_caption;
    std::wstring error;          // why the current command failed
};

bool fail(Run& run, std::wstring why) {
    run.error = std::move(why);
    return false;
}

bool parse_int(const std::wstring& text, int& value) {
    if (text.empty()) return false;
    wchar_t* end = nullptr;
    long v = std::wcstol(text.c_str(), &end, 10);
    if (*end != L'\0') return false;
    value = static_cast<int>(v);
    return true;
}

bool parse_flag(const std::wstring& text, bool& value) {
    if (text != L"0" && text != L"1") return false;
    value = text == L"1";
    return true;
}

// Tests `done` every 20 ms until it holds or `seconds` have passed; tells whether it held.
template <typename Done>
bool poll(int seconds, Done done) {
    DWORD start = GetTickCount();
    for (;;) {
        if (done()) return true;
        if (GetTickCount() - start >= static_cast<DWORD>(seconds) * 1000) return false;
        Sleep(POLL_MS);
    }
}

HWND find_top(const std::wstring& caption) {
    for (HWND window : visible_top_windows())
        if (window_text(window) == caption) return window;
    return nullptr;
}

bool need_window(Run& run) {
    if (run.window && IsWindow(run.window)) return true;
    return fail(run, run.window ? L"the window " + quoted(run.window_caption) + L" is gone"
                                : L"no window yet: start the chain with \"wait\"");
}

HWND need_control(Run& run, const std::wstring& id_text) {
    int id = 0;
    if (!parse_int(id_text, id)) {
        fail(run, L"not a control number: " + id_text);
        return nullptr;
    }
    if (!need_window(run)) return nullptr;
    HWND control = GetDlgItem(run.window, id);
    if (!control) fail(run, L"no control " + id_text + L" in " + quoted(run.window_caption));
    return control;
}

bool send(Run& run, HWND window, UINT message, WPARAM w, LPARAM l, DWORD_PTR* result = nullptr) {
    DWORD_PTR ignored = 0;
    if (SendMessageTimeoutW(window, message, w, l, SMTO_ABORTIFHUNG, SEND_LIMIT_MS,
                            result ? result : &ignored))
        return true;
    return fail(run, L"the window did not answer within " + std::to_wstring(SEND_LIMIT_MS / 1000) + L" s");
}

// A check reads its value until it is the expected one or SETTLE_SECONDS have passed. The tool
// fills its controls when it handles its load message, after the window shows, and goes on with
// its load after each answered prompt; a check made at once could read the state from before.
// A chain therefore checks a value that the load sets before it checks one that the load leaves.
constexpr int SETTLE_SECONDS = 3;

template <typename Read>
bool settle(Run& run, const std::wstring& what, const std::wstring& expected, Read read) {
    std::wstring got;
    bool readable = true;
    bool same = poll(SETTLE_SECONDS, [&] {
        readable = read(got);
        return !readable || got == expected;
    });
    if (!readable) return false;  // read() has said why
    if (same) return true;
    return fail(run, what + L": expected " + expected + L", got " + got);
}

using Args = std::span<const std::wstring>;

bool cmd_wait(Run& run, Args a) {
    int seconds = 0;
    if (!parse_int(a[0], seconds)) return fail(run, L"not a number of seconds: " + a[0]);
    HWND window = nullptr;
    if (!poll(seconds, [&] { return (window = find_top(a[1])) != nullptr; }))
        return fail(run, L"no window " + quoted(a[1]) + L" within " + a[0] + L" s");
    run.window = window;
    run.window_caption = a[1];
    return true;
}

bool cmd_gone(Run& run, Args a) {
    int seconds = 0;
    if (!parse_int(a[0], seconds)) return fail(run, L"not a number of seconds: " + a[0]);
    if (!poll(seconds, [&] { return find_top(a[1]) == nullptr; }))
        return fail(run, L"the window " + quoted(a[1]) + L" is still there after " + a[0] + L" s");
    return true;
}

bool box_has_text(HWND box, const std::wstring& part) {
    for (HWND child : children_of(box))
        if (class_of(child) == L"Static" && window_text(child).find(part) != std::wstring::npos)
            return true;
    return false;
}

// The visible message box titled `caption` whose text contains `part`, waited for up to
// `seconds`; null when none came.
HWND wait_box(int seconds, const std::wstring& caption, const std::wstring& part) {
    HWND box = nullptr;
    poll(seconds, [&] {
        for (HWND window : visible_top_windows())
            if (is_dialog_class(window) && window_text(window) == caption && box_has_text(window, part))
                box = window;
        return box != nullptr;
    });
    return box;
}

bool cmd_shown(Run& run, Args a) {
    int seconds = 0;
    if (!parse_int(a[0], seconds)) return fail(run, L"not a number of seconds: " + a[0]);
    if (!wait_box(seconds, a[1], a[2]))
        return fail(run, L"no message box " + quoted(a[1]) + L" with " + quoted(a[2]) + L" within " + a[0] + L" s");
    return true;
}

bool cmd_responsive(Run& run, Args a) {
    int seconds = 0, limit = 0;
    if (!parse_int(a[0], seconds)) return fail(run, L"not a number of seconds: " + a[0]);
    if (!parse_int(a[1], limit) || limit <= 0) return fail(run, L"not a number of milliseconds: " + a[1]);
    if (!need_window(run)) return false;
    DWORD start = GetTickCount(), slowest = 0;
    int answered = 0;
    while (GetTickCount() - start < static_cast<DWORD>(seconds) * 1000) {
        DWORD sent = GetTickCount();
        DWORD_PTR ignored = 0;
        // SMTO_ABORTIFHUNG would give up at once on a window the system already calls hung.
        if (!SendMessageTimeoutW(run.window, WM_NULL, 0, 0, SMTO_NORMAL, static_cast<UINT>(limit), &ignored))
            return fail(run, L"the window did not answer within " + a[1] + L" ms after " +
                                 std::to_wstring(answered) + L" answers");
        DWORD took = GetTickCount() - sent;
        if (took > slowest) slowest = took;
        ++answered;
        Sleep(POLL_MS);
    }
    say(L"kelmdrv: " + std::to_wstring(answered) + L" messages answered, the slowest in " +
        std::to_wstring(slowest) + L" ms");
    return slowest <= static_cast<DWORD>(limit) ? true : fail(run, L"an answer took " + std::to_wstring(slowest) + L" ms");
}

bool cmd_box(Run& run, Args a) {
    int seconds = 0;
    if (!parse_int(a[0], seconds)) return fail(run, L"not a number of seconds: " + a[0]);
    static constexpr struct { const wchar_t* name; int id; } BUTTONS[] = {
        {L"ok", IDOK}, {L"cancel", IDCANCEL}, {L"yes", IDYES}, {L"no", IDNO}};
    int button = 0;
    for (const auto& b : BUTTONS)
        if (a[3] == b.name) button = b.id;
    if (!button) return fail(run, L"not a message box button: " + a[3] + L" (ok, cancel, yes, no)");
    HWND box = nullptr;
    bool found = poll(seconds, [&] {
        for (HWND window : visible_top_windows())
            if (is_dialog_class(window) && window_text(window) == a[1] && box_has_text(window, a[2]))
                box = window;
        return box != nullptr;
    });
    if (!found)
        return fail(run, L"no message box " + quoted(a[1]) + L" with " + quoted(a[2]) + L" within " +
                             a[0] + L" s");
    HWND control = GetDlgItem(box, button);
    if (!control) return fail(run, L"the message box has no button " + a[3]);
    // Posted: the answer may lead the tool straight into its next modal window. The box is gone
    // when it is destroyed, not when it hides: until then the tool is still inside it.
    PostMessageW(control, BM_CLICK, 0, 0);
    if (!poll(seconds, [&] { return !IsWindow(box); })) return fail(run, L"the message box stayed after " + a[3]);
    return true;
}

bool cmd_set(Run& run, Args a) {
    HWND control = need_control(run, a[0]);
    if (!control) return false;
    DWORD_PTR ok = 0;
    if (!send(run, control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(a[1].c_str()), &ok)) return false;
    return ok ? true : fail(run, L"control " + a[0] + L" refused the text");
}

bool cmd_click(Run& run, Args a) {
    HWND control = need_control(run, a[0]);
    return control && send(run, control, BM_CLICK, 0, 0);
}

bool cmd_open(Run& run, Args a) {
    HWND control = need_control(run, a[0]);
    if (!control) return false;
    return PostMessageW(control, BM_CLICK, 0, 0) ? true : fail(run, L"could not post the click");
}

bool cmd_text(Run& run, Args a) {
    HWND control = need_control(run, a[0]);
    return control && settle(run, L"text of " + a[0], quoted(a[1]), [&](std::wstring& got) {
               got = quoted(window_text(control));
               return true;
           });
}

bool cmd_checked(Run& run, Args a) {
    bool want = false;
    if (!parse_flag(a[1], want)) return fail(run, L"expected 0 or 1, not " + a[1]);
    HWND control = need_control(run, a[0]);
    return control && settle(run, L"check state of " + a[0], a[1], [&](std::wstring& got) {
               DWORD_PTR state = 0;
               if (!send(run, control, BM_GETCHECK, 0, 0, &state)) return false;
               got = std::to_wstring(state);
               return true;
           });
}

bool cmd_enabled(Run& run, Args a) {
    bool want = false;
    if (!parse_flag(a[1], want)) return fail(run, L"expected 0 or 1, not " + a[1]);
    HWND control = need_control(run, a[0]);
    return control && settle(run, L"enabled state of " + a[0], a[1], [&](std::wstring& got) {
               got = IsWindowEnabled(control) ? L"1" : L"0";
               return true;
           });
}

// The items of a combo box's list, joined by '|'. Read with the wide messages: the ANSI
// CB_GETLBTEXT of another process's combo box gives only the first character under Wine 8.
bool combo_items(Run& run, HWND control, std::wstring& items) {
    DWORD_PTR count = 0;
    if (!send(run, control, CB_GETCOUNT, 0, 0, &count)) return false;
    if (static_cast<LRESULT>(count) == CB_ERR) return fail(run, L"the control has no list");
    items.clear();
    for (DWORD_PTR i = 0; i < count; ++i) {
        DWORD_PTR length = 0;
        if (!send(run, control, CB_GETLBTEXTLEN, i, 0, &length)) return false;
        std::wstring item(length + 1, L'\0');
        DWORD_PTR copied = 0;
        if (!send(run, control, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item.data()), &copied))
            return false;
        item.resize(static_cast<LRESULT>(copied) == CB_ERR ? 0 : copied);
        if (i) items += L"|";
        items += item;
    }
    return true;
}

bool cmd_list(Run& run, Args a) {
    HWND control = need_control(run, a[0]);
    return control && settle(run, L"list of " + a[0], quoted(a[1]), [&](std::wstring& got) {
               std::wstring items;
               if (!combo_items(run, control, items)) return false;
               got = quoted(items);
               return true;
           });
}

bool cmd_escape(Run& run, Args) {
    if (!need_window(run)) return false;
    // The key goes to the control that has the focus in the tool's thread, where the tool's
    // message loop and its dialog keyboard handling take it, as they take a typed key.
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    HWND target = run.window;
    if (GetGUIThreadInfo(GetWindowThreadProcessId(run.window, nullptr), &info) && info.hwndFocus &&
        (info.hwndFocus == run.window || IsChild(run.window, info.hwndFocus)))
        target = info.hwndFocus;
    UINT scan = MapVirtualKeyW(VK_ESCAPE, MAPVK_VK_TO_VSC);
    LPARAM down = 1 | static_cast<LPARAM>(scan) << 16;
    LPARAM up = down | 0xC0000000L;
    if (!PostMessageW(target, WM_KEYDOWN, VK_ESCAPE, down) || !PostMessageW(target, WM_KEYUP, VK_ESCAPE, up))
        return fail(run, L"could not post the key");
    return true;
}

bool cmd_close(Run& run, Args) {
    if (!need_window(run)) return false;
    return PostMessageW(run.window, WM_CLOSE, 0, 0) ? true : fail(run, L"could not post WM_CLOSE");
}

bool cmd_controls(Run& run, Args) {
    if (!need_window(run)) return false;
    print_controls(run.window);
    return true;
}

bool cmd_windows(Run&, Args) {
    print_windows();
    return true;
}

struct Command {
    const wchar_t* name;
    size_t arg_count;
    bool (*run)(Run&, Args);
};

constexpr Command COMMANDS[] = {
    {L"wait", 2, cmd_wait},       {L"gone", 2, cmd_gone},       {L"box", 4, cmd_box},
    {L"shown", 3, cmd_shown},     {L"responsive", 2, cmd_responsive},
    {L"set", 2, cmd_set},         {L"click", 1, cmd_click},     {L"open", 1, cmd_open},
    {L"text", 2, cmd_text},       {L"checked", 2, cmd_checked}, {L"enabled", 2, cmd_enabled},
    {L"list", 2, cmd_list},       {L"escape", 0, cmd_escape},   {L"close", 0, cmd_close},
    {L"controls", 0, cmd_controls}, {L"windows", 0, cmd_windows},
};

// The argument with each \uXXXX replaced by its character.
std::wstring unescape(std::wstring_view text) {
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\\' && i + 5 < text.size() && text[i + 1] == L'u' &&
            text.substr(i + 2, 4).find_first_not_of(L"0123456789abcdefABCDEF") == std::wstring_view::npos) {
            out += static_cast<wchar_t>(std::wcstoul(std::wstring(text.substr(i + 2, 4)).c_str(), nullptr, 16));
            i += 5;
            continue;
        }
        out += text[i];
    }
    return out;
}

struct Step {
    const Command* command;
    std::vector<std::wstring> args;
};

std::wstring describe(const Step& step) {
    std::wstring text = step.command->name;
    for (const std::wstring& arg : step.args) text += L" " + quoted(arg);
    return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // Plain line feeds: the scenarios read this output on the Linux side.
    _setmode(_fileno(stdout), _O_BINARY);
    // The whole chain is read before anything runs, so a typing error costs no waiting.
    std::vector<Step> steps;
    for (int i = 1; i < argc;) {
        const Command* command = nullptr;
        for (const Command& c : COMMANDS)
            if (std::wstring_view(argv[i]) == c.name) command = &c;
        if (!command) {
            say(L"kelmdrv: unknown command " + quoted(argv[i]));
            return 2;
        }
        if (i + 1 + static_cast<int>(command->arg_count) > argc) {
            say(L"kelmdrv: " + std::wstring(command->name) + L" needs " +
                std::to_wstring(command->arg_count) + L" arguments");
            return 2;
        }
        std::vector<std::wstring> args;
        for (int a = i + 1; a < i + 1 + static_cast<int>(command->arg_count); ++a) args.push_back(unescape(argv[a]));
        steps.push_back({command, std::move(args)});
        i += 1 + static_cast<int>(command->arg_count);
    }
    if (steps.empty()) {
        say(L"usage: kelmdrv COMMAND ARGS... [COMMAND ARGS...]...  (see the head of kelmdrv.cpp)");
        return 2;
    }

    Run run;
    for (size_t n = 0; n < steps.size(); ++n) {
        DWORD start = GetTickCount();
        bool ok = steps[n].command->run(run, steps[n].args);
        std::wstring took = std::to_wstring(GetTickCount() - start) + L" ms";
        if (!ok) {
            say(L"kelmdrv: step " + std::to_wstring(n + 1) + L" FAILED after " + took + L": " +
                describe(steps[n]));
            say(L"kelmdrv: " + run.error);
            print_windows();
            return 1;
        }
        say(L"kelmdrv: " + describe(steps[n]) + L" (" + took + L")");
    }
    return 0;
}
