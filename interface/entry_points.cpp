// The exported entry points: thin C shims into the module's C++ code. No
// exception can cross them (the module is built without exceptions).
#include "psdfilter.h"
#include "read/info.h"
#include "read/loader.h"
#include "write/saver.h"

// The records' layout, which the host relies on, is pinned in record_layout.cpp.

extern "C" {

FLT_EXPORT int32_t FLT_CALL DllMain(void*, uint32_t, void*) {
  return 1;
}

FLT_EXPORT int32_t FLT_CALL fltInfo(FilterInfoRequest* request) {
  return psdfilter::psdInfo(request);
}

FLT_EXPORT int32_t FLT_CALL fltLoad(FilterLoadRequest* request) {
  return psdfilter::psdLoad(request);
}

FLT_EXPORT int32_t FLT_CALL fltSave(FilterSaveRequest* request) {
  return psdfilter::psdSave(request);
}

}  // extern "C"
