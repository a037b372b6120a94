// The PSD module, loaded at run time the way a host loads a plug-in: the
// library opened (host/platform.h) and the three entry points resolved by
// name; found and loaded once per process for every host.
#ifndef PSDHOST_MODULE_H
#define PSDHOST_MODULE_H

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "psdfilter.h"

namespace psdhost {

class PsdModule {
 public:
  // Loads the module at path. On failure returns null and sets *error to
  // what the dynamic loader said.
  static std::unique_ptr<PsdModule> load(const std::string& path, std::string* error);
  // The module's entry points linked into the program itself (the fuzz
  // targets, built with the module's objects): no library is opened.
  static std::unique_ptr<PsdModule> linked(FltInfoFn info, FltLoadFn load, FltSaveFn save);
  ~PsdModule();
  PsdModule(const PsdModule&) = delete;
  PsdModule& operator=(const PsdModule&) = delete;

  const std::string& path() const { return path_; }
  int32_t info(FilterInfoRequest* request) const { return info_(request); }
  int32_t load(FilterLoadRequest* request) const { return load_(request); }
  int32_t save(FilterSaveRequest* request) const { return save_(request); }

 private:
  PsdModule() = default;
  void* handle_ = nullptr;
  std::string path_;
  FltInfoFn info_ = nullptr;
  FltLoadFn load_ = nullptr;
  FltSaveFn save_ = nullptr;
};

// Where a program looks for the module, first match wins: the explicit path
// when it is not empty, else $PSDFILTER_MODULE, else the module next to the
// running program, one folder up (the build tree, where the tools sit in
// tools/) and in ../lib and ../<libdir> (an installed tree).
std::vector<std::string> moduleCandidates(const std::string& explicitPath);

// Where a library inside another program (a loader module, a Python
// extension) looks for the module: each of relativePaths taken from the
// folder of the library whose code holds address. Empty when that folder is
// not known.
std::vector<std::string> modulesBesideLibrary(const void* address,
                                              std::initializer_list<const char*> relativePaths);

// The module as the process keeps it: loaded by the first call from the
// first candidate that loads (a name without a folder is left to the
// dynamic loader's search; a path that does not exist is passed over), and
// kept until the process ends; later calls return the same, whatever their
// candidates. When none loads, module is null, and path and error name the
// first candidate tried (the first candidate when none exists) and what
// the dynamic loader said.
struct SharedModule {
  const PsdModule* module = nullptr;
  std::string path;
  std::string error;
};
const SharedModule& sharedModule(const std::vector<std::string>& candidates);

}  // namespace psdhost

#endif  // PSDHOST_MODULE_H
