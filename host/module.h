// The PSD module, loaded at run time the way a host loads a plug-in: dlopen
// and the three entry points resolved by name.
#ifndef PSDHOST_MODULE_H
#define PSDHOST_MODULE_H

#include <memory>
#include <string>
#include <vector>

#include "psdfilter.h"

namespace psdhost {

class PsdModule {
 public:
  // Loads the module at path (RTLD_NOW | RTLD_LOCAL). On failure returns
  // null and sets *error to what the dynamic loader said.
  static std::unique_ptr<PsdModule> load(const std::string& path, std::string* error);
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

// Where to look for the module, first match wins: the explicit path when it
// is not empty, else $PSDFILTER_MODULE, else libpsdfilter.so next to the
// running executable, one folder up (the build tree, where the tools sit in
// tools/) and in ../lib and ../<libdir> (an installed tree).
std::vector<std::string> moduleCandidates(const std::string& explicitPath);

// The first candidate that exists, or the first candidate when none does
// (so the error names the path that was expected).
std::string findModule(const std::string& explicitPath);

}  // namespace psdhost

#endif  // PSDHOST_MODULE_H
