# Cross build for 32-bit Windows with mingw-w64 in its posix thread model, so that std::mutex
# exists for GoogleTest: the unit tests and the scenarios' driver. The programs that ship are
# built by toolchain-i686-mingw-shipped.cmake, without that thread layer.
set(CMAKE_C_COMPILER   i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-i686-common.cmake)
