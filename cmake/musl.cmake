# Linux build against musl, Debian's musl-tools, linked statically:
#   cmake -S . -B build-musl -DCMAKE_TOOLCHAIN_FILE=cmake/musl.cmake -DVG_TESTS=OFF
# An ordinary configure builds the program this way by itself where it can
# (musl-program.cmake); this file is the toolchain of that build.
#
# The web front starts the program once per request. glibc spends a good part
# of a millisecond before main on some virtual machines (it asks the processor
# for its features and caches dozens of times, and each question traps to the
# hypervisor); musl starts with next to nothing. The program needs only the C
# library: no exceptions, no allocation, no C++ runtime, so g++ compiles it
# against musl's headers and the C++ wrappers (<cstdio> and the like) and it
# links with musl alone. The tests and stand-in CLIs use the C++ library and
# stay on the host's C library.
set(CMAKE_SYSTEM_NAME Linux)

find_program(CMAKE_C_COMPILER NAMES gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES g++ REQUIRED)

set(vg_gxx ${CMAKE_CXX_COMPILER})
include(${CMAKE_CURRENT_LIST_DIR}/musl-paths.cmake)
if(NOT EXISTS ${VG_MUSL_SPECS} OR NOT EXISTS ${VG_MUSL_INCLUDE}/stdio.h)
  message(FATAL_ERROR "musl not found: install Debian's musl-tools and musl-dev")
endif()

# The C++ compiler's own search list, its C++ folders first: their wrappers
# reach the C headers with #include_next, which must then find musl's, not
# glibc's. The compiler's built-in folder (stddef.h, stdarg.h) comes last.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -xc++ -E -v /dev/null
                ERROR_VARIABLE vg_search OUTPUT_QUIET)
string(REGEX MATCH "#include <\\.\\.\\.> search starts here:\n(.*)End of search list" vg_search "${vg_search}")
string(REGEX MATCHALL "[^\n ]+" vg_dirs "${CMAKE_MATCH_1}")
set(vg_cxx_dirs "")
foreach(d IN LISTS vg_dirs)
  if(d MATCHES "/c\\+\\+/")
    string(APPEND vg_cxx_dirs " -isystem ${d}")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE vg_builtin OUTPUT_STRIP_TRAILING_WHITESPACE)

# libstdc++'s configuration asks __GLIBC_PREREQ, which only glibc defines:
# this C library is not glibc at any version.
set(vg_musl_flags "-nostdinc${vg_cxx_dirs} -isystem ${VG_MUSL_INCLUDE} -isystem ${vg_builtin} '-D__GLIBC_PREREQ(a,b)=0'")
set(CMAKE_CXX_FLAGS_INIT "${vg_musl_flags} -fno-rtti")
# musl's start files and library; nothing of libstdc++ is referenced, so the
# driver's -lstdc++ pulls nothing in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-specs ${VG_MUSL_SPECS} -static")
