// The exported entry points: thin C shims into the module's C++ code. No
// exception can cross them: the module is built without exceptions and its
// kernel allocates without them, and they are declared noexcept.
#include "psdfilter.h"
#include "read/info.h"
#include "read/loader.h"
#include "write/saver.h"

// The records' layout, which the host relies on, is pinned in record_layout.cpp.

extern "C" {

FLT_EXPORT int32_t FLT_CALL DllMain(void*, uint32_t, void*) noexcept {
  return 1;
}

// A null request, a null record the call works on or a null callback is
// refused with FLT_E_BITS, the code for host records the module cannot work
// with, before anything else: no kernel call, no callback, nothing written.
// For fltLoad and fltSave the designed first check (bits per pixel) gives the
// same code, so for non-null input every result stays as it was.

FLT_EXPORT int32_t FLT_CALL fltInfo(FilterInfoRequest* request) noexcept {
  if (request == nullptr || request->fileInfo == nullptr) return FLT_E_BITS;
  return psdfilter::psdInfo(request);
}

FLT_EXPORT int32_t FLT_CALL fltLoad(FilterLoadRequest* request) noexcept {
  if (request == nullptr || request->bitmap == nullptr || request->rowCallback == nullptr)
    return FLT_E_BITS;
  return psdfilter::psdLoad(request);
}

FLT_EXPORT int32_t FLT_CALL fltSave(FilterSaveRequest* request) noexcept {
  if (request == nullptr || request->bitmap == nullptr || request->prepareSource == nullptr ||
      request->releaseSource == nullptr || request->getRow == nullptr)
    return FLT_E_BITS;
  return psdfilter::psdSave(request);
}

}  // extern "C"
