# The program a node runs, linked statically against musl wherever that can
# be built here.
#
# The web front starts the program once per request, so its start is paid on
# every call: a static musl program starts in about a tenth of a millisecond,
# where a static glibc program spends half a millisecond or more before main
# on some virtual machines (docs/performance.md). So where g++ and Debian's
# musl-tools and musl-dev are there, the program is built against musl in a
# second build tree below this one (musl/, with musl.cmake as its toolchain)
# from the same sources and options, and copied to where the program always
# lies. This tree's unit tests and stand-in CLIs, which need the C++ library,
# stay on the host's C library, and its end-to-end tests run against the musl
# program. Where musl cannot be had, one line says why, and the program is the
# static glibc one.
#
#   -DVG_MUSL=OFF   the glibc program even where musl is there

set(vg_gxx ${CMAKE_CXX_COMPILER})
include(${CMAKE_CURRENT_LIST_DIR}/musl-paths.cmake)

set(vg_musl_missing "")
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR CMAKE_CROSSCOMPILING OR VG_SANITIZE)
  # Another system's build, the musl tree itself, or a test build with the
  # sanitizers, which need the host's C library: nothing to say.
  set(vg_musl_missing "-")
elseif(DEFINED VG_STATIC AND NOT VG_STATIC)
  set(vg_musl_missing "VG_STATIC is off, and the musl program is static")
elseif(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(vg_musl_missing "the musl build needs g++, this is ${CMAKE_CXX_COMPILER_ID}")
elseif(NOT EXISTS "${VG_MUSL_SPECS}" OR NOT EXISTS "${VG_MUSL_INCLUDE}/stdio.h")
  set(vg_musl_missing "musl is not installed (Debian: musl-tools musl-dev)")
endif()

if(vg_musl_missing STREQUAL "")
  option(VG_MUSL "Build the program against musl, statically: the fastest start" ON)
  if(VG_MUSL)
    message(STATUS "vellumgate: the program is linked statically against musl (tree musl/)")
  else()
    message(NOTICE "vellumgate: VG_MUSL is off: the program is the static glibc one, which starts slower")
  endif()
else()
  if(NOT vg_musl_missing STREQUAL "-")
    message(NOTICE "vellumgate: no musl build, ${vg_musl_missing}: the program starts slower")
  endif()
  set(VG_MUSL OFF)
endif()

# The target `vellumgate` of this tree: the musl tree's program, copied here.
function(vg_add_musl_program)
  include(ExternalProject)
  set(reference OFF)
  if(VG_BENCH OR VG_BENCH_REFERENCE)
    set(reference ON)  # bare-spawn, linked as the program is
  endif()
  ExternalProject_Add(vellumgate-musl
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${PROJECT_BINARY_DIR}/musl
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/musl.cmake -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
               -DVG_TESTS=OFF -DVG_BENCH_REFERENCE=${reference}
    INSTALL_COMMAND ${CMAKE_COMMAND} -E copy_if_different <BINARY_DIR>/vellumgate ${PROJECT_BINARY_DIR}/vellumgate
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${PROJECT_BINARY_DIR}/vellumgate)
  add_executable(vellumgate IMPORTED GLOBAL)
  set_target_properties(vellumgate PROPERTIES IMPORTED_LOCATION ${PROJECT_BINARY_DIR}/vellumgate)
  add_dependencies(vellumgate vellumgate-musl)
endfunction()
