# Whether the gdk-pixbuf loader is built: by default wherever gdk-pixbuf's
# development files are found (pkg-config gdk-pixbuf-2.0) and the host
# library is built.
option(PSDFILTER_BUILD_PIXBUF "Build the gdk-pixbuf loader where gdk-pixbuf is found" ON)
set(PSDFILTER_PIXBUF OFF)
if(PSDFILTER_BUILD_PIXBUF AND TARGET psdhost AND NOT WIN32)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(GDK_PIXBUF QUIET IMPORTED_TARGET gdk-pixbuf-2.0)
  endif()
  # A sanitizer-built loader runs inside gdk-pixbuf's uninstrumented programs
  # (python3-gi, gdk-pixbuf-query-loaders) only with the sanitizer's runtime
  # preloaded, which works for ASan (clang's shared runtime) and not for
  # TSan: other sanitized builds leave the loader out.
  set(_pixbuf_sanitizer_ok ON)
  if(PSDFILTER_SANITIZED AND NOT (CMAKE_CXX_COMPILER_ID MATCHES "Clang"
                                  AND "${PSDFILTER_SANITIZE}" MATCHES "address"))
    set(_pixbuf_sanitizer_ok OFF)
  endif()
  if(GDK_PIXBUF_FOUND AND _pixbuf_sanitizer_ok)
    set(PSDFILTER_PIXBUF ON)
  elseif(GDK_PIXBUF_FOUND)
    message(STATUS "gdk-pixbuf loader: not built in this sanitized build (only ASan's runtime "
                   "can be preloaded into gdk-pixbuf's programs)")
  else()
    message(STATUS "gdk-pixbuf loader: not built (no gdk-pixbuf-2.0 development files; "
                   "Debian: libgdk-pixbuf-2.0-dev)")
  endif()
endif()
