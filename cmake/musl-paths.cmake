# Where Debian's musl-dev puts musl for the machine g++ builds for: the C
# headers in /usr/include/<triple> and musl-gcc.specs (start files and
# library) in /usr/lib/<triple>, the triple being g++'s with musl for gnu.
# Sets VG_MUSL_SPECS and VG_MUSL_INCLUDE; used by musl.cmake and by the
# check of musl-program.cmake. `vg_gxx` names the g++ to ask.
execute_process(COMMAND ${vg_gxx} -dumpmachine OUTPUT_VARIABLE vg_triple
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
string(REGEX REPLACE "-gnu[a-z0-9_]*$" "-musl" vg_musl_triple "${vg_triple}")
set(VG_MUSL_SPECS /usr/lib/${vg_musl_triple}/musl-gcc.specs)
set(VG_MUSL_INCLUDE /usr/include/${vg_musl_triple})
