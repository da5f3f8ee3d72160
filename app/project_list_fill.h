// The project list of the validation dialog.
#pragma once

#include "platform/platform.h"

// Fills the project combo box from the project database named by the site parameters'
// project_db_location. Returns 1 when the project database is usable, or when no location is
// set; 0 when the location cannot be reached or holds no project, so that the caller can ask
// whether to go on without a list.
int fill_project_list(platform::Window dialog);
