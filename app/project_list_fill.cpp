#include "app/project_list_fill.h"

// Until the project path resolution and the project database are part of the tool, there is no
// list to show: the combo box stays empty and any typed project name is taken.
int fill_project_list(platform::Window) { return 1; }
