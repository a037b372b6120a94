# Writes the loaders.cache that names only the build's loader, as
# gdk-pixbuf-query-loaders makes it: -DQUERY=tool -DLOADER=file -DOUT=file,
# and -DPRELOAD=runtime for a sanitizer-built loader.
if(PRELOAD)
  set(ENV{LD_PRELOAD} ${PRELOAD})
  set(ENV{ASAN_OPTIONS} detect_leaks=0)
endif()
execute_process(COMMAND ${QUERY} ${LOADER} OUTPUT_FILE ${OUT}.part RESULT_VARIABLE rc
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${QUERY} ${LOADER} failed (${rc}): ${err}")
endif()
file(READ ${OUT}.part cache)
if(NOT cache MATCHES "\"psd\"")
  message(FATAL_ERROR "${QUERY} did not list the PSD format: ${err}")
endif()
file(RENAME ${OUT}.part ${OUT})
