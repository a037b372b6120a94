// A PNG file's image data (its IDAT chunks) filtered and deflated on several
// threads at once, as one standard zlib stream: the rows are cut into blocks
// at row boundaries, each block is filtered and compressed on a thread of its
// own (raw deflate primed with the 32 KiB of filtered bytes before it, ended
// with a sync flush, the last with the stream's end), and the blocks' output
// is written in order behind one zlib header, with the Adler-32 of all
// filtered bytes combined from the blocks' sums. A bounded window of blocks
// is in flight, so memory stays constant whatever the image's height.
//
// pngImageDataPlain is the plain single-thread reference: the rows filtered
// by the plain loops and deflated in one call.
#ifndef PSDTOOL_PNG_DEFLATE_H
#define PSDTOOL_PNG_DEFLATE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace psdtool {

// How rows are filtered and deflated. strategy is a zlib strategy
// (Z_DEFAULT_STRATEGY, Z_FILTERED, Z_RLE, ...), level a zlib level 0 to 9.
// With adaptive, each row takes the filter (None, Sub, Up, Average, Paeth)
// whose bytes, read as signed, have the smallest sum of magnitudes; without,
// every row is filtered None. bytesPerPixel is the filters' distance to the
// byte on the left: the bytes of one pixel, 1 for images under 8 bits.
struct PngCoding {
  int level = 6;
  int strategy = 0;
  bool adaptive = true;
  int bytesPerPixel = 1;
};

// Filters one row of rowBytes into out (rowBytes + 1 bytes: the filter type,
// then the filtered bytes). prev is the raw row above, or null for the first
// row (a row of zeros).
void pngFilterRow(const uint8_t* prev, const uint8_t* row, size_t rowBytes, const PngCoding& coding,
                  uint8_t* out);

// The plain loops of pngFilterRow, which takes vector instructions where
// there are some: the reference it is compared with.
void pngFilterRowPlain(const uint8_t* prev, const uint8_t* row, size_t rowBytes,
                       const PngCoding& coding, uint8_t* out);

// The reference: height rows of rowBytes at rows (one after the other),
// filtered and deflated in one go into a zlib stream. false when zlib fails.
bool pngImageDataPlain(const uint8_t* rows, size_t rowBytes, int32_t height,
                       const PngCoding& coding, std::vector<uint8_t>* zlibStream);

// The raw rows a block holds at least (fewer only in the last block): as
// pigz cuts its input. A block is never under 32 KiB, so the block before
// holds all of the next one's dictionary.
inline constexpr size_t kPngBlockBytes = 128 * 1024;

// Writes the IDAT chunks of an image of height rows of rowBytes to out, rows
// given top-down. threads is how many threads compress (1: the caller's own
// thread alone). The first failure is final; error() says what it was.
class PngIdatWriter {
 public:
  PngIdatWriter(std::FILE* out, size_t rowBytes, int32_t height, const PngCoding& coding,
                int threads, size_t blockBytes = kPngBlockBytes);
  ~PngIdatWriter();
  PngIdatWriter(const PngIdatWriter&) = delete;
  PngIdatWriter& operator=(const PngIdatWriter&) = delete;

  bool writeRow(const uint8_t* row);
  // After the last row: waits for the blocks still in flight and writes
  // them and the stream's trailer.
  bool finish();
  const char* error() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Writes one PNG chunk (length, type, data, CRC) to out; false on a write
// error.
bool writePngChunk(std::FILE* out, const char type[4], const uint8_t* data, size_t size);

}  // namespace psdtool

#endif  // PSDTOOL_PNG_DEFLATE_H
