// The Windows implementation of the platform seam, run under Wine: the calls that need no
// window (texts, registry, environment, files, system error texts).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/win32/win32_platform.h"
#include "resources/resource_ids.h"

namespace {

class Win32PlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::win32::set_instance(GetModuleHandleA(nullptr));
        dir = std::filesystem::temp_directory_path() /
              ("kelm-seam-" + std::to_string(GetCurrentProcessId()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string path(const std::string& name) { return (dir / name).string(); }
    void write(const std::string& file, const char* text) {
        std::FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    }
    std::filesystem::path dir;
};

// The string table compiled into the program holds exactly the one list of texts.
TEST_F(Win32PlatformTest, StringTableHoldsTheListOfTexts) {
    for (int number = 0; number < 1000; ++number) {
        char buffer[256] = "stale";
        int length = platform::load_text(number, buffer, sizeof buffer);
        const char* text = kelm_string_text(number);
        SCOPED_TRACE(number);
        if (text == nullptr) {
            EXPECT_EQ(length, 0);
            EXPECT_STREQ(buffer, "");
        } else {
            EXPECT_STREQ(buffer, text);
            EXPECT_EQ(length, static_cast<int>(std::strlen(text)));
        }
    }
    char small[10];
    EXPECT_EQ(platform::load_text(IDS_SETUP_CAPTION, small, sizeof small), 9);
    EXPECT_STREQ(small, "Setup pro");
}

TEST_F(Win32PlatformTest, EnvironmentValuesAreReadWhole) {
    std::string long_value(5000, 'v');
    SetEnvironmentVariableA("KELM_SEAM_LONG", long_value.c_str());
    SetEnvironmentVariableA("KELM_SEAM_EMPTY", "");
    SetEnvironmentVariableA("KELM_SEAM_UNSET", nullptr);
    EXPECT_EQ(platform::env_get("KELM_SEAM_LONG"), long_value);
    EXPECT_EQ(platform::env_get("KELM_SEAM_EMPTY"), std::string());
    EXPECT_EQ(platform::env_get("KELM_SEAM_UNSET"), std::nullopt);
}

TEST_F(Win32PlatformTest, RegistryValuesAreReadAsText) {
    const char* key_name = "SOFTWARE\\KelmSeamTest";
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    auto set = [&](const char* name, DWORD type, const std::string& data, bool with_nul) {
        RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                       static_cast<DWORD>(data.size() + (with_nul ? 1 : 0)));
    };
    set("PathName", REG_SZ, "C:\\kvr\\", true);
    set("Expand", REG_EXPAND_SZ, "%TMP%\\kvr", true);
    set("NoNul", REG_BINARY, "abc", false);
    set("Big", REG_SZ, std::string(3000, 'b'), true);
    RegCloseKey(key);

    char buffer[2048];
    struct Case {
        const char* value;
        bool read;
        const char* text;
    };
    const Case cases[] = {
        {"PathName", true, "C:\\kvr\\"},
        {"Expand", true, "%TMP%\\kvr"},
        {"NoNul", true, "abc"},
        {"Big", false, nullptr},
        {"Missing", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(platform::registry_read_text(key_name, c.value, buffer, sizeof buffer), c.read);
        if (c.read) {
            EXPECT_STREQ(buffer, c.text);
        }
    }
    EXPECT_FALSE(platform::registry_read_text("SOFTWARE\\KelmSeamTest\\Missing", "PathName", buffer, sizeof buffer));
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, key_name);
}

TEST_F(Win32PlatformTest, FileTests) {
    std::string present = path("present.txt");
    write(present, "x");
    EXPECT_TRUE(platform::file_exists(present.c_str()));
    EXPECT_TRUE(platform::can_open_for_read(present.c_str()));
    EXPECT_FALSE(platform::file_exists(path("absent.txt").c_str()));
    EXPECT_FALSE(platform::can_open_for_read(path("absent.txt").c_str()));

    // Longer than the 128 bytes that OpenFile keeps of a path.
    std::string deep = path(std::string(150, 'd') + ".txt");
    write(deep, "x");
    EXPECT_GT(deep.size(), 150u);
    EXPECT_TRUE(platform::can_open_for_read(deep.c_str()));
    // A directory is not a file that can be read.
    EXPECT_FALSE(platform::can_open_for_read(dir.string().c_str()));
}

std::string read(const std::string& file) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) return "<missing>";
    char text[64] = {};
    size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    return std::string(text, n);
}

// The replaced file keeps its own attributes (a move would give it the new file's), and the
// backup name is free again after.
TEST_F(Win32PlatformTest, ReplaceFileKeepsTheReplacedFilesAttributes) {
    std::string old_file = path("old.dat");
    std::string new_file = path("new.dat");
    std::string backup = path("old.bak");
    write(old_file, "old");
    write(new_file, "new");
    ASSERT_TRUE(SetFileAttributesA(old_file.c_str(), FILE_ATTRIBUTE_HIDDEN));
    ASSERT_NE(GetFileAttributesA(old_file.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
    EXPECT_TRUE(platform::replace_file(new_file.c_str(), old_file.c_str(), backup.c_str()));
    EXPECT_EQ(read(old_file), "new");
    EXPECT_FALSE(std::filesystem::exists(new_file));
    EXPECT_FALSE(std::filesystem::exists(backup));
    // Wine's ReplaceFile moves the new file without the old one's attributes (Windows documents
    // that it keeps them): under Wine this is said, not checked.
    const bool wine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
    if (wine) {
        std::printf("under Wine: the kept attributes of ReplaceFile are not checked\n");
    } else {
        EXPECT_NE(GetFileAttributesA(old_file.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
    }

    // A replacement that is not there changes nothing; a replaced file that is not there is made.
    EXPECT_FALSE(platform::replace_file(path("absent.dat").c_str(), old_file.c_str(), backup.c_str()));
    EXPECT_EQ(read(old_file), "new");
    write(new_file, "first");
    EXPECT_TRUE(platform::replace_file(new_file.c_str(), path("made.dat").c_str(), backup.c_str()));
    EXPECT_EQ(read(path("made.dat")), "first");
}

TEST_F(Win32PlatformTest, TruncateFileCutsAnOpenFile) {
    std::string file = path("cut.dat");
    write(file, "0123456789");
    std::FILE* f = std::fopen(file.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite("ab", 1, 2, f), 2u);
    EXPECT_TRUE(platform::truncate_file(f, 4));
    std::fclose(f);
    EXPECT_EQ(read(file), "ab23");
}

// The job's values in the console's code page: a Western system's (ANSI 1252, OEM 437, as a
// fresh prefix has them) holds é and Ü at other bytes and has no euro sign.
TEST_F(Win32PlatformTest, ConsoleCodePageHoldsWhatItCanExactly) {
    EXPECT_EQ(platform::to_console_code_page("C:\\R&D ^%x%"), "C:\\R&D ^%x%");
    EXPECT_EQ(platform::to_console_code_page(""), "");
    if (GetACP() != 1252 || GetOEMCP() != 437) {
        GTEST_SKIP() << "code pages " << GetACP() << " and " << GetOEMCP() << ", not 1252 and 437";
    }
    EXPECT_EQ(platform::to_console_code_page("Pr\xFC" "fung \xE9t\xE9 \xDC"), "Pr\x81" "fung \x82t\x82 \x9A");
    EXPECT_EQ(platform::to_console_code_page("5 \x80"), std::nullopt);
    // No look-alike in place of a missing character: 1252's curly quote is not 437's.
    EXPECT_EQ(platform::to_console_code_page("\x93x\x94"), std::nullopt);
    // The non-breaking space is 437's byte 0xFF, which cmd takes for a blank.
    EXPECT_EQ(platform::to_console_code_page("a\xA0" "b"), "a\xFF" "b");
}

// The ANSI code page's characters as the system counts them. The suite runs this test under the
// code page of a fresh prefix (1252) and again under 932 (platform_win32_test.code_page_932).
TEST_F(Win32PlatformTest, AnsiCharactersOfOneOrTwoBytes) {
    const std::string_view text = "P\x83\x7C" "1\x83";
    const UINT code_page = GetACP();
    ASSERT_TRUE(code_page == 1252 || code_page == 932) << "code page " << code_page;
    if (code_page == 932) {
        EXPECT_EQ(platform::ansi_character_length(text, 0), 1u);
        EXPECT_EQ(platform::ansi_character_length(text, 1), 2u);  // its second byte is '|'
        EXPECT_EQ(platform::ansi_character_length(text, 3), 1u);
        EXPECT_EQ(platform::ansi_character_length(text, 4), 1u);  // a lead byte with nothing after it
        // Its console has two bytes a character: ASCII only.
        EXPECT_EQ(platform::to_console_code_page("\x83\x7C"), std::nullopt);
    } else {
        for (size_t at = 0; at < text.size(); ++at) EXPECT_EQ(platform::ansi_character_length(text, at), 1u) << at;
    }
}

// The interpreter's delayed expansion as the registry sets it: the user's value before the
// machine's, either of them absent, as a REG_DWORD or a REG_SZ (the interpreter takes both).
TEST_F(Win32PlatformTest, DelayedExpansionIsReadFromTheRegistry) {
    const char* key_name = "Software\\Microsoft\\Command Processor";
    auto set = [&](HKEY root, std::optional<DWORD> value) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(root, key_name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
        if (value) {
            RegSetValueExA(key, "DelayedExpansion", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*value), sizeof *value);
        } else {
            RegDeleteValueA(key, "DelayedExpansion");
        }
        RegCloseKey(key);
    };
    struct Case {
        std::optional<DWORD> machine, user;
        bool on;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, false}, {1, std::nullopt, true}, {1, 0, false},
        {0, 1, true},                        {std::nullopt, 1, true}, {0, std::nullopt, false},
    };
    for (const Case& c : cases) {
        set(HKEY_LOCAL_MACHINE, c.machine);
        set(HKEY_CURRENT_USER, c.user);
        EXPECT_EQ(platform::delayed_expansion_on(), c.on)
            << "machine " << c.machine.value_or(9) << ", user " << c.user.value_or(9);
    }
    set(HKEY_LOCAL_MACHINE, std::nullopt);
    for (const char* text : {"1", "0"}) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, key_name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(key, "DelayedExpansion", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 2);
        RegCloseKey(key);
        EXPECT_EQ(platform::delayed_expansion_on(), text[0] == '1') << "REG_SZ " << text;
    }
    set(HKEY_LOCAL_MACHINE, std::nullopt);
    set(HKEY_CURRENT_USER, std::nullopt);
}

TEST_F(Win32PlatformTest, SystemErrorTextComesFromTheSystem) {
    std::string text = platform::system_error_text(ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("error 2"), std::string::npos) << text;
    // A text with an insert is shown with the insert as it stands, not empty: the failed start
    // of a job that is no program gives this one.
    EXPECT_NE(platform::system_error_text(ERROR_BAD_EXE_FORMAT).find("%1"), std::string::npos)
        << platform::system_error_text(ERROR_BAD_EXE_FORMAT);
    // A code the system has no text for is named by its number.
    EXPECT_EQ(platform::system_error_text(0x2FFFFFFF), "error 805306367");
}

}  // namespace
