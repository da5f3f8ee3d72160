// A typical site for the job's tests: every value plain, output to a named file.
#pragma once

#include "common/bounded_text.h"
#include "config/site_params.h"

inline SiteParameters typical_job_site() {
    SiteParameters p{};
    copy_text(p.app_bin_dir, "C:\\KVR2D\\bin");
    copy_text(p.resources_dir, "C:\\KVR2D\\resources");
    copy_text(p.ref_data_dir, "C:\\KVR2D\\refdata");
    copy_text(p.carried_3, "C:\\KVR2D\\work");
    copy_text(p.project_db_location, "C:\\KVR2D\\projdb");
    copy_text(p.language, "ENGLISH");
    copy_text(p.project_name, "PLANT1");
    copy_text(p.carried_7, "1");
    copy_text(p.validation_type, "ONE_REPORT");
    copy_text(p.output_file, "C:\\out\\val.txt");
    copy_text(p.file_to_validate, "LINE_LIST");
    copy_text(p.run_silent, "NO");
    copy_text(p.carried_12, "0");
    copy_text(p.output_to_file, "YES");
    return p;
}
