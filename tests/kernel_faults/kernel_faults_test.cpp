// The real kernel's failure paths, walked through its system-call table
// (kernel/system_calls.h) in the kernel's static test build: each system
// call failing, interrupted (POSIX) or moving fewer bytes than asked, and
// every allocation failing in turn under fltLoad and fltSave, which must then
// give their designed results with the file closed and every block freed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "fltkernel.h"
#include "kernel/system_calls.h"
#include "psdfilter.h"
#include "tests/support/memory_host.h"
#include "tests/support/psd_builder.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

using fltkernel::systemCalls;
using testpsd::Bytes;

// C++ callers see the boundary and the kernel throw nothing; the callback
// types stay as they were (the test hosts' callbacks are not noexcept).
static_assert(
    noexcept(fltLoad(nullptr)) && noexcept(fltSave(nullptr)) && noexcept(fltInfo(nullptr)) && noexcept(
        kernelAlloc(0)) && noexcept(kernelOpenFile(nullptr, 0,
                                                   0)) && noexcept(kernelCreateGrayPalette(8)));
static_assert(
    !std::is_nothrow_invocable_v<std::remove_pointer_t<RowCallback>, intptr_t, BitmapDescriptor*,
                                 uint8_t*, int32_t, int32_t, int32_t, intptr_t>);

constexpr int32_t kSaveFlags =
    FLT_OPEN_BINARY | FLT_OPEN_TRUNCATE | FLT_OPEN_CREATE | FLT_OPEN_READWRITE;

// The system calls a fault can be put on.
enum class Call { kOpen, kStat, kRead, kWrite, kClose, kCount };

const char* callName(Call c) {
  static const char* const kNames[] = {"open", "stat", "read", "write", "close"};
  return kNames[int(c)];
}

// What the wrappers do: count every call and every block; on calls of the
// fault's kind, fail every call from the at-th on (with error), interrupt the
// at-th, and cap the bytes each moves at shortTo (if not 0).
enum class Fault { kNone, kFail, kInterrupt };

struct Faults {
  Call call = Call::kCount;
  Fault fault = Fault::kNone;
  int at = 0;           // counted from 0
  int error = 0;        // errno (POSIX) for a failure
  int64_t shortTo = 0;  // bytes a read or write moves at most
  int calls[int(Call::kCount)] = {};
  int opened = 0;       // system files open now
  int allocations = 0;  // allocations asked for
  int failAllocation = -1;
  int liveBlocks = 0;
};

Faults gFaults;

// The fault this call of kind c gets.
Fault faultFor(Call c) {
  const int n = gFaults.calls[int(c)]++;
  if (gFaults.call != c) return Fault::kNone;
  if (gFaults.fault == Fault::kFail && n >= gFaults.at) return Fault::kFail;
  if (gFaults.fault == Fault::kInterrupt && n == gFaults.at) return Fault::kInterrupt;
  return Fault::kNone;
}

template <typename N>
N capped(Call c, N count) {
  return gFaults.call == c && gFaults.shortTo > 0 && int64_t(count) > gFaults.shortTo
             ? N(gFaults.shortTo)
             : count;
}

void* countingAllocate(size_t size) {
  if (gFaults.allocations++ == gFaults.failAllocation) return nullptr;
  void* block = std::malloc(size);
  if (block != nullptr) ++gFaults.liveBlocks;
  return block;
}

void countingRelease(void* block) {
  if (block == nullptr) return;
  --gFaults.liveBlocks;
  std::free(block);
}

fltkernel::SystemCalls systemsOwn() {
  fltkernel::resetSystemCalls();
  return systemCalls();
}
const fltkernel::SystemCalls kSystem = systemsOwn();

#ifdef _WIN32
int getpid() {
  return int(GetCurrentProcessId());
}

HANDLE WINAPI createFile(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                         DWORD disposition, DWORD attributes, HANDLE pattern) {
  if (faultFor(Call::kOpen) == Fault::kFail) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  const HANDLE h =
      kSystem.createFile(name, access, share, security, disposition, attributes, pattern);
  if (h != INVALID_HANDLE_VALUE) ++gFaults.opened;
  return h;
}
BOOL WINAPI readFile(HANDLE file, LPVOID out, DWORD count, LPDWORD done, LPOVERLAPPED at) {
  if (faultFor(Call::kRead) == Fault::kFail) {
    SetLastError(ERROR_READ_FAULT);
    return FALSE;
  }
  return kSystem.readFile(file, out, capped(Call::kRead, count), done, at);
}
BOOL WINAPI writeFile(HANDLE file, LPCVOID in, DWORD count, LPDWORD done, LPOVERLAPPED at) {
  if (faultFor(Call::kWrite) == Fault::kFail) {
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  return kSystem.writeFile(file, in, capped(Call::kWrite, count), done, at);
}
BOOL WINAPI closeHandle(HANDLE file) {
  --gFaults.opened;
  const BOOL closed = kSystem.closeHandle(file);
  if (faultFor(Call::kClose) == Fault::kFail) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return closed;
}

void installWrappers() {
  fltkernel::SystemCalls& t = systemCalls();
  t.allocate = countingAllocate;
  t.release = countingRelease;
  t.createFile = createFile;
  t.readFile = readFile;
  t.writeFile = writeFile;
  t.closeHandle = closeHandle;
}
constexpr bool kHasStat = false;
constexpr bool kInterrupts = false;  // Windows file calls are not interrupted by signals
#else
// A failing or interrupted call does nothing but set errno.
bool faulted(Call c) {
  switch (faultFor(c)) {
    case Fault::kFail:
      errno = gFaults.error;
      return true;
    case Fault::kInterrupt:
      errno = EINTR;
      return true;
    default:
      return false;
  }
}

int openFile(const char* name, int flags, mode_t mode) {
  if (faulted(Call::kOpen)) return -1;
  const int fd = kSystem.open(name, flags, mode);
  if (fd >= 0) ++gFaults.opened;
  return fd;
}
int statFile(int fd, struct stat* st) {
  return faulted(Call::kStat) ? -1 : kSystem.fstat(fd, st);
}
ssize_t readAt(int fd, void* out, size_t count, off_t offset) {
  return faulted(Call::kRead) ? -1 : kSystem.pread(fd, out, capped(Call::kRead, count), offset);
}
ssize_t writeAt(int fd, const void* in, size_t count, off_t offset) {
  return faulted(Call::kWrite) ? -1 : kSystem.pwrite(fd, in, capped(Call::kWrite, count), offset);
}
int closeFile(int fd) {
  --gFaults.opened;
  const int r = kSystem.close(fd);
  return faulted(Call::kClose) ? -1 : r;
}

void installWrappers() {
  fltkernel::SystemCalls& t = systemCalls();
  t.allocate = countingAllocate;
  t.release = countingRelease;
  t.open = openFile;
  t.fstat = statFile;
  t.pread = readAt;
  t.pwrite = writeAt;
  t.close = closeFile;
}
constexpr bool kHasStat = true;
constexpr bool kInterrupts = true;
#endif

std::string tempPath(const std::string& name) {
  return testing::TempDir() + "/fltkernel_faults_" + std::to_string(long(getpid())) + "_" + name;
}

Bytes pattern(size_t n) {
  Bytes b(n);
  uint32_t seed = 99;
  for (uint8_t& v : b) v = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
  return b;
}

class KernelFaults : public testing::Test {
 protected:
  void SetUp() override {
    gFaults = Faults{};
    installWrappers();
  }
  void TearDown() override {
    fltkernel::resetSystemCalls();
    std::remove(path_.c_str());
  }
  // Puts a fault on calls of one kind from now on (counts start again).
  void fault(Call c, Fault f, int at, int error = EIO, int64_t shortTo = 0) {
    gFaults.call = c;
    gFaults.fault = f;
    gFaults.at = at;
    gFaults.error = error;
    gFaults.shortTo = shortTo;
    std::memset(gFaults.calls, 0, sizeof gFaults.calls);
  }
  void clearFault() {
    gFaults.call = Call::kCount;
    gFaults.shortTo = 0;
  }
  // A file holding bytes, written without faults.
  void writeFile(const Bytes& bytes) {
    const int32_t h = kernelOpenFile(path_.c_str(), kSaveFlags, FLT_PERM_WRITE);
    ASSERT_GE(h, 0);
    ASSERT_EQ(kernelWriteFile(h, bytes.data(), int32_t(bytes.size())), int32_t(bytes.size()));
    kernelCloseFile(h);
  }
  Bytes fileBytes() {
    Bytes b;
    std::FILE* f = std::fopen(path_.c_str(), "rb");
    if (f == nullptr) return b;
    int c;
    while ((c = std::fgetc(f)) != EOF) b.push_back(uint8_t(c));
    std::fclose(f);
    return b;
  }
  // After every case: no system file open, no kernel block live, and the
  // next file opened gets handle 0 (no handle was left taken).
  void expectClean() {
    EXPECT_EQ(gFaults.opened, 0) << "a system file was left open";
    EXPECT_EQ(gFaults.liveBlocks, 0) << "a kernel block was not freed";
    const int32_t h = kernelOpenFile(
        path_.c_str(), FLT_OPEN_BINARY | FLT_OPEN_CREATE | FLT_OPEN_READWRITE, FLT_PERM_WRITE);
    EXPECT_EQ(h, 0);
    kernelCloseFile(h);
  }

  std::string path_ = tempPath(testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(KernelFaults, TheSystemCallsAreTheTables) {
  // The wrappers see the kernel's calls: a clean round trip counts each.
  writeFile(pattern(100));
  const int32_t h = kernelOpenFile(path_.c_str(), FLT_OPEN_BINARY, FLT_PERM_READ);
  ASSERT_EQ(h, 0);
  uint8_t b[10];
  EXPECT_EQ(kernelReadFile(h, b, 10), 10);
  kernelCloseFile(h);
  for (Call c : {Call::kOpen, Call::kRead, Call::kWrite, Call::kClose})
    EXPECT_GT(gFaults.calls[int(c)], 0) << callName(c);
  if (kHasStat) {
    EXPECT_GT(gFaults.calls[int(Call::kStat)], 0);
  }
  EXPECT_GT(gFaults.allocations, 0);
  expectClean();
}

// Interrupted calls are made again; short transfers are continued: every
// kernel call then gives the clean result and the file the same bytes.
TEST_F(KernelFaults, InterruptedAndShortCallsStillMoveEveryByte) {
  const Bytes bytes = pattern(100000);  // past a read-ahead window, in both directions
  struct Case {
    Call call;
    Fault fault;
    int at;
    int64_t shortTo;
  };
  const Case kCases[] = {
      {Call::kOpen, Fault::kInterrupt, 0, 0},  {Call::kRead, Fault::kInterrupt, 0, 0},
      {Call::kRead, Fault::kInterrupt, 2, 0},  {Call::kWrite, Fault::kInterrupt, 0, 0},
      {Call::kWrite, Fault::kInterrupt, 1, 0}, {Call::kRead, Fault::kNone, 0, 13},
      {Call::kRead, Fault::kNone, 0, 4093},    {Call::kWrite, Fault::kNone, 0, 13},
      {Call::kWrite, Fault::kNone, 0, 7777},
  };
  for (const Case& k : kCases) {
    if (k.fault == Fault::kInterrupt && !kInterrupts) continue;
    SCOPED_TRACE(testing::Message() << callName(k.call) << " fault " << int(k.fault) << " at "
                                    << k.at << " short to " << k.shortTo);
    fault(k.call, k.fault, k.at, EINTR, k.shortTo);
    const int32_t h = kernelOpenFile(path_.c_str(), kSaveFlags, FLT_PERM_WRITE);
    ASSERT_EQ(h, 0);
    EXPECT_EQ(kernelWriteFile(h, bytes.data(), 60000), 60000);
    EXPECT_EQ(kernelWriteFile(h, bytes.data() + 60000, 40000), 40000);
    ASSERT_EQ(kernelSeekFile(h, 0, FLT_SEEK_SET), 0);
    Bytes got(bytes.size());
    EXPECT_EQ(kernelReadFile(h, got.data(), 10), 10);                // through a window
    EXPECT_EQ(kernelReadFile(h, got.data() + 10, 50000), 50000);     // straight into the buffer
    EXPECT_EQ(kernelReadFile(h, got.data() + 50010, 49990), 49990);  // again
    EXPECT_EQ(got, bytes);
    kernelCloseFile(h);
    clearFault();
    if (k.shortTo > 0) {
      EXPECT_GT(gFaults.calls[int(k.call)], 2);  // the cap made more calls
    }
    EXPECT_EQ(fileBytes(), bytes);
    expectClean();
  }
}

// Each call failing: the kernel reports it as its services do, and takes
// nothing with it (no file, handle or block left).
TEST_F(KernelFaults, FailedCallsAreReportedAndLeaveNothingBehind) {
  writeFile(pattern(100000));
  Bytes got(60000);

  // open refused: no handle, errno says why.
  fault(Call::kOpen, Fault::kFail, 0, EACCES);
  errno = 0;
  EXPECT_EQ(kernelOpenFile(path_.c_str(), FLT_OPEN_BINARY, FLT_PERM_READ), -1);
  EXPECT_EQ(errno, EACCES);
  if (kHasStat) {
    // The file opens, but its type cannot be read: it is closed again.
    fault(Call::kStat, Fault::kFail, 0, EIO);
    errno = 0;
    EXPECT_EQ(kernelOpenFile(path_.c_str(), FLT_OPEN_BINARY, FLT_PERM_READ), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(gFaults.opened, 0);
  }
  clearFault();
  expectClean();

  // A read failing before any byte: -1, and the position stays; failing
  // after a short transfer: the bytes read before it.
  struct ReadCase {
    int32_t count;  // small: through a window; large: straight into the buffer
    int failFrom;   // the read call from which every one fails
    int64_t shortTo;
    int32_t expected;
  };
  const ReadCase kReads[] = {
      {10, 0, 0, -1},
      {50000, 0, 0, -1},
      {10, 1, 6, 6},
      {50000, 1, 6, 6},
  };
  for (const ReadCase& r : kReads) {
    SCOPED_TRACE(testing::Message()
                 << "read of " << r.count << ", calls from " << r.failFrom << " fail");
    const int32_t h = kernelOpenFile(path_.c_str(), FLT_OPEN_BINARY, FLT_PERM_READ);
    ASSERT_EQ(h, 0);
    fault(Call::kRead, Fault::kFail, r.failFrom, EIO, r.shortTo);
    EXPECT_EQ(kernelReadFile(h, got.data(), r.count), r.expected);
    EXPECT_EQ(kernelSeekFile(h, 0, FLT_SEEK_CUR), r.expected < 0 ? 0 : r.expected);
    clearFault();
    kernelCloseFile(h);
    expectClean();
  }

  // A write failing at its first call: -1; after part was written: the
  // part's length, and the position moved by it.
  for (int failFrom : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "write calls from " << failFrom << " fail");
    const int32_t h = kernelOpenFile(path_.c_str(), kSaveFlags, FLT_PERM_WRITE);
    ASSERT_EQ(h, 0);
    fault(Call::kWrite, Fault::kFail, failFrom, ENOSPC, 1000);
    const int32_t expected = failFrom == 0 ? -1 : 1000;
    EXPECT_EQ(kernelWriteFile(h, got.data(), 5000), expected);
    EXPECT_EQ(kernelSeekFile(h, 0, FLT_SEEK_CUR), failFrom == 0 ? 0 : 1000);
    clearFault();
    kernelCloseFile(h);
    EXPECT_EQ(fileBytes().size(), failFrom == 0 ? 0u : 1000u);
    expectClean();
  }

  // A failing close still gives the handle back.
  {
    const int32_t h = kernelOpenFile(path_.c_str(), FLT_OPEN_BINARY, FLT_PERM_READ);
    ASSERT_EQ(h, 0);
    fault(Call::kClose, Fault::kFail, 0, EIO);
    kernelCloseFile(h);
    clearFault();
    EXPECT_EQ(kernelReadFile(h, got.data(), 1), -1);  // the handle is gone
    expectClean();
  }
}

// Every allocation of the kernel failing in turn while files are opened:
// each open either works or fails with nothing left (no system file, no
// block), so the table's growth and the file's own object are both walked.
TEST_F(KernelFaults, OpenSurvivesEveryFailedAllocation) {
  writeFile(pattern(10));
  constexpr int kFiles = 40;  // more than the handle table's first sizes
  int failures = 0;
  for (int n = 0;; ++n) {
    SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
    gFaults.allocations = 0;
    gFaults.failAllocation = n;
    std::vector<int32_t> handles;
    int refused = 0;
    for (int i = 0; i < kFiles; ++i) {
      const int32_t h = kernelOpenFile(path_.c_str(), FLT_OPEN_BINARY, FLT_PERM_READ);
      if (h < 0) {
        ++refused;
        continue;
      }
      uint8_t b[4];
      EXPECT_EQ(kernelReadFile(h, b, 4), 4);  // a window that cannot be had reads directly
      handles.push_back(h);
    }
    const bool reached = gFaults.allocations > n;
    gFaults.failAllocation = -1;
    EXPECT_EQ(int(handles.size()) + refused, kFiles);
    EXPECT_LE(refused, 1);
    for (int32_t h : handles) kernelCloseFile(h);
    failures += refused;
    expectClean();
    if (!reached) break;
  }
  EXPECT_GT(failures, 0);
}

// What a load gives, every block counted.
struct LoadCase {
  const char* name;
  int16_t mode;
  int16_t channels;
  uint16_t compression;
};

TEST_F(KernelFaults, LoadGivesItsDesignedResultWhateverAllocationFails) {
  const LoadCase kCases[] = {
      {"grey run-length", 1, 1, 1},
      {"RGB raw", 3, 3, 0},
      {"indexed run-length", 2, 1, 1},
  };
  for (const LoadCase& c : kCases) {
    SCOPED_TRACE(c.name);
    testpsd::PsdFile f = testpsd::shape(c.mode, 8, c.channels, 5, 7, c.compression);
    if (c.mode == 2) f.colorModeData = pattern(768);
    for (int16_t ch = 0; ch < c.channels; ++ch) {
      Bytes plane = pattern(35);
      for (uint8_t& b : plane) b = uint8_t(b + ch);
      f.planes.push_back(plane);
    }
    writeFile(testpsd::build(f));

    memhost::LoadTarget target;
    target.height = 5;
    target.bitsPerPixel = c.channels == 3 ? 24 : 8;
    target.bytesPerLine = 24;
    target.rowBytes = 7 * c.channels;
    gFaults.allocations = 0;
    ASSERT_EQ(memhost::load(path_.c_str(), &target), FLT_OK);
    const std::vector<uint8_t> clean = target.pixels;
    const bool palette = c.mode != 3;
    EXPECT_EQ(target.bitmap.palette != 0, palette);
    kernelFreePalette(target.bitmap.palette);
    expectClean();

    bool sawOpen = false, sawMemory = false, sawFallback = false, sawNoPalette = false;
    for (int n = 0;; ++n) {
      SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
      gFaults.allocations = 0;
      gFaults.failAllocation = n;
      const int32_t result = memhost::load(path_.c_str(), &target);
      const bool reached = gFaults.allocations > n;
      gFaults.failAllocation = -1;
      if (result == FLT_OK) {
        // A read-ahead window (read directly instead) or the palette (none
        // handed out: its handle is 0) could not be had.
        EXPECT_EQ(target.pixels, clean);
        EXPECT_TRUE(target.rowsAsPromised);
        if (target.bitmap.palette != 0 || !palette)
          sawFallback = true;
        else
          sawNoPalette = true;
      } else if (result == FLT_E_OPEN) {
        EXPECT_EQ(target.rowsDelivered, 0);
        sawOpen = true;
      } else {
        EXPECT_EQ(result, FLT_E_MEMORY);
        EXPECT_EQ(target.rowsDelivered, 0);
        sawMemory = true;
      }
      kernelFreePalette(target.bitmap.palette);
      expectClean();
      if (!reached) break;
    }
    EXPECT_TRUE(sawOpen && sawMemory && sawFallback);
    EXPECT_EQ(sawNoPalette, palette);
  }
}

TEST_F(KernelFaults, SaveGivesItsDesignedResultWhateverAllocationFails) {
  const Bytes pixels = pattern(6 * 12);
  for (int32_t bits : {8, 24}) {
    SCOPED_TRACE(testing::Message() << bits << " bits");
    memhost::SaveSource source;
    source.bits = bits;
    source.width = bits == 24 ? 4 : 12;
    source.height = 6;
    source.bytesPerLine = 12;
    source.pixels = pixels.data();
    if (bits == 8) {
      for (int i = 0; i < 256; ++i) {
        PaletteEntry& e = source.block.entries[i];
        e.red = uint8_t(i);
        e.green = uint8_t(255 - i);
        e.blue = uint8_t(i / 2);
      }
    }
    gFaults.allocations = 0;
    ASSERT_EQ(memhost::save(source, path_.c_str()), FLT_OK);
    const Bytes clean = fileBytes();
    ASSERT_FALSE(clean.empty());
    expectClean();

    bool sawCreate = false, sawMemory = false, sawPlanes = false;
    for (int n = 0;; ++n) {
      SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
      std::remove(path_.c_str());
      gFaults.allocations = 0;
      gFaults.failAllocation = n;
      const int32_t result = memhost::save(source, path_.c_str());
      const bool reached = gFaults.allocations > n;
      gFaults.failAllocation = -1;
      if (!reached) {
        EXPECT_EQ(result, FLT_OK);
        EXPECT_EQ(fileBytes(), clean);
      } else if (result == FLT_E_CREATE) {
        sawCreate = true;
      } else if (result == FLT_E_WRITE) {
        // The palette planes' buffer of an Indexed file: a front that
        // cannot be written.
        EXPECT_EQ(bits, 8);
        sawPlanes = true;
      } else {
        EXPECT_EQ(result, FLT_E_MEMORY);
        sawMemory = true;
      }
      expectClean();
      if (!reached) break;
    }
    EXPECT_TRUE(sawCreate && sawMemory);
    EXPECT_EQ(sawPlanes, bits == 8);
  }
}

}  // namespace
