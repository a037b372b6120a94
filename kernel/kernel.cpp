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
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "fltkernel.h"
#include "kernel/system_file.h"

namespace {

using fltkernel::SystemFile;

constexpr int64_t kWindowSize = 32 * 1024;
constexpr int kWindows = 8;  // a byte-count and a coded-row stream for each of 4 channels

struct Window {
  int64_t start = 0;   // file offset of bytes[0]
  int64_t length = 0;  // valid bytes
  uint64_t lastUse = 0;
  std::unique_ptr<uint8_t[]> bytes;
};

struct File {
  SystemFile system = fltkernel::kNoSystemFile;
  int64_t position = 0;
  uint64_t clock = 0;
  Window windows[kWindows];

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

struct FileTable {
  std::mutex mutex;
  std::unordered_map<int32_t, std::unique_ptr<File>> files;
};

FileTable& fileTable() {
  static FileTable* table = new FileTable;  // never destroyed: usable during exit
  return *table;
}

File* findFile(int32_t handle) {
  FileTable& t = fileTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.files.find(handle);
  return it == t.files.end() ? nullptr : it->second.get();
}

struct PaletteObject {
  int32_t count = 0;
  PaletteEntry entries[256] = {};
};

struct PaletteRegistry {
  std::mutex mutex;
  std::unordered_set<intptr_t> live;
};

PaletteRegistry& palettes() {
  static PaletteRegistry* registry = new PaletteRegistry;
  return *registry;
}

intptr_t registerPalette(std::unique_ptr<PaletteObject> p) {
  const intptr_t handle = reinterpret_cast<intptr_t>(p.get());
  PaletteRegistry& r = palettes();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.live.insert(handle);
  (void)p.release();  // owned by the registry until kernelFreePalette
  return handle;
}

// The palette behind a handle, or null. The caller must not free it while
// using it (palettes are freed only by their host).
const PaletteObject* findPalette(intptr_t handle) {
  if (handle == 0) return nullptr;
  PaletteRegistry& r = palettes();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.live.count(handle) ? reinterpret_cast<const PaletteObject*>(handle) : nullptr;
}

}  // namespace

extern "C" {

int32_t FLTKERNEL_CALL kernelOpenFile(const char* name, int32_t flags, int32_t permission) {
  if (name == nullptr) return -1;
  const SystemFile system = fltkernel::systemOpen(name, flags, permission);
  if (system == fltkernel::kNoSystemFile) return -1;
  auto file = std::make_unique<File>();
  file->system = system;
  FileTable& t = fileTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  int32_t handle = 0;
  while (t.files.count(handle)) ++handle;
  t.files[handle] = std::move(file);
  return handle;
}

int32_t FLTKERNEL_CALL kernelReadFile(int32_t handle, void* buffer, int32_t count) {
  File* f = findFile(handle);
  if (f == nullptr || count < 0 || (buffer == nullptr && count > 0)) return -1;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const int64_t at = f->position + done;
    const int64_t rest = count - done;
    Window* w = f->windowAt(at);
    if (w == nullptr && rest >= kWindowSize) {
      const int64_t n = fltkernel::systemReadAt(f->system, out + done, rest, at);
      if (n > 0) done += n;
      if (n < 0 && done == 0) return -1;
      break;
    }
    if (w == nullptr) {
      w = &f->leastRecentlyUsed();
      if (!w->bytes) w->bytes = std::make_unique<uint8_t[]>(kWindowSize);
      const int64_t n = fltkernel::systemReadAt(f->system, w->bytes.get(), kWindowSize, at);
      w->start = at;
      w->length = n > 0 ? n : 0;
      if (n < 0 && done == 0) return -1;
      if (n <= 0) break;  // end of file (or an error after some bytes)
    }
    w->lastUse = ++f->clock;
    const int64_t offset = at - w->start;
    const int64_t n = std::min<int64_t>(rest, w->length - offset);
    std::memcpy(out + done, w->bytes.get() + offset, size_t(n));
    done += n;
  }
  f->position += done;
  return static_cast<int32_t>(done);
}

int32_t FLTKERNEL_CALL kernelWriteFile(int32_t handle, const void* buffer, int32_t count) {
  File* f = findFile(handle);
  if (f == nullptr || count < 0 || (buffer == nullptr && count > 0)) return -1;
  f->dropWindows();
  const int64_t done =
      fltkernel::systemWriteAt(f->system, static_cast<const uint8_t*>(buffer), count, f->position);
  f->position += done;
  return done == 0 && count > 0 ? -1 : static_cast<int32_t>(done);
}

int32_t FLTKERNEL_CALL kernelSeekFile(int32_t handle, int32_t offset, int32_t origin) {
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

void FLTKERNEL_CALL kernelCloseFile(int32_t handle) {
  std::unique_ptr<File> file;
  {
    FileTable& t = fileTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.files.find(handle);
    if (it == t.files.end()) return;
    file = std::move(it->second);
    t.files.erase(it);
  }
  fltkernel::systemClose(file->system);
}

void* FLTKERNEL_CALL kernelAlloc(int32_t size) {
  if (size < 0) return nullptr;
  return std::malloc(size == 0 ? 1 : size_t(size));
}

void FLTKERNEL_CALL kernelFree(void* block) {
  std::free(block);
}

intptr_t FLTKERNEL_CALL kernelCreateGrayPalette(int32_t bitsPerPixel) {
  if (bitsPerPixel < 1 || bitsPerPixel > 8) return 0;
  auto p = std::make_unique<PaletteObject>();
  p->count = 1 << bitsPerPixel;
  for (int32_t i = 0; i < p->count; ++i) {
    const auto level = static_cast<uint8_t>(i * 255 / (p->count - 1));
    p->entries[i] = PaletteEntry{level, level, level, 0};
  }
  return registerPalette(std::move(p));
}

intptr_t FLTKERNEL_CALL kernelCreatePalette(const void* entries, int32_t count) {
  if (entries == nullptr || count < 1 || count > 256) return 0;
  auto p = std::make_unique<PaletteObject>();
  p->count = count;
  std::memcpy(p->entries, entries, size_t(count) * sizeof(PaletteEntry));
  for (int32_t i = 0; i < count; ++i) p->entries[i].unused = 0;
  return registerPalette(std::move(p));
}

void FLTKERNEL_CALL kernelReleaseBitmap(BitmapDescriptor*) {}

int32_t FLTKERNEL_CALL kernelIsGrayBitmap(const BitmapDescriptor* bitmap) {
  if (bitmap == nullptr) return 0;
  const PaletteObject* p = findPalette(bitmap->palette);
  if (p == nullptr || p->count != 256) return 0;
  for (int i = 0; i < 256; ++i) {
    const PaletteEntry& e = p->entries[i];
    if (e.red != i || e.green != i || e.blue != i) return 0;
  }
  return 1;
}

int32_t FLTKERNEL_CALL kernelPaletteCount(intptr_t palette) {
  const PaletteObject* p = findPalette(palette);
  return p ? p->count : -1;
}

int32_t FLTKERNEL_CALL kernelPaletteEntries(intptr_t palette, PaletteEntry* out, int32_t max) {
  const PaletteObject* p = findPalette(palette);
  if (p == nullptr || out == nullptr || max <= 0) return 0;
  const int32_t n = std::min(max, p->count);
  std::memcpy(out, p->entries, size_t(n) * sizeof(PaletteEntry));
  return n;
}

void FLTKERNEL_CALL kernelFreePalette(intptr_t palette) {
  {
    PaletteRegistry& r = palettes();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.live.erase(palette) == 0) return;
  }
  delete reinterpret_cast<PaletteObject*>(palette);
}

}  // extern "C"
