# Runs a test program and passes only if it exits with status 0 and prints
# the line PASS_LINE: under Wine the line alone would pass a program that
# failed after printing it, and the status alone one that never ran (Wine
# without its 32-bit part exits 0).
#   cmake -DPROGRAM=<emulator|program|arguments...> -DPASS_LINE=... -P run_and_match.cmake
# The command's words are separated by "|".
string(REPLACE "|" ";" command "${PROGRAM}")
execute_process(COMMAND ${command} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
message("${out}${err}")
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "the program ended with status ${status}")
endif()
string(FIND "\n${out}" "\n${PASS_LINE}\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the program did not print \"${PASS_LINE}\"")
endif()
