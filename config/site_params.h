// The install location and the site parameter file "ntparams.dat".
#pragma once

#include <cstddef>

constexpr int SITE_LINE_COUNT = 14;   // lines of the site parameter file
constexpr size_t SITE_LINE_SIZE = 256; // each line's buffer: at most 255 characters

// Windows' file functions take a path of at most 259 characters (MAX_PATH with its NUL), and no
// file that the tool opens in the product bin directory has a name longer than 12 characters
// ("ntparams.dat"). Together they bound the registry's PathName.
constexpr size_t SYSTEM_PATH_LIMIT = 259;
constexpr size_t PRODUCT_FILE_NAME_LIMIT = 12;

// The 14 lines of the site parameter file, in file order.
struct SiteParameters {
    char app_bin_dir[SITE_LINE_SIZE];
    char resources_dir[SITE_LINE_SIZE];
    char ref_data_dir[SITE_LINE_SIZE];
    char carried_3[SITE_LINE_SIZE];
    char project_db_location[SITE_LINE_SIZE];
    char language[SITE_LINE_SIZE];
    char project_name[SITE_LINE_SIZE];
    char carried_7[SITE_LINE_SIZE];
    char validation_type[SITE_LINE_SIZE];
    char output_file[SITE_LINE_SIZE];
    char file_to_validate[SITE_LINE_SIZE];
    char run_silent[SITE_LINE_SIZE];
    char carried_12[SITE_LINE_SIZE];
    char output_to_file[SITE_LINE_SIZE];
};

// Line i of the parameters, 0 to SITE_LINE_COUNT - 1, in file order.
using SiteLineField = char (SiteParameters::*)[SITE_LINE_SIZE];
inline constexpr SiteLineField SITE_LINES[SITE_LINE_COUNT] = {
    &SiteParameters::app_bin_dir,   &SiteParameters::resources_dir,
    &SiteParameters::ref_data_dir,  &SiteParameters::carried_3,
    &SiteParameters::project_db_location, &SiteParameters::language,
    &SiteParameters::project_name,  &SiteParameters::carried_7,
    &SiteParameters::validation_type, &SiteParameters::output_file,
    &SiteParameters::file_to_validate, &SiteParameters::run_silent,
    &SiteParameters::carried_12,    &SiteParameters::output_to_file,
};
inline char* site_line(SiteParameters& p, int i) { return p.*SITE_LINES[i]; }

// Held for the whole run: the registry's PathName followed by "binnt", and the 14 lines.
extern char product_bin_dir[SITE_LINE_SIZE];
extern SiteParameters site_parameters;
