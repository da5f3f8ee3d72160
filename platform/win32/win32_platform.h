// What the Windows entry hands to the Windows implementation of the platform seam.
#pragma once

#include <windows.h>

namespace platform::win32 {

// The module whose string table and dialog template the tool uses; kept by the entry at start.
void set_instance(HINSTANCE instance);
HINSTANCE instance();

}  // namespace platform::win32
