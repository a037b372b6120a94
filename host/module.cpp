/*
 * Locates the PSD module's shared library and binds its three entry points. findModule picks a
 * path from moduleCandidates, and PsdModule::load opens it and returns an object that owns the
 * library handle until it is destroyed.
 */
#include "host/module.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifndef PSDHOST_INSTALL_LIBDIR
#define PSDHOST_INSTALL_LIBDIR "lib"
#endif

namespace psdhost {

namespace fs = std::filesystem;

namespace {

constexpr const char* kModuleName = "libpsdfilter.so";

fs::path executableDir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Without a readable link to the executable, the search starts from the current directory.
  return ec ? fs::current_path(ec) : exe.parent_path();
}

}  // namespace

std::unique_ptr<PsdModule> PsdModule::load(const std::string& path, std::string* error) {
  // Clears any earlier error, so the text fetched below belongs to this dlopen.
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    *error = why ? why : "cannot load " + path;
    return nullptr;
  }
  std::unique_ptr<PsdModule> m(new PsdModule);
  // Stored before the lookups, so the early return below closes the library through the
  // destructor. All three pointers must be set, as info(), load() and save() call them unchecked.
  m->handle_ = handle;
  m->path_ = path;
  m->info_ = reinterpret_cast<FltInfoFn>(dlsym(handle, "fltInfo"));
  m->load_ = reinterpret_cast<FltLoadFn>(dlsym(handle, "fltLoad"));
  m->save_ = reinterpret_cast<FltSaveFn>(dlsym(handle, "fltSave"));
  if (m->info_ == nullptr || m->load_ == nullptr || m->save_ == nullptr) {
    *error = path + ": not a PSD module (fltInfo, fltLoad or fltSave missing)";
    return nullptr;
  }
  return m;
}

PsdModule::~PsdModule() {
  if (handle_ != nullptr) dlclose(handle_);
}

std::vector<std::string> moduleCandidates(const std::string& explicitPath) {
  // A given path is the sole candidate: if it is wrong, no other place is tried.
  if (!explicitPath.empty()) return {explicitPath};
  if (const char* env = std::getenv("PSDFILTER_MODULE"); env != nullptr && *env != '\0') {
    return {env};
  }
  const fs::path dir = executableDir();
  std::vector<std::string> out;
  for (const fs::path& p :
       {dir / kModuleName, dir.parent_path() / kModuleName, dir.parent_path() / "lib" / kModuleName,
        dir.parent_path() / PSDHOST_INSTALL_LIBDIR / kModuleName}) {
    const std::string s = p.lexically_normal().string();
    // With the default libdir of "lib" the last two paths are equal, and the second is dropped.
    bool seen = false;
    for (const std::string& o : out) seen = seen || o == s;
    if (!seen) out.push_back(s);
  }
  return out;
}

std::string findModule(const std::string& explicitPath) {
  const std::vector<std::string> candidates = moduleCandidates(explicitPath);
  for (const std::string& c : candidates) {
    std::error_code ec;
    if (fs::exists(c, ec)) return c;
  }
  // Every branch of moduleCandidates yields at least one path, so front() is valid.
  return candidates.front();
}

}  // namespace psdhost
