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
  if(GDK_PIXBUF_FOUND)
    set(PSDFILTER_PIXBUF ON)
  else()
    message(STATUS "gdk-pixbuf loader: not built (no gdk-pixbuf-2.0 development files; "
                   "Debian: libgdk-pixbuf-2.0-dev)")
  endif()
endif()
