# Install rules and packages.
#
# Components, one package each: runtime (the two libraries, and the module's
# unversioned name, which is what hosts load), dev (headers, the kernel's
# link name, the CMake package, pkg-config files), and whatever registers
# itself with psdfilter_package() (psdtool does, in tools/). On Windows the
# DLLs are runtime files, their import libraries dev, and cpack makes one
# SDK archive (.zip) of runtime, dev and examples.
#
# psdfilter_package() gives a component what Debian expects of a package:
# its own description and section, the copyright file, a changelog.gz made
# with gzip -n (identical on every architecture, so that Multi-Arch: same
# holds), stripped binaries with their debug information in a -dbgsym
# package, and the control files and lintian overrides of cmake/deb/
# (PACKAGE.shlibs, .symbols, .triggers, .lintian-overrides) where they exist.
# psdfilter_packaging_finish(), at the end of the top-level CMakeLists.txt,
# hands all of it to CPack.

set(PSDFILTER_DEB_MAINTAINER "The psdfilter developers <psdfilter@example.org>" CACHE STRING
  "Maintainer field of the Debian packages (a distributor sets their own name and address)")
set(PSDFILTER_DEB_DIR ${PROJECT_SOURCE_DIR}/cmake/deb)

# The library folder counts as the system's when the compiler links from it
# without being told (/usr/lib/x86_64-linux-gnu for the prefix /usr). Binaries
# installed there carry no run path, and the .pc files name it plainly so
# that pkg-config leaves its flags out; other prefixes find their libraries
# from the binaries' own place.
get_filename_component(_psdfilter_libdir "${CMAKE_INSTALL_FULL_LIBDIR}" ABSOLUTE)
set(PSDFILTER_SYSTEM_LIBDIR OFF)
if(NOT WIN32 AND _psdfilter_libdir IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
  set(PSDFILTER_SYSTEM_LIBDIR ON)
endif()

# psdfilter_run_path(TARGET COMPONENT DESTINATION ENTRY...): TARGET, installed
# to DESTINATION by COMPONENT, finds its libraries through the run path
# ENTRY... (relative to $ORIGIN), the same in the build tree and installed,
# unless it is installed to the system's folders: there it has none. Called
# after TARGET's install rule.
function(psdfilter_run_path target component destination)
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${ARGN}")
  if(PSDFILTER_SYSTEM_LIBDIR)
    install(CODE "file(RPATH_REMOVE FILE
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\")"
      COMPONENT ${component})
  endif()
endfunction()

# psdfilter_gzip(IN OUT): OUT is IN compressed as Debian wants it, with no
# name or time stamp inside (gzip -9n), so every build makes the same bytes.
function(psdfilter_gzip in out)
  find_program(PSDFILTER_GZIP gzip REQUIRED)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${in})
  execute_process(COMMAND ${PSDFILTER_GZIP} -9n -c ${in} OUTPUT_FILE ${out} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${in}")
  endif()
endfunction()

# psdfilter_package(COMPONENT PACKAGE NAME SECTION SECTION SUMMARY TEXT
#                   DESCRIPTION PARAGRAPH... [DEPENDS DEP...]
#                   [RECOMMENDS DEP...] [MULTIARCH])
# COMPONENT becomes the Debian package NAME. The description is the summary
# line and the paragraphs (Debian's long description). MULTIARCH: the
# package is Multi-Arch: same (its files that share a path on two
# architectures are the same bytes).
function(psdfilter_package component)
  cmake_parse_arguments(arg "MULTIARCH" "PACKAGE;SECTION;SUMMARY" "DESCRIPTION;DEPENDS;RECOMMENDS"
                        ${ARGN})
  string(TOUPPER ${component} c)
  set(package ${arg_PACKAGE})
  set_property(GLOBAL APPEND PROPERTY PSDFILTER_COMPONENTS ${component})
  # Debian's long description: lines of at most 79 columns (with the space
  # in front), paragraphs apart by an empty line (which CPack writes as " .").
  set(long "")
  foreach(paragraph ${arg_DESCRIPTION})
    if(NOT long STREQUAL "")
      string(APPEND long "\n\n")
    endif()
    string(REGEX REPLACE "[ \t\n]+" ";" words "${paragraph}")
    set(line "")
    foreach(word ${words})
      string(LENGTH "${line} ${word}" n)
      if(line STREQUAL "")
        set(line "${word}")
      elseif(n GREATER 78)
        string(APPEND long "${line}\n")
        set(line "${word}")
      else()
        string(APPEND line " ${word}")
      endif()
    endforeach()
    string(APPEND long "${line}")
  endforeach()
  list(JOIN arg_DEPENDS ", " depends)
  list(JOIN arg_RECOMMENDS ", " recommends)
  set_property(GLOBAL PROPERTY PSDFILTER_${c}_PACKAGE ${package})
  set_property(GLOBAL PROPERTY PSDFILTER_${c}_SECTION ${arg_SECTION})
  set_property(GLOBAL PROPERTY PSDFILTER_${c}_DESCRIPTION "${arg_SUMMARY}\n${long}")
  set_property(GLOBAL PROPERTY PSDFILTER_${c}_DEPENDS "${depends}")
  set_property(GLOBAL PROPERTY PSDFILTER_${c}_RECOMMENDS "${recommends}")
  if(arg_MULTIARCH)
    set_property(GLOBAL APPEND PROPERTY PSDFILTER_MULTIARCH ${package} ${package}-dbgsym)
  endif()
  set_property(GLOBAL PROPERTY PSDFILTER_${c}_SUMMARY "${arg_SUMMARY}")
  if(WIN32)
    return()
  endif()
  set(doc ${CMAKE_INSTALL_DATADIR}/doc/${package})
  set(work ${PROJECT_BINARY_DIR}/deb/${package})
  file(MAKE_DIRECTORY ${work}/control)
  psdfilter_gzip(${PROJECT_BINARY_DIR}/deb/changelog ${work}/changelog.gz)
  install(FILES ${PSDFILTER_DEB_DIR}/copyright ${work}/changelog.gz DESTINATION ${doc}
    COMPONENT ${component})
  if(EXISTS ${PSDFILTER_DEB_DIR}/${package}.lintian-overrides)
    install(FILES ${PSDFILTER_DEB_DIR}/${package}.lintian-overrides
      DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${package}
      COMPONENT ${component})
  endif()
  # The control files go in under their own names (DEBIAN/shlibs, ...).
  set(extra "")
  foreach(kind shlibs symbols triggers)
    if(EXISTS ${PSDFILTER_DEB_DIR}/${package}.${kind})
      configure_file(${PSDFILTER_DEB_DIR}/${package}.${kind} ${work}/control/${kind} COPYONLY)
      list(APPEND extra ${work}/control/${kind})
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY PSDFILTER_${c}_CONTROL "${extra}")
endfunction()

# psdfilter_install_manual(PAGE SECTION COMPONENT): a manual page, compressed.
function(psdfilter_install_manual page section component)
  get_filename_component(name ${page} NAME)
  if(WIN32)
    return()
  endif()
  psdfilter_gzip(${page} ${PROJECT_BINARY_DIR}/deb/${name}.gz)
  install(FILES ${PROJECT_BINARY_DIR}/deb/${name}.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()

if(NOT WIN32)
  configure_file(${PSDFILTER_DEB_DIR}/changelog.in ${PROJECT_BINARY_DIR}/deb/changelog @ONLY)
endif()

# --- the libraries, headers, CMake package and pkg-config files --------------
install(TARGETS psdfilter EXPORT psdfilterTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT runtime
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
# The module finds the kernel beside itself.
if(NOT WIN32)
  psdfilter_run_path(psdfilter runtime ${CMAKE_INSTALL_LIBDIR} "$ORIGIN")
endif()
install(TARGETS fltkernel EXPORT psdfilterTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES include/psdfilter.h include/fltkernel.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
include(CMakePackageConfigHelpers)
set(PSDFILTER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/psdfilter)
install(EXPORT psdfilterTargets NAMESPACE psdfilter:: DESTINATION ${PSDFILTER_CMAKE_DIR}
  COMPONENT dev)
configure_package_config_file(cmake/psdfilterConfig.cmake.in
  ${PROJECT_BINARY_DIR}/psdfilterConfig.cmake INSTALL_DESTINATION ${PSDFILTER_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/psdfilterConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/psdfilterConfig.cmake
  ${PROJECT_BINARY_DIR}/psdfilterConfigVersion.cmake DESTINATION ${PSDFILTER_CMAKE_DIR}
  COMPONENT dev)
# pkg-config: psdfilter.pc requires fltkernel.pc. In the system's folders the
# prefix is written out (so pkg-config recognises its own folders and prints
# no -I or -L for them); elsewhere it is found from the .pc file's own place,
# so a tree installed with --prefix works as well.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(PSDFILTER_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(PSDFILTER_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
elseif(PSDFILTER_SYSTEM_LIBDIR)
  set(PSDFILTER_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(PSDFILTER_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH _up "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" _up "${_up}")
  set(PSDFILTER_PC_PREFIX "\${pcfiledir}/${_up}")
  set(PSDFILTER_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(PSDFILTER_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(PSDFILTER_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
foreach(pc psdfilter fltkernel)
  configure_file(cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT dev)
endforeach()

psdfilter_package(runtime PACKAGE libpsdfilter0 SECTION libs MULTIARCH
  SUMMARY "PSD reader and writer module for imaging hosts, with its kernel"
  DESCRIPTION
    "libpsdfilter is a plug-in module that hosts load by name: fltInfo describes a PSD file, fltLoad decodes its merged image one row at a time into the host's bitmap, and fltSave writes a host bitmap as a PSD file."
    "libfltkernel is the kernel the module runs on: files, memory and palettes.")
psdfilter_package(dev PACKAGE libpsdfilter-dev SECTION libdevel MULTIARCH
  DEPENDS "libpsdfilter0 (= ${PROJECT_VERSION})"
  SUMMARY "PSD reader and writer module for imaging hosts - development files"
  DESCRIPTION
    "libpsdfilter is a plug-in module that hosts load by name to describe, load and save PSD files through their own bitmaps."
    "This package holds what a host is built with: the C headers of the module and its kernel, the kernel's link name, a CMake package (find_package(psdfilter)) and pkg-config files.")

# --- the Windows SDK archive ---------------------------------------------------
# The DLLs, their MinGW and MSVC import libraries and .def files (all made
# from the one export list of each library, cmake/exports.cmake), the
# headers, the example host with its program and a sample, the licence and
# a README for Windows users.
if(WIN32)
  foreach(lib psdfilter fltkernel)
    install(FILES ${PROJECT_BINARY_DIR}/${lib}.def DESTINATION ${CMAKE_INSTALL_LIBDIR}
      COMPONENT dev)
    if(PSDFILTER_LLVM_DLLTOOL)
      install(FILES ${PROJECT_BINARY_DIR}/${lib}.lib DESTINATION ${CMAKE_INSTALL_LIBDIR}
        COMPONENT dev)
    endif()
  endforeach()
  add_executable(psd_example examples/psd_example.c)
  target_link_libraries(psd_example PRIVATE psdfilter fltkernel)
  install(TARGETS psd_example RUNTIME DESTINATION examples COMPONENT examples)
  install(FILES examples/psd_example.c examples/CMakeLists.txt samples/rose.psd
    DESTINATION examples COMPONENT examples)
  install(FILES LICENSE DESTINATION . COMPONENT runtime)
  install(FILES cmake/README-windows.txt DESTINATION . RENAME README.txt COMPONENT runtime)
endif()

# psdfilter_packaging_finish(): the packages of every registered component.
macro(psdfilter_packaging_finish)
  set(CPACK_PACKAGE_NAME psdfilter)
  set(CPACK_PACKAGE_VENDOR "The psdfilter developers")
  set(CPACK_PACKAGE_CONTACT "${PSDFILTER_DEB_MAINTAINER}")
  set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
  get_property(_components GLOBAL PROPERTY PSDFILTER_COMPONENTS)
  set(CPACK_COMPONENTS_ALL ${_components})
  # No package-wide summary: CPack would put it above every package's own.
  foreach(_component ${_components})
    string(TOUPPER ${_component} _c)
    foreach(_key PACKAGE SECTION DESCRIPTION DEPENDS RECOMMENDS CONTROL SUMMARY)
      get_property(_${_key} GLOBAL PROPERTY PSDFILTER_${_c}_${_key})
    endforeach()
    set(CPACK_COMPONENT_${_c}_DESCRIPTION "${_SUMMARY}")
    set(CPACK_DEBIAN_${_c}_PACKAGE_NAME ${_PACKAGE})
    set(CPACK_DEBIAN_${_c}_PACKAGE_SECTION ${_SECTION})
    set(CPACK_DEBIAN_${_c}_DESCRIPTION "${_DESCRIPTION}")
    set(CPACK_DEBIAN_${_c}_PACKAGE_DEPENDS "${_DEPENDS}")
    if(_RECOMMENDS)
      set(CPACK_DEBIAN_${_c}_PACKAGE_RECOMMENDS "${_RECOMMENDS}")
    endif()
    set(CPACK_DEBIAN_${_c}_PACKAGE_CONTROL_EXTRA "${_CONTROL}")
  endforeach()
  if(WIN32)
    list(APPEND CPACK_COMPONENTS_ALL examples)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
    set(CPACK_PACKAGE_FILE_NAME psdfilter-${PROJECT_VERSION}-win32)
    # The archive's folders are the tree's own: bin/, include/, lib/, ...
    set(CPACK_PACKAGING_INSTALL_PREFIX "")
    # The DLLs and the example without their debug information.
    set(CPACK_STRIP_FILES ON)
  else()
    set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
    set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PSDFILTER_DEB_MAINTAINER}")
    # The architecture the build is for (i386 for the -m32 build), not the
    # machine's.
    find_program(PSDFILTER_DPKG_ARCHITECTURE dpkg-architecture)
    if(CMAKE_LIBRARY_ARCHITECTURE AND PSDFILTER_DPKG_ARCHITECTURE)
      execute_process(COMMAND ${PSDFILTER_DPKG_ARCHITECTURE} -t ${CMAKE_LIBRARY_ARCHITECTURE}
        -qDEB_HOST_ARCH OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
    # Stripped binaries; their debug information goes to PACKAGE-dbgsym.
    set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
    # CPack cannot write Multi-Arch and calls ldconfig from postinst and
    # postrm; cmake/deb_finish.cmake mends both in the packages it made.
    get_property(CPACK_PSDFILTER_MULTIARCH GLOBAL PROPERTY PSDFILTER_MULTIARCH)
    set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_finish.cmake)
    # A .deb needs the prefix /usr (so that GNUInstallDirs picks the
    # multiarch library folder) and dpkg-shlibdeps and file, without which
    # its Depends would be silently empty. Where either is missing only the
    # .tar.gz is built.
    find_program(PSDFILTER_DPKG_SHLIBDEPS dpkg-shlibdeps)
    find_program(PSDFILTER_FILE file)
    set(CPACK_GENERATOR TGZ)
    if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
      message(STATUS "cpack: .tar.gz only; configure with -DCMAKE_INSTALL_PREFIX=/usr for a .deb")
    elseif(NOT PSDFILTER_DPKG_SHLIBDEPS OR NOT PSDFILTER_FILE)
      message(STATUS "cpack: .tar.gz only; a .deb needs dpkg-shlibdeps (dpkg-dev) and file")
    else()
      list(APPEND CPACK_GENERATOR DEB)
    endif()
  endif()
  include(CPack)
endmacro()
