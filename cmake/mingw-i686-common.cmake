# What both cross toolchains share: 32-bit Windows, windres for the resources, the mingw-w64
# sysroot, every program linked statically (no mingw DLL at run time), and the Windows version
# the programs are written for: Windows XP SP3, so that the headers offer nothing newer.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(KELM_WINDOWS_VERSION "-D_WIN32_WINNT=0x0501 -DWINVER=0x0501 -DNTDDI_VERSION=0x05010300")
set(CMAKE_C_FLAGS_INIT "${KELM_WINDOWS_VERSION}")
set(CMAKE_CXX_FLAGS_INIT "${KELM_WINDOWS_VERSION}")
set(CMAKE_RC_FLAGS_INIT "${KELM_WINDOWS_VERSION}")

set(CMAKE_EXE_LINKER_FLAGS_INIT    "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
