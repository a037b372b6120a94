# Fails when a binary's RPATH or RUNPATH has an empty entry (a leading,
# trailing or doubled ':'), which the dynamic loader takes as the current
# directory.
foreach(file ${FILES})
  execute_process(COMMAND ${READELF} -d ${file} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${file}")
  endif()
  string(REGEX MATCHALL "(RPATH|RUNPATH)[^\n]*\\[[^]\n]*\\]" paths "${out}")
  foreach(p ${paths})
    string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" value "${p}")
    if(value STREQUAL "" OR value MATCHES "^:" OR value MATCHES ":$" OR value MATCHES "::")
      message(FATAL_ERROR "${file}: run path with an empty entry: [${value}]")
    endif()
    message(STATUS "${file}: [${value}]")
  endforeach()
endforeach()
