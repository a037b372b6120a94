# psdfilter_exports(TARGET LIST): exports from TARGET exactly the names in the
# export list LIST (one name per line, then optionally its ordinal and, for a
# __stdcall function, the bytes of its arguments; # starts a comment).
#
# Linux: a version script with the names global and everything else local.
# Windows: a .def file. A __stdcall function's callers reference the
# decorated name (fltInfo@4); the .def names it so, with its ordinal, and
# --kill-at exports it undecorated while the import library maps the one to
# the other (dlltool makes the import library again for that). A .def file
# also ends the linker's export of every symbol.
# The same .def file makes the import library that Microsoft's linker reads
# (TARGET.lib, with llvm-dlltool where it is found): -k keeps the callers'
# decorated names (_fltInfo@4) and imports the DLL's undecorated ones.
# PSDFILTER_EXPORT_NAMES_<TARGET> holds the names and ordinals ("name@ordinal",
# or "name") for the tests that read the export table.
if(WIN32)
  find_program(PSDFILTER_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14
    PATHS /usr/lib/llvm-14/bin)
  if(NOT PSDFILTER_LLVM_DLLTOOL)
    message(WARNING "llvm-dlltool (Debian package llvm-14) is missing: no MSVC import libraries")
  endif()
endif()

function(psdfilter_exports target list)
  file(STRINGS ${list} lines)
  set(map "{\n  global:\n")
  get_target_property(output ${target} OUTPUT_NAME)
  if(NOT output)
    set(output ${target})
  endif()
  set(def "LIBRARY ${output}\nEXPORTS\n")
  set(names "")
  set(decorated OFF)
  foreach(line ${lines})
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(LENGTH fields n)
    list(GET fields 0 name)
    string(APPEND map "    ${name};\n")
    set(symbol ${name})
    if(n GREATER 2 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
      list(GET fields 2 bytes)
      set(symbol "${name}@${bytes}")
      set(decorated ON)
    endif()
    if(n GREATER 1)
      list(GET fields 1 ordinal)
      string(APPEND def "  ${symbol} @${ordinal}\n")
      list(APPEND names "${name}@${ordinal}")
    else()
      string(APPEND def "  ${symbol}\n")
      list(APPEND names "${name}")
    endif()
  endforeach()
  string(APPEND map "  local:\n    *;\n};\n")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  set(PSDFILTER_EXPORT_NAMES_${target} "${names}" CACHE INTERNAL "exports of ${target}")
  if(WIN32)
    set(file ${PROJECT_BINARY_DIR}/${target}.def)
    file(CONFIGURE OUTPUT ${file} CONTENT "${def}" @ONLY)
    target_sources(${target} PRIVATE ${file})
    target_link_options(${target} PRIVATE -Wl,--kill-at)
    if(decorated)
      # ld's own import library would carry the undecorated names only; make
      # it again from the decorated .def (-k: the DLL exports them without
      # the @n).
      if(NOT CMAKE_DLLTOOL)
        message(FATAL_ERROR "dlltool is needed for the import library of ${target}")
      endif()
      add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_DLLTOOL} --kill-at --input-def ${file}
                --dllname $<TARGET_FILE_NAME:${target}> --output-lib $<TARGET_LINKER_FILE:${target}>
        VERBATIM)
    endif()
    if(PSDFILTER_LLVM_DLLTOOL)
      if(CMAKE_SIZEOF_VOID_P EQUAL 4)
        set(machine i386)
      else()
        set(machine i386:x86-64)
      endif()
      add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${PSDFILTER_LLVM_DLLTOOL} -m ${machine} -k -d ${file}
                -D $<TARGET_FILE_NAME:${target}> -l ${PROJECT_BINARY_DIR}/${output}.lib
        VERBATIM)
    endif()
  else()
    set(file ${PROJECT_BINARY_DIR}/${target}.map)
    file(CONFIGURE OUTPUT ${file} CONTENT "${map}" @ONLY)
    target_link_options(${target} PRIVATE -Wl,--version-script=${file})
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${file})
endfunction()
