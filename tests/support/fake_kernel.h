// The kernel test double: the toolkit kernel's services over in-memory files,
// recording every call in order, and able to fail the n-th call of one
// service or the n-th failable call of any service.
//
// The module's objects are linked against this instead of libfltkernel, so a
// test drives the real fltInfo / fltLoad / fltSave and then asserts on the
// recorded calls: results, the order of close / release / free, and that
// every handle was closed and every block freed exactly once.
//
// One instance per process (the kernel's services are free functions); each
// test calls FakeKernel::instance().reset() first (KernelTest does it).
#ifndef PSDFILTER_TESTS_FAKE_KERNEL_H
#define PSDFILTER_TESTS_FAKE_KERNEL_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fltkernel.h"

namespace fake {

enum class Service {
  Open,
  Read,
  Write,
  Seek,
  Close,
  Alloc,
  Free,
  CreateGrayPalette,
  CreatePalette,
  ReleaseBitmap,
  IsGrayBitmap,
};

const char* serviceName(Service service);

// Whether a call of this service can be made to fail (close, free and
// release have no result to fail with).
bool isFailable(Service service);

struct Call {
  Service service;
  int32_t handle = -1;            // Read, Write, Seek, Close; Open: the handle returned
  int64_t amount = 0;             // Read/Write count, Seek offset, Alloc size, palette bits/count
  int32_t mode = 0;               // Open flags, Seek origin
  int32_t permission = 0;         // Open permission
  const void* pointer = nullptr;  // Alloc result, Free argument, ReleaseBitmap / IsGray argument
  std::string name;               // Open file name
  int64_t result = 0;             // the value returned (0 for void services)
  bool failed = false;            // the call was made to fail on purpose
};

struct Palette {
  std::vector<PaletteEntry> entries;
};

class FakeKernel {
 public:
  static FakeKernel& instance();

  // Forgets files, handles, blocks, palettes, calls and planned failures.
  void reset();

  // In-memory files.
  void setFile(const std::string& name, std::vector<uint8_t> bytes);
  bool hasFile(const std::string& name) const;
  const std::vector<uint8_t>& file(const std::string& name) const;  // must exist
  // Opens an existing file read-only, as a host does before fltInfo; the
  // open is recorded like any other call.
  int32_t openForHost(const std::string& name);

  // Planned failures. failNth(Open, 1) fails the next open; failNthCall(3)
  // fails the third failable call of any service, counted from now. A failed
  // open returns -1, read and write move count - 1 bytes (-1 for a count of
  // 0 or less), seek returns -1 and leaves the position, alloc returns null,
  // the palette services return 0 and kernelIsGrayBitmap returns 0.
  void failNth(Service service, int n);
  void failNthCall(int n);

  // What happened.
  const std::vector<Call>& calls() const { return calls_; }
  std::vector<Service> services() const;  // the services of calls(), in order
  int count(Service service) const;
  int failableCallCount() const { return failableCalls_; }
  bool anyFailed() const;
  void clearCalls() { calls_.clear(); }

  // Invariants.
  int openHandles() const;  // handles opened and not yet closed
  size_t liveBlocks() const { return blocks_.size(); }
  const std::vector<std::string>& errors() const { return errors_; }  // misuse seen

  // Palettes created through the kernel (handle -> entries).
  const Palette* palette(intptr_t handle) const;

  // Service implementations (called from the extern "C" functions).
  int32_t open(const char* name, int32_t flags, int32_t permission);
  int32_t read(int32_t handle, void* buffer, int32_t count);
  int32_t write(int32_t handle, const void* buffer, int32_t count);
  int32_t seek(int32_t handle, int32_t offset, int32_t origin);
  void close(int32_t handle);
  void* alloc(int32_t size);
  void free(void* block);
  intptr_t createGrayPalette(int32_t bits);
  intptr_t createPalette(const void* entries, int32_t count);
  void releaseBitmap(BitmapDescriptor* bitmap);
  int32_t isGrayBitmap(const BitmapDescriptor* bitmap);
  int32_t paletteCount(intptr_t handle) const;
  int32_t paletteEntries(intptr_t handle, PaletteEntry* out, int32_t max) const;
  void freePalette(intptr_t handle);

 private:
  struct OpenFile {
    std::string name;
    int64_t position = 0;
    bool writable = false;
    bool open = false;
  };

  bool shouldFail(Service service);
  Call& record(Service service);
  OpenFile* handleFile(int32_t handle, const char* service);

  std::map<std::string, std::vector<uint8_t>> files_;
  std::vector<OpenFile> handles_;
  std::map<const void*, std::unique_ptr<uint8_t[]>> blocks_;
  std::map<intptr_t, std::unique_ptr<Palette>> palettes_;
  std::vector<Call> calls_;
  std::vector<std::string> errors_;
  std::map<Service, int> serviceCounts_;  // calls per service since reset
  std::map<Service, std::set<int>> plannedByService_;
  std::set<int> plannedByCall_;
  int failableCalls_ = 0;
};

}  // namespace fake

#endif  // PSDFILTER_TESTS_FAKE_KERNEL_H
