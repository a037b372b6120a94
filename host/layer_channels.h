// One layer channel's rows, decoded in order, whatever the coding: raw rows
// read where they lie; run-length rows through the byte counts that precede
// the channel's rows (read a few hundred at a time); ZIP through one inflate
// stream per channel, with the prediction (8-, 16- or 32-bit deltas along
// each row) undone after it. A cursor holds its row, a window of coded
// bytes (16 KiB, fewer for a shorter channel) and, for ZIP, zlib's state
// (about 44 KiB): never the channel whole, so memory grows with the width,
// not with the height.
#ifndef PSDHOST_LAYER_CHANNELS_H
#define PSDHOST_LAYER_CHANNELS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/describe.h"
#include "host/layers.h"

namespace psdhost {

// What a cursor costs, for the renderer's cap on open decoders: its row,
// its window and zlib's state for ZIP.
int64_t channelCursorBytes(const LayerChannel& channel, int16_t depth);

class ChannelRows {
 public:
  ChannelRows();
  ~ChannelRows();
  ChannelRows(ChannelRows&&) noexcept;
  ChannelRows& operator=(ChannelRows&&) noexcept;

  // Prepares to read the channel's rows (channel.rect.height() of them) from
  // source, which outlives the cursor. Allocates nothing until the first
  // row is read.
  void open(ByteSource* source, const LayerChannel& channel, int16_t depth, std::string who);
  // Decodes the next row into out (rowBytes() bytes, the samples as stored:
  // 16- and 32-bit samples big-endian). False with *error a sentence naming
  // the channel and row when the data does not decode.
  bool next(uint8_t* out, std::string* error);
  // Decodes and drops n rows (those above the canvas).
  bool skip(int32_t n, std::string* error);
  // Frees the buffers and zlib's state; the cursor reads no more rows.
  void close();

  int64_t rowBytes() const { return rowBytes_; }
  int32_t rows() const { return rows_; }
  int32_t rowsRead() const { return row_; }

 private:
  struct Inflater;
  bool fill(std::string* error);
  bool readCoded(uint8_t* out, size_t n, std::string* error);
  bool fail(std::string* error, const std::string& what) const;

  ByteSource* source_ = nullptr;
  std::string who_;
  uint16_t coding_ = 0;
  int16_t depth_ = 8;
  int32_t width_ = 0;
  int32_t rows_ = 0;
  int64_t rowBytes_ = 0;
  int32_t row_ = 0;
  // Coded bytes: [next_, end_) of the file not yet read into the window;
  // the window holds [windowAt_, windowEnd_) of what was read.
  int64_t next_ = 0;
  int64_t end_ = 0;
  std::vector<uint8_t> window_;
  size_t windowAt_ = 0;
  size_t windowEnd_ = 0;
  // Run-length: where the next byte count lies, and a few counts read ahead.
  int64_t countsAt_ = 0;
  std::vector<uint16_t> counts_;
  size_t countAt_ = 0;
  std::vector<uint8_t> coded_;    // one run-length row
  std::vector<uint8_t> scratch_;  // a row for 32-bit prediction and skipping
  std::unique_ptr<Inflater> inflater_;
};

// Decodes one run-length (PackBits) row of n bytes from coded; false when
// the packets do not make exactly n bytes from the coded bytes given (a
// packet that runs past either end).
bool unpackBitsRow(const uint8_t* coded, size_t codedLength, uint8_t* out, size_t n);

// Undoes the ZIP prediction of one row of width samples in place (scratch
// holds 4 x width bytes for 32-bit rows).
void undoPrediction(uint8_t* row, int32_t width, int16_t depth, uint8_t* scratch);

}  // namespace psdhost

#endif  // PSDHOST_LAYER_CHANNELS_H
