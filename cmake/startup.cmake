# Start-up cost of the tool. Forwarding to the SDK's program is what users run
# all day, so the binary links only what every command needs; libcurl and
# libarchive are opened on first use (src/dynload).

# Keep only the libraries whose symbols are used, resolve with an optimised
# hash table.
add_link_options(LINKER:--as-needed LINKER:-O1 LINKER:--hash-style=gnu)

# orvo_use_headers(<target> <imported library>...)
# Compiles <target> against the headers of libraries it loads at run time,
# without linking them: their types and constants, never their functions.
function(orvo_use_headers target)
  foreach(lib IN LISTS ARGN)
    target_include_directories(${target} PRIVATE
      $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${target} PRIVATE
      $<TARGET_PROPERTY:${lib},INTERFACE_COMPILE_DEFINITIONS>)
  endforeach()
endfunction()

# The C++ libraries every command loads (RE2, the Protocol Buffers lite
# runtime) and libuuid are linked from their static archives: each shared
# library costs the loader a mapping, relocations and page faults at every
# start. The imported targets themselves are redirected, so every module
# that names them gets the same single copy. Sanitizer builds keep the shared
# libraries.
function(orvo_link_static_archive target archive_name)
  if(NOT TARGET ${target})
    return()
  endif()
  find_library(ORVO_STATIC_${archive_name} NAMES ${archive_name}.a)
  if(NOT ORVO_STATIC_${archive_name})
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set_target_properties(${target} PROPERTIES
      INTERFACE_LINK_LIBRARIES "${ORVO_STATIC_${archive_name}};Threads::Threads")
  else()
    foreach(config "" _RELEASE _DEBUG _RELWITHDEBINFO _MINSIZEREL)
      get_target_property(loc ${target} IMPORTED_LOCATION${config})
      if(loc)
        set_target_properties(${target} PROPERTIES
          IMPORTED_LOCATION${config} "${ORVO_STATIC_${archive_name}}")
      endif()
    endforeach()
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads)
  endif()
endfunction()
if(NOT ORVO_SANITIZE)
  orvo_link_static_archive(PkgConfig::RE2 libre2)
  orvo_link_static_archive(PkgConfig::UUID libuuid)
  orvo_link_static_archive(protobuf::libprotobuf-lite libprotobuf-lite)
endif()

# With the C++ libraries static (libfmt is built from its own sources, see
# the top-level CMakeLists.txt), libstdc++ itself is the last large shared
# library of every start: the C++ runtime is linked statically. The libraries
# opened on first use are C libraries; what they load brings its own runtime.
if(NOT ORVO_SANITIZE)
  add_link_options(-static-libstdc++ -static-libgcc)
endif()

# Hardening as Debian's full set (hardening=+all) has it: the tool is a
# position-independent executable, so its own code and tables load at a
# random address like the libraries, stack and heap, in a program that parses
# server replies, archives and project files; every symbol is bound at start
# (-z now) and the relocated tables, the GOT among them, are then made
# read-only (-z relro). The objects are compiled as position-independent
# executable code (-fPIE, not the -fPIC of shared libraries, whose calls all
# go through the PLT).
# The sanitizer build is a test instrument, never shipped, and stays a plain
# executable: its instrumented code carries about two million relocations,
# which as a position-independent executable cost each start some 40 ms (2.5
# times as long), and the end-to-end tests start it thousands of times.
# ORVO_NO_PIE=ON links the release build plain too, for comparisons only.
option(ORVO_NO_PIE "Link a plain executable, without address randomisation (comparisons only)" OFF)
if(ORVO_SANITIZE OR ORVO_NO_PIE)
  add_link_options(-no-pie)
else()
  add_compile_options(-fPIE)
  add_link_options(-pie)
endif()
add_link_options(LINKER:-z,relro LINKER:-z,now)

# libm is one more shared library to map and relocate at every start for
# three small functions (the C++ runtime's floating-point formatting asks
# for the rounding mode, the schema validator's multipleOf for remainder):
# they are taken from the static archive. Anything else the program needs
# from libm comes from the shared library, which the compiler links by
# default.
if(NOT ORVO_SANITIZE)
  find_library(ORVO_STATIC_LIBM NAMES libm.a)
  if(ORVO_STATIC_LIBM)
    add_link_options(LINKER:-u,fegetround LINKER:-u,fesetround LINKER:-u,remainder
                     ${ORVO_STATIC_LIBM})
  endif()
endif()

# Code layout. A start runs a few hundred functions spread over megabytes of
# code, and every page of it touched costs: a page fault per 64 KiB stretch,
# and on a virtual machine a trap for each 4 KiB page as well. With each
# function in its own section, the linker (lld) places the functions the
# common start-up paths run side by side at the start of the code, in the
# order they are first entered, as cmake/startup_order.txt lists them
# (bench/startup_order.sh writes it; a stale list costs speed only), and
# leaves out sections nothing refers to. Without lld the layout stays the
# compiler's.
if(NOT ORVO_SANITIZE)
  find_program(ORVO_LLD NAMES ld.lld)
  if(ORVO_LLD)
    add_compile_options(-ffunction-sections -fdata-sections)
    add_link_options(-fuse-ld=lld LINKER:--gc-sections)
    set(ORVO_STARTUP_ORDER "${CMAKE_CURRENT_LIST_DIR}/startup_order.txt")
  endif()
endif()

# orvo_place_startup_code(<target>): the start-up functions of <target> first.
function(orvo_place_startup_code target)
  if(ORVO_STARTUP_ORDER)
    target_link_options(${target} PRIVATE LINKER:--symbol-ordering-file=${ORVO_STARTUP_ORDER}
                        LINKER:--no-warn-symbol-ordering)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${ORVO_STARTUP_ORDER}")
  endif()
endfunction()
