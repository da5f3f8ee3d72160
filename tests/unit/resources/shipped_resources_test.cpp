// Reads the manifests and the version resources back from the programs that ship (built apart,
// in shipped/bin), as Windows reads them: what the source says proves little once the resource
// compiler has had it.
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "resources/kelm_version.h"

namespace {

const std::string SHIPPED = KELM_SHIPPED_DIR;
const std::string VERSION_TEXT = KELM_VERSION_TEXT;
const std::string MANIFEST_VERSION = VERSION_TEXT + ".0";

constexpr char ASM_V1[] = "urn:schemas-microsoft-com:asm.v1";
constexpr char ASM_V3[] = "urn:schemas-microsoft-com:asm.v3";
constexpr char COMPATIBILITY[] = "urn:schemas-microsoft-com:compatibility.v1";
constexpr char WINDOWS_SETTINGS[] = "http://schemas.microsoft.com/SMI/2005/WindowsSettings";

// One element of a manifest: its name, attributes, namespace (its own xmlns or its parent's),
// whether it declared that namespace itself, its text and its parent.
struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::string ns;
    bool declares = false;
    std::string text;
    int parent = -1;
};

// The manifest's elements in document order; `error` says what does not parse. Enough XML for
// a manifest: a declaration, elements with double-quoted attributes, text, comments.
std::vector<Element> parse(const std::string& xml, std::string& error) {
    std::vector<Element> elements;
    std::vector<int> open;
    size_t i = xml.find("?>");
    i = i == std::string::npos ? xml.size() : i + 2;
    while (i < xml.size() && error.empty()) {
        if (xml[i] != '<') {
            size_t next = xml.find('<', i);
            if (next == std::string::npos) next = xml.size();
            if (!open.empty()) elements[static_cast<size_t>(open.back())].text += xml.substr(i, next - i);
            i = next;
            continue;
        }
        if (xml.compare(i, 4, "<!--") == 0) {
            size_t end = xml.find("-->", i);
            if (end == std::string::npos) error = "a comment does not end";
            i = end + 3;
            continue;
        }
        size_t end = xml.find('>', i);
        if (end == std::string::npos) {
            error = "a tag does not end";
            break;
        }
        std::string tag = xml.substr(i + 1, end - i - 1);
        i = end + 1;
        if (!tag.empty() && tag[0] == '/') {
            if (open.empty() || elements[static_cast<size_t>(open.back())].name != tag.substr(1)) error = "</" + tag + "> closes nothing";
            else open.pop_back();
            continue;
        }
        bool empty = !tag.empty() && tag.back() == '/';
        if (empty) tag.pop_back();
        Element e;
        size_t at = tag.find_first_of(" \t\r\n");
        e.name = tag.substr(0, at);
        while (at != std::string::npos && error.empty()) {
            at = tag.find_first_not_of(" \t\r\n", at);
            if (at == std::string::npos) break;
            size_t equals = tag.find('=', at);
            if (equals == std::string::npos || equals + 1 >= tag.size() || tag[equals + 1] != '"') {
                error = "an attribute of <" + e.name + "> is not name=\"value\"";
                break;
            }
            size_t close = tag.find('"', equals + 2);
            if (close == std::string::npos) {
                error = "an attribute of <" + e.name + "> does not end";
                break;
            }
            std::string name = tag.substr(at, equals - at);
            if (e.attributes.count(name)) error = "<" + e.name + "> has " + name + " twice";
            e.attributes[name] = tag.substr(equals + 2, close - equals - 2);
            at = close + 1;
        }
        e.parent = open.empty() ? -1 : open.back();
        auto own = e.attributes.find("xmlns");
        e.declares = own != e.attributes.end();
        e.ns = e.declares ? own->second : (e.parent < 0 ? "" : elements[static_cast<size_t>(e.parent)].ns);
        elements.push_back(e);
        if (!empty) open.push_back(static_cast<int>(elements.size() - 1));
    }
    if (error.empty() && !open.empty()) error = "<" + elements[static_cast<size_t>(open.back())].name + "> is not closed";
    return elements;
}

std::string manifest_of(const std::string& file) {
    HMODULE module = LoadLibraryExA((SHIPPED + "\\" + file).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) return "";
    std::string text;
    // Resource 1 of type RT_MANIFEST: the one the loader reads for a program.
    if (HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24))) {
        const char* bytes = static_cast<const char*>(LockResource(LoadResource(module, found)));
        text.assign(bytes, SizeofResource(module, found));
    }
    FreeLibrary(module);
    return text;
}

const Element* find(const std::vector<Element>& elements, const std::string& name) {
    for (const Element& e : elements)
        if (e.name == name) return &e;
    return nullptr;
}

// The rules the manifests follow so that Windows XP SP3's parser takes them (docs/manifests.md),
// and what every later Windows is asked for.
void check_manifest(const std::string& file, bool dialog) {
    SCOPED_TRACE(file);
    const std::string xml = manifest_of(file);
    ASSERT_FALSE(xml.empty()) << "no manifest";
    // UTF-8 without a byte order mark, the declaration first, plain ASCII.
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>", 0), 0u);
    for (char c : xml) EXPECT_LT(static_cast<unsigned char>(c), 0x80u);

    std::string error;
    const std::vector<Element> elements = parse(xml, error);
    ASSERT_EQ(error, "");
    ASSERT_FALSE(elements.empty());
    EXPECT_EQ(elements[0].name, "assembly");
    EXPECT_EQ(elements[0].ns, ASM_V1);
    EXPECT_EQ(elements[0].attributes.at("manifestVersion"), "1.0");
    const std::set<std::string> xp_knows = {"assembly", "assemblyIdentity", "description", "dependency", "dependentAssembly"};
    for (const Element& e : elements) {
        SCOPED_TRACE(e.name);
        // No prefixes, at most one namespace declared on an element (XP SP2's parser fails on
        // two), and only the elements XP knows in its own namespace: any other sits in a
        // namespace of its own, declared on it or above it, which XP leaves alone.
        EXPECT_EQ(e.name.find(':'), std::string::npos);
        for (const auto& attribute : e.attributes) {
            EXPECT_NE(attribute.first.rfind("xmlns:", 0), 0u);
        }
        if (e.ns == ASM_V1) {
            EXPECT_TRUE(xp_knows.count(e.name));
        }
    }

    // The program's own identity, first, with the build's version.
    ASSERT_GE(elements.size(), 2u);
    const Element& identity = elements[1];
    EXPECT_EQ(identity.name, "assemblyIdentity");
    EXPECT_EQ(identity.parent, 0);
    EXPECT_EQ(identity.attributes.at("type"), "win32");
    EXPECT_EQ(identity.attributes.at("version"), MANIFEST_VERSION);
    EXPECT_EQ(identity.attributes.at("processorArchitecture"), "x86");
    EXPECT_EQ(identity.attributes.at("name").find(' '), std::string::npos);

    // asInvoker: a write that the directory refuses fails, with no private copy on the side.
    const Element* level = find(elements, "requestedExecutionLevel");
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->ns, ASM_V3);
    EXPECT_EQ(level->attributes.at("level"), "asInvoker");
    EXPECT_EQ(level->attributes.at("uiAccess"), "false");

    std::set<std::string> supported;
    for (const Element& e : elements) {
        if (e.name != "supportedOS") continue;
        EXPECT_EQ(e.ns, COMPATIBILITY);
        supported.insert(e.attributes.at("Id"));
    }
    EXPECT_EQ(supported, (std::set<std::string>{
                             "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  // Vista
                             "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // 7
                             "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // 8
                             "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // 8.1
                             "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // 10 and 11
                         }));

    const Element* dpi = find(elements, "dpiAware");
    const Element* dependent = find(elements, "dependentAssembly");
    if (!dialog) {
        // A console program: the console draws its text, and it needs no common controls.
        EXPECT_EQ(dpi, nullptr);
        EXPECT_EQ(dependent, nullptr);
        return;
    }
    ASSERT_NE(dpi, nullptr);
    EXPECT_EQ(dpi->ns, WINDOWS_SETTINGS);
    EXPECT_EQ(dpi->text, "true");  // system DPI awareness; "true/pm" would be per monitor
    EXPECT_EQ(elements[static_cast<size_t>(dpi->parent)].name, "windowsSettings");
    EXPECT_EQ(elements[static_cast<size_t>(elements[static_cast<size_t>(dpi->parent)].parent)].ns, ASM_V3);
    ASSERT_NE(dependent, nullptr);
    const Element* controls = nullptr;
    for (const Element& e : elements)
        if (e.name == "assemblyIdentity" && e.parent >= 0 && elements[static_cast<size_t>(e.parent)].name == "dependentAssembly")
            controls = &e;
    ASSERT_NE(controls, nullptr);
    EXPECT_EQ(controls->attributes, (std::map<std::string, std::string>{{"type", "win32"},
                                                                        {"name", "Microsoft.Windows.Common-Controls"},
                                                                        {"version", "6.0.0.0"},
                                                                        {"processorArchitecture", "x86"},
                                                                        {"publicKeyToken", "6595b64144ccf1df"},
                                                                        {"language", "*"}}));
}

TEST(ShippedResources, ManifestsOfTheProgramsFollowTheRules) {
    check_manifest("kelm.exe", true);
    check_manifest("kfadmin.exe", false);
}

std::string version_text(const std::vector<char>& info, const char* name) {
    char* value = nullptr;
    UINT length = 0;
    std::string path = std::string("\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueA(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &length) || value == nullptr) return "(none)";
    return std::string(value, length > 0 && value[length - 1] == '\0' ? length - 1 : length);
}

// Every shipped file carries the build's one version, numbers and texts alike.
TEST(ShippedResources, VersionOfEveryShippedFile) {
    struct Case {
        const char* file;
        DWORD type;
    } cases[] = {{"kelm.exe", VFT_APP}, {"kvrmount.dll", VFT_DLL}, {"kfadmin.exe", VFT_APP}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = SHIPPED + "\\" + c.file;
        DWORD ignored = 0;
        DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
        ASSERT_GT(size, 0u);
        std::vector<char> info(size);
        ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, info.data()));
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
        ASSERT_EQ(length, sizeof *fixed);
        EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
        EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(KELM_VERSION_MAJOR << 16 | KELM_VERSION_MINOR));
        EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(KELM_VERSION_PATCH << 16));
        EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
        EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
        EXPECT_EQ(fixed->dwFileType, c.type);
        EXPECT_EQ(version_text(info, "FileVersion"), VERSION_TEXT);
        EXPECT_EQ(version_text(info, "ProductVersion"), VERSION_TEXT);
        EXPECT_EQ(version_text(info, "OriginalFilename"), c.file);
        EXPECT_NE(version_text(info, "FileDescription"), "(none)");
    }
}

// The shipped kfadmin.exe prints the version its resource gives.
TEST(ShippedResources, KfadminPrintsTheVersionOfItsResource) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    ASSERT_TRUE(CreatePipe(&read, &write, &inherit, 0));
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write;
    startup.hStdError = write;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process{};
    std::string command = "\"" + SHIPPED + "\\kfadmin.exe\" --version";
    ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process));
    CloseHandle(write);
    std::string out;
    char buffer[256];
    DWORD got = 0;
    while (ReadFile(read, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    CloseHandle(read);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(out, "kfadmin " + VERSION_TEXT + "\r\n");
}

}  // namespace
