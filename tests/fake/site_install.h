// A product install in a fresh temporary directory, for the tests that load or save the site
// parameter file through the fake registry.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fake {

struct SiteInstall {
    std::filesystem::path root;  // the temporary directory; remove_site_install deletes it
    std::string path_name;       // the registry value PathName, set in the fake registry
    std::string params_file;     // where the tool keeps ntparams.dat: PathName, "binnt", "\ntparams.dat"
    std::string new_params_file; // the file a save writes before putting it in place
};

// Creates the directory and its product bin directory and sets the fake registry to it.
SiteInstall make_site_install();
void remove_site_install(const SiteInstall& install);

// The 14 (or any number of) lines, each followed by CR LF, as the tool writes them.
std::string site_file_text(const std::vector<std::string>& lines);

void write_bytes(const std::string& path, std::string_view bytes);
// The whole file, or "<missing>" when it cannot be opened.
std::string read_bytes(const std::string& path);

}  // namespace fake
