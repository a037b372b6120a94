// The system calls that finding and loading the module needs, behind one
// small file per system (platform_posix.cpp). The host library is built
// only where it has one.
#ifndef PSDHOST_PLATFORM_H
#define PSDHOST_PLATFORM_H

#include <string>

namespace psdhost::platform {

// The module's file name on this system, as its build names it.
extern const char* const kModuleFileName;

// Opens the shared library at path (a name without a folder is looked for
// where the system's dynamic loader looks); null with *error set to what
// the loader said.
void* openLibrary(const std::string& path, std::string* error);
// The address of the library's symbol name; null when it has none.
void* librarySymbol(void* library, const char* name);
void closeLibrary(void* library);

// The folder of the running program; the current folder when the system
// does not say.
std::string programFolder();
// The folder of the shared library (or program) whose code holds address:
// for a library inside another program (a loader module, a Python
// extension) to find the module beside itself. Empty when not known.
std::string libraryFolder(const void* address);

}  // namespace psdhost::platform

#endif  // PSDHOST_PLATFORM_H
