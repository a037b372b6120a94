// The toolkit kernel's services: what POSIX and Windows share. The system's
// own calls (open, positional read and write, close) sit behind the seam in
// system_file.h, in posix_file.cpp and win32_file.cpp.
//
// Files: a handle is the smallest non-negative number not in use, mapped to
// the system's file. The kernel keeps the file position itself and moves
// bytes with positional reads and writes, so a seek costs no system call.
// Reads go through a few read-ahead windows per handle: the loader reads small
// pieces (byte counts, coded rows) from several places that each move forward
// (one byte-count stream and one coded-row stream per channel), and each
// stream keeps a window of its own, so most reads are served from memory.
// A write drops the windows, so a read always sees what was written before it.
// Writes are not buffered: a failed write is reported by the call that made it.
//
// Palettes are heap objects whose address is the handle; a registry tells
// live handles from anything else, so a stray value is refused rather than
// dereferenced.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "fltkernel.h"
#include "kernel/system_calls.h"
#include "kernel/system_file.h"

namespace {

using fltkernel::kernelAllocate;
using fltkernel::kernelRelease;
using fltkernel::SystemFile;

constexpr int64_t kWindowSize = 32 * 1024;
constexpr int kWindows = 8;  // a byte-count and a coded-row stream for each of 4 channels

// Objects on the kernel's allocator (kernelAllocate): null when memory is
// short, never an exception, so that no exception leaves an exported function.
template <typename T>
T* createObject() {
  void* block = kernelAllocate(sizeof(T));
  return block == nullptr ? nullptr : new (block) T;
}
template <typename T>
void destroyObject(T* object) {
  if (object == nullptr) return;
  object->~T();
  kernelRelease(object);
}

struct Window {
  int64_t start = 0;   // file offset of bytes[0]
  int64_t length = 0;  // valid bytes
  uint64_t lastUse = 0;
  uint8_t* bytes = nullptr;  // kWindowSize bytes, allocated at first use
};

struct File {
  SystemFile system = fltkernel::kNoSystemFile;
  int64_t position = 0;
  uint64_t clock = 0;
  Window windows[kWindows];

  ~File() {
    for (Window& w : windows) kernelRelease(w.bytes);
  }
  Window* windowAt(int64_t offset) {
    for (Window& w : windows)
      if (w.length > 0 && offset >= w.start && offset < w.start + w.length) return &w;
    return nullptr;
  }
  Window& leastRecentlyUsed() {
    Window* oldest = &windows[0];
    for (Window& w : windows)
      if (w.lastUse < oldest->lastUse) oldest = &w;
    return *oldest;
  }
  void dropWindows() {
    for (Window& w : windows) w.length = 0;
  }
};

// Open files by handle: slot h holds handle h's file, or null. The slots grow
// by doubling, and go when the last file closes: with nothing open the
// kernel holds no memory.
struct FileTable {
  std::mutex mutex;
  File** slots = nullptr;
  int32_t capacity = 0;

  // The smallest free handle, growing the slots if all are taken; -1 when
  // memory is short.
  int32_t freeHandle() {
    for (int32_t h = 0; h < capacity; ++h)
      if (slots[h] == nullptr) return h;
    const int32_t grown = capacity == 0 ? 8 : capacity * 2;
    // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of pointers, a pointer's size is meant
    auto* more = static_cast<File**>(kernelAllocate(sizeof(File*) * size_t(grown)));
    if (more == nullptr) return -1;
    std::fill(more, more + grown, nullptr);
    if (capacity > 0) std::copy(slots, slots + capacity, more);
    kernelRelease(slots);
    slots = more;
    const int32_t h = capacity;
    capacity = grown;
    return h;
  }
  void release() {
    kernelRelease(slots);
    slots = nullptr;
    capacity = 0;
  }
};

// Namespace-scope objects, constant-initialised (no guarded static) and
// trivially destroyed, so the kernel stays usable while a process exits.
FileTable gFileTable;

FileTable& fileTable() {
  return gFileTable;
}

File* findFile(int32_t handle) {
  FileTable& t = fileTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  return handle >= 0 && handle < t.capacity ? t.slots[handle] : nullptr;
}

struct PaletteObject {
  int32_t count = 0;
  PaletteEntry entries[256] = {};
};

// The live palettes' handles, sorted, so that a stray value is found absent
// without being dereferenced. The array goes with the last palette.
struct PaletteRegistry {
  std::mutex mutex;
  intptr_t* live = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;

  intptr_t* find(intptr_t handle) { return std::lower_bound(live, live + count, handle); }
  bool contains(intptr_t handle) {
    intptr_t* at = find(handle);
    return at != live + count && *at == handle;
  }
  bool insert(intptr_t handle) {
    if (count == capacity) {
      const int32_t grown = capacity == 0 ? 16 : capacity * 2;
      auto* more = static_cast<intptr_t*>(kernelAllocate(sizeof(intptr_t) * size_t(grown)));
      if (more == nullptr) return false;
      if (count > 0) std::copy(live, live + count, more);
      kernelRelease(live);
      live = more;
      capacity = grown;
    }
    intptr_t* at = find(handle);
    std::copy_backward(at, live + count, live + count + 1);
    *at = handle;
    ++count;
    return true;
  }
  bool erase(intptr_t handle) {
    intptr_t* at = find(handle);
    if (at == live + count || *at != handle) return false;
    std::copy(at + 1, live + count, at);
    if (--count == 0) {
      kernelRelease(live);
      live = nullptr;
      capacity = 0;
    }
    return true;
  }
};

PaletteRegistry gPalettes;

PaletteRegistry& palettes() {
  return gPalettes;
}

// Registers p (owned by the registry until kernelFreePalette) and returns
// its handle, or frees it and returns 0 when memory is short.
intptr_t registerPalette(PaletteObject* p) {
  const intptr_t handle = reinterpret_cast<intptr_t>(p);
  bool registered;
  {
    PaletteRegistry& r = palettes();
    std::lock_guard<std::mutex> lock(r.mutex);
    registered = r.insert(handle);
  }
  if (registered) return handle;
  destroyObject(p);
  return 0;
}

// The palette behind a handle, or null. The caller must not free it while
// using it (palettes are freed only by their host).
const PaletteObject* findPalette(intptr_t handle) {
  if (handle == 0) return nullptr;
  PaletteRegistry& r = palettes();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.contains(handle) ? reinterpret_cast<const PaletteObject*>(handle) : nullptr;
}

}  // namespace

extern "C" {

int32_t FLTKERNEL_CALL kernelOpenFile(const char* name, int32_t flags,
                                      int32_t permission) noexcept {
  if (name == nullptr) return -1;
  File* file = createObject<File>();
  if (file == nullptr) return -1;
  file->system = fltkernel::systemOpen(name, flags, permission);
  if (file->system == fltkernel::kNoSystemFile) {
    destroyObject(file);
    return -1;
  }
  int32_t handle;
  {
    FileTable& t = fileTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    handle = t.freeHandle();
    if (handle >= 0) t.slots[handle] = file;
  }
  if (handle < 0) {
    fltkernel::systemClose(file->system);
    destroyObject(file);
  }
  return handle;
}

int32_t FLTKERNEL_CALL kernelReadFile(int32_t handle, void* buffer, int32_t count) noexcept {
  File* f = findFile(handle);
  if (f == nullptr || count < 0 || (buffer == nullptr && count > 0)) return -1;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const int64_t at = f->position + done;
    const int64_t rest = count - done;
    Window* w = f->windowAt(at);
    if (w == nullptr) {
      w = &f->leastRecentlyUsed();
      // A large read, or a window that cannot be allocated, goes straight
      // into the caller's buffer: a load still works when memory is short.
      if (w->bytes == nullptr && rest < kWindowSize)
        w->bytes = static_cast<uint8_t*>(kernelAllocate(size_t(kWindowSize)));
      if (w->bytes == nullptr || rest >= kWindowSize) {
        const int64_t n = fltkernel::systemReadAt(f->system, out + done, rest, at);
        if (n > 0) done += n;
        if (n < 0 && done == 0) return -1;
        break;
      }
      const int64_t n = fltkernel::systemReadAt(f->system, w->bytes, kWindowSize, at);
      w->start = at;
      w->length = n > 0 ? n : 0;
      if (n < 0 && done == 0) return -1;
      if (n <= 0) break;  // end of file (or an error after some bytes)
    }
    w->lastUse = ++f->clock;
    const int64_t offset = at - w->start;
    const int64_t n = std::min<int64_t>(rest, w->length - offset);
    std::memcpy(out + done, w->bytes + offset, size_t(n));
    done += n;
  }
  f->position += done;
  return static_cast<int32_t>(done);
}

int32_t FLTKERNEL_CALL kernelWriteFile(int32_t handle, const void* buffer, int32_t count) noexcept {
  File* f = findFile(handle);
  if (f == nullptr || count < 0 || (buffer == nullptr && count > 0)) return -1;
  f->dropWindows();
  const int64_t done =
      fltkernel::systemWriteAt(f->system, static_cast<const uint8_t*>(buffer), count, f->position);
  f->position += done;
  return done == 0 && count > 0 ? -1 : static_cast<int32_t>(done);
}

int32_t FLTKERNEL_CALL kernelSeekFile(int32_t handle, int32_t offset, int32_t origin) noexcept {
  File* f = findFile(handle);
  if (f == nullptr) return -1;
  int64_t target;
  if (origin == FLT_SEEK_SET) {
    target = offset;
  } else if (origin == FLT_SEEK_CUR) {
    target = f->position + offset;
  } else {
    return -1;
  }
  if (target < 0 || target > INT32_MAX) return -1;
  f->position = target;
  return static_cast<int32_t>(target);
}

void FLTKERNEL_CALL kernelCloseFile(int32_t handle) noexcept {
  File* file;
  {
    FileTable& t = fileTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (handle < 0 || handle >= t.capacity || t.slots[handle] == nullptr) return;
    file = t.slots[handle];
    t.slots[handle] = nullptr;
    if (std::all_of(t.slots, t.slots + t.capacity, [](File* f) { return f == nullptr; }))
      t.release();
  }
  fltkernel::systemClose(file->system);
  destroyObject(file);
}

void* FLTKERNEL_CALL kernelAlloc(int32_t size) noexcept {
  if (size < 0) return nullptr;
  return kernelAllocate(size == 0 ? 1 : size_t(size));
}

void FLTKERNEL_CALL kernelFree(void* block) noexcept {
  kernelRelease(block);
}

intptr_t FLTKERNEL_CALL kernelCreateGrayPalette(int32_t bitsPerPixel) noexcept {
  if (bitsPerPixel < 1 || bitsPerPixel > 8) return 0;
  PaletteObject* p = createObject<PaletteObject>();
  if (p == nullptr) return 0;
  p->count = 1 << bitsPerPixel;
  for (int32_t i = 0; i < p->count; ++i) {
    const auto level = static_cast<uint8_t>(i * 255 / (p->count - 1));
    p->entries[i] = PaletteEntry{level, level, level, 0};
  }
  return registerPalette(p);
}

intptr_t FLTKERNEL_CALL kernelCreatePalette(const void* entries, int32_t count) noexcept {
  if (entries == nullptr || count < 1 || count > 256) return 0;
  PaletteObject* p = createObject<PaletteObject>();
  if (p == nullptr) return 0;
  p->count = count;
  std::memcpy(p->entries, entries, size_t(count) * sizeof(PaletteEntry));
  for (int32_t i = 0; i < count; ++i) p->entries[i].unused = 0;
  return registerPalette(p);
}

void FLTKERNEL_CALL kernelReleaseBitmap(BitmapDescriptor*) noexcept {}

int32_t FLTKERNEL_CALL kernelIsGrayBitmap(const BitmapDescriptor* bitmap) noexcept {
  if (bitmap == nullptr) return 0;
  const PaletteObject* p = findPalette(bitmap->palette);
  if (p == nullptr || p->count != 256) return 0;
  for (int i = 0; i < 256; ++i) {
    const PaletteEntry& e = p->entries[i];
    if (e.red != i || e.green != i || e.blue != i) return 0;
  }
  return 1;
}

int32_t FLTKERNEL_CALL kernelPaletteCount(intptr_t palette) noexcept {
  const PaletteObject* p = findPalette(palette);
  return p ? p->count : -1;
}

int32_t FLTKERNEL_CALL kernelPaletteEntries(intptr_t palette, PaletteEntry* out,
                                            int32_t max) noexcept {
  const PaletteObject* p = findPalette(palette);
  if (p == nullptr || out == nullptr || max <= 0) return 0;
  const int32_t n = std::min(max, p->count);
  std::memcpy(out, p->entries, size_t(n) * sizeof(PaletteEntry));
  return n;
}

void FLTKERNEL_CALL kernelFreePalette(intptr_t palette) noexcept {
  {
    PaletteRegistry& r = palettes();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.erase(palette)) return;
  }
  destroyObject(reinterpret_cast<PaletteObject*>(palette));
}

}  // extern "C"
