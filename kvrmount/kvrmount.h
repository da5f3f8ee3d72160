// The network mount library: makes a node's (host's) files reachable under a local path.
// A DLL beside kelm.exe in the Windows build, a static library natively.
#pragma once

#if defined(_WIN32) && defined(KVRMOUNT_BUILDING_DLL)
#define KVRMOUNT_API __declspec(dllexport)
#elif defined(_WIN32)
#define KVRMOUNT_API __declspec(dllimport)
#else
#define KVRMOUNT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Mounts `path` of `node` and writes the local path under which it is reached into local_path
// (the caller's buffer holds 256 bytes). Returns 1 when mounted, 0 when not. `flag` is always 0.
KVRMOUNT_API int KVRMOUNT_filesystem_mount(const char* node, const char* path, char* local_path, int flag);

// Releases whatever the mounts made; harmless when nothing is mounted.
KVRMOUNT_API void KVRMOUNT_unmount_all(void);

#ifdef __cplusplus
}
#endif
