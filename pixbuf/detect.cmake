# Whether the gdk-pixbuf loader is built: by default wherever gdk-pixbuf's
# development files are found (pkg-config gdk-pixbuf-2.0) and the host
# library is built. Included before CPack, which lists its package.
option(PSDFILTER_BUILD_PIXBUF "Build the gdk-pixbuf loader where gdk-pixbuf is found" ON)
set(PSDFILTER_PIXBUF OFF)
if(PSDFILTER_BUILD_PIXBUF AND PSDFILTER_BUILD_TOOLS AND NOT WIN32)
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

if(PSDFILTER_PIXBUF)
  set(PSDFILTER_DEB_PIXBUF psdfilter-pixbuf-loader)
  set(CPACK_COMPONENT_PIXBUF_DESCRIPTION
    "PSD image loader for gdk-pixbuf, with thumbnails
 Lets GTK programs, image viewers and file managers that read images through
 gdk-pixbuf open PSD files (Bitmap, Grayscale, Indexed and RGB, 8 and 16
 bits) and show their thumbnails, through the psdfilter module.")
  set(CPACK_DEBIAN_PIXBUF_PACKAGE_NAME ${PSDFILTER_DEB_PIXBUF})
  set(CPACK_DEBIAN_PIXBUF_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PIXBUF_PACKAGE_DEPENDS "${PSDFILTER_DEB_RUNTIME} (= ${PROJECT_VERSION})")
endif()
