/*
 * Carries out the steps that loads of a PSD file share: describing it, refusing impossible sizes,
 * calling the module and unpacking the rows it hands back. describePsd comes first, and
 * checkImageSize and runModuleLoad work from the file facts it gathered rather than from what
 * fltInfo wrote. While fltLoad runs, a row callback can start its consumer with beginImage and
 * turn interleaved rows into packed pixels with unpackRow. The module's palette is freed before
 * runModuleLoad returns, so beginImage copies it.
 */
#include "host/load.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "fltkernel.h"
#include "host/load_internal.h"
#include "host/result.h"

namespace psdhost {

bool loaderAccepts(int32_t bits) {
  return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

int32_t usedChannels(int16_t channels) {
  return channels > 4 ? 4 : channels;
}

int64_t channelRowBytes(int16_t depth, int32_t width) {
  return (int64_t(depth) * width + 7) / 8;
}

int32_t interleavedRowBytes(int64_t channelRow, int32_t stride) {
  // Rounds up to whole groups of 4 bytes: three channel rows of 5 bytes make 15, stored as 16. The
  // 64-bit sum lets a row too long for int32_t be reported as -1.
  const int64_t bytes = (channelRow * stride + 3) / 4 * 4;
  return bytes > INT32_MAX ? -1 : static_cast<int32_t>(bytes);
}

void unpackRow(const uint8_t* row, size_t stride, int64_t channelRow, PixelFormat format,
               const int32_t* sourceChannel, int32_t width, uint8_t* out) {
  if (format == PixelFormat::kBit1) {
    for (int64_t i = 0; i < channelRow; ++i) out[i] = row[size_t(i) * stride];
    return;
  }
  const size_t samples = size_t(samplesPerPixel(format));
  const bool sixteen = isSixteenBit(format);
  const size_t pixels = size_t(width);
  bool identity = samples == stride;
  // A straight copy works only when the stored channels are exactly the output's samples, in
  // order; one extra stored channel already forces the loop below.
  for (size_t j = 0; j < samples; ++j) identity = identity && sourceChannel[j] == int32_t(j);
  if (identity && !sixteen) {
    std::memcpy(out, row, pixels * samples);
    return;
  }
  const size_t sampleBytes = sixteen ? 2 : 1;
  for (size_t j = 0; j < samples; ++j) {
    const uint8_t* in = row + sourceChannel[j];
    uint8_t* o = out + j * sampleBytes;
    for (size_t x = 0; x < pixels; ++x) {
      // Neighbouring bytes of one channel lie stride apart, so a 16-bit sample is split: with
      // stride 4, pixel 1 takes bytes 8 and 12, counted from its channel's first byte.
      for (size_t k = 0; k < sampleBytes; ++k) o[k] = in[(x * sampleBytes + k) * stride];
      o += samples * sampleBytes;
    }
  }
}

int32_t checkImageSize(const std::string& path, const PsdDescription& d) {
  if (const int32_t size = checkDimensions(d.file.width, d.file.height); size != FLT_OK) {
    return size;
  }
  // A file far shorter than the image it claims would end with a short read
  // anyway; refusing it here keeps a few hostile bytes from making the host
  // allocate a bitmap of the claimed size, or start an output for it.
  std::error_code error;
  const auto fileSize = std::filesystem::file_size(path, error);
  // When the size cannot be read, this check is passed over and the load goes ahead.
  if (!error && int64_t(fileSize) < minimumImageDataBytes(d.file)) return FLT_E_READ;
  return FLT_OK;
}

BitmapDescriptor loadDescriptor(int32_t width, int32_t height, PixelFormat format,
                                int32_t bytesPerLine, intptr_t hostData) {
  BitmapDescriptor d{};
  d.width = width;
  d.height = height;
  d.bitsPerPixel = bitsPerPixel(format);
  if (!loaderAccepts(d.bitsPerPixel)) d.bitsPerPixel = 32;
  d.bytesPerLine = bytesPerLine;
  d.hostData = hostData;
  return d;
}

bool readPalette(intptr_t palette, std::vector<Rgb>* out) {
  PaletteEntry entries[256];
  const int32_t n = palette != 0 ? kernelPaletteEntries(palette, entries, 256) : 0;
  if (n < 1) return false;
  out->clear();
  for (int32_t i = 0; i < n; ++i)
    out->push_back(Rgb{entries[i].red, entries[i].green, entries[i].blue});
  return true;
}

int32_t beginImage(const BitmapDescriptor* bitmap, LoadedImage* image, RowConsumer* consumer) {
  if (hasPalette(image->format) && !readPalette(bitmap->palette, &image->palette)) {
    return kHostNoPalette;
  }
  // An empty palette has size 0, so any index set for such an image becomes -1 as well.
  if (image->transparentIndex >= int32_t(image->palette.size())) image->transparentIndex = -1;
  return consumer->begin(*image);
}

int32_t runModuleLoad(const PsdModule& module, const std::string& path, const PsdDescription& d,
                      PixelFormat format, int32_t bytesPerLine, RowCallback callback,
                      intptr_t userData) {
  BitmapDescriptor descriptor =
      loadDescriptor(d.file.width, d.file.height, format, bytesPerLine, 0);
  FilterLoadRequest request{};
  request.fileName = path.c_str();
  request.bitmap = &descriptor;
  request.rowCallback = callback;
  request.userData = userData;
  const int32_t result = module.load(&request);
  // Freed only after the load, since beginImage reads it through the descriptor during the
  // callback.
  if (descriptor.palette != 0) kernelFreePalette(descriptor.palette);
  return result;
}

int32_t describePsd(const PsdModule& module, const std::string& path, PsdDescription* out) {
  *out = PsdDescription{};
  KernelFileSource source;
  if (!source.open(path, &out->openErrno)) return FLT_E_OPEN;
  const bool readable = readFileFacts(source, &out->file);
  // fltInfo works on the same handle, from its start.
  std::strcpy(out->info.compression, "None");
  FilterInfoRequest request{};
  request.fileHandle = source.handle();
  request.fileInfo = &out->info;
  const int32_t result = module.info(&request);
  out->infoResult = result;
  // The loader hands over the rows of any mode: the host describes the file
  // itself and reads it so.
  if (result == FLT_E_COLOR_MODE && readable) return FLT_OK;
  if (result != FLT_OK) return result;
  return readable ? FLT_OK : kHostBadFile;
}

// For 3 channels of 8 bits, 300 wide and 10 high, raw data needs 3 x 10 x 300 = 9000 bytes; coded
// data needs a table of 60 and packets of 3 x 10 x 2 x 3 = 180, so 240.
int64_t minimumImageDataBytes(const FileFacts& f) {
  const int64_t used = usedChannels(f.channels);
  const int64_t rows = f.height;
  const int64_t channelRow = channelRowBytes(f.depth, f.width);
  if (f.compression == kCompressionRaw) return used * rows * channelRow;
  // The byte-count table, then at least one 2-byte packet per 128 bytes of
  // every used channel row.
  return 2 * int64_t{f.channels} * rows + used * rows * 2 * ((channelRow + 127) / 128);
}

}  // namespace psdhost
