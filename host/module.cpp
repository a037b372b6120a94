/*
 * Finds the PSD module's library, opens it and keeps its three entry points callable. A host
 * builds a candidate list with moduleCandidates or modulesBesideLibrary and passes it to
 * sharedModule, which tries the paths through PsdModule::load and remembers the outcome, success
 * or failure, for the whole process. A PsdModule owns its library handle and closes it when
 * destroyed; the shared one is released from its owner and stays open.
 */
#include "host/module.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "host/platform.h"

#ifndef PSDHOST_INSTALL_LIBDIR
#define PSDHOST_INSTALL_LIBDIR "lib"
#endif

namespace psdhost {

namespace fs = std::filesystem;

namespace {

// Adds p, normalised, unless it is there already.
void addOnce(std::vector<std::string>* out, const fs::path& p) {
  // Normalising is textual, so the path need not exist; with the default libdir "lib", the last
  // two candidates of moduleCandidates become equal and one is dropped.
  const std::string s = p.lexically_normal().string();
  for (const std::string& o : *out) {
    if (o == s) return;
  }
  out->push_back(s);
}

}  // namespace

std::unique_ptr<PsdModule> PsdModule::load(const std::string& path, std::string* error) {
  void* handle = platform::openLibrary(path, error);
  if (handle == nullptr) return nullptr;
  std::unique_ptr<PsdModule> m(new PsdModule);
  m->handle_ = handle;
  m->path_ = path;
  m->info_ = reinterpret_cast<FltInfoFn>(platform::librarySymbol(handle, "fltInfo"));
  m->load_ = reinterpret_cast<FltLoadFn>(platform::librarySymbol(handle, "fltLoad"));
  m->save_ = reinterpret_cast<FltSaveFn>(platform::librarySymbol(handle, "fltSave"));
  // The early return destroys m, which closes the library opened above.
  if (m->info_ == nullptr || m->load_ == nullptr || m->save_ == nullptr) {
    *error = path + ": not a PSD module (fltInfo, fltLoad or fltSave missing)";
    return nullptr;
  }
  return m;
}

std::unique_ptr<PsdModule> PsdModule::linked(FltInfoFn info, FltLoadFn load, FltSaveFn save) {
  std::unique_ptr<PsdModule> m(new PsdModule);
  // handle_ stays null, so the destructor closes nothing.
  m->path_ = "(linked)";
  m->info_ = info;
  m->load_ = load;
  m->save_ = save;
  return m;
}

PsdModule::~PsdModule() {
  if (handle_ != nullptr) platform::closeLibrary(handle_);
}

std::vector<std::string> moduleCandidates(const std::string& explicitPath) {
  if (!explicitPath.empty()) return {explicitPath};
  if (const char* env = std::getenv("PSDFILTER_MODULE"); env != nullptr && *env != '\0') {
    return {env};
  }
  const fs::path dir = platform::programFolder();
  const char* name = platform::kModuleFileName;
  std::vector<std::string> out;
  for (const fs::path& p : {dir / name, dir.parent_path() / name, dir.parent_path() / "lib" / name,
                            dir.parent_path() / PSDHOST_INSTALL_LIBDIR / name}) {
    addOnce(&out, p);
  }
  return out;
}

std::vector<std::string> modulesBesideLibrary(const void* address,
                                              std::initializer_list<const char*> relativePaths) {
  const std::string folder = platform::libraryFolder(address);
  std::vector<std::string> out;
  if (folder.empty()) return out;
  for (const char* relative : relativePaths) addOnce(&out, fs::path(folder) / relative);
  return out;
}

const SharedModule& sharedModule(const std::vector<std::string>& candidates) {
  static std::once_flag once;
  static SharedModule shared;
  std::call_once(once, [&candidates] {
    bool tried = false;
    const auto attempt = [&](const std::string& path) {
      std::string error;
      std::unique_ptr<PsdModule> m = PsdModule::load(path, &error);
      if (m) {
        // Never unloaded: a host may call it until the process ends.
        shared = SharedModule{m.release(), path, {}};
        return true;
      }
      // Keeps the first failure only; a later success overwrites it and leaves error empty.
      if (!tried) shared = SharedModule{nullptr, path, error};
      tried = true;
      return false;
    };
    for (const std::string& path : candidates) {
      std::error_code ec;
      // With ec given, exists does not throw, and a path it cannot check counts as absent.
      if (path.find('/') != std::string::npos && !fs::exists(path, ec)) continue;
      if (attempt(path)) return;
    }
    // Every path was passed over, so the first is tried anyway to get the loader's own message;
    // only an empty list reaches the next line untried.
    if (!tried && !candidates.empty()) attempt(candidates.front());
    if (!tried) shared.error = std::string(platform::kModuleFileName) + " not found";
  });
  return shared;
}

}  // namespace psdhost
