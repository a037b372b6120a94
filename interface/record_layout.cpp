// The host records' layout, pinned on every target the module is built for:
// each record's size and each field's offset, as include/psdfilter.h
// documents them. On a 32-bit target every field, handle and pointer is 4
// bytes and the records have no padding; on a 64-bit target pointers and
// intptr_t fields are 8 bytes, aligned to 8.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "psdfilter.h"

namespace {

// The offsets below count in 4-byte steps, so this fails first on a target whose bytes are not 8
// bits wide.
static_assert(sizeof(int32_t) == 4 && sizeof(uint32_t) == 4);
// The records mix intptr_t fields with real pointers, and the branch below is chosen by INTPTR_MAX
// alone, so both kinds must have one width for a single set of offsets to hold.
static_assert(sizeof(intptr_t) == sizeof(void*));
// The language does not promise that a function pointer is as wide as an object pointer. The other
// callback types are held to that width by the offsets and sizes of the records they stand in.
static_assert(sizeof(RowCallback) == sizeof(void*) && sizeof(GetRowCallback) == sizeof(void*));
// Standard layout keeps the fields in declaration order and makes offsetof well defined; being
// trivial lets a host fill the record as plain bytes, with no constructor to run.
static_assert(std::is_standard_layout_v<BitmapDescriptor> && std::is_trivial_v<BitmapDescriptor>);
static_assert(std::is_standard_layout_v<FilterFileInfo> && std::is_trivial_v<FilterFileInfo>);
static_assert(std::is_standard_layout_v<FilterInfoRequest>);
static_assert(std::is_standard_layout_v<FilterLoadRequest>);
static_assert(std::is_standard_layout_v<FilterSaveRequest>);
static_assert(std::is_standard_layout_v<PaletteBlock>);

// The same on every target.
static_assert(sizeof(PaletteEntry) == 4);
// Four one-byte fields give the same size in any order, so only these offsets would catch blue and
// red being swapped. kernelCreatePalette copies the caller's bytes straight over this struct.
static_assert(offsetof(PaletteEntry, blue) == 0 && offsetof(PaletteEntry, green) == 1 &&
              offsetof(PaletteEntry, red) == 2 && offsetof(PaletteEntry, unused) == 3);
// Entry i starts at byte 8 + 4 * i, so entry 0's red byte is at 10 and entry 255 starts at 1028.
static_assert(offsetof(PaletteBlock, entries) == 8);
static_assert(sizeof(PaletteBlock) == 8 + 256 * 4);

// This record holds no pointer or intptr_t, so one set of offsets serves both targets.
static_assert(offsetof(FilterFileInfo, format) == 0);
static_assert(offsetof(FilterFileInfo, width) == 4);
static_assert(offsetof(FilterFileInfo, height) == 8);
static_assert(offsetof(FilterFileInfo, bitsPerPixel) == 12);
static_assert(offsetof(FilterFileInfo, imageSize) == 16);
static_assert(offsetof(FilterFileInfo, compression) == 20);
// The array is declared with this same macro, so changing the macro alone still passes here; it is
// the next check, 20 + 20 = 40, that fails.
static_assert(sizeof(FilterFileInfo::compression) == FLT_COMPRESSION_SIZE);
static_assert(offsetof(FilterFileInfo, infoZero1) == 40);
static_assert(offsetof(FilterFileInfo, infoZero2) == 44);
static_assert(offsetof(FilterFileInfo, complete) == 48);
static_assert(sizeof(FilterFileInfo) == 52);

// These five 32-bit fields come before the first pointer-sized one, so the two targets differ only
// from byte 20 on.
static_assert(offsetof(BitmapDescriptor, width) == 0);
static_assert(offsetof(BitmapDescriptor, height) == 4);
static_assert(offsetof(BitmapDescriptor, bitsPerPixel) == 8);
static_assert(offsetof(BitmapDescriptor, bytesPerLine) == 12);
static_assert(offsetof(BitmapDescriptor, colorCount) == 16);

#if INTPTR_MAX == INT32_MAX
// 32-bit: every field 4 bytes, no padding.
static_assert(sizeof(void*) == 4);
static_assert(offsetof(BitmapDescriptor, palette) == 20);
static_assert(offsetof(BitmapDescriptor, rowOrder) == 24);
static_assert(offsetof(BitmapDescriptor, rowOrderAux) == 28);
static_assert(offsetof(BitmapDescriptor, hostData) == 32);
static_assert(sizeof(BitmapDescriptor) == 36);

static_assert(offsetof(FilterInfoRequest, hostContext) == 0);
static_assert(offsetof(FilterInfoRequest, fileHandle) == 4);
static_assert(offsetof(FilterInfoRequest, fileInfo) == 8);
static_assert(sizeof(FilterInfoRequest) == 12);

static_assert(offsetof(FilterLoadRequest, fileName) == 0);
static_assert(offsetof(FilterLoadRequest, bitmap) == 4);
static_assert(offsetof(FilterLoadRequest, rowCallback) == 8);
static_assert(offsetof(FilterLoadRequest, callbackTag) == 12);
static_assert(offsetof(FilterLoadRequest, hostFields) == 16);
// The four hostFields take 4 * 4 = 16 bytes, hence 16 + 16 = 32.
static_assert(offsetof(FilterLoadRequest, userData) == 32);
static_assert(sizeof(FilterLoadRequest) == 36);

static_assert(offsetof(FilterSaveRequest, fileName) == 0);
static_assert(offsetof(FilterSaveRequest, bitmap) == 4);
static_assert(offsetof(FilterSaveRequest, bitsPerPixel) == 8);
static_assert(offsetof(FilterSaveRequest, hostField) == 12);
static_assert(offsetof(FilterSaveRequest, saveFlags) == 16);
static_assert(offsetof(FilterSaveRequest, callbackTag1) == 20);
static_assert(offsetof(FilterSaveRequest, callbackTag2) == 24);
static_assert(offsetof(FilterSaveRequest, hostFields) == 28);
static_assert(offsetof(FilterSaveRequest, prepareSource) == 44);
static_assert(offsetof(FilterSaveRequest, releaseSource) == 48);
static_assert(offsetof(FilterSaveRequest, getRow) == 52);
// Fourteen 4-byte slots, with hostFields counting as four of them.
static_assert(sizeof(FilterSaveRequest) == 56);
#elif INTPTR_MAX == INT64_MAX
// 64-bit: pointers and intptr_t fields 8 bytes, aligned to 8.
static_assert(sizeof(void*) == 8);
// colorCount ends at byte 20, and the next multiple of 8 is 24.
static_assert(offsetof(BitmapDescriptor, palette) == 24);
static_assert(offsetof(BitmapDescriptor, rowOrder) == 32);
static_assert(offsetof(BitmapDescriptor, rowOrderAux) == 36);
// The two 32-bit row order fields fill bytes 32 to 39 together, so hostData needs no padding
// before it.
static_assert(offsetof(BitmapDescriptor, hostData) == 40);
static_assert(sizeof(BitmapDescriptor) == 48);

static_assert(offsetof(FilterInfoRequest, hostContext) == 0);
static_assert(offsetof(FilterInfoRequest, fileHandle) == 8);
static_assert(offsetof(FilterInfoRequest, fileInfo) == 16);
static_assert(sizeof(FilterInfoRequest) == 24);

static_assert(offsetof(FilterLoadRequest, fileName) == 0);
static_assert(offsetof(FilterLoadRequest, bitmap) == 8);
static_assert(offsetof(FilterLoadRequest, rowCallback) == 16);
static_assert(offsetof(FilterLoadRequest, callbackTag) == 24);
static_assert(offsetof(FilterLoadRequest, hostFields) == 32);
// The four hostFields now take 4 * 8 = 32 bytes, hence 32 + 32 = 64.
static_assert(offsetof(FilterLoadRequest, userData) == 64);
static_assert(sizeof(FilterLoadRequest) == 72);

static_assert(offsetof(FilterSaveRequest, fileName) == 0);
static_assert(offsetof(FilterSaveRequest, bitmap) == 8);
static_assert(offsetof(FilterSaveRequest, bitsPerPixel) == 16);
// bitsPerPixel and hostField share one 8-byte slot. saveFlags has no such partner: it ends at 28,
// and callbackTag1 moves up to 32.
static_assert(offsetof(FilterSaveRequest, hostField) == 20);
static_assert(offsetof(FilterSaveRequest, saveFlags) == 24);
static_assert(offsetof(FilterSaveRequest, callbackTag1) == 32);
static_assert(offsetof(FilterSaveRequest, callbackTag2) == 40);
static_assert(offsetof(FilterSaveRequest, hostFields) == 48);
static_assert(offsetof(FilterSaveRequest, prepareSource) == 80);
static_assert(offsetof(FilterSaveRequest, releaseSource) == 88);
static_assert(offsetof(FilterSaveRequest, getRow) == 96);
static_assert(sizeof(FilterSaveRequest) == 104);
#else
#error "the record layout is pinned for 32-bit and 64-bit targets only"
#endif

}  // namespace
