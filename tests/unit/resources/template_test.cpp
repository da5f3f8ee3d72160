// Reads the dialog template and the icon back from the compiled resources: the resource
// compiler adds styles of its own to some statements, so the source alone proves little.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resources/resource_ids.h"

namespace {

struct Item {
    DWORD style;
    int x, y, cx, cy;
    int id;
    std::string kind;  // window class
    std::string text;
};

struct Template {
    DWORD style;
    int x, y, cx, cy;
    std::string caption;
    int point_size;
    std::string font;
    std::vector<Item> items;
};

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// A name or an ordinal as the template stores it; the predefined window classes by ordinal.
const WORD* read_name(const WORD* at, std::string& out) {
    if (*at == 0xFFFF) {
        switch (at[1]) {
        case 0x80: out = "BUTTON"; break;
        case 0x81: out = "EDIT"; break;
        case 0x82: out = "STATIC"; break;
        case 0x85: out = "COMBOBOX"; break;
        default: out = "#" + std::to_string(at[1]);
        }
        return at + 2;
    }
    std::wstring text(reinterpret_cast<const wchar_t*>(at));
    out = narrow(text);
    return at + text.size() + 1;
}

const WORD* align_dword(const WORD* at, const void* base) {
    size_t offset = reinterpret_cast<const char*>(at) - static_cast<const char*>(base);
    return reinterpret_cast<const WORD*>(static_cast<const char*>(base) + ((offset + 3) & ~size_t{3}));
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

Template read_template() {
    Template t{};
    // The entry asks for the template in lower case; names are matched without regard to case.
    HRSRC found = FindResourceA(nullptr, "kelm_exe", RT_DIALOG);
    EXPECT_NE(found, nullptr);
    if (found == nullptr) return t;
    const void* base = LockResource(LoadResource(nullptr, found));
    const DLGTEMPLATE* header = static_cast<const DLGTEMPLATE*>(base);
    t.style = header->style;
    t.x = header->x;
    t.y = header->y;
    t.cx = header->cx;
    t.cy = header->cy;
    const WORD* at = reinterpret_cast<const WORD*>(header + 1);
    std::string menu, window_class;
    at = read_name(at, menu);
    at = read_name(at, window_class);
    at = read_name(at, t.caption);
    EXPECT_EQ(menu, "");
    EXPECT_EQ(window_class, "");
    if (t.style & DS_SETFONT) {
        t.point_size = *at++;
        at = read_name(at, t.font);
    }
    for (int i = 0; i < header->cdit; ++i) {
        at = align_dword(at, base);
        const DLGITEMTEMPLATE* item = reinterpret_cast<const DLGITEMTEMPLATE*>(at);
        Item read{item->style, item->x, item->y, item->cx, item->cy, static_cast<short>(item->id), "", ""};
        EXPECT_EQ(item->dwExtendedStyle, 0u);
        at = reinterpret_cast<const WORD*>(item + 1);
        at = read_name(at, read.kind);
        read.kind = upper(read.kind);
        at = read_name(at, read.text);
        WORD extra = *at++;
        at = reinterpret_cast<const WORD*>(reinterpret_cast<const char*>(at) + extra);
        t.items.push_back(read);
    }
    return t;
}

constexpr DWORD CHILD = WS_CHILD | WS_VISIBLE;

TEST(DialogTemplate, HeaderAsDesigned) {
    Template t = read_template();
    EXPECT_EQ(t.style, static_cast<DWORD>(WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT));
    EXPECT_EQ((t.style & WS_VISIBLE), 0u);
    EXPECT_EQ(t.x, 88);
    EXPECT_EQ(t.y, 13);
    EXPECT_EQ(t.cx, 241);
    EXPECT_EQ(t.cy, 237);
    EXPECT_EQ(t.caption, "Validate Reference Data by Project");
    EXPECT_EQ(t.point_size, 8);
    EXPECT_EQ(t.font, "System");
}

// Every control in template (and tab) order, with exactly the group and tab stop marks.
TEST(DialogTemplate, ControlsInOrderWithTheirMarks) {
    const DWORD G = WS_GROUP, T = WS_TABSTOP;
    const Item expected[] = {
        {SS_ICON, 22, 8, 18, 20, -1, "STATIC", "KELM_EXE"},
        {SS_LEFT | G, 48, 9, 171, 8, -1, "STATIC", "Quenmar KVR 2D Applications - Validate Ref. Data"},
        {SS_LEFT | G, 48, 17, 137, 8, IDC_STATUS_LINE, "STATIC", "Batch check of reference data"},
        {SS_BLACKRECT, 46, 30, 169, 1, -1, "STATIC", ""},
        {BS_GROUPBOX | G, 6, 37, 111, 30, 204, "BUTTON", "Task"},
        {BS_AUTORADIOBUTTON | T, 13, 49, 30, 10, 301, "BUTTON", "P&&&ID"},
        {BS_AUTORADIOBUTTON, 50, 49, 27, 10, 302, "BUTTON", "P&FD"},
        {BS_AUTORADIOBUTTON, 87, 49, 27, 10, 303, "BUTTON", "I&DM"},
        {SS_LEFT | G, 6, 74, 83, 8, -1, "STATIC", "&Enter project name"},
        {CBS_DROPDOWN | CBS_SORT | WS_VSCROLL | T, 6, 84, 109, 72, 100, "COMBOBOX", ""},
        {BS_GROUPBOX | G, 6, 102, 74, 47, -1, "BUTTON", "Mode"},
        {BS_AUTOCHECKBOX | T, 17, 115, 47, 10, 1034, "BUTTON", "&Run Silent"},
        {BS_AUTOCHECKBOX | T, 17, 130, 60, 10, 1035, "BUTTON", "O&utput to File"},
        {BS_GROUPBOX | G, 133, 41, 102, 116, -1, "BUTTON", "&Type"},
        {BS_AUTORADIOBUTTON | T, 138, 56, 39, 10, 1025, "BUTTON", "All"},
        {BS_AUTORADIOBUTTON, 138, 71, 39, 10, 1026, "BUTTON", "Full"},
        {BS_AUTORADIOBUTTON, 138, 86, 39, 10, 1027, "BUTTON", "Short"},
        {BS_AUTORADIOBUTTON, 188, 56, 39, 10, 1029, "BUTTON", "Report"},
        {BS_AUTORADIOBUTTON, 188, 71, 39, 10, 1030, "BUTTON", "Domain"},
        {BS_AUTORADIOBUTTON, 188, 86, 39, 10, 1032, "BUTTON", "Window"},
        {BS_AUTORADIOBUTTON, 138, 110, 46, 10, 1028, "BUTTON", "All Reports"},
        {BS_AUTORADIOBUTTON, 138, 125, 50, 10, 1024, "BUTTON", "All Domains"},
        {BS_AUTORADIOBUTTON, 138, 140, 53, 10, 1023, "BUTTON", "All Windows"},
        {SS_LEFT | G, 6, 156, 70, 8, 1049, "STATIC", "Fi&le to validate"},
        {ES_AUTOHSCROLL | WS_BORDER | T, 6, 167, 184, 12, 1050, "EDIT", ""},
        {SS_LEFT | G, 6, 185, 64, 10, 1037, "STATIC", "&Output file name"},
        {ES_AUTOHSCROLL | WS_BORDER | T, 6, 195, 184, 12, 1036, "EDIT", ""},
        {BS_PUSHBUTTON | T, 195, 194, 40, 14, 202, "BUTTON", "&Browse...."},
        {BS_DEFPUSHBUTTON | G | T, 41, 215, 40, 14, 1, "BUTTON", "O&K"},
        {BS_PUSHBUTTON | G | T, 97, 215, 40, 14, 2, "BUTTON", "&Cancel"},
        {BS_PUSHBUTTON | G | T, 153, 215, 40, 14, 3, "BUTTON", "&Help"},
        {SS_BLACKRECT, 140, 103, 90, 1, -1, "STATIC", ""},
    };
    Template t = read_template();
    ASSERT_EQ(t.items.size(), std::size(expected));
    for (size_t i = 0; i < t.items.size(); ++i) {
        const Item& got = t.items[i];
        const Item& want = expected[i];
        SCOPED_TRACE("control " + std::to_string(i) + " \"" + want.text + "\"");
        EXPECT_EQ(got.id, want.id);
        EXPECT_EQ(got.kind, want.kind);
        EXPECT_EQ(got.text, want.text);
        EXPECT_EQ(got.style, CHILD | want.style) << std::hex << got.style;
        EXPECT_EQ(got.x, want.x);
        EXPECT_EQ(got.y, want.y);
        EXPECT_EQ(got.cx, want.cx);
        EXPECT_EQ(got.cy, want.cy);
    }
}

// Auto radio buttons clear each other within a group: the group runs from a WS_GROUP control to
// the next one.
TEST(DialogTemplate, RadioButtonsFormTheTaskGroupAndTheTypeGroup) {
    Template t = read_template();
    std::vector<std::vector<int>> radio_groups;
    std::vector<int> current;
    for (const Item& item : t.items) {
        if (item.style & WS_GROUP) {
            if (!current.empty()) radio_groups.push_back(current);
            current.clear();
        }
        if (item.kind == "BUTTON" && (item.style & 0xF) == BS_AUTORADIOBUTTON) current.push_back(item.id);
    }
    if (!current.empty()) radio_groups.push_back(current);
    const std::vector<std::vector<int>> expected = {
        {301, 302, 303}, {1025, 1026, 1027, 1029, 1030, 1032, 1028, 1024, 1023}};
    EXPECT_EQ(radio_groups, expected);
}

TEST(DialogIcon, OneIcon32By32In16Colours) {
    HRSRC found = FindResourceA(nullptr, "KELM_EXE", RT_GROUP_ICON);
    ASSERT_NE(found, nullptr);
    const BYTE* group = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, found)));
    // The group header: reserved, type 1 (icon), count; then one 14-byte entry per image.
    const WORD* words = reinterpret_cast<const WORD*>(group);
    EXPECT_EQ(words[1], 1);
    ASSERT_EQ(words[2], 1);
    const BYTE* entry = group + 6;
    EXPECT_EQ(entry[0], 32);  // width
    EXPECT_EQ(entry[1], 32);  // height
    EXPECT_EQ(entry[2], 16);  // colours
    EXPECT_EQ(*reinterpret_cast<const WORD*>(entry + 6), 4);  // bits per pixel
}

}  // namespace
