# Fails when the tool's executable has lost its hardening: it must be a
# position-independent executable (ELF type DYN, flag PIE), bind every symbol
# at start (BIND_NOW, flag NOW) and have a read-only segment for its
# relocated data (GNU_RELRO).
# Usage: cmake -DREADELF=<readelf> -DBINARY=<executable> -P check_hardening.cmake
foreach(part h d l)
  execute_process(COMMAND "${READELF}" -${part} -W "${BINARY}" OUTPUT_VARIABLE out_${part}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} could not read ${BINARY}")
  endif()
endforeach()
set(missing "")
if(NOT out_h MATCHES "Type:[ \t]+DYN")
  list(APPEND missing "ELF type DYN")
endif()
if(NOT out_d MATCHES "\\(FLAGS\\)[^\n]*BIND_NOW")
  list(APPEND missing "BIND_NOW")
endif()
foreach(flag NOW PIE)
  if(NOT out_d MATCHES "\\(FLAGS_1\\)[^\n]*${flag}")
    list(APPEND missing "FLAGS_1 ${flag}")
  endif()
endforeach()
if(NOT out_l MATCHES "GNU_RELRO")
  list(APPEND missing "a GNU_RELRO segment")
endif()
if(missing)
  list(JOIN missing ", " missing)
  message(FATAL_ERROR "${BINARY} is not hardened: no ${missing} (see cmake/startup.cmake)")
endif()
