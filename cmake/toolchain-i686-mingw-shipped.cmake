# Cross build of the programs that ship (kelm.exe, kvrmount.dll, kfadmin.exe) with mingw-w64 in
# its win32 thread model: the posix thread layer, linked in statically, imports functions that
# Windows XP lacks (GetTickCount64), and the shipped programs use no threads.
set(CMAKE_C_COMPILER   i686-w64-mingw32-gcc-win32)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-i686-common.cmake)
