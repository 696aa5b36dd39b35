# Fails the build when the tool's executable holds the C++ standard stream
# objects. src/main.cpp replaces the runtime's stream initialiser with one
# that constructs nothing, so a use of std::cout, std::cerr and the like
# would reach an unconstructed object; any such use links the objects in,
# and this check names them.
# Usage: cmake -DBINARY=<executable> -DNM=<nm> -P check_no_streams.cmake
execute_process(COMMAND "${NM}" "${BINARY}" OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${BINARY}")
endif()
string(REGEX MATCHALL "[ \t](_ZSt[34]w?(cout|cerr|clog|cin))\n" found "${symbols}")
if(found)
  string(REGEX REPLACE "[ \t\n]+" "" found "${found}")
  list(JOIN found ", " found)
  message(FATAL_ERROR
    "${BINARY} uses the C++ standard streams (${found}), which this executable leaves "
    "unconstructed (see src/main.cpp): write through the tool's output layer instead.")
endif()
