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

namespace {

// The channel of each sample in a plain load: the stored order.
constexpr int32_t kStoredOrder[4] = {0, 1, 2, 3};

// What both loads refuse before they allocate anything; FLT_OK with *format
// set otherwise.
int32_t checkLoadable(const std::string& path, const PsdDescription& d, PixelFormat* format) {
  const std::optional<PixelFormat> f = loadFormat(d);
  if (!f) return kHostUnsupportedLayout;
  const int32_t result = checkImageSize(path, d);
  if (result != FLT_OK) return result;
  *format = *f;
  return FLT_OK;
}

// The row callback of a streamed load: unpacks each row into one row's
// buffer and passes it on.
class StreamSink : public SinkRows {
 public:
  StreamSink(const PsdDescription& d, PixelFormat format, RowConsumer* consumer,
             const Progress& progress)
      : SinkRows(d, format), consumer_(consumer), progress_(progress) {}

  static int32_t FLT_CALL callback(intptr_t userData, BitmapDescriptor* bitmap, uint8_t* row,
                                   int32_t, int32_t rowIndex, int32_t, intptr_t) {
    return reinterpret_cast<StreamSink*>(userData)->accept(bitmap, row, rowIndex);
  }

 private:
  int32_t accept(const BitmapDescriptor* bitmap, const uint8_t* row, int32_t rowIndex) {
    if (!due(rowIndex)) return kHostBadRow;
    if (rowIndex == 0) {
      const int32_t result = beginImage(bitmap, &image_, consumer_);
      if (result != FLT_OK) return result;
    }
    unpackRow(row, size_t(stride_), channelRow_, image_.format, kStoredOrder, image_.width,
              pixels_.data());
    const int32_t result = consumer_->row(pixels_.data(), rowIndex);
    if (result != FLT_OK) return result;
    ++rowsReceived_;
    if (progress_) progress_(rowIndex + 1, image_.height);
    return FLT_OK;
  }

  RowConsumer* consumer_;
  const Progress& progress_;
};

}  // namespace

bool loaderAccepts(int32_t bits) {
  return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// The loader interleaves at most four channel rows.
int32_t usedChannels(int16_t channels) {
  return channels > 4 ? 4 : channels;
}

int64_t channelRowBytes(int16_t depth, int32_t width) {
  return (int64_t(depth) * width + 7) / 8;
}

// The whole interleaved row, rounded up to 4 bytes; -1 when it does not fit
// in 32 bits.
int32_t interleavedRowBytes(int64_t channelRow, int32_t stride) {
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
      for (size_t k = 0; k < sampleBytes; ++k) o[k] = in[(x * sampleBytes + k) * stride];
      o += samples * sampleBytes;
    }
  }
}

int32_t checkImageSize(const std::string& path, const PsdDescription& d) {
  if (d.file.width <= 0 || d.file.height <= 0) return kHostEmptyImage;
  if (d.file.width > kMaxDimension || d.file.height > kMaxDimension) return kHostTooLarge;
  // A file far shorter than the image it claims would end with a short read
  // anyway; refusing it here keeps a few hostile bytes from making the host
  // allocate a bitmap of the claimed size, or start an output for it.
  std::error_code error;
  const auto fileSize = std::filesystem::file_size(path, error);
  if (!error && int64_t(fileSize) < minimumImageDataBytes(d.file)) return FLT_E_READ;
  return FLT_OK;
}

// The descriptor handed to fltLoad. The loader takes bitsPerPixel only to
// accept the call; a 16-bit RGB bitmap (48 or 64 bits) is announced as 32.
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

// The entries of the kernel palette that a load set; false when it set none.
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

std::optional<PixelFormat> loadFormat(const PsdDescription& d) {
  if (d.file.channels < 1) return std::nullopt;
  switch (d.file.colorMode) {
    case kModeBitmap:
      if (d.file.depth == 1) return PixelFormat::kBit1;
      break;
    case kModeGrayscale:
      if (d.file.depth == 8) return PixelFormat::kGray8;
      if (d.file.depth == 16) return PixelFormat::kGray16;
      break;
    case kModeIndexed:
      if (d.file.depth == 8) return PixelFormat::kIndexed8;
      break;
    case kModeRgb:
      if (d.file.channels < 3) break;
      if (d.file.depth == 8) return d.file.channels == 3 ? PixelFormat::kRgb8 : PixelFormat::kRgba8;
      if (d.file.depth == 16)
        return d.file.channels == 3 ? PixelFormat::kRgb16 : PixelFormat::kRgba16;
      break;
    default:
      break;
  }
  return std::nullopt;
}

RowSink::RowSink(Bitmap* target, int16_t channels, int16_t depth, Progress progress)
    : target_(target),
      stride_(usedChannels(channels)),
      channelRow_(channelRowBytes(depth, target->width())),
      progress_(std::move(progress)) {}

int32_t RowSink::bytesPerLine() const {
  return interleavedRowBytes(channelRow_, stride_);
}

int32_t RowSink::accept(const uint8_t* row, int32_t rowIndex) {
  if (rowIndex < 0 || rowIndex >= target_->height()) return kHostBadRow;
  unpackRow(row, size_t(stride_), channelRow_, target_->format(), kStoredOrder, target_->width(),
            target_->row(rowIndex));
  ++rowsReceived_;
  if (progress_) progress_(rowIndex + 1, target_->height());
  return FLT_OK;
}

int32_t FLT_CALL RowSink::callback(intptr_t userData, BitmapDescriptor*, uint8_t* row, int32_t,
                                   int32_t rowIndex, int32_t, intptr_t) {
  return reinterpret_cast<RowSink*>(userData)->accept(row, rowIndex);
}

int64_t minimumImageDataBytes(const FileFacts& f) {
  const int64_t used = usedChannels(f.channels);
  const int64_t rows = f.height;
  const int64_t channelRow = channelRowBytes(f.depth, f.width);
  if (f.compression == kCompressionRaw) return used * rows * channelRow;
  // The byte-count table, then at least one 2-byte packet per 128 bytes of
  // every used channel row.
  return 2 * int64_t{f.channels} * rows + used * rows * 2 * ((channelRow + 127) / 128);
}

int32_t streamPsd(const PsdModule& module, const std::string& path, const PsdDescription& d,
                  RowConsumer* consumer, const Progress& progress) {
  PixelFormat format;
  int32_t result = checkLoadable(path, d, &format);
  if (result != FLT_OK) return result;
  std::optional<StreamSink> sink;
  try {
    sink.emplace(d, format, consumer, progress);
  } catch (const std::bad_alloc&) {
    return kHostOutOfMemory;
  }
  if (sink->bytesPerLine() < 0) return kHostOutOfMemory;
  result = runModuleLoad(module, path, d, format, sink->bytesPerLine(), &StreamSink::callback,
                         reinterpret_cast<intptr_t>(&*sink));
  if (result == FLT_OK && sink->rowsReceived() != d.file.height) result = kHostBadRow;
  return result;
}

}  // namespace psdhost
