// Temporary: the system layer's existence test, until the library's system layer lands.
#include <unistd.h>
int kf_sys_access(const char* path, int mode) { return ::access(path, mode) == 0 ? 0 : -1; }
