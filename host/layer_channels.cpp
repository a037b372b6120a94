/*
 * Decodes one layer channel's rows in order from a ByteSource, whether raw, run-length or ZIP.
 * open() only works out where the coded bytes lie; next() then makes one row, drawing on a small
 * window that fill() moves along the file. Raw and run-length rows copy from that window through
 * readCoded(), while ZIP hands it to zlib directly. The window, the counts read ahead and the
 * inflate stream all carry over from row to row, so a cursor only moves forwards, and skip() has
 * to decode what it drops unless the rows are raw.
 */
#include "host/layer_channels.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace psdhost {

namespace {

constexpr size_t kWindowBytes = 16 * 1024;
constexpr size_t kCountsAhead = 256;
// zlib's inflate state and its 32 KiB window.
constexpr int64_t kInflateBytes = 44 * 1024;

}  // namespace

// Held by pointer so that the z_stream keeps its address when a cursor is moved: zlib's own state
// points back at the stream it was started with.
struct ChannelRows::Inflater {
  z_stream stream{};
  bool started = false;
  bool ended = false;
  ~Inflater() {
    // started is set only once inflateInit has succeeded, so a stream that never started is not
    // ended.
    if (started) inflateEnd(&stream);
  }
};

int64_t channelCursorBytes(const LayerChannel& channel, int16_t depth) {
  const int64_t row = layerRowBytes(depth, channel.rect.width());
  // The window is never larger than the channel's coded bytes, nor a
  // run-length row's bytes (at most 65535) than all of them.
  const int64_t coded = std::max<int64_t>(0, int64_t(channel.length) - 2);
  int64_t bytes = row + std::min<int64_t>(int64_t(kWindowBytes), coded);
  // The counts take two bytes each, 512 for a full batch; the other term bounds coded_, which
  // grows to the longest coded row met.
  if (channel.coding == kCompressionRunLength)
    bytes += int64_t(kCountsAhead) * 2 + std::min<int64_t>(65535, coded);
  // The extra row is scratch_, which only 32-bit prediction fills; it is counted for both ZIP
  // codings, so the sum may come out high but not low.
  if (isZipCompression(channel.coding)) bytes += kInflateBytes + (depth == 32 ? row : 0);
  return bytes;
}

// These are defaulted here rather than in the header because destroying the unique_ptr needs
// Inflater to be a complete type.
ChannelRows::ChannelRows() = default;
ChannelRows::~ChannelRows() = default;
ChannelRows::ChannelRows(ChannelRows&&) noexcept = default;
ChannelRows& ChannelRows::operator=(ChannelRows&&) noexcept = default;

// Sets positions only. An inflate stream left from an earlier channel is not dropped here, so a
// cursor that is to be reused has to go through close() first.
void ChannelRows::open(ByteSource* source, const LayerChannel& channel, int16_t depth,
                       std::string who) {
  source_ = source;
  who_ = std::move(who);
  coding_ = channel.coding;
  depth_ = depth;
  width_ = channel.rect.width();
  rows_ = channel.rect.height();
  rowBytes_ = layerRowBytes(depth, width_);
  row_ = 0;
  // The channel's length includes its two-byte compression word, so the data starts 2 past the
  // offset but still ends at offset + length.
  next_ = channel.offset + 2;
  end_ = channel.offset + int64_t(channel.length);
  // One two-byte count per row comes before the rows. For a channel at offset 100 with 10 rows,
  // the counts start at 102 and the coded rows at 122.
  if (coding_ == kCompressionRunLength) {
    countsAt_ = next_;
    next_ += int64_t(rows_) * 2;
  }
  windowAt_ = windowEnd_ = 0;
  counts_.clear();
  countAt_ = 0;
}

// Swapping with an empty vector gives the memory back, which clear() would not do.
void ChannelRows::close() {
  inflater_.reset();
  std::vector<uint8_t>().swap(window_);
  std::vector<uint16_t>().swap(counts_);
  std::vector<uint8_t>().swap(coded_);
  std::vector<uint8_t>().swap(scratch_);
  windowAt_ = windowEnd_ = 0;
  countAt_ = 0;
  // With no rows left by this count, next() fails before it touches the freed buffers.
  row_ = rows_;
}

bool ChannelRows::fail(std::string* error, const std::string& what) const {
  *error = who_ + ", row " + std::to_string(row_) + ": " + what;
  return false;
}

// Reads the next stretch of coded bytes into the window.
bool ChannelRows::fill(std::string* error) {
  // Sized once, at the first read, from what the channel still holds; at least 1, so that an empty
  // or negative remainder still reaches the check below.
  if (window_.empty()) {
    window_.resize(
        size_t(std::min<int64_t>(int64_t(kWindowBytes), std::max<int64_t>(1, end_ - next_))));
  }
  const int64_t n = std::min<int64_t>(int64_t(window_.size()), end_ - next_);
  if (n <= 0) return fail(error, "its coded data ends early");
  if (!source_->readAt(next_, window_.data(), size_t(n)))
    return fail(error, "its coded data cannot be read");
  next_ += n;
  windowAt_ = 0;
  windowEnd_ = size_t(n);
  return true;
}

bool ChannelRows::readCoded(uint8_t* out, size_t n, std::string* error) {
  while (n > 0) {
    // The window is refilled only when it is used up, as fill() overwrites it from the start.
    if (windowAt_ == windowEnd_ && !fill(error)) return false;
    const size_t take = std::min(n, windowEnd_ - windowAt_);
    std::memcpy(out, window_.data() + windowAt_, take);
    windowAt_ += take;
    out += take;
    n -= take;
  }
  return true;
}

bool ChannelRows::next(uint8_t* out, std::string* error) {
  if (row_ >= rows_) return fail(error, "read past its last row");
  const size_t n = size_t(rowBytes_);
  switch (coding_) {
    case kCompressionRaw:
      if (!readCoded(out, n, error)) return false;
      break;
    case kCompressionRunLength: {
      // Counts are fetched straight from the source, not through the window, which is busy with
      // the rows further on. A channel of 600 rows takes them in batches of 256, 256 and 88.
      if (countAt_ == counts_.size()) {
        const size_t take = size_t(std::min<int64_t>(kCountsAhead, rows_ - row_));
        uint8_t raw[kCountsAhead * 2];
        if (!source_->readAt(countsAt_, raw, take * 2))
          return fail(error, "its byte counts cannot be read");
        counts_.resize(take);
        for (size_t i = 0; i < take; ++i) counts_[i] = be16(raw + 2 * i);
        countsAt_ += int64_t(take) * 2;
        countAt_ = 0;
      }
      const size_t count = counts_[countAt_++];
      // Grows only, so one buffer serves every row; count, not the buffer's size, says how much of
      // it is this row's.
      if (coded_.size() < count) coded_.resize(count);
      if (!readCoded(coded_.data(), count, error)) return false;
      if (!unpackBitsRow(coded_.data(), count, out, n))
        return fail(error, "its " + std::to_string(count) + " run-length bytes do not make " +
                               std::to_string(n) + " bytes");
      break;
    }
    // Both ZIP codings come here. The stream runs on across rows, so it is started at the first
    // row and kept until close() or destruction.
    default: {
      if (!inflater_) {
        inflater_ = std::make_unique<Inflater>();
        if (inflateInit(&inflater_->stream) != Z_OK) {
          inflater_.reset();
          return fail(error, "zlib cannot start inflating");
        }
        inflater_->started = true;
      }
      z_stream& z = inflater_->stream;
      z.next_out = out;
      z.avail_out = uInt(n);
      // inflate stops when the row is full or the window is empty, so a row may take several turns
      // and refills.
      while (z.avail_out > 0) {
        if (inflater_->ended) return fail(error, "its ZIP stream ends early");
        if (windowAt_ == windowEnd_ && !fill(error)) return false;
        z.next_in = window_.data() + windowAt_;
        z.avail_in = uInt(windowEnd_ - windowAt_);
        const int status = inflate(&z, Z_NO_FLUSH);
        // What zlib did not consume stays in the window for the next row: with windowEnd_ at 1000
        // and 300 bytes left over, windowAt_ becomes 700.
        windowAt_ = windowEnd_ - z.avail_in;
        if (status == Z_STREAM_END) {
          // The end is an error only if more bytes are wanted, so a stream that ends exactly with
          // the last row passes.
          inflater_->ended = true;
        } else if (status != Z_OK && status != Z_BUF_ERROR) {
          return fail(error, std::string("its ZIP data is damaged (") +
                                 (z.msg != nullptr ? z.msg : "zlib error") + ")");
        }
      }
      if (coding_ == kCompressionZipPrediction) {
        if (depth_ == 32 && scratch_.size() < n) scratch_.resize(n);
        undoPrediction(out, width_, depth_, scratch_.data());
      }
      break;
    }
  }
  // Advanced only after success, so the message for a failed row gives that row's own number,
  // counted from 0.
  ++row_;
  return true;
}

bool ChannelRows::skip(int32_t n, std::string* error) {
  if (n <= 0) return true;
  if (coding_ == kCompressionRaw) {
    // Raw rows lie where they are: move past them.
    const int32_t rows = std::min(n, rows_ - row_);
    const int64_t bytes = int64_t(rows) * rowBytes_;
    const int64_t buffered = int64_t(windowEnd_ - windowAt_);
    if (bytes <= buffered) {
      windowAt_ += size_t(bytes);
    } else {
      // What is buffered is already past next_, so only the rest is added. Skipping 3 rows of 1000
      // bytes with 500 buffered moves next_ by 2500 and empties the window.
      next_ += bytes - buffered;
      windowAt_ = windowEnd_;
    }
    row_ += rows;
    return rows == n || fail(error, "read past its last row");
  }
  // The rows are decoded, as they must be to reach the next, and dropped.
  std::vector<uint8_t> row(static_cast<size_t>(rowBytes_));
  for (int32_t i = 0; i < n; ++i) {
    if (!next(row.data(), error)) return false;
  }
  return true;
}

// A header of 0 to 127 copies header + 1 literal bytes; -1 to -127 repeats the next byte 1 -
// header times, so 0xFE (-2) gives three copies; -128 does nothing. Lengths are checked against
// both buffers before each copy. Coded bytes left over once n are made are not looked at.
bool unpackBitsRow(const uint8_t* coded, size_t codedLength, uint8_t* out, size_t n) {
  size_t in = 0;
  size_t done = 0;
  while (done < n) {
    if (in >= codedLength) return false;
    const int8_t header = int8_t(coded[in++]);
    if (header >= 0) {
      const size_t count = size_t(header) + 1;
      if (count > codedLength - in || count > n - done) return false;
      std::memcpy(out + done, coded + in, count);
      in += count;
      done += count;
    } else if (header != -128) {
      const size_t count = size_t(1 - header);
      if (in >= codedLength || count > n - done) return false;
      std::memset(out + done, coded[in++], count);
      done += count;
    }
  }
  return true;
}

void undoPrediction(uint8_t* row, int32_t width, int16_t depth, uint8_t* scratch) {
  if (depth == 8) {
    // Sums wrap at 256: stored 10, 5, 255 become 10, 15, 14.
    for (int32_t x = 1; x < width; ++x) row[x] = uint8_t(row[x] + row[x - 1]);
  } else if (depth == 16) {
    uint16_t previous = be16(row);
    for (int32_t x = 1; x < width; ++x) {
      // The delta applies to the whole big-endian sample, so a carry crosses its bytes: 0x00FF
      // followed by a delta of 0x0002 gives 0x0101.
      const uint16_t v = uint16_t(be16(row + 2 * x) + previous);
      row[2 * x] = uint8_t(v >> 8);
      row[2 * x + 1] = uint8_t(v);
      previous = v;
    }
  } else if (depth == 32) {
    // Deltas over the row's bytes, which hold the samples' four byte planes
    // one after another (all first bytes, then all second bytes, ...).
    const int32_t n = 4 * width;
    for (int32_t i = 1; i < n; ++i) row[i] = uint8_t(row[i] + row[i - 1]);
    // The planes cannot be woven together in place, since writing the first sample would overwrite
    // bytes not yet read.
    std::memcpy(scratch, row, size_t(n));
    for (int32_t x = 0; x < width; ++x) {
      // For width 2, sample 1 takes scratch bytes 1, 3, 5 and 7.
      for (int32_t b = 0; b < 4; ++b) row[4 * x + b] = scratch[b * width + x];
    }
  }
}

}  // namespace psdhost
