/*
 * Runs fltSave and fltLoad against pixels in memory by playing the host's side of the callbacks.
 * For a save, a SaveCall on the stack reaches the callbacks through the request's tag, and getRow
 * copies one source row at a time into its buffer. For a load, storeRow appends each row to the
 * LoadTarget and checks its index, count and flags on the way.
 */
#include "tests/support/memory_host.h"

#include <cstring>

namespace memhost {

namespace {

// Lives for one fltSave call. The module gets pointers into it, so none of them may be used after
// save returns.
struct SaveCall {
  const SaveSource* source = nullptr;
  BitmapDescriptor converted{};
  std::vector<uint8_t> row;  // the row buffer: the module may change it between rows
  PaletteBlock block{};
};

int32_t FLT_CALL prepare(BitmapDescriptor*, BitmapDescriptor** converted, int32_t, uint32_t*,
                         uint8_t** rowBuffer, int32_t, intptr_t tag, intptr_t,
                         PaletteBlock** palette) {
  // Nothing is allocated here: the descriptor, row buffer and palette block all belong to the
  // SaveCall, which is why release has nothing to free.
  SaveCall* call = reinterpret_cast<SaveCall*>(tag);
  *converted = &call->converted;
  *rowBuffer = call->row.data();
  *palette = &call->block;
  return 1;
}

int32_t FLT_CALL release(BitmapDescriptor*, BitmapDescriptor**, uint32_t*, uint8_t**,
                         PaletteBlock**) {
  return 0;
}

int32_t FLT_CALL getRow(BitmapDescriptor*, BitmapDescriptor*, uint8_t* rowBuffer, int32_t index,
                        int32_t, uint32_t, intptr_t tag, intptr_t, PaletteBlock*) {
  const SaveCall* call = reinterpret_cast<const SaveCall*>(tag);
  const SaveSource& s = *call->source;
  if (index < 0 || index >= s.height) return FLT_E_READ;  // never asked by a sound module
  // Widened before the multiplication, so the offset of a late row in a large image does not
  // overflow 32 bits.
  const size_t line = size_t(s.bytesPerLine);
  // The buffer is refilled for each row, so the module's changes to it reach neither the source
  // nor the next row.
  std::memcpy(rowBuffer, s.pixels + size_t(index) * line, line);
  return 1;
}

int32_t FLT_CALL storeRow(intptr_t user, BitmapDescriptor* bitmap, uint8_t* row, int32_t flags,
                          int32_t index, int32_t count, intptr_t) {
  LoadTarget* t = reinterpret_cast<LoadTarget*>(user);
  // With a height of 3, row 0 must carry the first flag and row 2 the last; a single row carries
  // both.
  int32_t want = FLT_ROW_ALWAYS;
  if (index == 0) want |= FLT_ROW_FIRST;
  if (index == bitmap->height - 1) want |= FLT_ROW_LAST;
  // The index must equal the number of rows so far, which catches gaps, repeats and wrong order.
  // Once false, the flag stays false for this load.
  if (index != t->rowsDelivered || count != 1 || flags != want) t->rowsAsPromised = false;
  ++t->rowsDelivered;
  // Keeps rowBytes of each row and drops any padding after them.
  t->pixels.insert(t->pixels.end(), row, row + t->rowBytes);
  return 1;
}

}  // namespace

int32_t save(const SaveSource& source, const char* path) {
  SaveCall call;
  call.source = &source;
  call.block = source.block;
  call.converted.width = source.width;
  call.converted.height = source.height;
  call.converted.bitsPerPixel = source.bits;
  call.converted.bytesPerLine = source.bytesPerLine;
  call.converted.palette = source.palette;
  call.converted.rowOrder = source.rowOrder;
  // At least one byte, so data() points to real storage even for an empty line.
  call.row.assign(size_t(source.bytesPerLine > 0 ? source.bytesPerLine : 1), 0);
  BitmapDescriptor bitmap = call.converted;
  FilterSaveRequest request{};
  request.fileName = path;
  request.bitmap = &bitmap;
  request.bitsPerPixel = source.bits;
  request.callbackTag1 = reinterpret_cast<intptr_t>(&call);
  request.prepareSource = prepare;
  request.releaseSource = release;
  request.getRow = getRow;
  return fltSave(&request);
}

// The caller sets height, rowBytes, bitsPerPixel and bytesPerLine beforehand; the other results
// are reset here.
int32_t load(const char* path, LoadTarget* target) {
  target->pixels.clear();
  target->pixels.reserve(size_t(target->rowBytes) *
                         size_t(target->height > 0 ? target->height : 0));
  target->rowsDelivered = 0;
  target->rowsAsPromised = true;
  target->bitmap = BitmapDescriptor{};
  target->bitmap.height = target->height;
  target->bitmap.bitsPerPixel = target->bitsPerPixel;
  target->bitmap.bytesPerLine = target->bytesPerLine;
  target->bitmap.rowOrder = 7;     // the loader resets it
  target->bitmap.rowOrderAux = 7;  // likewise
  FilterLoadRequest request{};
  request.fileName = path;
  request.bitmap = &target->bitmap;
  request.rowCallback = storeRow;
  request.userData = reinterpret_cast<intptr_t>(target);
  const int32_t result = fltLoad(&request);
  // A value still not 0 means the loader did not reset it. That counts against the load only when
  // it succeeded.
  if (target->bitmap.rowOrder != 0 || target->bitmap.rowOrderAux != 0) {
    if (result == FLT_OK) target->rowsAsPromised = false;
  }
  return result;
}

}  // namespace memhost
