// The POSIX system calls behind host/platform.h.
#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "host/platform.h"

namespace psdhost::platform {

namespace fs = std::filesystem;

const char* const kModuleFileName = "libpsdfilter.so";

void* openLibrary(const std::string& path, std::string* error) {
  // Drops any message left by an earlier call, so the one read below belongs to this dlopen.
  dlerror();
  // RTLD_NOW makes unresolved functions fail here rather than at their first call; RTLD_LOCAL
  // keeps the module's symbols from libraries loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    *error = why != nullptr ? why : "cannot load " + path;
  }
  return handle;
}

void* librarySymbol(void* library, const char* name) {
  return dlsym(library, name);
}

void closeLibrary(void* library) {
  dlclose(library);
}

std::string programFolder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path(ec).string() : exe.parent_path().string();
}

std::string libraryFolder(const void* address) {
  Dl_info info{};
  // dladdr returns 0 when no loaded object holds the address.
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  return fs::path(info.dli_fname).parent_path().string();
}

}  // namespace psdhost::platform
