// The install location from the registry and the site parameter file "ntparams.dat".
#pragma once

// The registry key under HKEY_LOCAL_MACHINE and its value that name the install directory.
inline constexpr char INSTALL_KEY[] = "SOFTWARE\\Quenmar\\KVR2D\\CurrentVersion";
inline constexpr char INSTALL_VALUE[] = "PathName";

// Sets product_bin_dir from the registry value PathName, reads the 14 lines of ntparams.dat into
// site_parameters and lets PROJ_ADDR and PROJ_FILE replace the project database location.
// Returns 1 when loaded, 0 after it has shown why not.
int load_site_parameters();

// Writes the 14 lines to ntparams.dat, keeping the file's own permissions and attributes:
// through ntparams.new put in its place where the directory allows it, else over the old text
// in the file itself. Returns 1 when the file holds the new lines, 0 after it has shown why not;
// the file then holds what it held before.
int save_site_parameters();
