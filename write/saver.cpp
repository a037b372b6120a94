#include "write/saver.h"

#include "fltkernel.h"
#include "read/byte_order.h"
#include "read/psd_header.h"
#include "read/row_kernels.h"
#include "write/rle_encode.h"

// fltSave: asks the host for the converted source, writes the front of a PSD
// file (header, Indexed palette planes, empty image resources and layer
// sections, compression word 1) and then the run-length coded image data,
// channel by channel, one host row per channel row. The byte-count table is
// channel-major and filled entry by entry: each row's count is written right
// after its coded row, the first coded row lands past the end of the file.
//
// A failure after the file was created leaves it on disk as far as it was
// written; hosts may rely on that.

namespace psdfilter {

namespace {

constexpr int32_t kCreateFlags =
    FLT_OPEN_BINARY | FLT_OPEN_TRUNCATE | FLT_OPEN_CREATE | FLT_OPEN_READWRITE;  // 0x8302
constexpr int32_t kCreatePermission = FLT_PERM_WRITE;                            // 0x80
constexpr int32_t kSectionLengthsBytes = 8;  // image resources + layer info, both 0
constexpr int32_t kBottomUp = 2;             // rowOrder: last row is the top row
constexpr int32_t kGrayBitmap = 1;           // kernelIsGrayBitmap: grey palette

// Everything one save acquires, released by the destructor in the one order
// the host expects, each step only if its resource was acquired: the file is
// closed, then releaseSource is called (once prepareSource was called), then
// the encoding buffer is freed. This is deliberately not the reverse of the
// order of acquisition (prepare, allocate, create).
class SaveCall {
 public:
  explicit SaveCall(FilterSaveRequest* request) : request_(request) {}
  SaveCall(const SaveCall&) = delete;
  SaveCall& operator=(const SaveCall&) = delete;
  ~SaveCall() {
    if (handle_ >= 0) kernelCloseFile(handle_);
    if (prepared_)
      request_->releaseSource(request_->bitmap, &converted_, &request_->saveFlags, &rowBuffer_,
                              &palette_);
    if (encoded_ != nullptr) kernelFree(encoded_);
  }

  int32_t run();

 private:
  int32_t checkSource() const;
  bool writeFront();
  bool writePalettePlanes();
  int32_t writeImageData(int32_t result);
  bool seekTo(int64_t position) const;

  FilterSaveRequest* request_;
  // The host's pointers, set by prepareSource; null until then so that a
  // failed preparation hands back null for what it did not produce.
  BitmapDescriptor* converted_ = nullptr;
  uint8_t* rowBuffer_ = nullptr;
  PaletteBlock* palette_ = nullptr;
  bool prepared_ = false;
  int32_t handle_ = -1;
  uint8_t* encoded_ = nullptr;
  int32_t encodedBound_ = 0;  // what a coded row may take: psdEncodedRowBound(N)

  // Working values, valid once checkSource has passed.
  int32_t bits_ = 0;
  int32_t channels_ = 0;  // C
  int32_t rowBytes_ = 0;  // N
  bool invert_ = false;
  int32_t grayAnswer_ = -1;  // kernelIsGrayBitmap's answer, once asked
  int32_t frontBytes_ = 0;   // the position of the byte-count table
};

bool validBits(int32_t bits) {
  return bits == 1 || bits == 8 || bits == 24;
}

// Checks the host's answer against what the saver was asked to write and
// what it will touch. Returns FLT_OK or the refusal.
int32_t SaveCall::checkSource() const {
  const BitmapDescriptor* source = request_->bitmap;
  const BitmapDescriptor* converted = converted_;
  if (source == nullptr || converted == nullptr) return FLT_E_BITS;
  if (source->height < 0 || converted->height < 0 || converted->width < 0) return FLT_E_BITS;
  if (converted->height != source->height) return FLT_E_BITS;
  // A channel row over 32,511 bytes could code to 32,768 bytes or more,
  // beyond a 16-bit count.
  const int64_t width = converted->width;
  const int64_t rowBytes = bits_ == 1 ? (width + 7) / 8 : width;
  if (rowBytes > kPsdMaxEncodedRowBytes) return FLT_E_WRITE;
  // The table and the front must fit in 32-bit file positions.
  const int64_t tableEnd = int64_t{kPsdHeaderSize} + kPsdPaletteBytes + kSectionLengthsBytes + 2 +
                           2 * int64_t{channels_} * converted->height;
  if (tableEnd > INT32_MAX) return FLT_E_WRITE;
  if ((bits_ == 1 || (bits_ == 8 && grayAnswer_ != kGrayBitmap)) && palette_ == nullptr)
    return FLT_E_BITS;
  if (source->height > 0) {
    const int64_t touched = bits_ == 24 ? 3 * width : rowBytes;
    if (rowBuffer_ == nullptr || converted->bytesPerLine < touched) return FLT_E_BITS;
  }
  return FLT_OK;
}

int32_t SaveCall::run() {
  bits_ = request_->bitsPerPixel;
  channels_ = (bits_ + 7) / 8;
  prepared_ = true;
  int32_t result = request_->prepareSource(
      request_->bitmap, &converted_, bits_, &request_->saveFlags, &rowBuffer_, 1,
      request_->callbackTag1, request_->callbackTag2, &palette_);
  if (result < 1) return result;

  if (request_->bitmap != nullptr && request_->bitmap->bitsPerPixel == 24 && bits_ == 24)
    request_->saveFlags |= FLT_SAVE_RGB24;

  // An 8-bit save without a palette block can only be Grayscale; the kernel
  // is asked now, before anything is written, instead of at the header.
  if (bits_ == 8 && palette_ == nullptr && converted_ != nullptr)
    grayAnswer_ = kernelIsGrayBitmap(converted_);
  const int32_t refusal = checkSource();
  if (refusal != FLT_OK) return refusal;

  // NOLINTNEXTLINE(clang-analyzer-core.NullDereference): checkSource refused a null converted_
  const int32_t width = converted_->width;
  rowBytes_ = bits_ == 1 ? (width + 7) / 8 : width;
  invert_ = bits_ == 1 && palette_->entries[0].red != 255;
  const int32_t bufferSize = bits_ == 1 ? (2 * (width + 7)) / 8 : 2 * width;

  encoded_ = static_cast<uint8_t*>(kernelAlloc(bufferSize));
  if (encoded_ == nullptr) return FLT_E_MEMORY;
  // The buffer's size is the saver's own (at least 2 x N); what a coded
  // row may take of it is the bound the encoder promises.
  encodedBound_ = psdEncodedRowBound(rowBytes_);

  handle_ = kernelOpenFile(request_->fileName, kCreateFlags, kCreatePermission);
  if (handle_ < 0) return FLT_E_CREATE;

  if (!writeFront()) return FLT_E_WRITE;
  return writeImageData(result);
}

// Header, palette planes (Indexed), the two empty section lengths and the
// compression word. Any failure here is reported as FLT_E_WRITE.
bool SaveCall::writeFront() {
  PsdHeader header{};
  header.signature[0] = '8';
  header.signature[1] = 'B';
  header.signature[2] = 'P';
  header.signature[3] = 'S';
  header.version = 1;
  header.channels = static_cast<int16_t>(channels_);
  header.rows = converted_->height;
  header.columns = converted_->width;
  header.depth = bits_ == 1 ? 1 : 8;
  bool indexed = false;
  if (bits_ == 1) {
    header.colorMode = kPsdBitmap;
  } else if (bits_ == 24) {
    header.colorMode = kPsdRgb;
  } else {
    if (grayAnswer_ < 0) grayAnswer_ = kernelIsGrayBitmap(converted_);
    indexed = grayAnswer_ != kGrayBitmap;
    header.colorMode = indexed ? kPsdIndexed : kPsdGrayscale;
    header.colorModeDataLength = indexed ? kPsdPaletteBytes : 0;
  }
  uint8_t bytes[kPsdHeaderSize];
  psdStoreHeader(header, bytes);
  if (kernelWriteFile(handle_, bytes, kPsdHeaderSize) != kPsdHeaderSize) return false;
  if (indexed && !writePalettePlanes()) return false;
  const uint8_t lengths[kSectionLengthsBytes] = {};
  if (kernelWriteFile(handle_, lengths, kSectionLengthsBytes) != kSectionLengthsBytes) return false;
  const uint8_t compression[2] = {0, 1};
  if (kernelWriteFile(handle_, compression, 2) != 2) return false;
  frontBytes_ = kPsdHeaderSize + (indexed ? kPsdPaletteBytes : 0) + kSectionLengthsBytes + 2;
  return true;
}

// The colour-mode data of an Indexed file: 256 reds, 256 greens, 256 blues.
// The planes' buffer lives only inside this function.
bool SaveCall::writePalettePlanes() {
  auto* planes = static_cast<uint8_t*>(kernelAlloc(kPsdPaletteBytes));
  if (planes == nullptr) return false;
  bool ok =
      kernelSeekFile(handle_, kPsdColorModeDataOffset, FLT_SEEK_SET) == kPsdColorModeDataOffset;
  if (ok) {
    for (int i = 0; i < 256; ++i) {
      const PaletteEntry& e = palette_->entries[i];
      planes[i] = e.red;
      planes[256 + i] = e.green;
      planes[512 + i] = e.blue;
    }
    ok = kernelWriteFile(handle_, planes, kPsdPaletteBytes) == kPsdPaletteBytes;
  }
  kernelFree(planes);
  return ok;
}

bool SaveCall::seekTo(int64_t position) const {
  if (position > INT32_MAX) return false;
  const auto p = static_cast<int32_t>(position);
  return kernelSeekFile(handle_, p, FLT_SEEK_SET) == p;
}

// The byte-count table and the coded rows. result is prepareSource's result,
// returned unchanged when there is no row to fetch.
int32_t SaveCall::writeImageData(int32_t result) {
  // The table starts where the front ends; a kernel that reports another
  // position would send every count and row to the wrong place.
  if (kernelSeekFile(handle_, 0, FLT_SEEK_CUR) != frontBytes_) return FLT_E_WRITE;
  BitmapDescriptor* source = request_->bitmap;
  const int32_t height = source->height;
  int64_t countPos = frontBytes_;
  int64_t dataPos = countPos + 2 * int64_t{channels_} * height;
  const bool bottomUp = source->rowOrder == kBottomUp;
  const int32_t first = bottomUp ? height - 1 : 0;
  const int32_t end = bottomUp ? -1 : height;
  const int32_t step = bottomUp ? -1 : 1;
  const int32_t bytesPerLine = converted_->bytesPerLine;
  const int32_t width = converted_->width;

  for (int32_t c = 0; c < channels_; ++c) {
    for (int32_t row = first; row != end; row += step) {
      result = request_->getRow(source, converted_, rowBuffer_, row, 1, request_->saveFlags,
                                request_->callbackTag1, request_->callbackTag2, palette_);
      if (result != 1) return result;
      uint8_t* bytes = rowBuffer_;
      if (invert_) {
        for (int32_t i = 0; i < bytesPerLine; ++i) bytes[i] = static_cast<uint8_t>(~bytes[i]);
      } else if (channels_ > 1) {
        // In place: byte i takes byte c + 3 x i, never behind i (only 24-bit
        // saves have more than one channel, and they have three).
        psdGatherBytes(bytes, bytes + c, width, 3);
      }
      // Within the encoder's bound, which the buffer holds: a coded row
      // that did not fit would be no row to write.
      const int32_t length = psdEncodeRleRow(bytes, rowBytes_, encoded_, encodedBound_);
      if (length < 0) return FLT_E_WRITE;
      if (!seekTo(dataPos) || kernelWriteFile(handle_, encoded_, length) != length)
        return FLT_E_WRITE;
      dataPos += length;
      uint8_t count[2];
      storeBe16(count, static_cast<uint16_t>(length));
      if (!seekTo(countPos) || kernelWriteFile(handle_, count, 2) != 2) return FLT_E_WRITE;
      countPos += 2;
    }
  }
  return result;
}

}  // namespace

int32_t psdSave(FilterSaveRequest* request) {
  if (!validBits(request->bitsPerPixel)) return FLT_E_BITS;
  SaveCall call(request);
  return call.run();
}

}  // namespace psdfilter
