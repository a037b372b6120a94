/*
 * Converts a source bitmap into the 1, 8 or 24 bits per pixel that a save asks for, one row at a
 * time, while the module drives the work through callbacks. savePsd puts a converter on its stack
 * and passes its address twice: as callbackTag1 for preparing and fetching rows, and as the source
 * descriptor's hostData for releasing. prepare has to come first, because it picks the conversion,
 * builds the palette and sizes the one row buffer that each fillRow overwrites. After release the
 * buffer is empty, and fillRow refuses rows until prepare runs again.
 */
#include "host/save.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "fltkernel.h"
#include "host/result.h"

namespace psdhost {

namespace {

// Red sits in the highest byte, so comparing packed values as numbers sorts by red, then green,
// then blue. The binary searches over colours_ depend on this order.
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

SourceConverter::SourceConverter(const Bitmap& source, Progress progress)
    : source_(source), progress_(std::move(progress)) {}

// Covers the paths on which release did not run, such as a prepare that failed after creating the
// palette. release sets the handle to 0, so the palette is not freed twice.
SourceConverter::~SourceConverter() {
  if (converted_.palette != 0) kernelFreePalette(converted_.palette);
}

// Picks the 8-bit conversion, from the format alone where that is enough. Only the formats that
// reach the default label cost a scan of the pixels, which also gathers the palette.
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
      // An empty palette also counts as grey here, since all_of is true for an empty range.
      const bool grey = std::all_of(p.begin(), p.end(), isGrey);
      conversion_ = grey ? Conversion::kGrey8 : Conversion::kIndexed8;
      return FLT_OK;
    }
    default:
      break;
  }
  // RGB: grey when every pixel is, else an exact palette.
  bool grey = true;
  std::vector<uint32_t> colours;
  for (int32_t y = 0; y < source_.height(); ++y) {
    for (int32_t x = 0; x < source_.width(); ++x) {
      const Rgb c = source_.colorAt(x, y);
      grey = grey && isGrey(c);
      const uint32_t v = pack(c);
      // The list stays sorted and free of duplicates because each new colour is inserted at its
      // lower bound. fillRow later takes a colour's position in this list as its palette index.
      const auto at = std::lower_bound(colours.begin(), colours.end(), v);
      if (at == colours.end() || *at != v) colours.insert(at, v);
      // More than 256 colours are never all grey.
      if (colours.size() > 256) return kHostTooManyColours;
    }
  }
  if (grey) {
    conversion_ = Conversion::kGrey8;
  } else {
    conversion_ = Conversion::kPalette8;
    colours_ = std::move(colours);
  }
  return FLT_OK;
}

// May be called again on the same converter: the earlier palette is freed and the descriptor,
// palette block and colour list are reset first. The caller's three pointers are set only at the
// very end, so they stay null on every failure.
int32_t SourceConverter::prepare(int32_t bits, BitmapDescriptor** converted, uint8_t** rowBuffer,
                                 PaletteBlock** palette) {
  *converted = nullptr;
  *rowBuffer = nullptr;
  *palette = nullptr;
  if (bits != 1 && bits != 8 && bits != 24) return kHostBadBits;
  if (source_.width() <= 0 || source_.height() <= 0) return kHostEmptyImage;
  if (converted_.palette != 0) kernelFreePalette(converted_.palette);
  converted_ = BitmapDescriptor{};
  paletteBlock_ = PaletteBlock{};
  colours_.clear();

  int32_t result = FLT_OK;
  if (bits == 1) {
    conversion_ = Conversion::kThreshold1;
  } else if (bits == 24) {
    conversion_ = Conversion::kRgb24;
  } else {
    try {
      result = planEightBit();
    } catch (const std::bad_alloc&) {
      // Growing the colour list can throw. The exception is turned into a result code here because
      // prepare is reached through a callback from the module.
      result = kHostOutOfMemory;
    }
    if (result != FLT_OK) return result;
  }

  converted_.width = source_.width();
  converted_.height = source_.height();
  converted_.bitsPerPixel = bits;
  converted_.bytesPerLine = paddedRowBytes(source_.width(), bits);
  if (converted_.bytesPerLine < 0) return kHostOutOfMemory;
  converted_.rowOrder = 0;
  // This hostData is the source Bitmap, whereas the hostData of the source descriptor is the
  // converter. The two must not be mixed up when casting back.
  converted_.hostData = reinterpret_cast<intptr_t>(&source_);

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
          // The bound keeps a source palette of more than 256 colours from writing past the
          // entries.
          if (n < 256) entries[n++] = entry(c);
        }
      } else {
        for (uint32_t v : colours_) {
          entries[n++] = entry(Rgb{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
        }
      }
      converted_.colorCount = n;
      // The kernel palette takes all 256 entries; those from n on are still zero from the reset
      // above. colorCount alone tells how many are real.
      converted_.palette = kernelCreatePalette(entries, 256);
      break;
    }
    case Conversion::kRgb24:
      break;
  }
  // A handle of 0 means failure only for the conversions that have a palette; 24-bit output leaves
  // it at 0.
  if (conversion_ != Conversion::kRgb24 && converted_.palette == 0) return kHostOutOfMemory;

  try {
    rowBuffer_.assign(size_t(converted_.bytesPerLine), 0);
  } catch (const std::bad_alloc&) {
    return kHostOutOfMemory;
  }
  rowsFetched_ = 0;
  // Progress counts fetched rows, and at 24 bits it allows for three fetches of each row: an image
  // 100 rows high reports out of 300, at 8 bits out of 100.
  rowsTotal_ = int64_t(source_.height()) * (bits == 24 ? 3 : 1);
  *converted = &converted_;
  *rowBuffer = rowBuffer_.data();
  *palette = &paletteBlock_;
  return FLT_OK;
}

int32_t SourceConverter::fillRow(int32_t y) {
  if (rowBuffer_.empty() || y < 0 || y >= source_.height()) return kHostBadRow;
  uint8_t* out = rowBuffer_.data();
  // The threshold case only sets bits, so ones from the previous row would remain without this. It
  // also zeroes the padding after the last pixel.
  std::memset(out, 0, rowBuffer_.size());
  const uint8_t* in = source_.row(y);
  const PixelFormat format = source_.format();
  const int32_t width = source_.width();
  switch (conversion_) {
    case Conversion::kThreshold1:
      for (int32_t x = 0; x < width; ++x) {
        // The leftmost pixel is the highest bit: x = 10 goes to byte 1 with mask 0x80 >> 2 = 0x20.
        if (greyLevel(source_.colorAt(x, y)) >= 128) out[x >> 3] |= uint8_t(0x80 >> (x & 7));
      }
      break;
    case Conversion::kGrey8:
      if (format == PixelFormat::kGray8) {
        std::memcpy(out, in, size_t(width));
      } else {
        for (int32_t x = 0; x < width; ++x) out[x] = greyLevel(source_.colorAt(x, y));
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
        const uint32_t v = pack(source_.colorAt(x, y));
        // The search finds an exact match because planEightBit collected every colour of the same
        // bitmap, so the source must not change between prepare and the last row. With at most 256
        // colours the index fits a byte.
        out[x] = uint8_t(std::lower_bound(colours_.begin(), colours_.end(), v) - colours_.begin());
      }
      break;
    case Conversion::kRgb24:
      if (format == PixelFormat::kRgb8) {
        std::memcpy(out, in, size_t(width) * 3);
      } else {
        for (int32_t x = 0; x < width; ++x) {
          const Rgb c = source_.colorAt(x, y);
          out[3 * x] = c.red;
          out[3 * x + 1] = c.green;
          out[3 * x + 2] = c.blue;
        }
      }
      break;
  }
  ++rowsFetched_;
  // The count is capped at the total, so rows fetched more often than planned cannot push progress
  // past the end.
  if (progress_) progress_(std::min(rowsFetched_, rowsTotal_), rowsTotal_);
  return FLT_OK;
}

// Can run more than once: the handle is zeroed after freeing, and clearing an empty buffer does
// nothing. The emptied buffer is also what makes a later fillRow answer kHostBadRow.
void SourceConverter::release() {
  ++releaseCount_;
  if (converted_.palette != 0) kernelFreePalette(converted_.palette);
  converted_.palette = 0;
  rowBuffer_.clear();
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

// This callback receives no tag arguments, unlike the other two, so the converter has to travel in
// the source descriptor.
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

// The converter, the descriptor and the request live on this stack frame and point to one another,
// so they hold only until module.save returns. An unsupported bits value is not checked here;
// prepare answers it with kHostBadBits.
int32_t savePsd(const PsdModule& module, const Bitmap& source, const std::string& path,
                int32_t bits, const Progress& progress) {
  if (source.width() <= 0 || source.height() <= 0) return kHostEmptyImage;
  if (source.width() > kMaxDimension || source.height() > kMaxDimension) return kHostTooLarge;
  SourceConverter converter(source, progress);
  BitmapDescriptor descriptor = source.descriptor();
  // Only the local copy of the descriptor is changed. releaseCallback casts this field back, so it
  // must hold the converter by the time the module is called.
  descriptor.hostData = reinterpret_cast<intptr_t>(&converter);
  FilterSaveRequest request{};
  request.fileName = path.c_str();
  request.bitmap = &descriptor;
  request.bitsPerPixel = bits;
  request.callbackTag1 = reinterpret_cast<intptr_t>(&converter);
  request.prepareSource = &SourceConverter::prepareCallback;
  request.releaseSource = &SourceConverter::releaseCallback;
  request.getRow = &SourceConverter::getRowCallback;
  const int32_t result = module.save(&request);
  return result;
}

}  // namespace psdhost
