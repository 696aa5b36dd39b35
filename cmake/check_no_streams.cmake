# Fails the build when the tool's own code refers to the C++ standard stream
# objects (std::cout, std::cerr, std::clog, std::cin and their wide forms).
# Every byte the tool prints goes through its output layer, one write per
# record, so results, log lines and progress never interleave; a stream
# write would bypass that. The runtime itself still sets the objects up (the
# Protocol Buffers runtime includes <iostream>), so the check reads the
# tool's own objects and libraries, not the linked executable.
# Usage: cmake -DNM=<nm> -P check_no_streams.cmake <object or library>...
# The files are the arguments after the script's own path.
set(files "")
set(after_script -1)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(after_script GREATER_EQUAL 0 AND i GREATER after_script)
    list(APPEND files "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "-P")
    math(EXPR after_script "${i} + 1")
  endif()
endforeach()
if(NOT files)
  message(FATAL_ERROR "check_no_streams.cmake: no files to check")
endif()
set(offenders "")
foreach(file IN LISTS files)
  execute_process(COMMAND "${NM}" -A -u "${file}" OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} could not read ${file}")
  endif()
  string(REGEX MATCHALL "[^\n]*[ \t]_ZSt(4cout|4cerr|4clog|3cin|5wcout|5wcerr|5wclog|4wcin)\n" found "${symbols}")
  foreach(line IN LISTS found)
    string(STRIP "${line}" line)
    string(REGEX REPLACE "[ \t]+U[ \t]+" " refers to " line "${line}")
    list(APPEND offenders "${line}")
  endforeach()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " offenders)
  message(FATAL_ERROR
    "The tool's code uses the C++ standard streams:\n  ${offenders}\n"
    "Write through the tool's output layer (src/logging, src/base/io.h) instead.")
endif()
