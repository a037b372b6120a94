# Every test name is readable and the same from run to run: no parameter
# printed as raw bytes ("GetParam() = 80-byte object <...>", which holds
# pointers), and short enough to pick with ctest -R.
# Run with -DCTEST=... -DBUILD_DIR=...
execute_process(COMMAND ${CTEST} -N --test-dir ${BUILD_DIR}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ctest -N failed: ${status}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(bad "")
set(count 0)
foreach(line ${lines})
  if(line MATCHES "^ *Test +#[0-9]+: (.*)$")
    math(EXPR count "${count} + 1")
    set(name "${CMAKE_MATCH_1}")
    string(LENGTH "${name}" length)
    if(name MATCHES "byte object <" OR length GREATER 160)
      string(APPEND bad "\n  ${name}")
    endif()
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no tests listed in ${BUILD_DIR}")
endif()
if(bad)
  message(FATAL_ERROR "unreadable test names:${bad}")
endif()
message(STATUS "${count} test names checked")
