/*
 * Backs the kernel's C entry points with one in-memory object. A recorded service first calls
 * record, which appends a Call and lets shouldFail decide whether a planned failure applies; the
 * service then does its work and stores the outcome in that same Call. File handles are indexes
 * into handles_, and each read or write looks its bytes up in files_ by name. Blocks and palettes
 * are owned by maps keyed by the address handed out. Misuse such as a double free is collected in
 * errors_, so the run goes on and a test can check it afterwards.
 */
#include "tests/support/fake_kernel.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace fake {

const char* serviceName(Service service) {
  switch (service) {
    case Service::Open:
      return "open";
    case Service::Read:
      return "read";
    case Service::Write:
      return "write";
    case Service::Seek:
      return "seek";
    case Service::Close:
      return "close";
    case Service::Alloc:
      return "alloc";
    case Service::Free:
      return "free";
    case Service::CreateGrayPalette:
      return "createGrayPalette";
    case Service::CreatePalette:
      return "createPalette";
    case Service::ReleaseBitmap:
      return "releaseBitmap";
    case Service::IsGrayBitmap:
      return "isGrayBitmap";
  }
  return "?";
}

bool isFailable(Service service) {
  return service != Service::Close && service != Service::Free && service != Service::ReleaseBitmap;
}

FakeKernel& FakeKernel::instance() {
  // Built on first use, so the C entry points work however early they are called.
  static FakeKernel kernel;
  return kernel;
}

// Assigning a fresh object also destroys the blocks and palettes the maps still own, so pointers
// and palette handles from before the reset must not be used again. The instance keeps its
// address.
void FakeKernel::reset() {
  *this = FakeKernel();
}

// Replaces the contents of an existing file. A handle already open on that name reads the new
// bytes from its old position.
void FakeKernel::setFile(const std::string& name, std::vector<uint8_t> bytes) {
  files_[name] = std::move(bytes);
}

bool FakeKernel::hasFile(const std::string& name) const {
  return files_.count(name) != 0;
}

// The reference points into files_, so later writes to the file show through it and reset ends its
// life.
const std::vector<uint8_t>& FakeKernel::file(const std::string& name) const {
  auto it = files_.find(name);
  if (it == files_.end()) throw std::runtime_error("no in-memory file " + name);
  return it->second;
}

// Takes a number in the Open count, so a failure planned beforehand for the first open is used up
// here and not by the module.
int32_t FakeKernel::openForHost(const std::string& name) {
  return open(name.c_str(), FLT_OPEN_BINARY, FLT_PERM_READ);
}

// Stores an absolute call number: after two reads, failNth(Read, 1) plans read number 3. An n
// below 1 names a call already past and never fires.
void FakeKernel::failNth(Service service, int n) {
  plannedByService_[service].insert(serviceCounts_[service] + n);
}

void FakeKernel::failNthCall(int n) {
  plannedByCall_.insert(failableCalls_ + n);
}

std::vector<Service> FakeKernel::services() const {
  std::vector<Service> out;
  for (const Call& c : calls_) out.push_back(c.service);
  return out;
}

// Counts the recorded calls, so clearCalls brings it back to 0, while the counters behind planned
// failures run on.
int FakeKernel::count(Service service) const {
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(),
                                        [&](const Call& c) { return c.service == service; }));
}

bool FakeKernel::anyFailed() const {
  return std::any_of(calls_.begin(), calls_.end(), [](const Call& c) { return c.failed; });
}

int FakeKernel::openHandles() const {
  return static_cast<int>(
      std::count_if(handles_.begin(), handles_.end(), [](const OpenFile& f) { return f.open; }));
}

// The palette stays owned by palettes_; the pointer is good until freePalette or reset. An unknown
// handle gives null.
const Palette* FakeKernel::palette(intptr_t handle) const {
  auto it = palettes_.find(handle);
  return it == palettes_.end() ? nullptr : it->second.get();
}

// Must run once per recorded call, because it advances the counters and uses up the plans it
// matches.
bool FakeKernel::shouldFail(Service service) {
  const int nth = ++serviceCounts_[service];
  // The service's own count has moved by now, but failableCalls_ has not. With failNthCall(2)
  // planned, the sequence alloc, free, read fails the read.
  if (!isFailable(service)) return false;
  const int call = ++failableCalls_;
  bool fail = false;
  if (auto it = plannedByService_.find(service); it != plannedByService_.end())
    fail = it->second.erase(nth) != 0;
  // The erase stands to the left of || so that it runs even when the service plan has matched. Two
  // plans naming the same call make one failure and leave no entry behind.
  fail = (plannedByCall_.erase(call) != 0) || fail;
  return fail;
}

// The reference points into calls_ and the next record may move the vector, so a service records
// once and finishes with its Call before another is recorded.
Call& FakeKernel::record(Service service) {
  Call call;
  call.service = service;
  calls_.push_back(call);
  calls_.back().failed = shouldFail(service);
  return calls_.back();
}

// Services call this even when a failure is planned, so misuse is noted either way. The pointer it
// returns holds until the next open, which may move handles_.
FakeKernel::OpenFile* FakeKernel::handleFile(int32_t handle, const char* service) {
  if (handle < 0 || handle >= static_cast<int32_t>(handles_.size()) || !handles_[handle].open) {
    errors_.push_back(std::string(service) +
                      " on a handle that is not open: " + std::to_string(handle));
    return nullptr;
  }
  return &handles_[handle];
}

int32_t FakeKernel::open(const char* name, int32_t flags, int32_t permission) {
  Call& call = record(Service::Open);
  call.mode = flags;
  call.permission = permission;
  // A null name is recorded as an empty one, and the open then returns -1.
  call.name = name ? name : "";
  int32_t result = -1;
  if (!call.failed && name) {
    const bool writable = (flags & (FLT_OPEN_READWRITE | FLT_OPEN_WRITEONLY)) != 0;
    auto it = files_.find(name);
    if (it == files_.end() && (flags & FLT_OPEN_CREATE)) {
      it = files_.emplace(name, std::vector<uint8_t>{}).first;
    }
    if (it != files_.end()) {
      if (writable && (flags & FLT_OPEN_TRUNCATE)) it->second.clear();
      // Entries are never reused before a reset: if handles 0 and 1 exist and 0 is closed, the
      // next open returns 2. A stale 0 is therefore still recognised as closed.
      handles_.push_back(OpenFile{name, 0, writable, true});
      result = static_cast<int32_t>(handles_.size() - 1);
    }
  }
  call.handle = result;
  call.result = result;
  return result;
}

int32_t FakeKernel::read(int32_t handle, void* buffer, int32_t count) {
  Call& call = record(Service::Read);
  call.handle = handle;
  call.amount = count;
  OpenFile* f = handleFile(handle, "read");
  int32_t result = -1;
  if (f && count >= 0) {
    int32_t want = count;
    // A planned failure is a short read: a count of 10 asks for 9, and a count of 0 becomes -1,
    // which skips the copy and returns -1.
    if (call.failed) want = count - 1;
    if (want >= 0) {
      const std::vector<uint8_t>& bytes = files_[f->name];
      // A seek may have gone past the end. At position 12 of a 10-byte file the difference is -2,
      // which becomes 0 bytes available.
      const int64_t available = std::max<int64_t>(0, int64_t(bytes.size()) - f->position);
      const int32_t n = static_cast<int32_t>(std::min<int64_t>(want, available));
      // The test for n also keeps the pointer sum from being formed when the position lies beyond
      // the data.
      if (n > 0) std::memcpy(buffer, bytes.data() + f->position, size_t(n));
      f->position += n;
      result = n;
    }
  }
  call.result = result;
  return result;
}

int32_t FakeKernel::write(int32_t handle, const void* buffer, int32_t count) {
  Call& call = record(Service::Write);
  call.handle = handle;
  call.amount = count;
  OpenFile* f = handleFile(handle, "write");
  int32_t result = -1;
  if (f && !f->writable) errors_.push_back("write on a read-only handle");
  if (f && f->writable && count >= 0) {
    const int32_t n = call.failed ? count - 1 : count;
    if (n >= 0) {
      std::vector<uint8_t>& bytes = files_[f->name];
      // Grow first, since resizing can move the storage. Writing 3 bytes at position 6 of a 4-byte
      // file makes it 9 long, with bytes 4 and 5 zero; a write inside the file keeps the tail.
      if (int64_t(bytes.size()) < f->position + n) bytes.resize(size_t(f->position + n), 0);
      if (n > 0) std::memcpy(bytes.data() + f->position, buffer, size_t(n));
      f->position += n;
      result = n;
    }
  }
  call.result = result;
  return result;
}

int32_t FakeKernel::seek(int32_t handle, int32_t offset, int32_t origin) {
  Call& call = record(Service::Seek);
  call.handle = handle;
  call.amount = offset;
  call.mode = origin;
  OpenFile* f = handleFile(handle, "seek");
  int32_t result = -1;
  if (f && !call.failed && (origin == FLT_SEEK_SET || origin == FLT_SEEK_CUR)) {
    // The sum is 64-bit, so it cannot overflow before the range check. From position 100 an offset
    // of -101 gives -1, which is refused and leaves the position alone. A target past the end is
    // accepted.
    const int64_t target = (origin == FLT_SEEK_SET ? 0 : f->position) + int64_t(offset);
    if (target >= 0 && target <= INT32_MAX) {
      f->position = target;
      result = static_cast<int32_t>(target);
    }
  }
  call.result = result;
  return result;
}

void FakeKernel::close(int32_t handle) {
  Call& call = record(Service::Close);
  call.handle = handle;
  // The entry stays in handles_ marked closed, so a second close of the same handle is reported as
  // misuse.
  if (OpenFile* f = handleFile(handle, "close")) f->open = false;
}

void* FakeKernel::alloc(int32_t size) {
  Call& call = record(Service::Alloc);
  call.amount = size;
  void* result = nullptr;
  if (!call.failed && size >= 0) {
    // Exactly the size asked for (one byte for 0, so the block is unique), so
    // that AddressSanitizer sees every access past the end.
    const size_t bytes = size == 0 ? 1 : size_t(size);
    auto block = std::make_unique<uint8_t[]>(bytes);
    // Fill with a pattern so that reads of never-written bytes show up.
    std::memset(block.get(), 0xCD, bytes);
    // Taken before the move below, which empties the unique_ptr; the block itself does not move.
    result = block.get();
    blocks_.emplace(result, std::move(block));
  }
  call.pointer = result;
  // Only 1 or 0 for success; the address is in pointer.
  call.result = result != nullptr;
  return result;
}

void FakeKernel::free(void* block) {
  Call& call = record(Service::Free);
  call.pointer = block;
  // Erasing the entry releases the memory. Null is never a key, so freeing null is reported too.
  if (blocks_.erase(block) == 0) errors_.push_back("free of a block that is not live");
}

intptr_t FakeKernel::createGrayPalette(int32_t bits) {
  Call& call = record(Service::CreateGrayPalette);
  call.amount = bits;
  intptr_t result = 0;
  if (!call.failed && bits == 8) {
    auto p = std::make_unique<Palette>();
    for (int i = 0; i < 256; ++i) {
      const auto v = static_cast<uint8_t>(i);
      p->entries.push_back(PaletteEntry{v, v, v, 0});
    }
    // The handle is the address of the Palette, which stays put when its unique_ptr moves into the
    // map.
    result = reinterpret_cast<intptr_t>(p.get());
    palettes_.emplace(result, std::move(p));
  }
  call.result = result;
  return result;
}

intptr_t FakeKernel::createPalette(const void* entries, int32_t count) {
  Call& call = record(Service::CreatePalette);
  call.amount = count;
  call.pointer = entries;
  intptr_t result = 0;
  if (!call.failed && entries && count > 0) {
    auto p = std::make_unique<Palette>();
    p->entries.resize(size_t(count));
    // The entries are copied, so the caller may reuse its buffer afterwards.
    std::memcpy(p->entries.data(), entries, size_t(count) * sizeof(PaletteEntry));
    result = reinterpret_cast<intptr_t>(p.get());
    palettes_.emplace(result, std::move(p));
  }
  call.result = result;
  return result;
}

// Only records the call; the descriptor is not changed.
void FakeKernel::releaseBitmap(BitmapDescriptor* bitmap) {
  Call& call = record(Service::ReleaseBitmap);
  call.pointer = bitmap;
}

int32_t FakeKernel::isGrayBitmap(const BitmapDescriptor* bitmap) {
  Call& call = record(Service::IsGrayBitmap);
  call.pointer = bitmap;
  int32_t result = 0;
  if (!call.failed && bitmap) {
    // The answer depends on the palette alone, not on the bitmap's depth. It takes 256 entries
    // with entry i equal to (i, i, i); the fourth member is not compared.
    const Palette* p = palette(bitmap->palette);
    if (p && p->entries.size() == 256) {
      result = 1;
      for (int i = 0; i < 256; ++i) {
        const PaletteEntry& e = p->entries[size_t(i)];
        if (e.red != i || e.green != i || e.blue != i) result = 0;
      }
    }
  }
  call.result = result;
  return result;
}

// This and the two palette functions below are not recorded, so they neither show in calls() nor
// shift the numbering of planned failures.
int32_t FakeKernel::paletteCount(intptr_t handle) const {
  const Palette* p = palette(handle);
  return p ? static_cast<int32_t>(p->entries.size()) : -1;
}

int32_t FakeKernel::paletteEntries(intptr_t handle, PaletteEntry* out, int32_t max) const {
  const Palette* p = palette(handle);
  if (!p || max <= 0) return 0;
  // Copies what fits: with 256 entries and a max of 16, the first 16 are written and 16 is
  // returned.
  const int32_t n = std::min<int32_t>(max, static_cast<int32_t>(p->entries.size()));
  std::memcpy(out, p->entries.data(), size_t(n) * sizeof(PaletteEntry));
  return n;
}

// Destroys the palette; a handle that is not known is ignored.
void FakeKernel::freePalette(intptr_t handle) {
  palettes_.erase(handle);
}

}  // namespace fake

// The kernel's C entry points, bound to the one instance.
extern "C" {
using fake::FakeKernel;

// The entry points are noexcept, so an exception thrown inside the double ends the program instead
// of unwinding through the module.
int32_t kernelOpenFile(const char* name, int32_t flags, int32_t permission) noexcept {
  return FakeKernel::instance().open(name, flags, permission);
}
int32_t kernelReadFile(int32_t handle, void* buffer, int32_t count) noexcept {
  return FakeKernel::instance().read(handle, buffer, count);
}
int32_t kernelWriteFile(int32_t handle, const void* buffer, int32_t count) noexcept {
  return FakeKernel::instance().write(handle, buffer, count);
}
int32_t kernelSeekFile(int32_t handle, int32_t offset, int32_t origin) noexcept {
  return FakeKernel::instance().seek(handle, offset, origin);
}
void kernelCloseFile(int32_t handle) noexcept {
  FakeKernel::instance().close(handle);
}
void* kernelAlloc(int32_t size) noexcept {
  return FakeKernel::instance().alloc(size);
}
void kernelFree(void* block) noexcept {
  FakeKernel::instance().free(block);
}
intptr_t kernelCreateGrayPalette(int32_t bits) noexcept {
  return FakeKernel::instance().createGrayPalette(bits);
}
intptr_t kernelCreatePalette(const void* entries, int32_t count) noexcept {
  return FakeKernel::instance().createPalette(entries, count);
}
void kernelReleaseBitmap(BitmapDescriptor* bitmap) noexcept {
  FakeKernel::instance().releaseBitmap(bitmap);
}
int32_t kernelIsGrayBitmap(const BitmapDescriptor* bitmap) noexcept {
  return FakeKernel::instance().isGrayBitmap(bitmap);
}
int32_t kernelPaletteCount(intptr_t palette) noexcept {
  return FakeKernel::instance().paletteCount(palette);
}
int32_t kernelPaletteEntries(intptr_t palette, PaletteEntry* out, int32_t max) noexcept {
  return FakeKernel::instance().paletteEntries(palette, out, max);
}
void kernelFreePalette(intptr_t palette) noexcept {
  FakeKernel::instance().freePalette(palette);
}
}
