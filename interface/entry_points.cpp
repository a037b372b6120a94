// The exported entry points: thin C shims into the module's C++ code. No
// exception can cross them (the module is built without exceptions).
#include <cstddef>
#include <type_traits>

#include "psdfilter.h"
#include "read/info.h"
#include "read/loader.h"
#include "write/saver.h"

// The host relies on the widths of these fields.
static_assert(sizeof(int32_t) == 4 && sizeof(uint32_t) == 4);
static_assert(sizeof(PaletteEntry) == 4);
static_assert(offsetof(PaletteBlock, entries) == 8);
static_assert(sizeof(PaletteBlock) == 8 + 256 * 4);
static_assert(sizeof(FilterFileInfo::compression) == FLT_COMPRESSION_SIZE);
static_assert(std::is_standard_layout_v<BitmapDescriptor>);
static_assert(std::is_standard_layout_v<FilterSaveRequest>);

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
