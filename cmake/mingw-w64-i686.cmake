# Cross build for 32-bit Windows with Debian's mingw-w64 (posix threads).
set(qvreg_mingw_arch i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
