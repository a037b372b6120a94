#include "tools/png_deflate.h"

#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

namespace psdtool {

namespace {

// deflate's window: the most of the bytes before a block that its matches
// can reach.
constexpr size_t kWindowBytes = 32 * 1024;

// How far back deflate's matches reach with a strategy: the whole window,
// but the previous byte alone for runs and nothing for Huffman codes alone
// (so that priming a block with more only costs time: deflateSetDictionary
// hashes every byte it is given). One byte more than needed is given.
size_t reach(const PngCoding& coding) {
  if (coding.strategy == Z_HUFFMAN_ONLY || coding.strategy == Z_RLE) return 2;
  return kWindowBytes;
}

inline uint32_t magnitude(uint8_t v) {
  return v < 128 ? v : 256u - v;
}

inline uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  const int p = int(a) + int(b) - int(c);
  const int pa = p > a ? p - a : a - p;
  const int pb = p > b ? p - b : b - p;
  const int pc = p > c ? p - c : c - p;
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// The filtered byte i of type t; a (left), b (above), c (above left) are the
// raw neighbours, 0 outside the image.
inline uint8_t filtered(int t, uint8_t x, uint8_t a, uint8_t b, uint8_t c) {
  switch (t) {
    case 1:
      return uint8_t(x - a);
    case 2:
      return uint8_t(x - b);
    case 3:
      return uint8_t(x - ((unsigned(a) + b) >> 1));
    case 4:
      return uint8_t(x - paeth(a, b, c));
    default:
      return x;
  }
}

// zlib's header for the level and strategy, as deflate writes it: a 32 KiB
// window, the level's two bits, no dictionary, the check bits.
void zlibHeader(const PngCoding& coding, uint8_t out[2]) {
  const int levelBits = coding.strategy >= Z_HUFFMAN_ONLY || coding.level < 2 ? 0
                        : coding.level < 6                                    ? 1
                        : coding.level == 6                                   ? 2
                                                                              : 3;
  unsigned header = (0x78u << 8) | unsigned(levelBits << 6);
  header += 31 - header % 31;
  out[0] = uint8_t(header >> 8);
  out[1] = uint8_t(header);
}

void storeBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

}  // namespace

bool writePngChunk(std::FILE* out, const char type[4], const uint8_t* data, size_t size) {
  if (size > 0x7FFFFFFFu) return false;
  uint8_t head[8];
  storeBe32(head, uint32_t(size));
  std::memcpy(head + 4, type, 4);
  uLong crc = crc32(0, head + 4, 4);
  if (size > 0) crc = crc32(crc, data, uInt(size));
  uint8_t tail[4];
  storeBe32(tail, uint32_t(crc));
  return std::fwrite(head, 1, 8, out) == 8 &&
         (size == 0 || std::fwrite(data, 1, size, out) == size) &&
         std::fwrite(tail, 1, 4, out) == 4;
}

namespace {

// Deflates in[0 .. size - 1] with z (already reset and primed) into out
// after its first front bytes, grown as needed, ending with flush.
bool deflateInto(z_stream* z, const uint8_t* in, size_t size, int flush, size_t front,
                 std::vector<uint8_t>* out) {
  out->resize(front + deflateBound(z, uLong(size)) + 16);
  z->next_in = const_cast<Bytef*>(in);
  z->avail_in = uInt(size);
  size_t used = front;
  for (;;) {
    z->next_out = out->data() + used;
    z->avail_out = uInt(out->size() - used);
    const int result = deflate(z, flush);
    used = out->size() - z->avail_out;
    if (result == Z_STREAM_ERROR) return false;
    if (flush == Z_FINISH ? result == Z_STREAM_END : z->avail_in == 0 && z->avail_out > 0) break;
    if (z->avail_out == 0) out->resize(out->size() * 2);
  }
  out->resize(used);
  return true;
}

// The sums of the five filters' bytes of row[from .. to - 1], as magnitudes.
template <bool kLeft>
void addSums(const uint8_t* prev, const uint8_t* row, size_t from, size_t to, size_t bpp,
             uint32_t sums[5]) {
  uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  for (size_t i = from; i < to; ++i) {
    const uint8_t x = row[i];
    const uint8_t a = kLeft ? row[i - bpp] : 0;
    const uint8_t b = prev[i];
    const uint8_t c = kLeft ? prev[i - bpp] : 0;
    s0 += magnitude(x);
    s1 += magnitude(uint8_t(x - a));
    s2 += magnitude(uint8_t(x - b));
    s3 += magnitude(uint8_t(x - ((unsigned(a) + b) >> 1)));
    s4 += magnitude(uint8_t(x - paeth(a, b, c)));
  }
  sums[0] += s0;
  sums[1] += s1;
  sums[2] += s2;
  sums[3] += s3;
  sums[4] += s4;
}

template <bool kLeft>
void filterBytes(int t, const uint8_t* prev, const uint8_t* row, size_t from, size_t to, size_t bpp,
                 uint8_t* o) {
  for (size_t i = from; i < to; ++i)
    o[i] = filtered(t, row[i], kLeft ? row[i - bpp] : 0, prev[i], kLeft ? prev[i - bpp] : 0);
}

// The plain filter of a row with the row above given (zeros for the first
// row): the reference for the vector one.
void filterRowPlain(const uint8_t* prev, const uint8_t* row, size_t rowBytes,
                    const PngCoding& coding, uint8_t* out) {
  const size_t bpp = std::min(rowBytes, size_t(std::max(1, coding.bytesPerPixel)));
  int best = 0;
  if (coding.adaptive) {
    // Every filter's sum, then the first smallest.
    uint32_t sums[5] = {};
    addSums<false>(prev, row, 0, bpp, bpp, sums);
    addSums<true>(prev, row, bpp, rowBytes, bpp, sums);
    for (int t = 1; t < 5; ++t)
      if (sums[t] < sums[best]) best = t;
  }
  out[0] = uint8_t(best);
  filterBytes<false>(best, prev, row, 0, bpp, bpp, out + 1);
  filterBytes<true>(best, prev, row, bpp, rowBytes, bpp, out + 1);
}

#if defined(__SSE2__)

// 16 bytes at once from byte bpp on, the rest plainly.
inline __m128i load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Byte magnitudes (v or 256 - v, whichever is smaller) summed into the two
// 64-bit halves of a vector.
inline __m128i magnitudeSum(__m128i v) {
  const __m128i zero = _mm_setzero_si128();
  return _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero);
}

inline __m128i average(__m128i a, __m128i b) {
  // The rounded-up average less the carry of odd sums: (a + b) >> 1.
  return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

inline __m128i abs16(__m128i v) {
  return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

// The Paeth predictor of eight pixels' bytes in 16-bit lanes.
inline __m128i paeth16(__m128i a, __m128i b, __m128i c) {
  const __m128i bc = _mm_sub_epi16(b, c);
  const __m128i ac = _mm_sub_epi16(a, c);
  const __m128i pa = abs16(bc);
  const __m128i pb = abs16(ac);
  const __m128i pc = abs16(_mm_add_epi16(bc, ac));
  // a where pa <= pb and pa <= pc, else b where pb <= pc, else c.
  const __m128i takeA = _mm_andnot_si128(
      _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc)), _mm_set1_epi16(-1));
  const __m128i takeB = _mm_andnot_si128(_mm_cmpgt_epi16(pb, pc), _mm_set1_epi16(-1));
  const __m128i bOrC = _mm_or_si128(_mm_and_si128(takeB, b), _mm_andnot_si128(takeB, c));
  return _mm_or_si128(_mm_and_si128(takeA, a), _mm_andnot_si128(takeA, bOrC));
}

inline __m128i paeth(__m128i a, __m128i b, __m128i c) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo =
      paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
  const __m128i hi =
      paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
  return _mm_packus_epi16(lo, hi);
}

void filterRow(const uint8_t* prev, const uint8_t* row, size_t rowBytes, const PngCoding& coding,
               uint8_t* out) {
  const size_t bpp = std::min(rowBytes, size_t(std::max(1, coding.bytesPerPixel)));
  // Whole vectors from bpp while 16 bytes remain; the plain loops before and
  // after.
  const size_t vectorEnd = rowBytes >= bpp + 16 ? bpp + (rowBytes - bpp) / 16 * 16 : bpp;
  int best = 0;
  if (coding.adaptive) {
    uint32_t sums[5] = {};
    addSums<false>(prev, row, 0, bpp, bpp, sums);
    __m128i s0 = _mm_setzero_si128(), s1 = s0, s2 = s0, s3 = s0, s4 = s0;
    for (size_t i = bpp; i < vectorEnd; i += 16) {
      const __m128i x = load16(row + i);
      const __m128i a = load16(row + i - bpp);
      const __m128i b = load16(prev + i);
      const __m128i c = load16(prev + i - bpp);
      s0 = _mm_add_epi64(s0, magnitudeSum(x));
      s1 = _mm_add_epi64(s1, magnitudeSum(_mm_sub_epi8(x, a)));
      s2 = _mm_add_epi64(s2, magnitudeSum(_mm_sub_epi8(x, b)));
      s3 = _mm_add_epi64(s3, magnitudeSum(_mm_sub_epi8(x, average(a, b))));
      s4 = _mm_add_epi64(s4, magnitudeSum(_mm_sub_epi8(x, paeth(a, b, c))));
    }
    const __m128i vs[5] = {s0, s1, s2, s3, s4};
    for (int t = 0; t < 5; ++t)
      sums[t] += uint32_t(_mm_cvtsi128_si32(vs[t])) +
                 uint32_t(_mm_cvtsi128_si32(_mm_unpackhi_epi64(vs[t], vs[t])));
    addSums<true>(prev, row, vectorEnd, rowBytes, bpp, sums);
    for (int t = 1; t < 5; ++t)
      if (sums[t] < sums[best]) best = t;
  }
  out[0] = uint8_t(best);
  uint8_t* o = out + 1;
  if (best == 0) {
    std::memcpy(o, row, rowBytes);
    return;
  }
  filterBytes<false>(best, prev, row, 0, bpp, bpp, o);
  for (size_t i = bpp; i < vectorEnd; i += 16) {
    const __m128i x = load16(row + i);
    const __m128i a = load16(row + i - bpp);
    const __m128i b = load16(prev + i);
    __m128i v;
    switch (best) {
      case 1:
        v = _mm_sub_epi8(x, a);
        break;
      case 2:
        v = _mm_sub_epi8(x, b);
        break;
      case 3:
        v = _mm_sub_epi8(x, average(a, b));
        break;
      default:
        v = _mm_sub_epi8(x, paeth(a, b, load16(prev + i - bpp)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), v);
  }
  filterBytes<true>(best, prev, row, vectorEnd, rowBytes, bpp, o);
}

#else

void filterRow(const uint8_t* prev, const uint8_t* row, size_t rowBytes, const PngCoding& coding,
               uint8_t* out) {
  filterRowPlain(prev, row, rowBytes, coding, out);
}

#endif

}  // namespace

void pngFilterRow(const uint8_t* prev, const uint8_t* row, size_t rowBytes, const PngCoding& coding,
                  uint8_t* out) {
  if (prev != nullptr) return filterRow(prev, row, rowBytes, coding, out);
  const std::vector<uint8_t> zeros(rowBytes, 0);
  filterRow(zeros.data(), row, rowBytes, coding, out);
}

void pngFilterRowPlain(const uint8_t* prev, const uint8_t* row, size_t rowBytes,
                       const PngCoding& coding, uint8_t* out) {
  if (prev != nullptr) return filterRowPlain(prev, row, rowBytes, coding, out);
  const std::vector<uint8_t> zeros(rowBytes, 0);
  filterRowPlain(zeros.data(), row, rowBytes, coding, out);
}

bool pngImageDataPlain(const uint8_t* rows, size_t rowBytes, int32_t height,
                       const PngCoding& coding, std::vector<uint8_t>* zlibStream) {
  std::vector<uint8_t> filteredRows(size_t(height) * (rowBytes + 1));
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* row = rows + size_t(y) * rowBytes;
    pngFilterRowPlain(y > 0 ? row - rowBytes : nullptr, row, rowBytes, coding,
                      filteredRows.data() + size_t(y) * (rowBytes + 1));
  }
  z_stream z{};
  if (deflateInit2(&z, coding.level, Z_DEFLATED, 15, 8, coding.strategy) != Z_OK) return false;
  const bool ok =
      deflateInto(&z, filteredRows.data(), filteredRows.size(), Z_FINISH, 0, zlibStream);
  deflateEnd(&z);
  return ok;
}

// Blocks go through these stages in order; a slot is refilled once its block
// is written and the next block has copied its dictionary.
enum class Stage { kFree, kFilling, kQueued, kFiltered, kPrimed, kCompressed, kWritten };

struct Block {
  int64_t index = -1;
  Stage stage = Stage::kFree;
  size_t rows = 0;
  std::vector<uint8_t> raw;       // the raw row above (after the first block), the block's rows
  std::vector<uint8_t> filtered;  // the block's filtered rows
  std::vector<uint8_t> packed;    // the block's IDAT chunk, CRC included
  uint32_t adler = 1;
};

struct PngIdatWriter::State {
  std::FILE* out = nullptr;
  size_t rowBytes = 0;
  int32_t height = 0;
  PngCoding coding;
  size_t rowsPerBlock = 1;
  int64_t blockCount = 0;

  int32_t rowsGiven = 0;
  int64_t filling = -1;  // the block being filled, -1 for none
  int64_t written = 0;   // blocks written so far
  uint32_t adler = 1;    // of the blocks written
  bool failed = false;
  char message[200] = "";
  // errno of the failed write, taken on the thread that made it (a worker,
  // or the caller): errno is each thread's own, so it is read there or lost.
  int writeErrno = 0;

  std::vector<Block> slots;
  std::vector<uint8_t> lastRow;  // the raw row above the next block
  std::vector<uint8_t> zeros;    // the row above the first

  // Threads: workers take queued blocks in order.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::thread> workers;
  int64_t nextQueued = 0;  // the next block to be queued
  int64_t nextTaken = 0;   // the next queued block a worker takes
  bool stopping = false;
  bool zlibFailed = false;
  bool writing = false;      // a thread is writing blocks
  bool writeFailed = false;  // a block failed to compress or to be written
  z_stream inlineStream{};
  bool inlineStreamReady = false;

  Block& slot(int64_t index) { return slots[size_t(index % int64_t(slots.size()))]; }

  bool fail(const char* what) {
    if (!failed) std::snprintf(message, sizeof message, "%s", what);
    failed = true;
    return false;
  }

  // Filters block k, primes z with the 32 KiB before it, and compresses it.
  // The lock is held on entry and exit, released for the work.
  void process(int64_t k, z_stream* z, std::unique_lock<std::mutex>& lock) {
    Block& b = slot(k);
    lock.unlock();
    const bool hasPrev = k > 0;
    const uint8_t* rows = b.raw.data() + (hasPrev ? rowBytes : 0);
    b.filtered.resize(b.rows * (rowBytes + 1));
    for (size_t r = 0; r < b.rows; ++r) {
      const uint8_t* row = rows + r * rowBytes;
      const uint8_t* above = r > 0 ? row - rowBytes : hasPrev ? b.raw.data() : zeros.data();
      filterRow(above, row, rowBytes, coding, b.filtered.data() + r * (rowBytes + 1));
    }
    b.adler = uint32_t(adler32(1, b.filtered.data(), uInt(b.filtered.size())));
    bool ok = deflateReset(z) == Z_OK;
    lock.lock();
    b.stage = Stage::kFiltered;
    changed.notify_all();
    if (k > 0) {
      Block& before = slot(k - 1);
      changed.wait(lock, [&] { return before.stage >= Stage::kFiltered || stopping; });
      if (stopping) return;
      lock.unlock();
      const size_t take = std::min(reach(coding), before.filtered.size());
      ok = ok && deflateSetDictionary(z, before.filtered.data() + before.filtered.size() - take,
                                      uInt(take)) == Z_OK;
      lock.lock();
    }
    b.stage = Stage::kPrimed;
    changed.notify_all();
    lock.unlock();
    // The block's chunk: its length and type, the zlib header before the
    // first block's output, the output, and the CRC.
    const size_t front = 8 + (k == 0 ? 2 : 0);
    ok = ok && deflateInto(z, b.filtered.data(), b.filtered.size(),
                           k == blockCount - 1 ? Z_FINISH : Z_SYNC_FLUSH, front, &b.packed);
    if (ok) {
      uint8_t* chunk = b.packed.data();
      storeBe32(chunk, uint32_t(b.packed.size() - 8));
      std::memcpy(chunk + 4, "IDAT", 4);
      if (k == 0) zlibHeader(coding, chunk + 8);
      uint8_t crc[4];
      storeBe32(crc, uint32_t(crc32(0, chunk + 4, uInt(b.packed.size() - 4))));
      b.packed.insert(b.packed.end(), crc, crc + 4);
    }
    lock.lock();
    if (!ok) zlibFailed = true;
    b.stage = Stage::kCompressed;
    changed.notify_all();
  }

  void work() {
    z_stream z{};
    const bool ready = deflateInit2(&z, coding.level, Z_DEFLATED, -15, 8, coding.strategy) == Z_OK;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stopping || nextTaken < nextQueued; });
      if (stopping) break;
      const int64_t k = nextTaken++;
      if (!ready) {
        zlibFailed = true;
        slot(k).stage = Stage::kCompressed;
        changed.notify_all();
        continue;
      }
      process(k, &z, lock);
      if (stopping) break;
      writeDone(lock);
    }
    lock.unlock();
    if (ready) deflateEnd(&z);
  }

  // Writes the blocks due next that are compressed, in order, without
  // waiting for the others; whichever thread compressed the block due next
  // writes it. One thread writes at a time: a thread that finds another
  // writing leaves the blocks to it (the writer looks again before it
  // stops). false once a block failed to compress or to be written. The
  // lock is held, released for the writes.
  bool writeDone(std::unique_lock<std::mutex>& lock) {
    if (writing) return !writeFailed;
    writing = true;
    while (written < blockCount && !writeFailed) {
      Block& b = slot(written);
      if (b.index != written || b.stage != Stage::kCompressed) break;
      if (zlibFailed) {
        writeFailed = true;
        break;
      }
      lock.unlock();
      adler = uint32_t(adler32_combine(adler, b.adler, z_off_t(b.filtered.size())));
      bool ok = std::fwrite(b.packed.data(), 1, b.packed.size(), out) == b.packed.size();
      if (ok && b.index == blockCount - 1) {
        // The stream's trailer in a chunk of its own.
        uint8_t trailer[4];
        storeBe32(trailer, adler);
        ok = writePngChunk(out, "IDAT", trailer, 4);
      }
      const int code = ok ? 0 : errno;
      lock.lock();
      if (!ok) {
        writeFailed = true;
        writeErrno = code;
        break;
      }
      b.stage = Stage::kWritten;
      ++written;
    }
    writing = false;
    changed.notify_all();
    return !writeFailed;
  }

  // writeDone on the calling thread, with the failure recorded as final.
  bool writeDoneOrFail(std::unique_lock<std::mutex>& lock) {
    if (writeDone(lock)) return true;
    if (zlibFailed) return fail("compression failed");
    const std::string what =
        writeErrno != 0 ? std::string("write error: ") + std::strerror(writeErrno) : "write error";
    return fail(what.c_str());
  }

  // Whether the slot of block k may take it: free, or its block written and
  // the block after that primed from it.
  bool slotFree(int64_t k) {
    Block& s = slot(k);
    if (s.stage == Stage::kFree) return true;
    if (s.stage != Stage::kWritten) return false;
    const int64_t next = s.index + 1;
    return next >= blockCount || next >= k || slot(next).stage >= Stage::kPrimed;
  }

  // Compresses the next queued block on the calling thread, if a block
  // waits for a thread. The lock is held.
  bool helpOne(std::unique_lock<std::mutex>& lock) {
    if (nextTaken >= nextQueued) return false;
    if (!inlineStreamReady) {
      if (deflateInit2(&inlineStream, coding.level, Z_DEFLATED, -15, 8, coding.strategy) != Z_OK)
        zlibFailed = true;
      inlineStreamReady = !zlibFailed;
    }
    const int64_t k = nextTaken++;
    if (zlibFailed) {
      slot(k).stage = Stage::kCompressed;
      changed.notify_all();
      return true;
    }
    process(k, &inlineStream, lock);
    return true;
  }

  bool queue(int64_t k) {
    std::unique_lock<std::mutex> lock(mutex);
    slot(k).stage = Stage::kQueued;
    nextQueued = k + 1;
    if (workers.empty())
      helpOne(lock);
    else
      changed.notify_all();
    return writeDoneOrFail(lock);
  }
};

PngIdatWriter::PngIdatWriter(std::FILE* out, size_t rowBytes, int32_t height,
                             const PngCoding& coding, int threads, size_t blockBytes)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.out = out;
  s.rowBytes = rowBytes;
  s.height = height > 0 ? height : 0;
  s.coding = coding;
  const size_t block = std::max(blockBytes, kWindowBytes);
  s.rowsPerBlock = std::max<size_t>(1, (block + rowBytes - 1) / std::max<size_t>(1, rowBytes));
  s.blockCount = (int64_t(s.height) + int64_t(s.rowsPerBlock) - 1) / int64_t(s.rowsPerBlock);
  // The calling thread is one of the threads: it compresses whenever it
  // would wait.
  const int64_t workers = std::min<int64_t>(threads > 1 ? threads - 1 : 0, s.blockCount - 1);
  try {
    s.slots.resize(size_t(workers > 0 ? 2 * (workers + 1) : 2));
    s.lastRow.resize(rowBytes);
    s.zeros.resize(rowBytes);
    for (int64_t t = 0; t < workers; ++t) s.workers.emplace_back([&s] { s.work(); });
  } catch (const std::exception&) {
    s.fail("out of memory");
  }
}

PngIdatWriter::~PngIdatWriter() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stopping = true;
  }
  s.changed.notify_all();
  for (std::thread& t : s.workers) t.join();
  if (s.inlineStreamReady) deflateEnd(&s.inlineStream);
}

bool PngIdatWriter::writeRow(const uint8_t* row) {
  State& s = *state_;
  if (s.failed) return false;
  if (s.rowsGiven >= s.height) return s.fail("more rows than the image has");
  try {
    if (s.filling < 0) {
      const int64_t k = int64_t(s.rowsGiven) / int64_t(s.rowsPerBlock);
      {
        // Blocks done meanwhile are written while the slot is awaited.
        std::unique_lock<std::mutex> lock(s.mutex);
        for (;;) {
          if (!s.writeDoneOrFail(lock)) return false;
          if (s.slotFree(k)) break;
          if (!s.helpOne(lock)) s.changed.wait(lock);
        }
        // Under the lock: the thread that writes looks at every slot's
        // block and stage.
        s.slot(k).index = k;
        s.slot(k).stage = Stage::kFilling;
      }
      Block& b = s.slot(k);
      b.rows = 0;
      b.raw.clear();
      if (k > 0) b.raw.insert(b.raw.end(), s.lastRow.begin(), s.lastRow.end());
      s.filling = k;
    }
    Block& b = s.slot(s.filling);
    b.raw.insert(b.raw.end(), row, row + s.rowBytes);
    ++b.rows;
    ++s.rowsGiven;
    if (b.rows == s.rowsPerBlock || s.rowsGiven == s.height) {
      std::memcpy(s.lastRow.data(), row, s.rowBytes);
      const int64_t k = s.filling;
      s.filling = -1;
      return s.queue(k);
    }
  } catch (const std::bad_alloc&) {
    return s.fail("out of memory");
  }
  return true;
}

bool PngIdatWriter::finish() {
  State& s = *state_;
  if (s.failed) return false;
  if (s.rowsGiven != s.height) return s.fail("fewer rows than the image has");
  // The calling thread compresses what waits for a thread meanwhile.
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    if (!s.writeDoneOrFail(lock)) return false;
    if (s.written == s.blockCount) return true;
    if (!s.helpOne(lock)) s.changed.wait(lock);
  }
}

const char* PngIdatWriter::error() const {
  return state_->message;
}

}  // namespace psdtool
