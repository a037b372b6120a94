# Cross-compiling for 32-bit Windows with Debian's mingw-w64 (the -posix
# compilers, whose C++ runtime has std::thread and std::mutex). Everything is
# linked -static, so that the DLLs and test programs import only system DLLs
# (and, for the module, fltkernel.dll) and a host loads them from a plain
# folder. Test programs run under Wine through cmake/wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(PSDFILTER_MINGW_PREFIX i686-w64-mingw32)

set(CMAKE_C_COMPILER ${PSDFILTER_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PSDFILTER_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${PSDFILTER_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${PSDFILTER_MINGW_PREFIX}-objdump)
set(CMAKE_DLLTOOL ${PSDFILTER_MINGW_PREFIX}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${PSDFILTER_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
