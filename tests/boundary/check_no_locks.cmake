# Fails if LIBRARY (a Linux shared library) calls anything that takes a lock:
# a guarded function-local static (__cxa_guard_acquire) or a mutex. The
# module takes no locks; its kernel's do.
execute_process(COMMAND ${NM} -D --undefined-only ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n ]*(__cxa_guard_acquire|mutex_lock|mtx_lock|rwlock|sem_wait)[^\n ]*"
       found "${out}")
if(found)
  message(FATAL_ERROR "${LIBRARY} takes locks: ${found}")
endif()
