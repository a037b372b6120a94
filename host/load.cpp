#include "host/load.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "fltkernel.h"
#include "host/result.h"

namespace psdhost {

namespace {

int16_t be16(const uint8_t* p) {
  return static_cast<int16_t>((p[0] << 8) | p[1]);
}

bool loaderAccepts(int32_t bits) {
  return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

}  // namespace

int32_t describePsd(const PsdModule& module, const std::string& path, PsdDescription* out) {
  *out = PsdDescription{};
  errno = 0;
  const int32_t handle = kernelOpenFile(path.c_str(), FLT_OPEN_BINARY, FLT_PERM_READ);
  if (handle < 0) {
    out->openErrno = errno;
    return FLT_E_OPEN;
  }
  std::strcpy(out->info.compression, "None");
  FilterInfoRequest request{};
  request.fileHandle = handle;
  request.fileInfo = &out->info;
  int32_t result = module.info(&request);
  if (result == FLT_OK) {
    uint8_t header[30];
    if (kernelSeekFile(handle, 0, FLT_SEEK_SET) != 0 ||
        kernelReadFile(handle, header, sizeof header) != int32_t(sizeof header)) {
      result = FLT_E_READ;
    } else {
      out->channels = be16(header + 12);
      out->depth = be16(header + 22);
      out->colorMode = be16(header + 24);
    }
  }
  kernelCloseFile(handle);
  return result;
}

std::string colorModeName(int16_t colorMode) {
  switch (colorMode) {
    case 0:
      return "Bitmap";
    case 1:
      return "Grayscale";
    case 2:
      return "Indexed";
    case 3:
      return "RGB";
    default:
      return "mode " + std::to_string(colorMode);
  }
}

std::optional<PixelFormat> loadFormat(const PsdDescription& d) {
  if (d.channels < 1) return std::nullopt;
  switch (d.colorMode) {
    case 0:
      if (d.depth == 1) return PixelFormat::kBit1;
      break;
    case 1:
      if (d.depth == 8) return PixelFormat::kGray8;
      if (d.depth == 16) return PixelFormat::kGray16;
      break;
    case 2:
      if (d.depth == 8) return PixelFormat::kIndexed8;
      break;
    case 3:
      if (d.channels < 3) break;
      if (d.depth == 8) return d.channels == 3 ? PixelFormat::kRgb8 : PixelFormat::kRgba8;
      if (d.depth == 16) return d.channels == 3 ? PixelFormat::kRgb16 : PixelFormat::kRgba16;
      break;
    default:
      break;
  }
  return std::nullopt;
}

RowSink::RowSink(Bitmap* target, int16_t channels, int16_t depth, Progress progress)
    : target_(target),
      stride_(channels > 4 ? 4 : channels),
      channelRow_((int64_t(depth) * target->width() + 7) / 8),
      progress_(std::move(progress)) {}

int32_t RowSink::bytesPerLine() const {
  const int64_t bytes = (channelRow_ * stride_ + 3) / 4 * 4;
  return bytes > INT32_MAX ? -1 : static_cast<int32_t>(bytes);
}

int32_t RowSink::accept(const uint8_t* row, int32_t rowIndex) {
  if (rowIndex < 0 || rowIndex >= target_->height()) return kHostBadRow;
  uint8_t* out = target_->row(rowIndex);
  const size_t stride = size_t(stride_);
  const PixelFormat format = target_->format();
  if (format == PixelFormat::kBit1) {
    for (int64_t i = 0; i < channelRow_; ++i) out[i] = row[size_t(i) * stride];
  } else {
    // Sample c of pixel x, byte k of it, comes from channel c's byte
    // x * sampleBytes + k.
    const size_t samples = size_t(samplesPerPixel(format));
    const size_t sampleBytes = isSixteenBit(format) ? 2 : 1;
    const size_t width = size_t(target_->width());
    if (samples == stride && sampleBytes == 1) {
      std::memcpy(out, row, width * samples);
    } else {
      for (size_t x = 0; x < width; ++x) {
        for (size_t c = 0; c < samples; ++c) {
          for (size_t k = 0; k < sampleBytes; ++k) {
            out[(x * samples + c) * sampleBytes + k] = row[c + (x * sampleBytes + k) * stride];
          }
        }
      }
    }
  }
  ++rowsReceived_;
  if (progress_) progress_(rowIndex + 1, target_->height());
  return FLT_OK;
}

int32_t FLT_CALL RowSink::callback(intptr_t userData, BitmapDescriptor*, uint8_t* row, int32_t,
                                   int32_t rowIndex, int32_t, intptr_t) {
  return reinterpret_cast<RowSink*>(userData)->accept(row, rowIndex);
}

int64_t minimumImageDataBytes(const PsdDescription& d) {
  const int64_t used = d.channels > 4 ? 4 : d.channels;
  const int64_t rows = d.info.height;
  const int64_t channelRow = (int64_t{d.depth} * d.info.width + 7) / 8;
  if (std::strcmp(d.info.compression, "None") == 0) return used * rows * channelRow;
  // The byte-count table, then at least one 2-byte packet per 128 bytes of
  // every used channel row.
  return 2 * int64_t{d.channels} * rows + used * rows * 2 * ((channelRow + 127) / 128);
}

int32_t loadPsd(const PsdModule& module, const std::string& path, const PsdDescription& d,
                Bitmap* out, const Progress& progress) {
  const std::optional<PixelFormat> format = loadFormat(d);
  if (!format) return kHostUnsupportedLayout;
  if (d.info.width <= 0 || d.info.height <= 0) return kHostEmptyImage;
  if (d.info.width > kMaxDimension || d.info.height > kMaxDimension) return kHostTooLarge;
  // A file far shorter than the image it claims would end with a short read
  // anyway; refusing it here keeps a few hostile bytes from making the host
  // allocate a bitmap of the claimed size.
  std::error_code error;
  const auto fileSize = std::filesystem::file_size(path, error);
  if (!error && int64_t(fileSize) < minimumImageDataBytes(d)) return FLT_E_READ;
  try {
    *out = Bitmap(d.info.width, d.info.height, *format);
  } catch (const std::bad_alloc&) {
    return kHostOutOfMemory;
  }
  RowSink sink(out, d.channels, d.depth, progress);
  BitmapDescriptor descriptor = out->descriptor();
  // The loader takes bitsPerPixel only to accept the call; a 16-bit RGB
  // bitmap (48 or 64 bits) is announced as 32.
  if (!loaderAccepts(descriptor.bitsPerPixel)) descriptor.bitsPerPixel = 32;
  descriptor.bytesPerLine = sink.bytesPerLine();
  if (descriptor.bytesPerLine < 0) return kHostOutOfMemory;

  FilterLoadRequest request{};
  request.fileName = path.c_str();
  request.bitmap = &descriptor;
  request.rowCallback = &RowSink::callback;
  request.userData = reinterpret_cast<intptr_t>(&sink);
  int32_t result = module.load(&request);

  const intptr_t palette = descriptor.palette;
  if (result == FLT_OK && hasPalette(*format)) {
    PaletteEntry entries[256];
    const int32_t n = palette != 0 ? kernelPaletteEntries(palette, entries, 256) : 0;
    if (n < 1) {
      result = kHostNoPalette;
    } else {
      out->palette().clear();
      for (int32_t i = 0; i < n; ++i) {
        out->palette().push_back(Rgb{entries[i].red, entries[i].green, entries[i].blue});
      }
    }
  }
  if (palette != 0) kernelFreePalette(palette);
  if (result == FLT_OK && sink.rowsReceived() != out->height()) result = kHostBadRow;
  return result;
}

}  // namespace psdhost
