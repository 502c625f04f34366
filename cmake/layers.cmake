# The layer rule of src/, checked: every subsystem folder includes only its
# own headers and those of the folders below it, in the order the foreach
# of src/CMakeLists.txt adds them (the first is the lowest), and the link
# line of its library names exactly the folders its files include.
#
#   cmake -DSRC_DIR=<src> -P layers.cmake
#       checks SRC_DIR; every breach is named, and the run fails
#   cmake -DSRC_DIR=<src> -DPROVE_IN=<scratch> -P layers.cmake
#       shows that the check catches a breach: on a copy of SRC_DIR in
#       PROVE_IN, an include of the top folder's header added to a file of
#       each folder below it, and a stale link edge, each must fail it
#
# The build runs the check whenever a source changes (src/CMakeLists.txt),
# and the test `layers` runs both.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.20)  # the policies of the project's own files
endif()

# The folders in their order, lowest first.
function(vg_layer_order src_dir out)
  file(READ ${src_dir}/CMakeLists.txt top)
  if(NOT top MATCHES "foreach\\(sub ([a-z_ ]+)\\)")
    message(FATAL_ERROR "layers: no `foreach(sub ...)` in ${src_dir}/CMakeLists.txt")
  endif()
  string(REPLACE " " ";" order "${CMAKE_MATCH_1}")
  set(${out} ${order} PARENT_SCOPE)
endfunction()

# The folders that the files of `sub` include, other than its own; breaches
# of the order are appended to the list `problems`.
function(vg_layer_includes src_dir sub order problems_var out)
  set(problems ${${problems_var}})
  list(FIND order ${sub} rank)
  file(GLOB files ${src_dir}/${sub}/*.h ${src_dir}/${sub}/*.cpp ${src_dir}/${sub}/*.inc)
  set(used "")
  foreach(f ${files})
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    get_filename_component(name ${f} NAME)
    foreach(line ${lines})
      if(NOT line MATCHES "\"([^\"/]+)/[^\"]*\"")
        list(APPEND problems "${sub}/${name}: `${line}` names no folder")
        continue()
      endif()
      set(dir ${CMAKE_MATCH_1})
      list(FIND order ${dir} dir_rank)
      if(dir_rank LESS 0)
        list(APPEND problems "${sub}/${name}: `${line}` names no folder of src/")
      elseif(dir_rank GREATER rank)
        list(APPEND problems "${sub}/${name}: `${line}` reaches up to ${dir}, above ${sub}")
      elseif(NOT dir STREQUAL sub)
        list(APPEND used ${dir})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES used)
  set(${problems_var} ${problems} PARENT_SCOPE)
  set(${out} ${used} PARENT_SCOPE)
endfunction()

# The folders that the link lines of vg_<sub> name.
function(vg_layer_links src_dir sub order out)
  file(READ ${src_dir}/${sub}/CMakeLists.txt text)
  string(REGEX MATCHALL "target_link_libraries\\(vg_${sub}[ \t\r\n][^)]*\\)" calls "${text}")
  set(linked "")
  foreach(call ${calls})
    string(REGEX MATCHALL "vg_[a-z_]+" names "${call}")
    foreach(n ${names})
      string(REGEX REPLACE "^vg_" "" dir ${n})
      list(FIND order ${dir} dir_rank)
      if(dir_rank GREATER_EQUAL 0 AND NOT dir STREQUAL sub)
        list(APPEND linked ${dir})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES linked)
  set(${out} ${linked} PARENT_SCOPE)
endfunction()

# Every breach of the rule in `src_dir`, one sentence each, into `out`.
function(vg_check_layers src_dir out)
  vg_layer_order(${src_dir} order)
  set(problems "")
  foreach(sub ${order})
    vg_layer_includes(${src_dir} ${sub} "${order}" problems used)
    vg_layer_links(${src_dir} ${sub} "${order}" linked)
    foreach(dir ${used})
      if(NOT dir IN_LIST linked)
        list(APPEND problems "${sub} includes ${dir}, but vg_${sub} does not link vg_${dir}")
      endif()
    endforeach()
    foreach(dir ${linked})
      if(NOT dir IN_LIST used)
        list(APPEND problems "vg_${sub} links vg_${dir}, but nothing in ${sub} includes ${dir}")
      endif()
    endforeach()
  endforeach()
  set(${out} "${problems}" PARENT_SCOPE)
endfunction()

# On a fresh copy of `src_dir` in `scratch`: `file` (relative) gets `line`
# appended; 1 in `out` when the check then fails, naming `expect`.
function(vg_layer_breach src_dir scratch file line expect out)
  file(REMOVE_RECURSE ${scratch})
  file(COPY ${src_dir}/ DESTINATION ${scratch})
  file(APPEND ${scratch}/${file} "\n${line}\n")
  vg_check_layers(${scratch} problems)
  string(FIND "${problems}" "${expect}" at)
  if(at LESS 0)
    set(${out} 0 PARENT_SCOPE)
  else()
    set(${out} 1 PARENT_SCOPE)
  endif()
endfunction()

# Each folder below the top one gets an include of the top one's header in
# one of its files; one folder gets a stale link edge. Each breach must
# fail the check.
function(vg_prove_layers src_dir scratch)
  vg_layer_order(${src_dir} order)
  list(POP_BACK order top)
  set(missed "")
  foreach(sub ${order})
    file(GLOB files RELATIVE ${src_dir} ${src_dir}/${sub}/*.cpp ${src_dir}/${sub}/*.h)
    list(SORT files)
    list(GET files 0 victim)
    vg_layer_breach(${src_dir} ${scratch} ${victim} "#include \"${top}/${top}.h\"" "reaches up to ${top}" caught)
    if(caught)
      message(STATUS "layers: an include of ${top}/${top}.h in ${victim} fails the check")
    else()
      list(APPEND missed "an include of ${top}/${top}.h in ${victim}")
    endif()
  endforeach()
  list(GET order 1 next)
  vg_layer_breach(${src_dir} ${scratch} ${next}/CMakeLists.txt "target_link_libraries(vg_${next} PUBLIC vg_${top})"
                  "links vg_${top}, but nothing" caught)
  if(caught)
    message(STATUS "layers: a stale link edge from vg_${next} to vg_${top} fails the check")
  else()
    list(APPEND missed "a stale link edge from vg_${next} to vg_${top}")
  endif()
  file(REMOVE_RECURSE ${scratch})
  if(missed)
    string(REPLACE ";" "\n  " missed "${missed}")
    message(FATAL_ERROR "layers: the check let these pass:\n  ${missed}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT SRC_DIR)
    message(FATAL_ERROR "layers: give -DSRC_DIR=<the src folder>")
  endif()
  if(PROVE_IN)
    vg_prove_layers(${SRC_DIR} ${PROVE_IN})
    return()
  endif()
  vg_check_layers(${SRC_DIR} problems)
  if(problems)
    string(REPLACE ";" "\n  " problems "${problems}")
    message(FATAL_ERROR "layers: src/ breaks the layer rule:\n  ${problems}")
  endif()
  if(STAMP)
    file(TOUCH ${STAMP})
  endif()
endif()
