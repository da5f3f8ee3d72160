#include "kvrmount/kvrmount.h"

// Nothing can be mounted yet: every mount is refused and there is nothing to release.
extern "C" int KVRMOUNT_filesystem_mount(const char*, const char*, char*, int) { return 0; }
extern "C" void KVRMOUNT_unmount_all(void) {}
