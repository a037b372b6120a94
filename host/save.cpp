/*
 * Saves an image through the PSD module, then inserts image resources into the finished file.
 * savePsd checks the size, puts a SourceConverter around the row source and gives the module three
 * static callbacks that lead back to it. prepare chooses the conversion and builds the descriptor,
 * palette and row buffer; fillRow then overwrites that one buffer for each row asked for, and
 * release frees it. fillRow therefore needs a successful prepare before it. addImageResources runs
 * only after the module has returned FLT_OK, since it edits the file at the path.
 */
#include "host/save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "fltkernel.h"
#include "host/file_io.h"
#include "host/psd_format.h"
#include "host/result.h"

namespace psdhost {

namespace {

// Red is in the highest byte, so numeric order is the ascending RGB order that the binary searches
// rely on: red 255, green 128, blue 0 gives 0xFF8000.
uint32_t pack(Rgb c) {
  return (uint32_t(c.red) << 16) | (uint32_t(c.green) << 8) | c.blue;
}

PaletteEntry entry(Rgb c) {
  return PaletteEntry{c.blue, c.green, c.red, 0};
}

bool isGrey(Rgb c) {
  return c.red == c.green && c.green == c.blue;
}

}  // namespace

// Keeps out sorted and free of duplicates by inserting each new colour at its place. It returns
// true as soon as the 257th colour is in, so a size of 257 means too many, not a full count.
bool RowSource::colours(std::vector<uint32_t>* out) {
  out->clear();
  const int32_t w = width();
  for (int32_t y = 0; y < height(); ++y) {
    const uint8_t* r = row(y);
    if (r == nullptr) return false;
    for (int32_t x = 0; x < w; ++x) {
      const uint32_t v = pack(colourOf(r, format(), palette(), x));
      const auto at = std::lower_bound(out->begin(), out->end(), v);
      if (at == out->end() || *at != v) out->insert(at, v);
      if (out->size() > 256) return true;
    }
  }
  return true;
}

SourceConverter::SourceConverter(RowSource& source, Progress progress)
    : source_(source), progress_(std::move(progress)) {}

// bitmapRows_ is declared before source_ and so is built first, which lets source_ refer to it.
// The bitmap itself is only referenced and must outlive the converter.
SourceConverter::SourceConverter(const Bitmap& source, Progress progress)
    : bitmapRows_(std::in_place, source), source_(*bitmapRows_), progress_(std::move(progress)) {}

// Covers a save that ended without the release callback; release zeroes the handle, so the palette
// is not freed twice.
SourceConverter::~SourceConverter() {
  if (converted_.palette != 0) kernelFreePalette(converted_.palette);
}

int32_t SourceConverter::planEightBit() {
  const PixelFormat format = source_.format();
  switch (format) {
    case PixelFormat::kGray8:
    case PixelFormat::kGray16:
    case PixelFormat::kGrayAlpha8:
    case PixelFormat::kGrayAlpha16:
      conversion_ = Conversion::kGrey8;
      return FLT_OK;
    case PixelFormat::kIndexed8:
      conversion_ = Conversion::kIndexed8;
      return FLT_OK;
    case PixelFormat::kBit1: {
      const auto& p = source_.palette();
      const bool grey = std::all_of(p.begin(), p.end(), isGrey);
      conversion_ = grey ? Conversion::kGrey8 : Conversion::kIndexed8;
      return FLT_OK;
    }
    default:
      break;
  }
  // RGB: grey when every pixel is, else an exact palette.
  std::vector<uint32_t> colours;
  // This pass over the source comes before the module asks for its first row, so a RowSource must
  // be able to deliver its rows again.
  if (!source_.colours(&colours)) return FLT_E_READ;
  // More than 256 colours are never all grey.
  if (colours.size() > 256) return kHostTooManyColours;
  const bool grey = std::all_of(colours.begin(), colours.end(), [](uint32_t v) {
    return isGrey(Rgb{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  });
  if (grey) {
    conversion_ = Conversion::kGrey8;
  } else {
    conversion_ = Conversion::kPalette8;
    colours_ = std::move(colours);
  }
  return FLT_OK;
}

int32_t SourceConverter::plan(int32_t bits) {
  if (bits == 1) {
    conversion_ = Conversion::kThreshold1;
    return FLT_OK;
  }
  if (bits == 24) {
    conversion_ = Conversion::kRgb24;
    return FLT_OK;
  }
  // An allocation failure becomes a result code here, so that the exception does not pass through
  // the module, which calls this by way of prepareCallback.
  try {
    return planEightBit();
  } catch (const std::bad_alloc&) {
    return kHostOutOfMemory;
  }
}

// The colours go to two places: the palette block that the module is pointed at, and a kernel
// palette whose handle is kept in the descriptor. A handle of 0 is left for prepare to check.
void SourceConverter::fillPalette() {
  PaletteEntry* entries = paletteBlock_.entries;
  switch (conversion_) {
    case Conversion::kThreshold1:
      entries[0] = entry(Rgb{0, 0, 0});
      entries[1] = entry(Rgb{255, 255, 255});
      converted_.colorCount = 2;
      converted_.palette = kernelCreatePalette(entries, 2);
      break;
    case Conversion::kGrey8:
      for (int i = 0; i < 256; ++i) {
        const auto level = static_cast<uint8_t>(i);
        entries[i] = entry(Rgb{level, level, level});
      }
      converted_.colorCount = 256;
      converted_.palette = kernelCreateGrayPalette(8);
      break;
    case Conversion::kIndexed8:
    case Conversion::kPalette8: {
      int32_t n = 0;
      if (conversion_ == Conversion::kIndexed8) {
        for (const Rgb& c : source_.palette()) {
          if (n < 256) entries[n++] = entry(c);
        }
      } else {
        for (uint32_t v : colours_) {
          entries[n++] = entry(Rgb{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
        }
      }
      converted_.colorCount = n;
      // The kernel palette gets all 256 entries; those from n on are still zero from prepare, and
      // colorCount carries the number in use.
      converted_.palette = kernelCreatePalette(entries, 256);
      break;
    }
    case Conversion::kRgb24:
      break;
  }
}

int32_t SourceConverter::prepare(int32_t bits, BitmapDescriptor** converted, uint8_t** rowBuffer,
                                 PaletteBlock** palette) {
  *converted = nullptr;
  *rowBuffer = nullptr;
  *palette = nullptr;
  if (bits != 1 && bits != 8 && bits != 24) return kHostBadBits;
  if (source_.width() <= 0 || source_.height() <= 0) return kHostEmptyImage;
  // A second prepare frees the earlier palette first, because the reset below would lose its
  // handle.
  if (converted_.palette != 0) kernelFreePalette(converted_.palette);
  converted_ = BitmapDescriptor{};
  paletteBlock_ = PaletteBlock{};
  colours_.clear();

  const int32_t result = plan(bits);
  if (result != FLT_OK) return result;

  converted_.width = source_.width();
  converted_.height = source_.height();
  converted_.bitsPerPixel = bits;
  converted_.bytesPerLine = paddedRowBytes(source_.width(), bits);
  if (converted_.bytesPerLine < 0) return kHostOutOfMemory;
  converted_.rowOrder = 0;
  // This hostData is the row source, whereas the hostData of the source descriptor in savePsd is
  // the converter; releaseCallback depends on the latter.
  converted_.hostData = reinterpret_cast<intptr_t>(&source_);

  fillPalette();
  if (conversion_ != Conversion::kRgb24 && converted_.palette == 0) return kHostOutOfMemory;

  try {
    rowBuffer_.assign(size_t(converted_.bytesPerLine), 0);
  } catch (const std::bad_alloc&) {
    return kHostOutOfMemory;
  }
  rowsFetched_ = 0;
  // The total counts fetches, not rows: 100 rows make 300 at 24 bits and 100 otherwise.
  rowsTotal_ = int64_t(source_.height()) * (bits == 24 ? 3 : 1);
  *converted = &converted_;
  *rowBuffer = rowBuffer_.data();
  *palette = &paletteBlock_;
  return FLT_OK;
}

int32_t SourceConverter::fillRow(int32_t y) {
  if (rowBuffer_.empty() || y < 0 || y >= source_.height()) return kHostBadRow;
  uint8_t* out = rowBuffer_.data();
  // The threshold case only sets bits, so the ones of the previous row must go; this also keeps
  // the padding at the row's end zero.
  std::memset(out, 0, rowBuffer_.size());
  const uint8_t* in = source_.row(y);
  if (in == nullptr) return FLT_E_READ;  // the source's rows, not the module's input
  const PixelFormat format = source_.format();
  const std::vector<Rgb>& palette = source_.palette();
  const int32_t width = source_.width();
  const auto colour = [&](int32_t x) { return colourOf(in, format, palette, x); };
  switch (conversion_) {
    case Conversion::kThreshold1:
      for (int32_t x = 0; x < width; ++x) {
        // Pixels run from the highest bit down: x = 10 sets 0x80 >> 2 = 0x20 in byte 1. A level of
        // 128 is white, 127 stays black.
        if (greyLevel(colour(x)) >= 128) out[x >> 3] |= uint8_t(0x80 >> (x & 7));
      }
      break;
    case Conversion::kGrey8:
      if (format == PixelFormat::kGray8) {
        std::memcpy(out, in, size_t(width));
      } else {
        for (int32_t x = 0; x < width; ++x) out[x] = greyLevel(colour(x));
      }
      break;
    case Conversion::kIndexed8:
      if (format == PixelFormat::kIndexed8) {
        std::memcpy(out, in, size_t(width));
      } else {
        for (int32_t x = 0; x < width; ++x) out[x] = (in[x >> 3] >> (7 - (x & 7))) & 1;
      }
      break;
    case Conversion::kPalette8:
      for (int32_t x = 0; x < width; ++x) {
        const uint32_t v = pack(colour(x));
        // The position in the sorted list is the palette index, as fillPalette wrote the entries
        // in the same order. With the colours 0x000000, 0x00FF00 and 0xFF0000, a red pixel becomes
        // 2. The search relies on the source giving the same pixels as in the planning pass.
        out[x] = uint8_t(std::lower_bound(colours_.begin(), colours_.end(), v) - colours_.begin());
      }
      break;
    case Conversion::kRgb24:
      if (format == PixelFormat::kRgb8) {
        std::memcpy(out, in, size_t(width) * 3);
      } else {
        for (int32_t x = 0; x < width; ++x) {
          const Rgb c = colour(x);
          out[3 * x] = c.red;
          out[3 * x + 1] = c.green;
          out[3 * x + 2] = c.blue;
        }
      }
      break;
  }
  ++rowsFetched_;
  if (progress_) progress_(std::min(rowsFetched_, rowsTotal_), rowsTotal_);
  return FLT_OK;
}

void SourceConverter::release() {
  ++releaseCount_;
  if (converted_.palette != 0) kernelFreePalette(converted_.palette);
  converted_.palette = 0;
  rowBuffer_.clear();
  // clear keeps the capacity, so this asks for the memory back. The empty buffer also makes a
  // later fillRow fail with kHostBadRow.
  rowBuffer_.shrink_to_fit();
}

int32_t FLT_CALL SourceConverter::prepareCallback(BitmapDescriptor*, BitmapDescriptor** converted,
                                                  int32_t bitsPerPixel, uint32_t*,
                                                  uint8_t** rowBuffer, int32_t,
                                                  intptr_t callbackTag1, intptr_t,
                                                  PaletteBlock** palette) {
  return reinterpret_cast<SourceConverter*>(callbackTag1)
      ->prepare(bitsPerPixel, converted, rowBuffer, palette);
}

int32_t FLT_CALL SourceConverter::getRowCallback(BitmapDescriptor*, BitmapDescriptor*, uint8_t*,
                                                 int32_t rowIndex, int32_t, uint32_t,
                                                 intptr_t callbackTag1, intptr_t, PaletteBlock*) {
  return reinterpret_cast<SourceConverter*>(callbackTag1)->fillRow(rowIndex);
}

// Unlike the other two, this callback gets no tag, so the converter has to come from the source
// descriptor. The caller's pointers are nulled so that none still leads to the freed buffer.
int32_t FLT_CALL SourceConverter::releaseCallback(BitmapDescriptor* source,
                                                  BitmapDescriptor** converted, uint32_t*,
                                                  uint8_t** rowBuffer, PaletteBlock** palette) {
  // The source descriptor's hostData is the converter (see savePsd).
  reinterpret_cast<SourceConverter*>(source->hostData)->release();
  *converted = nullptr;
  *rowBuffer = nullptr;
  *palette = nullptr;
  return FLT_OK;
}

int32_t defaultSaveBits(PixelFormat format) {
  switch (format) {
    case PixelFormat::kBit1:
      return 1;
    case PixelFormat::kRgb8:
    case PixelFormat::kRgba8:
    case PixelFormat::kRgb16:
    case PixelFormat::kRgba16:
      return 24;
    default:
      return 8;
  }
}

namespace {

void putBe16(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(uint8_t(v >> 8));
  out->push_back(uint8_t(v));
}

void putBe32(std::vector<uint8_t>* out, uint32_t v) {
  putBe16(out, v >> 16);
  putBe16(out, v & 0xffff);
}

void putBlock(std::vector<uint8_t>* out, uint16_t number, const std::vector<uint8_t>& data) {
  out->insert(out->end(), {'8', 'B', 'I', 'M'});
  putBe16(out, number);
  putBe16(out, 0);  // an empty name, padded to two bytes
  putBe32(out, uint32_t(data.size()));
  out->insert(out->end(), data.begin(), data.end());
  // The pad byte is not part of the length written above: 5 bytes of data give a length of 5 and
  // take 6 bytes.
  if (data.size() % 2) out->push_back(0);
}

}  // namespace

std::vector<uint8_t> imageResourceBlocks(const ImageResources& resources) {
  std::vector<uint8_t> out;
  if (resources.resolution) {
    const Resolution& r = *resources.resolution;
    std::vector<uint8_t> data;
    putBe32(&data, r.horizontal);
    putBe16(&data, 1);  // shown in pixels per inch
    putBe16(&data, 1);  // width in inches
    putBe32(&data, r.vertical);
    putBe16(&data, 1);
    putBe16(&data, 1);
    putBlock(&out, 1005, data);
  }
  if (!resources.iccProfile.empty()) putBlock(&out, 1039, resources.iccProfile);
  return out;
}

int32_t addImageResources(const std::string& path, const ImageResources& resources, int* error) {
  *error = 0;
  const std::vector<uint8_t> blocks = imageResourceBlocks(resources);
  if (blocks.empty()) return FLT_OK;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return FLT_E_WRITE;
  }
  int32_t result = FLT_OK;
  struct stat st;
  uint8_t word[4];
  // The resource section's length follows the colour-mode data.
  SectionScanner scan;
  errno = 0;  // a short read says nothing more: no file the module wrote
  bool read = ::fstat(fd, &st) == 0;
  // The scanner names the next field and its offset, and take feeds it the bytes just read, so the
  // loop gets past the colour-mode data whatever its length. A file that ends early leaves read
  // false.
  while (read && scan.field() != SectionScanner::Field::kResourcesLength) {
    read = readAllAt(fd, word, scan.fieldSize(), off_t(scan.fieldAt()));
    if (read) scan.take(word);
  }
  const int64_t lengthAt = scan.fieldAt();
  if (!read || lengthAt + 4 > st.st_size || !readAllAt(fd, word, 4, off_t(lengthAt))) {
    result = FLT_E_WRITE;
  } else if (be32(word) != 0) {
    errno = 0;  // not the module's empty section
    result = FLT_E_WRITE;
  }
  if (result == FLT_OK) {
    // Everything after the length moves up by the blocks' size, the last
    // stretch first, so that nothing is overwritten before it is moved.
    const int64_t from = lengthAt + 4;
    const int64_t shift = int64_t(blocks.size());
    std::vector<uint8_t> buffer(size_t(1) << 20);
    int64_t end = st.st_size;
    // With the 1 MiB buffer, a tail of 2.5 MiB moves as its last 1 MiB, the 1 MiB before that,
    // then the first 0.5 MiB. A piece is read whole before it is written, so it may overlap its
    // own new place.
    while (result == FLT_OK && end > from) {
      const int64_t n = std::min<int64_t>(int64_t(buffer.size()), end - from);
      if (!readAllAt(fd, buffer.data(), size_t(n), off_t(end - n)) ||
          !writeAllAt(fd, buffer.data(), size_t(n), off_t(end - n + shift))) {
        result = FLT_E_WRITE;
      }
      end -= n;
    }
    const uint8_t length[4] = {uint8_t(blocks.size() >> 24), uint8_t(blocks.size() >> 16),
                               uint8_t(blocks.size() >> 8), uint8_t(blocks.size())};
    // The length goes in last, so until the blocks are in place the section still counts as empty.
    if (result == FLT_OK && (!writeAllAt(fd, blocks.data(), blocks.size(), off_t(from)) ||
                             !writeAllAt(fd, length, 4, off_t(lengthAt)))) {
      result = FLT_E_WRITE;
    }
  }
  if (result != FLT_OK) *error = errno;
  // close can report a delayed write error; it counts only when no earlier step failed, so the
  // first error is kept.
  if (::close(fd) != 0 && result == FLT_OK) {
    *error = errno;
    result = FLT_E_WRITE;
  }
  return result;
}

int32_t savePsd(const PsdModule& module, const Bitmap& source, const std::string& path,
                int32_t bits, const Progress& progress, const ImageResources& resources,
                int* resourceErrno) {
  BitmapRows rows(source);
  return savePsd(module, rows, path, bits, progress, resources, resourceErrno);
}

int32_t savePsd(const PsdModule& module, RowSource& source, const std::string& path, int32_t bits,
                const Progress& progress, const ImageResources& resources, int* resourceErrno) {
  if (const int32_t size = checkDimensions(source.width(), source.height()); size != FLT_OK) {
    return size;
  }
  int32_t result;
  try {
    SourceConverter converter(source, progress);
    BitmapDescriptor descriptor{};
    descriptor.width = source.width();
    descriptor.height = source.height();
    descriptor.bitsPerPixel = bitsPerPixel(source.format());
    descriptor.bytesPerLine = paddedRowBytes(source.width(), descriptor.bitsPerPixel);
    descriptor.colorCount = hasPalette(source.format()) ? int32_t(source.palette().size()) : 0;
    // Both routes to the converter are set: hostData for releaseCallback, callbackTag1 for the
    // other two. The descriptor itself describes the source unconverted.
    descriptor.hostData = reinterpret_cast<intptr_t>(&converter);
    FilterSaveRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &descriptor;
    request.bitsPerPixel = bits;
    request.callbackTag1 = reinterpret_cast<intptr_t>(&converter);
    request.prepareSource = &SourceConverter::prepareCallback;
    request.releaseSource = &SourceConverter::releaseCallback;
    request.getRow = &SourceConverter::getRowCallback;
    result = module.save(&request);
  } catch (const std::bad_alloc&) {
    return kHostOutOfMemory;
  }
  if (result != FLT_OK || resources.empty()) return result;
  int error = 0;
  const int32_t added = addImageResources(path, resources, &error);
  // Written only when the resources were tried; a failure before that leaves the caller's value as
  // it was.
  if (resourceErrno != nullptr) *resourceErrno = error;
  return added;
}

}  // namespace psdhost
