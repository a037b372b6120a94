// The kernel (POSIX or Windows): files, permissions, untranslated bytes, seeks
// past the end, palettes, threads.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fltkernel.h"

namespace {

// Exercises the file, palette and allocation services of fltkernel.h directly, with no filter code
// in between. The file tests mostly follow one path: open a fresh file with kSaveFlags, write
// known bytes, seek back through the same handle, read, and compare with the copy in memory. This
// helper names those files by process id plus a word from the caller, so test processes running
// side by side do not touch each other's files. Tests that create a file remove it as their last
// step, after closing the handle.
std::string tempPath(const char* name) {
  return testing::TempDir() + "/fltkernel_" + std::to_string(getpid()) + "_" + name;
}

// Create plus truncate makes a leftover file start empty, and read-write lets a test read its
// bytes back without opening again.
constexpr int32_t kSaveFlags =
    FLT_OPEN_BINARY | FLT_OPEN_TRUNCATE | FLT_OPEN_CREATE | FLT_OPEN_READWRITE;

TEST(Kernel, CreatedFileIsReadableAndWritableByItsOwner) {
  const std::string path = tempPath("perm");
#ifdef _WIN32
  // No owner bits on Windows: an ordinary file, which the C runtime reports
  // as readable and writable by all.
  const int32_t h = kernelOpenFile(path.c_str(), kSaveFlags, FLT_PERM_WRITE);
  const unsigned expected = 0666;
#else
  // The mask is pinned so the result does not depend on the environment: 0666 without the 022 bits
  // is 0644.
  const mode_t old = umask(022);
  const int32_t h = kernelOpenFile(path.c_str(), kSaveFlags, FLT_PERM_WRITE);
  // The mask belongs to the whole process, so it goes back before the first ASSERT, which could
  // leave the test early.
  umask(old);
  const unsigned expected = 0644;
#endif
  ASSERT_GE(h, 0);
  kernelCloseFile(h);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, expected);
  std::remove(path.c_str());
}

// Line ends and the end-of-file byte pass untranslated, with FLT_OPEN_BINARY
// and without: there is no text mode (the C runtime's on Windows would turn
// CR LF into LF and stop at 0x1A).
TEST(Kernel, BytesPassUntranslated) {
  const std::string path = tempPath("binary");
  // The literal is split after \x1a because a hex escape swallows every hex digit that follows,
  // and the d would become part of it. The bytes number 9, the terminating zero left out by the -
  // 1 below.
  const char bytes[] =
      "a\r\nb\nc\x1a"
      "d\r";
  const int32_t n = int32_t(sizeof bytes - 1);
  for (int32_t binary : {FLT_OPEN_BINARY, 0}) {
    SCOPED_TRACE(binary);
    // Clears the binary flag and puts it back only in the first pass, so the second pass both
    // writes and reads without it.
    int32_t h =
        kernelOpenFile(path.c_str(), (kSaveFlags & ~FLT_OPEN_BINARY) | binary, FLT_PERM_WRITE);
    ASSERT_GE(h, 0);
    EXPECT_EQ(kernelWriteFile(h, bytes, n), n);
    kernelCloseFile(h);
    h = kernelOpenFile(path.c_str(), binary, FLT_PERM_READ);
    ASSERT_GE(h, 0);
    char got[32] = {};
    EXPECT_EQ(kernelReadFile(h, got, 32), n);
    EXPECT_EQ(std::memcmp(got, bytes, size_t(n)), 0);
    kernelCloseFile(h);
    // Reading through the C library bypasses the kernel: a translation made on writing and undone
    // on reading would pass the check above but show here.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fread(got, 1, 32, f), size_t(n));  // the size on disk
    std::fclose(f);
  }
  std::remove(path.c_str());
}

TEST(Kernel, OpenFailsForAMissingFileANullNameAndADirectory) {
  // Cleared first so that a value left by an earlier call cannot satisfy the check.
  errno = 0;
  EXPECT_LT(kernelOpenFile(tempPath("missing").c_str(), FLT_OPEN_BINARY, FLT_PERM_READ), 0);
  EXPECT_EQ(errno, ENOENT);  // hosts report why
  EXPECT_LT(kernelOpenFile(nullptr, FLT_OPEN_BINARY, FLT_PERM_READ), 0);
  errno = 0;
  // POSIX itself lets a directory be opened for reading, so the refusal has to come from a check
  // of the file's type.
  EXPECT_LT(kernelOpenFile(testing::TempDir().c_str(), FLT_OPEN_BINARY, FLT_PERM_READ), 0);
  EXPECT_EQ(errno, EISDIR);
}

TEST(Kernel, WritePastTheEndFillsTheGapWithZeros) {
  const std::string path = tempPath("gap");
  const int32_t h = kernelOpenFile(path.c_str(), kSaveFlags, FLT_PERM_WRITE);
  ASSERT_GE(h, 0);
  EXPECT_EQ(kernelWriteFile(h, "ab", 2), 2);
  // Moves 8 bytes past the end; the next write makes the file 12 bytes long, with offsets 2 to 9
  // as the gap.
  EXPECT_EQ(kernelSeekFile(h, 10, FLT_SEEK_SET), 10);
  EXPECT_EQ(kernelWriteFile(h, "cd", 2), 2);
  EXPECT_EQ(kernelSeekFile(h, 0, FLT_SEEK_CUR), 12);
  EXPECT_EQ(kernelSeekFile(h, 4, FLT_SEEK_SET), 4);
  EXPECT_EQ(kernelWriteFile(h, "e", 1), 1);  // fills part of the gap
  EXPECT_EQ(kernelSeekFile(h, 0, FLT_SEEK_SET), 0);
  char buffer[16] = {};
  EXPECT_EQ(kernelReadFile(h, buffer, 16), 12);
  EXPECT_EQ(std::memcmp(buffer, "ab\0\0e\0\0\0\0\0cd", 12), 0);
  EXPECT_EQ(kernelReadFile(h, buffer, 4), 0);  // at the end
  kernelCloseFile(h);
  std::remove(path.c_str());
}

TEST(Kernel, SeeksFromStartAndCurrentAndRefusesNegative) {
  const std::string path = tempPath("seek");
  const int32_t h = kernelOpenFile(path.c_str(), kSaveFlags, FLT_PERM_WRITE);
  ASSERT_GE(h, 0);
  std::vector<uint8_t> bytes(200000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
  ASSERT_EQ(kernelWriteFile(h, bytes.data(), int32_t(bytes.size())), int32_t(bytes.size()));
  EXPECT_EQ(kernelSeekFile(h, 5, FLT_SEEK_SET), 5);
  EXPECT_EQ(kernelSeekFile(h, 3, FLT_SEEK_CUR), 8);
  // 8 - 9 would land at -1, before the start of the file.
  EXPECT_EQ(kernelSeekFile(h, -9, FLT_SEEK_CUR), -1);
  EXPECT_EQ(kernelSeekFile(h, 0, FLT_SEEK_CUR), 8);  // unchanged by the refused seek
  EXPECT_EQ(kernelSeekFile(h, 1, 7), -1);            // unknown origin
  // Reads across the read-ahead boundary and large reads agree with the bytes.
  for (int32_t at : {0, 65530, 131000, 199990}) {
    for (int32_t n : {1, 10, 70000}) {
      std::vector<uint8_t> got(static_cast<size_t>(n));
      kernelSeekFile(h, at, FLT_SEEK_SET);
      // A read is cut at the end of the file: 70000 bytes asked at 131000 give 69000, and at
      // 199990 give 10.
      const int32_t expect = std::min<int32_t>(n, int32_t(bytes.size()) - at);
      ASSERT_EQ(kernelReadFile(h, got.data(), n), expect);
      EXPECT_EQ(std::memcmp(got.data(), bytes.data() + at, size_t(expect)), 0) << at << " " << n;
    }
  }
  // A read sees a write made after the read-ahead buffer was filled.
  kernelSeekFile(h, 100, FLT_SEEK_SET);
  // The byte at 101 was 707 mod 256 = 195, not 'Z' (90), so stale buffered data would be noticed.
  uint8_t b = 0;
  kernelReadFile(h, &b, 1);
  kernelSeekFile(h, 101, FLT_SEEK_SET);
  kernelWriteFile(h, "Z", 1);
  kernelSeekFile(h, 101, FLT_SEEK_SET);
  kernelReadFile(h, &b, 1);
  EXPECT_EQ(b, 'Z');
  kernelCloseFile(h);
  EXPECT_EQ(kernelReadFile(h, &b, 1), -1);  // closed
  std::remove(path.c_str());
}

TEST(Kernel, InterleavedReadsFromManyPlacesSeeTheFileBytes) {
  const std::string path = tempPath("streams");
  const int32_t h = kernelOpenFile(path.c_str(), kSaveFlags, FLT_PERM_WRITE);
  ASSERT_GE(h, 0);
  std::vector<uint8_t> bytes(300000);
  uint32_t seed = 12345;
  // The low bits of this kind of generator repeat quickly, hence the shift. The fixed seed makes
  // each run take the same steps.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  for (uint8_t& b : bytes) b = uint8_t(next());
  ASSERT_EQ(kernelWriteFile(h, bytes.data(), int32_t(bytes.size())), int32_t(bytes.size()));
  // Ten streams moving forward at different places, more than the kernel has
  // windows, with reads of every size from 0 to past a window.
  int64_t streams[10];
  for (int s = 0; s < 10; ++s) streams[s] = s * 29000;
  std::vector<uint8_t> got(40000);
  for (int i = 0; i < 3000; ++i) {
    const int s = int(next() % 10);
    const int32_t n = int32_t(next() % (i % 50 == 0 ? 40000 : 300));
    // Wraps a stream that ran off the end: at 299900 with n = 300 it gets 100 bytes, moves to
    // 300200 and goes on from 200.
    const int64_t at = streams[s] % int64_t(bytes.size());
    ASSERT_EQ(kernelSeekFile(h, int32_t(at), FLT_SEEK_SET), at);
    const int32_t expect = int32_t(std::min<int64_t>(n, int64_t(bytes.size()) - at));
    ASSERT_EQ(kernelReadFile(h, got.data(), n), expect);
    ASSERT_EQ(std::memcmp(got.data(), bytes.data() + at, size_t(expect)), 0) << at << " " << n;
    streams[s] = at + n;
  }
  kernelCloseFile(h);
  std::remove(path.c_str());
}

// A file of 2 GiB or more opens and reads, on 32-bit systems too (64-bit
// file offsets): a sparse file past 4 GiB, its first bytes written.
TEST(Kernel, OpensAndReadsAFilePastFourGiB) {
#ifdef _WIN32
  GTEST_SKIP() << "for POSIX builds: Windows file offsets are always 64 bits";
#else
  const std::string path = tempPath("large");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite("8BPS", 1, 4, f), 4u);
  std::fclose(f);
  // Extends the file to 5 GiB + 3 bytes without writing them. The cast comes before the shift
  // because 5 << 30 does not fit a 32-bit int.
  ASSERT_EQ(truncate(path.c_str(), (off_t(5) << 30) + 3), 0) << std::strerror(errno);
  const int32_t h = kernelOpenFile(path.c_str(), FLT_OPEN_BINARY, FLT_PERM_READ);
  ASSERT_GE(h, 0) << std::strerror(errno);
  char got[8] = {};
  EXPECT_EQ(kernelReadFile(h, got, 8), 8);
  EXPECT_EQ(std::memcmp(got, "8BPS\0\0\0\0", 8), 0);
  EXPECT_EQ(kernelSeekFile(h, INT32_MAX, FLT_SEEK_SET), INT32_MAX);
  // Starts at the largest position an int32_t can return and ends past it, so the offset inside
  // the kernel must be wider.
  EXPECT_EQ(kernelReadFile(h, got, 8), 8);  // zeros of the sparse part
  EXPECT_EQ(std::memcmp(got, "\0\0\0\0\0\0\0\0", 8), 0);
  kernelCloseFile(h);
  std::remove(path.c_str());
#endif
}

TEST(Kernel, PalettesAndTheGreyTest) {
  const intptr_t grey = kernelCreateGrayPalette(8);
  ASSERT_NE(grey, 0);
  EXPECT_EQ(kernelPaletteCount(grey), 256);
  PaletteEntry entries[256];
  EXPECT_EQ(kernelPaletteEntries(grey, entries, 256), 256);
  EXPECT_EQ(entries[77].red, 77);
  EXPECT_EQ(entries[77].blue, 77);

  BitmapDescriptor bitmap{};
  bitmap.palette = grey;
  EXPECT_EQ(kernelIsGrayBitmap(&bitmap), 1);
  // One component of one entry (3 becomes 9) is enough to stop the palette being grey.
  entries[3].green = 9;
  const intptr_t colour = kernelCreatePalette(entries, 256);
  bitmap.palette = colour;
  EXPECT_EQ(kernelIsGrayBitmap(&bitmap), 0);
  const intptr_t two = kernelCreatePalette(entries, 2);
  EXPECT_EQ(kernelPaletteCount(two), 2);
  bitmap.palette = 12345;  // not a palette of this kernel
  EXPECT_EQ(kernelIsGrayBitmap(&bitmap), 0);
  EXPECT_EQ(kernelPaletteCount(12345), -1);
  // A palette holds 1 to 256 entries; both neighbours of that range give handle 0.
  EXPECT_EQ(kernelCreatePalette(entries, 0), 0);
  EXPECT_EQ(kernelCreatePalette(entries, 257), 0);
  EXPECT_EQ(kernelCreateGrayPalette(9), 0);
  kernelFreePalette(grey);
  kernelFreePalette(colour);
  kernelFreePalette(two);
  EXPECT_EQ(kernelPaletteCount(grey), -1);
  kernelFreePalette(grey);  // twice: ignored
  kernelReleaseBitmap(&bitmap);
}

TEST(Kernel, AllocationSizes) {
  // A zero-byte request still yields a block, so null can be read as failure.
  void* zero = kernelAlloc(0);
  EXPECT_NE(zero, nullptr);
  kernelFree(zero);
  EXPECT_EQ(kernelAlloc(-1), nullptr);
}

TEST(Kernel, ThreadsUseTheirOwnFiles) {
  std::vector<std::thread> threads;
  // Ints rather than bools: vector<bool> packs its elements into shared words, and the threads
  // write theirs without a lock.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it while threads run; ok may be a reference since the
    // joins below come before it goes away.
    threads.emplace_back([t, &ok] {
      const std::string path = tempPath(("thread" + std::to_string(t)).c_str());
      int good = 1;
      for (int round = 0; round < 50; ++round) {
        const int32_t h = kernelOpenFile(path.c_str(), kSaveFlags, FLT_PERM_WRITE);
        if (h < 0) {
          good = 0;
          break;
        }
        // At most 7 * 16 + 49 = 161, so the value fits a byte and changes every round, which
        // exposes data left from the round before.
        const uint8_t value = uint8_t(t * 16 + round);
        uint8_t out[100];
        std::memset(out, value, sizeof out);
        good &= kernelWriteFile(h, out, 100) == 100;
        kernelSeekFile(h, 0, FLT_SEEK_SET);
        uint8_t in[100] = {};
        good &= kernelReadFile(h, in, 100) == 100;
        good &= std::memcmp(in, out, 100) == 0;
        const intptr_t p = kernelCreateGrayPalette(8);
        good &= kernelPaletteCount(p) == 256;
        kernelFreePalette(p);
        kernelCloseFile(h);
      }
      std::remove(path.c_str());
      ok[size_t(t)] = good;
    });
  }
  // The results are read only after every thread has ended, which makes the unlocked writes
  // visible here.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[size_t(t)], 1) << "thread " << t;
}

}  // namespace
