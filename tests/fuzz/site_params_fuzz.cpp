// Loads arbitrary bytes as the site parameter file through the in-memory platform, saves the
// lines and loads the saved file again. Besides the sanitizers it checks what no input may break:
// every line stays a text of at most 255 characters within its buffer, the save writes exactly
// the 14 lines each followed by CR LF, and the saved file reads back to the same lines.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/site_file.h"
#include "config/site_params.h"
#include "tests/fake/fake_platform.h"
#include "tests/fake/site_install.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using fuzz::require;

const fake::SiteInstall& install() {
    static const fake::SiteInstall site = [] {
        fake::reset();
        return fake::make_site_install();
    }();
    static const bool cleaned_at_exit = std::atexit([] { fake::remove_site_install(site); }) == 0;
    (void)cleaned_at_exit;
    return site;
}

// The lines as texts, each checked to end within its buffer.
std::vector<std::string> lines_now() {
    std::vector<std::string> lines;
    for (int i = 0; i < SITE_LINE_COUNT; ++i) {
        const char* line = site_line(site_parameters, i);
        size_t length = strnlen(line, SITE_LINE_SIZE);
        require(length < SITE_LINE_SIZE, "a line ends within its buffer");
        lines.emplace_back(line, length);
    }
    return lines;
}

// The lines that a file saved from `lines` gives back, as text mode reads: a Ctrl-Z ends the
// file, the lines after it keep what they held (nothing here), and of a line that ends in a
// carriage return that one goes with the line end that the save puts after it.
std::vector<std::string> read_back_as_text(const std::vector<std::string>& lines) {
    std::vector<std::string> back(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t end = lines[i].find('\x1A');
        if (end != std::string::npos) {
            back[i] = lines[i].substr(0, end);
            break;
        }
        back[i] = lines[i];
        if (!back[i].empty() && back[i].back() == '\r') back[i].pop_back();
    }
    return back;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fake::SiteInstall& site = install();
    fake::state().messages.clear();
    std::memset(&site_parameters, 0, sizeof site_parameters);
    std::memset(product_bin_dir, 0, sizeof product_bin_dir);
    fake::write_bytes(site.params_file, std::string_view(reinterpret_cast<const char*>(data), size));

    require(load_site_parameters() == 1, "any readable file loads");
    const std::vector<std::string> first = lines_now();

    require(save_site_parameters() == 1, "the save succeeds");
    std::string expected;
    for (const std::string& line : first) expected += line + "\r\n";
    require(fake::read_bytes(site.params_file) == expected, "the save writes the 14 lines with CR LF");

    std::memset(&site_parameters, 0, sizeof site_parameters);
    require(load_site_parameters() == 1, "the saved file loads");
    require(lines_now() == read_back_as_text(first), "the saved file reads back to the same lines");
    require(fake::state().messages.empty(), "nothing is reported");
    return 0;
}
