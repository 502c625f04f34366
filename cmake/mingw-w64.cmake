# Cross build for 64-bit Windows with Debian's MinGW-w64:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# Programs are linked statically, so the .exe files need no runtime DLLs
# beside them, and built programs run under Wine through cmake/wine-run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VG_MINGW x86_64-w64-mingw32)
# The posix thread model brings the whole C++ thread library; linked
# statically it costs nothing at run time.
find_program(CMAKE_C_COMPILER NAMES ${VG_MINGW}-gcc-posix ${VG_MINGW}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${VG_MINGW}-g++-posix ${VG_MINGW}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${VG_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VG_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No link time in the programs' headers: the same source gives the same
# bytes (the Windows zip is built twice alike, scripts/test-package).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
