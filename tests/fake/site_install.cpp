#include "tests/fake/site_install.h"

#include <cstdio>
#include <random>

#include "tests/fake/fake_platform.h"

namespace fake {

SiteInstall make_site_install() {
    SiteInstall install;
    // Unique per process: test processes of several build trees may run at the same time.
    std::random_device device;
    install.root = std::filesystem::temp_directory_path() /
                   ("kelm-site-" + std::to_string(device()) + "-" + std::to_string(device()));
    std::filesystem::create_directories(install.root);
    // "binnt" follows PathName directly, so PathName ending in "site_" gives the bin directory
    // "site_binnt". Natively the backslash before "ntparams.dat" is part of a file name; under
    // Windows it separates the directory. Either way the tool and the tests name the same file.
    install.path_name = (install.root / "site_").string();
    std::filesystem::create_directories(install.path_name + "binnt");
    install.params_file = install.path_name + "binnt\\ntparams.dat";
    install.new_params_file = install.path_name + "binnt\\ntparams.new";
    state().registry_path_name = install.path_name;
    return install;
}

void remove_site_install(const SiteInstall& install) {
    std::error_code ignored;
    std::filesystem::remove_all(install.root, ignored);
}

std::string site_file_text(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

void write_bytes(const std::string& path, std::string_view bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return;
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

std::string read_bytes(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return "<missing>";
    std::string bytes;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, n);
    std::fclose(file);
    return bytes;
}

}  // namespace fake
