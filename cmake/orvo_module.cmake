include(${CMAKE_CURRENT_LIST_DIR}/startup.cmake)

# orvo_require_listed(<folder> <file names...>)
#
# A .cpp file of <folder> that is not among the names is a mistake, not an
# option: configuring stops and says so instead of leaving it out.
function(orvo_require_listed folder)
  file(GLOB present RELATIVE ${folder} CONFIGURE_DEPENDS ${folder}/*.cpp)
  foreach(f IN LISTS present)
    if(NOT f IN_LIST ARGN)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${folder}/${f})
      message(FATAL_ERROR "${rel} is not listed in its CMakeLists.txt")
    endif()
  endforeach()
endfunction()

# orvo_expose_headers(<target> <visibility>)
#
# A module shows only its own headers: they are linked into
# <build>/include/<target>/<their include path>, and that folder is the
# target's include directory. So a file sees the headers of its own module
# and of the modules its target links, and an include of anything else fails
# to compile instead of quietly growing the link graph.
function(orvo_expose_headers target visibility)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "^src/" "" include_path ${rel})
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(GLOB headers RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${include_path})
  foreach(h IN LISTS headers)
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${h} ${root}/${include_path}/${h} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${visibility} ${root})
endfunction()

# orvo_unity_order(<list variable>)
#
# A unity unit leaves unchecked whether the sources after its first one
# compile on their own (a name one of them uses may come from a file before
# it). The sanitizer build's units therefore begin where the release build's
# do not: each module's sources are listed from the middle of its first
# unit, so between the two builds twice as many sources open a unit, that
# is, are compiled on their own, and scripts/check_each_source compiles
# fewer a third time. The order changes nothing else: the units of a module
# end up in one library.
function(orvo_unity_order var)
  set(sources ${${var}})
  list(LENGTH sources count)
  if(NOT ORVO_SANITIZE OR NOT CMAKE_UNITY_BUILD OR count LESS 2)
    return()
  endif()
  set(batch ${CMAKE_UNITY_BUILD_BATCH_SIZE})
  if(batch EQUAL 0 OR batch GREATER count)
    set(batch ${count})
  endif()
  math(EXPR middle "${batch} / 2")
  list(SUBLIST sources ${middle} -1 tail)
  list(SUBLIST sources 0 ${middle} head)
  set(${var} ${tail} ${head} PARENT_SCOPE)
endfunction()

# orvo_module(SOURCES <files...> [TESTS <files...>] DEPS <targets...>
#             [TEST_DEPS <targets...>] [NAME <target>])
#
# Builds SOURCES (files of this folder) into the static library
# orvo_<path with / as _>, relative to src/ (top-level libraries give their
# own NAME). TESTS join the one unit-test program, orvo_unit_tests, that
# tests/CMakeLists.txt builds and registers with CTest case by case (one
# precompiled header and one link for all; TEST_DEPS are linked into it). Sources are listed, never globbed: what is built never depends
# on which files happen to exist.
function(orvo_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;TESTS;DEPS;TEST_DEPS" ${ARGN})
  if(M_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "orvo_module: unknown arguments ${M_UNPARSED_ARGUMENTS}")
  endif()
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(M_NAME)
    set(target ${M_NAME})
  else()
    string(REGEX REPLACE "^src/" "" rel_name ${rel})
    string(REPLACE "/" "_" rel_name ${rel_name})
    set(target orvo_${rel_name})
  endif()
  orvo_require_listed(${CMAKE_CURRENT_SOURCE_DIR} ${M_SOURCES} ${M_TESTS})
  list(TRANSFORM M_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  list(TRANSFORM M_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  if(M_SOURCES)
    orvo_unity_order(M_SOURCES)
    add_library(${target} STATIC ${M_SOURCES})
    set_property(GLOBAL APPEND PROPERTY ORVO_TOOL_LIBRARIES ${target})
    orvo_expose_headers(${target} PUBLIC)
    target_link_libraries(${target} PUBLIC ${M_DEPS})
  else()
    add_library(${target} INTERFACE)
    orvo_expose_headers(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
  # What the target links, for scripts/check_compiled_includes to hold to the
  # layer table: its folder, then one linked name a line.
  if(M_SOURCES)
    set(links LINK_LIBRARIES)
  else()
    set(links INTERFACE_LINK_LIBRARIES)
  endif()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/layer_links/${target}.txt
       CONTENT "${rel}\n$<JOIN:$<TARGET_PROPERTY:${target},${links}>,\n>\n")
  if(ORVO_BUILD_TESTS AND M_TESTS)
    set_property(GLOBAL APPEND PROPERTY ORVO_UNIT_TEST_SOURCES ${M_TESTS})
    set_property(GLOBAL APPEND PROPERTY ORVO_UNIT_TEST_LIBRARIES ${target} ${M_TEST_DEPS})
  endif()
  set(ORVO_MODULE_TARGET ${target} PARENT_SCOPE)
endfunction()

# orvo_add_modules(<layer table>)
#
# Adds the module folders of the table's [tool] layers in table order, bottom
# layer first. A listed folder that is missing is a configuration error, never
# a quietly smaller tool; a listed file (the entry point) is built by the
# caller, the [tests] layers by tests/ and bench/. Targets may name each other
# in any order.
function(orvo_add_modules table)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
  # Each module writes its record of links anew (orvo_module).
  file(REMOVE_RECURSE ${CMAKE_BINARY_DIR}/layer_links)
  # Read line by line; a semicolon in a comment must not split a line.
  file(READ ${table} _layer_text)
  string(REPLACE ";" "," _layer_text "${_layer_text}")
  string(REPLACE "\n" ";" _layer_lines "${_layer_text}")
  set(_layer_section "")
  foreach(_layer_line IN LISTS _layer_lines)
    string(REGEX REPLACE "#.*" "" _layer_line "${_layer_line}")
    string(STRIP "${_layer_line}" _layer_line)
    if(_layer_line STREQUAL "")
      continue()
    elseif(_layer_line MATCHES "^\\[(.+)\\]$")
      set(_layer_section ${CMAKE_MATCH_1})
      continue()
    elseif(NOT _layer_line MATCHES "^[^:]+:(.+)$")
      message(FATAL_ERROR "${table}: expected '<layer>: <folders>', got '${_layer_line}'")
    endif()
    if(NOT _layer_section STREQUAL "tool")
      continue()
    endif()
    separate_arguments(_layer_folders UNIX_COMMAND "${CMAKE_MATCH_1}")
    foreach(_layer_folder IN LISTS _layer_folders)
      if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${_layer_folder})
        add_subdirectory(${_layer_folder})
      elseif(NOT EXISTS ${CMAKE_SOURCE_DIR}/${_layer_folder})
        message(FATAL_ERROR "${table}: ${_layer_folder} does not exist")
      endif()
    endforeach()
  endforeach()
endfunction()
