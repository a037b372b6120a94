#include "read/loader.h"

#include "fltkernel.h"
#include "read/byte_order.h"
#include "read/psd_header.h"
#include "read/rle_rows.h"

namespace psdfilter {

namespace {

// Everything one load acquires. The destructor releases it in the order the
// host relies on: close the file, release the bitmap, free the data buffer,
// free the row buffer, each only if acquired. That is not the reverse of
// acquisition (the descriptor is set before the buffers are allocated), so
// one owner runs the steps explicitly instead of a stack of guards.
struct LoadResources {
  explicit LoadResources(BitmapDescriptor* b) : bitmap(b) {}
  ~LoadResources() {
    if (handle >= 0) kernelCloseFile(handle);
    if (releaseBitmap) kernelReleaseBitmap(bitmap);
    if (data.bytes != nullptr) kernelFree(data.bytes);
    if (row != nullptr) kernelFree(row);
  }
  LoadResources(const LoadResources&) = delete;
  LoadResources& operator=(const LoadResources&) = delete;

  BitmapDescriptor* bitmap;
  int32_t handle = -1;
  bool releaseBitmap = false;  // set once the descriptor's colour fields are being written
  CodedRowBuffer data;         // the coded-row buffer, or one raw channel row
  uint8_t* row = nullptr;      // bytesPerLine bytes, handed to every RowCallback
};

// What the loader takes from the front of the file.
struct ImageLayout {
  PsdHeader header;
  int32_t usedChannels;
  int32_t rowBytes;  // B, one channel row
  bool compressed;
  int32_t dataStart;  // right behind the compression word
};

bool acceptedBitsPerPixel(int32_t bits) {
  return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// The header must describe an image whose row sizes the loader can compute
// in 32 bits and whose interleave has a stride.
bool headerFits(const PsdHeader& h) {
  if (h.channels < 1 || h.depth < 1 || h.rows < 0 || h.columns < 0) return false;
  const int64_t bits = int64_t{h.depth} * h.columns + 7;
  if (bits > INT32_MAX) return false;
  return (bits >> 3) * psdUsedChannels(h.channels) <= INT32_MAX;
}

// Every file position the loader forms for the image data must fit in 32
// bits. Positions that depend on the byte counts
// are checked as the counts are read (psdLocateRleChannels, psdReadRleRow).
bool dataFits(const ImageLayout& l) {
  const PsdHeader& h = l.header;
  const int64_t start = l.dataStart;
  if (l.compressed) {
    return start + int64_t{2} * h.channels * h.rows <= INT32_MAX;  // the first coded row
  }
  // The end of the last used channel's last row.
  return start + int64_t{l.rowBytes} * l.usedChannels * h.rows <= INT32_MAX;
}

// Header, sections and compression word. A failure here touches nothing of
// the host's.
int32_t readFront(int32_t handle, ImageLayout* l) {
  uint8_t bytes[kPsdHeaderSize];
  if (kernelReadFile(handle, bytes, kPsdHeaderSize) != kPsdHeaderSize) return FLT_E_READ;
  l->header = psdParseHeader(bytes);
  const PsdHeader& h = l->header;
  if (!headerFits(h)) return FLT_E_FORMAT;
  l->usedChannels = psdUsedChannels(h.channels);
  l->rowBytes = psdRowBytes(h.depth, h.columns);

  if (!psdSkipBytes(handle, h.colorModeDataLength)) return FLT_E_READ;
  if (!psdSkipSection(handle)) return FLT_E_READ;  // image resources
  if (!psdSkipSection(handle)) return FLT_E_READ;  // layer and mask information
  uint8_t word[2];
  if (kernelReadFile(handle, word, 2) != 2) return FLT_E_READ;
  l->compressed = loadBe16(word) != 0;  // every non-zero word means run-length
  // Every row is read from a position counted from here: without it the
  // rows would come from wherever the file stands.
  l->dataStart = kernelSeekFile(handle, 0, FLT_SEEK_CUR);
  if (l->dataStart == -1) return FLT_E_READ;
  return dataFits(*l) ? FLT_OK : FLT_E_FORMAT;
}

// colorCount, palette, rowOrder and the field after it, by colour mode.
int32_t setColourFields(int32_t handle, const PsdHeader& h, BitmapDescriptor* bitmap) {
  PaletteEntry entries[256] = {};  // every fourth byte stays 0
  bitmap->colorCount = 0;
  bitmap->rowOrder = 0;  // rows are delivered top down
  bitmap->rowOrderAux = 0;
  switch (h.colorMode) {
    case kPsdIndexed: {
      // The palette planes are the colour-mode data: shorter data holds no
      // full palette, and the bytes after it are the next section's. Such a
      // palette cannot be read in full, as when the file ends early.
      if (h.colorModeDataLength < kPsdPaletteBytes) return FLT_E_READ;
      // The palette is taken from offset 30; every later read seeks first.
      if (kernelSeekFile(handle, kPsdColorModeDataOffset, FLT_SEEK_SET) == -1) return FLT_E_SEEK;
      uint8_t planes[kPsdPaletteBytes];  // 256 red, 256 green, 256 blue
      if (kernelReadFile(handle, planes, kPsdPaletteBytes) != kPsdPaletteBytes) return FLT_E_READ;
      for (int i = 0; i < 256; ++i) {
        entries[i].blue = planes[512 + i];
        entries[i].green = planes[256 + i];
        entries[i].red = planes[i];
      }
      bitmap->colorCount = 256;
      bitmap->palette = kernelCreatePalette(entries, 256);
      break;
    }
    case kPsdBitmap:
      entries[0].blue = entries[0].green = entries[0].red = 255;  // 0 is white, 1 black
      bitmap->colorCount = 2;
      bitmap->palette = kernelCreatePalette(entries, 2);
      break;
    case kPsdGrayscale:
    case kPsdDuotone:
      bitmap->palette = kernelCreateGrayPalette(8);
      bitmap->colorCount = 256;
      break;
    default:
      break;  // no palette: the host's value stays
  }
  return FLT_OK;
}

int32_t deliverRow(const FilterLoadRequest* request, uint8_t* row, int32_t index) {
  BitmapDescriptor* bitmap = request->bitmap;
  int32_t flags = FLT_ROW_ALWAYS;
  if (index == 0) flags += FLT_ROW_FIRST;
  if (index + 1 == bitmap->height) flags += FLT_ROW_LAST;  // index < height: no wrap
  return request->rowCallback(request->userData, bitmap, row, flags, index, 1,
                              request->callbackTag);
}

// Where channel c's bytes start in the interleaved row. A row of zero bytes
// stores nothing, and its buffer may be too short to point into.
uint8_t* channelStart(uint8_t* row, int32_t c, int32_t rowBytes) {
  return rowBytes > 0 ? row + c : row;
}

int32_t allocateBuffers(LoadResources* res, int32_t dataSize, int32_t rowSize) {
  res->data.bytes = static_cast<uint8_t*>(kernelAlloc(dataSize));
  if (res->data.bytes == nullptr) return FLT_E_MEMORY;
  res->data.size = dataSize;
  res->row = static_cast<uint8_t*>(kernelAlloc(rowSize));
  if (res->row == nullptr) return FLT_E_MEMORY;
  return FLT_OK;
}

int32_t loadRunLength(const FilterLoadRequest* request, const ImageLayout& l, LoadResources* res) {
  const PsdHeader& h = l.header;
  int32_t result = allocateBuffers(res, psdCodedRowBufferSize(h.depth, h.columns),
                                   request->bitmap->bytesPerLine);
  if (result != FLT_OK) return result;
  RleChannelCursor cursors[kPsdMaxUsedChannels];
  result =
      psdLocateRleChannels(res->handle, l.dataStart, h.channels, l.usedChannels, h.rows, cursors);
  if (result != FLT_OK) return result;

  // height is read afresh at every row: the callback may change it.
  for (int32_t index = 0; index < request->bitmap->height; ++index) {
    // Past the channel's last row lie another channel's counts: the file
    // has no more rows to give.
    if (index >= h.rows) return FLT_E_READ;
    for (int32_t c = 0; c < l.usedChannels; ++c) {
      result = psdReadRleRow(res->handle, &cursors[c], &res->data, l.rowBytes,
                             channelStart(res->row, c, l.rowBytes), l.usedChannels);
      if (result != FLT_OK) return result;
    }
    result = deliverRow(request, res->row, index);
    if (result != FLT_OK) return result;
  }
  return FLT_OK;
}

int32_t loadRaw(const FilterLoadRequest* request, const ImageLayout& l, LoadResources* res) {
  const PsdHeader& h = l.header;
  const int32_t b = l.rowBytes;
  int32_t result = allocateBuffers(res, b, request->bitmap->bytesPerLine);
  if (result != FLT_OK) return result;

  // From the end of channel c - 1's row r, (rows - 1) x B further on lies
  // channel c's row r. dataFits bounds rows x B, so neither wraps.
  const int32_t skip = (h.rows - 1) * b;
  int32_t rowPos = l.dataStart;
  for (int32_t index = 0; index < request->bitmap->height; ++index) {
    if (index >= h.rows) return FLT_E_READ;  // past the plane lies the next channel
    for (int32_t c = 0; c < l.usedChannels; ++c) {
      // A refused seek leaves the position where the last read ended: the
      // read would take another row's bytes.
      const int32_t at = c == 0 ? kernelSeekFile(res->handle, rowPos, FLT_SEEK_SET)
                                : kernelSeekFile(res->handle, skip, FLT_SEEK_CUR);
      if (at == -1) return FLT_E_READ;
      if (kernelReadFile(res->handle, res->data.bytes, b) != b) return FLT_E_READ;
      psdScatterBytes(channelStart(res->row, c, b), res->data.bytes, b, l.usedChannels);
    }
    result = deliverRow(request, res->row, index);
    if (result != FLT_OK) return result;
    rowPos += b;
  }
  return FLT_OK;
}

}  // namespace

int32_t psdLoad(FilterLoadRequest* request) {
  BitmapDescriptor* bitmap = request->bitmap;
  if (!acceptedBitsPerPixel(bitmap->bitsPerPixel)) return FLT_E_BITS;
  if (request->fileName == nullptr) return FLT_E_NO_NAME;

  LoadResources res(bitmap);
  const int32_t handle = kernelOpenFile(request->fileName, FLT_OPEN_BINARY, FLT_PERM_READ);
  if (handle < 0) return FLT_E_OPEN;
  res.handle = handle;

  ImageLayout layout;
  int32_t result = readFront(handle, &layout);
  if (result != FLT_OK) return result;

  // From here on every way out releases the descriptor, success included.
  res.releaseBitmap = true;
  result = setColourFields(handle, layout.header, bitmap);
  if (result != FLT_OK) return result;

  // The host's row must hold the file's interleaved row; a shorter one
  // (16-bit Grayscale, Grayscale with alpha) cannot, and cutting the row
  // would deliver wrong pixels.
  // A height of 0 or less delivers no row (no callback runs that could
  // change it), so nothing is ever written to the buffer: no refusal then.
  if (bitmap->height > 0 && int64_t{layout.rowBytes} * layout.usedChannels > bitmap->bytesPerLine)
    return FLT_E_BITS;

  return layout.compressed ? loadRunLength(request, layout, &res) : loadRaw(request, layout, &res);
}

}  // namespace psdfilter
