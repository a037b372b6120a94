// The module as a 32-bit Windows host meets it: psdfilter.dll loaded with
// LoadLibrary, its four entry points resolved by ordinal only, every other
// ordinal up to 103 and the decorated names checked absent, the stack pointer
// checked across each entry point and each callback type, then information
// queries, loads of every colour mode in both codings and saves of all four
// kinds through those pointers. Each load's rows (and palette) are hashed and
// compared with the hashes the Linux build gives (expected_rows.txt); each
// saved file is loaded back and compared row by row with what was saved.
//
// The same program builds on Linux (dlopen, names instead of ordinals), where
// it checks the same hashes and, with --write, writes them.
//
// Prints "win32 host: every check passed" as its last line when, and only
// when, all checks passed: the test requires that line, because Wine without
// its 32-bit part exits 0 without running the program.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "fltkernel.h"
#include "psdfilter.h"
#include "tests/support/psd_builder.h"

namespace {

using testpsd::Bytes;

// Shared by every check in the program. main derives the exit code and the closing line from
// failures, so a finding that bypasses check() has to end the program in another way, as a failed
// openModule does.
int failures = 0;
int checks = 0;

// Prints failures only and never stops the run, so code that follows a failed check must cope with
// the bad value.
void check(bool ok, const std::string& what) {
  ++checks;
  if (!ok) {
    ++failures;
    std::printf("FAILED: %s\n", what.c_str());
  }
}

// --- the stack pointer across a call ---------------------------------------

#if defined(__i386__)
// Calls fn with count 32-bit arguments on a 16-byte aligned stack and
// returns how many bytes of arguments the callee removed from the stack
// (a __stdcall function removes them all, a __cdecl one none). *result gets
// the callee's result.
extern "C" int32_t probeCall(const void* fn, const intptr_t* args, int32_t count,
                             int32_t* result) __asm__("psdfilter_probe_call");
// The stack is lowered by the arguments' size, aligned and raised again, so that it is on a
// 16-byte boundary once they are pushed. With one argument, 0x1008 goes to 0x1004, 0x1000, 0x1004,
// and the push ends at 0x1000. Arguments are pushed last to first. ebx keeps the stack pointer
// from just before the call, and the difference afterwards is what the callee removed. ebx, edi
// and ebp survive the call by convention, and edi restores the stack whichever convention the
// callee followed.
__asm__(R"(
  .text
  .globl psdfilter_probe_call
psdfilter_probe_call:
  pushl %ebp
  movl %esp, %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  movl 12(%ebp), %esi
  movl 16(%ebp), %ecx
  movl %esp, %edi
  movl %ecx, %edx
  shll $2, %edx
  subl %edx, %esp
  andl $-16, %esp
  addl %edx, %esp
1:
  testl %ecx, %ecx
  jz 2f
  decl %ecx
  pushl (%esi,%ecx,4)
  jmp 1b
2:
  movl %esp, %ebx
  call *8(%ebp)
  movl 20(%ebp), %ecx
  movl %eax, (%ecx)
  movl %esp, %eax
  subl %ebx, %eax
  movl %edi, %esp
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret
)");
constexpr bool kCanProbe = true;
#else
// Lets the callers compile where there is no probe. They test kCanProbe first and call the entry
// point directly, so this body is not reached.
int32_t probeCall(const void*, const intptr_t*, int32_t, int32_t* result) {
  *result = 0;
  return 0;
}
constexpr bool kCanProbe = false;
#endif

// What FLT_CALL makes a callee remove: __stdcall on 32-bit Windows.
int32_t poppedBy(int32_t count) {
#if defined(_WIN32) && !defined(_WIN64)
  // Each argument takes one 4-byte stack slot, so the 7 of a RowCallback make 28 bytes.
  return 4 * count;
#else
  (void)count;
  // The caller clears the stack here. The same 0 fits the popped fields when nothing was probed,
  // so the stack checks hold without a special case.
  return 0;
#endif
}

// --- the module, resolved as a host resolves it -----------------------------

typedef int32_t(FLT_CALL* DllMainFn)(void*, uint32_t, void*);

// The library handle is not kept here and the module is never unloaded, so these pointers stay
// valid until the program ends.
struct Module {
  DllMainFn dllMain = nullptr;
  FltInfoFn info = nullptr;
  FltLoadFn load = nullptr;
  FltSaveFn save = nullptr;
};

// Copies the pointer's bytes, which avoids a direct cast from an object pointer to a function
// pointer. The assertion stops the build where the two differ in size.
template <typename F>
F as(void* p) {
  F f;
  static_assert(sizeof f == sizeof p);
  std::memcpy(&f, &p, sizeof f);
  return f;
}

// Returns true once the four entry points are there, even if other checks failed: those are
// counted, and the rest of the run still goes ahead. A module that does not load is printed but
// not counted, so the caller has to act on the false.
bool openModule(const char* path, Module* m) {
#ifdef _WIN32
  HMODULE h = LoadLibraryA(path);
  if (h == nullptr) {
    std::printf("FAILED: LoadLibrary(%s): error %lu\n", path, GetLastError());
    return false;
  }
  auto ordinal = [h](int n) {
    // MAKEINTRESOURCEA puts the number where GetProcAddress expects a name pointer, which makes it
    // look up by ordinal and not by name.
    return reinterpret_cast<void*>(GetProcAddress(h, MAKEINTRESOURCEA(n)));
  };
  void* dllMain = ordinal(1);
  void* info = ordinal(100);
  void* load = ordinal(101);
  void* save = ordinal(102);
  check(dllMain && info && load && save, "ordinals 1, 100, 101 and 102 resolve");
  for (int n = 2; n <= 99; ++n)
    check(ordinal(n) == nullptr, "ordinal " + std::to_string(n) + " is empty");
  check(ordinal(103) == nullptr, "ordinal 103 is empty");
  // The names are exported undecorated, at the same addresses.
  const std::pair<const char*, void*> names[] = {
      {"DllMain", dllMain}, {"fltInfo", info}, {"fltLoad", load}, {"fltSave", save}};
  for (const auto& [name, address] : names) {
    check(reinterpret_cast<void*>(GetProcAddress(h, name)) == address,
          std::string(name) + " names its ordinal's function");
    // The suffix of a __stdcall name is the size of its arguments: three of 4 bytes for DllMain,
    // one pointer for the others. The names that must be absent are thus of the form fltInfo@4,
    // _fltInfo@4 and _fltInfo.
    const std::string bytes = name == std::string("DllMain") ? "12" : "4";
    for (const std::string& decorated :
         {std::string(name) + "@" + bytes, "_" + std::string(name) + "@" + bytes,
          "_" + std::string(name)})
      check(GetProcAddress(h, decorated.c_str()) == nullptr, decorated + " is not exported");
  }
#else
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    std::printf("FAILED: dlopen(%s): %s\n", path, dlerror());
    return false;
  }
  void* dllMain = dlsym(h, "DllMain");
  void* info = dlsym(h, "fltInfo");
  void* load = dlsym(h, "fltLoad");
  void* save = dlsym(h, "fltSave");
  check(dllMain && info && load && save, "the four entry points resolve");
#endif
  m->dllMain = as<DllMainFn>(dllMain);
  m->info = as<FltInfoFn>(info);
  m->load = as<FltLoadFn>(load);
  m->save = as<FltSaveFn>(save);
  return m->dllMain && m->info && m->load && m->save;
}

// --- hashing, files ----------------------------------------------------------

struct Hash {
  // The state carries over from one add() to the next, so hashing rows one by one gives the same
  // value as hashing them joined together. A change to either constant makes every hash in the
  // expected file invalid.
  uint64_t h = 1469598103934665603ull;  // FNV-1a, 64 bits
  void add(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  }
  std::string hex() const {
    // 16 hex digits and the terminating zero.
    char s[17];
    std::snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(h));
    return s;
  }
};

bool writeFile(const std::string& path, const Bytes& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose runs even after a short write, and its result counts, because buffered bytes may fail
  // to reach the disk only at this point.
  return std::fclose(f) == 0 && ok;
}

Bytes readFile(const std::string& path) {
  Bytes bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  // A file that cannot be opened looks like an empty one. For the expected hashes that still ends
  // in a failure, since the number of lines then does not match.
  if (!f) return bytes;
  uint8_t buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(f);
  return bytes;
}

// --- loads -------------------------------------------------------------------

struct Loaded {
  int32_t result = 0;
  BitmapDescriptor bitmap{};
  std::vector<Bytes> rows;
  // Starts true and is only ever cleared, so one wrong call among many is enough to fail the
  // load's check.
  bool flagsAsPromised = true;
  int32_t popped = 0;  // by fltLoad
};

int32_t FLT_CALL collectRow(intptr_t userData, BitmapDescriptor* bitmap, uint8_t* row,
                            int32_t flags, int32_t index, int32_t count, intptr_t tag) {
  if (userData == 0) return 1;  // a probe of the callback itself
  Loaded* l = reinterpret_cast<Loaded*>(userData);
  // The expected flags follow from the index. A bitmap of one row would need both the first and
  // the last flag on the same call.
  int32_t want = FLT_ROW_ALWAYS;
  if (index == 0) want |= FLT_ROW_FIRST;
  if (index == bitmap->height - 1) want |= FLT_ROW_LAST;
  // Comparing the index with the number of rows collected so far catches skipped, repeated and
  // reordered rows at once. The tag must arrive as load() set it.
  if (flags != want || count != 1 || index != int32_t(l->rows.size()) || tag != 0x5eed)
    l->flagsAsPromised = false;
  l->rows.emplace_back(row, row + bitmap->bytesPerLine);
  return 1;
}

Loaded load(const Module& m, const std::string& path, int32_t width, int32_t height, int32_t bits) {
  Loaded l;
  l.bitmap.width = width;
  l.bitmap.height = height;
  l.bitmap.bitsPerPixel = bits;
  // Rounds the row up to whole 32-bit units. 37 pixels of 24 bits are 888 bits: (888 + 31) / 32 =
  // 28 units, or 112 bytes, for 111 bytes of pixels.
  l.bitmap.bytesPerLine = (width * bits + 31) / 32 * 4;  // a host's padded rows
  l.bitmap.rowOrder = 2;                                 // the loader sets 0
  FilterLoadRequest request{};
  request.fileName = path.c_str();
  request.bitmap = &l.bitmap;
  request.rowCallback = collectRow;
  request.callbackTag = 0x5eed;
  request.userData = reinterpret_cast<intptr_t>(&l);
  const intptr_t args[] = {reinterpret_cast<intptr_t>(&request)};
  // Either way the entry point is called once; the probe also measures the stack. Its result goes
  // straight into l.result, just as the direct call's does.
  if (kCanProbe) {
    l.popped = probeCall(reinterpret_cast<const void*>(m.load), args, 1, &l.result);
  } else {
    l.result = m.load(&request);
  }
  return l;
}

// The rows' bytes that carry pixels, then the palette's colours.
std::string rowsHash(const Loaded& l, int32_t rowBytes) {
  // Takes rowBytes from each row and leaves the padding out, so the hash does not depend on what
  // stands there. Each row must hold at least that many bytes.
  Hash h;
  for (const Bytes& r : l.rows) h.add(r.data(), size_t(rowBytes));
  PaletteEntry entries[256];
  // Without a palette n is 0, so nothing of the uninitialised array enters the hash. With one, the
  // entries are hashed whole, the fourth byte included.
  const int32_t n = l.bitmap.palette ? kernelPaletteEntries(l.bitmap.palette, entries, 256) : 0;
  h.add(reinterpret_cast<const uint8_t*>(entries), size_t(n) * sizeof(PaletteEntry));
  return h.hex() + " colors=" + std::to_string(l.bitmap.colorCount);
}

struct Info {
  int32_t result = 0;
  FilterFileInfo fields{};
  int32_t popped = 0;
};

Info query(const Module& m, const std::string& path) {
  Info info;
  // Fills the record with a value other than zero, so a field that fltInfo leaves unset shows up
  // instead of passing for a 0.
  std::memset(&info.fields, 0x55, sizeof info.fields);
  const int32_t handle = kernelOpenFile(path.c_str(), FLT_OPEN_BINARY, FLT_PERM_READ);
  check(handle >= 0, "open " + path);
  FilterInfoRequest request{};
  request.fileHandle = handle;
  request.fileInfo = &info.fields;
  const intptr_t args[] = {reinterpret_cast<intptr_t>(&request)};
  if (kCanProbe) {
    info.popped = probeCall(reinterpret_cast<const void*>(m.info), args, 1, &info.result);
  } else {
    info.result = m.info(&request);
  }
  // The file is opened and closed here, on the caller's side: fltInfo gets a handle and not a
  // name, unlike fltLoad.
  kernelCloseFile(handle);
  return info;
}

// Queries and loads one file; returns its line for the expected hashes.
std::string queryAndLoad(const Module& m, const std::string& name, const std::string& path,
                         int32_t loadBits) {
  const Info info = query(m, path);
  check(info.result == FLT_OK, name + ": fltInfo gives " + std::to_string(info.result));
  check(info.popped == poppedBy(1), name + ": fltInfo leaves the stack as it found it");
  const FilterFileInfo& f = info.fields;
  check(f.format == FLT_FORMAT_PSD && f.complete == 1, name + ": fltInfo fills the record");
  const std::string compression =
      std::memcmp(f.compression, FLT_COMPRESSION_RLE, sizeof FLT_COMPRESSION_RLE) == 0 ? "rle"
                                                                                       : "-";
  // Width and height come from what fltInfo has just reported, so the load depends on the query
  // being right. The bit depth is the caller's choice, since a file's channels and the bitmap's
  // bits per pixel need not match.
  Loaded l = load(m, path, f.width, f.height, loadBits);
  check(l.result == FLT_OK, name + ": fltLoad gives " + std::to_string(l.result));
  check(l.popped == poppedBy(1), name + ": fltLoad leaves the stack as it found it");
  check(l.flagsAsPromised && int32_t(l.rows.size()) == f.height,
        name + ": every row delivered once, in order, with its flags");
  check(l.bitmap.rowOrder == 0 && l.bitmap.rowOrderAux == 0, name + ": row order set to 0");
  // Rounded up to whole bytes: 37 pixels need 5 bytes at 1 bit, 37 at 8 bits and 148 at 32 bits.
  const int32_t rowBytes = (f.width * loadBits + 7) / 8;
  // The line must begin with the name and a space, because main uses the text up to the first
  // space as the key. A name must therefore not contain a space itself.
  const std::string line = name + " info=" + std::to_string(f.width) + "x" +
                           std::to_string(f.height) + "x" + std::to_string(f.bitsPerPixel) + "/" +
                           std::to_string(f.imageSize) + "/" + compression +
                           " rows=" + rowsHash(l, rowBytes);
  // The palette that the load left in the bitmap belongs to the host, and it is needed until
  // rowsHash above has read it.
  kernelFreePalette(l.bitmap.palette);
  return line;
}

// The first nine columns of a row are equal and form a run; after them neighbours differ by 29 and
// form literals. For row 1, channel 2 the run is 54 and x = 9 gives 476, stored as 220. Changing
// the formula changes the expected hashes.
uint8_t sample(int x, int y, int c) {
  return x < 9 ? uint8_t(40 * y + 7 * c) : uint8_t(x * 29 + y * 13 + c * 101);
}

// One file of every colour mode and channel count the loader takes, raw and
// run-length coded.
struct LoadCase {
  const char* name;
  int16_t mode, depth, channels;
  // Bits per pixel of the bitmap that the load fills, not of the file: grey with alpha loads as
  // 16, and five RGB channels load as 32.
  int32_t loadBits;
};
constexpr LoadCase kLoadCases[] = {
    {"bitmap", 0, 1, 1, 1},       {"gray8", 1, 8, 1, 8},      {"gray16", 1, 16, 1, 16},
    {"gray8-alpha", 1, 8, 2, 16}, {"indexed", 2, 8, 1, 8},    {"rgb", 3, 8, 3, 24},
    {"rgba", 3, 8, 4, 32},        {"rgb-extra", 3, 8, 5, 32},
};
// An odd width, so that the rows need padding: 37 pixels at 1 bit fill 5 bytes with 3 bits to
// spare.
constexpr int32_t kWidth = 37, kHeight = 6;

Bytes buildCase(const LoadCase& c, uint16_t compression) {
  testpsd::PsdFile f = testpsd::shape(c.mode, c.depth, c.channels, kHeight, kWidth, compression);
  const int32_t rowBytes = testpsd::rowBytes(c.depth, kWidth);
  for (int ch = 0; ch < c.channels; ++ch) {
    Bytes plane;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < rowBytes; ++x) plane.push_back(sample(x, y, ch));
    f.planes.push_back(plane);
  }
  if (c.mode == 2) {
    // 768 bytes are three planes of 256. i * 7 repeats exactly after 256 entries, so without i /
    // 256 the planes would be equal and every colour grey. With it, entry 0 is 0, 1, 2 in the
    // three planes, and planes in the wrong order change the hash.
    for (int i = 0; i < 768; ++i) f.colorModeData.push_back(uint8_t(i * 7 + i / 256));
  }
  return testpsd::build(f);
}

// --- saves -------------------------------------------------------------------

struct SaveSource {
  // Has to be a member held by value: prepareSource hands out its address, and releaseSource works
  // its way back from there to the whole struct.
  BitmapDescriptor converted{};
  PaletteBlock block{};
  std::vector<Bytes> rows;  // rows[r]: row r in the source's numbering
  Bytes buffer;
  int prepares = 0, releases = 0, getRows = 0;
};

int32_t FLT_CALL prepareSource(BitmapDescriptor*, BitmapDescriptor** converted, int32_t, uint32_t*,
                               uint8_t** rowBuffer, int32_t, intptr_t tag1, intptr_t,
                               PaletteBlock** palette) {
  if (tag1 == 0) return 1;  // a probe of the callback itself
  // tag1 carries the address of the SaveSource that saveAndCheck keeps on its stack for the
  // duration of the save.
  SaveSource* s = reinterpret_cast<SaveSource*>(tag1);
  ++s->prepares;
  *converted = &s->converted;
  *rowBuffer = s->buffer.data();
  *palette = &s->block;
  return 1;
}

int32_t FLT_CALL releaseSource(BitmapDescriptor*, BitmapDescriptor** converted, uint32_t*,
                               uint8_t**, PaletteBlock**) {
  if (converted == nullptr) return 0;  // a probe
  // This callback gets no tag, so the struct is found by subtracting the member's offset from the
  // descriptor's address. That relies on the filter passing back the very pointer it received from
  // prepareSource.
  SaveSource* s = reinterpret_cast<SaveSource*>(reinterpret_cast<uint8_t*>(*converted) -
                                                offsetof(SaveSource, converted));
  ++s->releases;
  return 0;
}

int32_t FLT_CALL getRow(BitmapDescriptor*, BitmapDescriptor*, uint8_t* rowBuffer, int32_t index,
                        int32_t, uint32_t, intptr_t tag1, intptr_t, PaletteBlock*) {
  if (tag1 == 0) return 1;  // a probe
  SaveSource* s = reinterpret_cast<SaveSource*>(tag1);
  ++s->getRows;
  // An index outside the image is answered with an error, so it ends as a failed save and not as a
  // read outside the vector.
  if (index < 0 || index >= int32_t(s->rows.size())) return FLT_E_READ;
  // Copies the whole row with its padding. Rows and buffer are both bytesPerLine long, and they
  // have to stay so for the copy to fit.
  std::memcpy(rowBuffer, s->rows[size_t(index)].data(), s->rows[size_t(index)].size());
  return 1;
}

// Saves one kind, loads the file back, compares row by row; returns its line.
std::string saveAndCheck(const Module& m, const std::string& name, int32_t bits, bool gray,
                         int32_t rowOrder, const std::string& path) {
  SaveSource s;
  s.converted.width = kWidth;
  s.converted.height = kHeight;
  s.converted.bitsPerPixel = bits;
  s.converted.bytesPerLine = (kWidth * bits + 31) / 32 * 4;
  s.converted.rowOrder = rowOrder;
  if (gray) s.converted.palette = kernelCreateGrayPalette(8);
  if (bits == 1) {
    s.block.entries[0] = PaletteEntry{255, 255, 255, 0};  // 0 is white: no inversion
    s.block.entries[1] = PaletteEntry{0, 0, 0, 0};
  } else {
    // Filled for the grey save too, although that one must come back as a grey ramp: its converted
    // bitmap has a grey palette of its own, and these colours must not show up in the file.
    for (int i = 0; i < 256; ++i)
      s.block.entries[i] = PaletteEntry{uint8_t(i * 3), uint8_t(i ^ 0x3C), uint8_t(200 - i), 0};
  }
  const int32_t rowBytes = (kWidth * bits + 7) / 8;
  for (int y = 0; y < kHeight; ++y) {
    Bytes row(size_t(s.converted.bytesPerLine), 0);
    // x counts bytes, not pixels, so at 24 bits x % 3 is the byte's place within its pixel.
    for (int x = 0; x < rowBytes; ++x) row[size_t(x)] = sample(x, y, bits == 24 ? x % 3 : 0);
    // The rows are compared as whole bytes later, so the spare bits need a fixed value. 5 x 8 - 37
    // = 3, and the mask 0xF8 clears the three lowest bits.
    if (bits == 1 && rowBytes * 8 > kWidth)  // the padding bits of the last byte
      row[size_t(rowBytes - 1)] &= uint8_t(0xff << (rowBytes * 8 - kWidth));
    s.rows.push_back(row);
  }
  s.buffer.assign(size_t(s.converted.bytesPerLine), 0);
  // A copy with the same row order as the converted bitmap. This is the descriptor that the
  // request carries as its bitmap, while the converted one is handed over by prepareSource.
  BitmapDescriptor source = s.converted;
  FilterSaveRequest request{};
  request.fileName = path.c_str();
  request.bitmap = &source;
  request.bitsPerPixel = bits;
  request.callbackTag1 = reinterpret_cast<intptr_t>(&s);
  request.prepareSource = prepareSource;
  request.releaseSource = releaseSource;
  request.getRow = getRow;
  int32_t result = 0;
  const intptr_t args[] = {reinterpret_cast<intptr_t>(&request)};
  int32_t popped = 0;
  if (kCanProbe) {
    popped = probeCall(reinterpret_cast<const void*>(m.save), args, 1, &result);
  } else {
    result = m.save(&request);
  }
  check(result == FLT_OK, name + ": fltSave gives " + std::to_string(result));
  check(popped == poppedBy(1), name + ": fltSave leaves the stack as it found it");
  // The filter asks for each row again for every channel, so the RGB save makes 6 x 3 = 18 calls
  // and the other kinds make 6.
  check(s.prepares == 1 && s.releases == 1 && s.getRows == kHeight * (bits == 24 ? 3 : 1),
        name + ": one prepare, one release, every row once per channel");
  // The host made this palette and frees it, but not before the save has finished with the
  // converted bitmap.
  if (gray) kernelFreePalette(s.converted.palette);

  Loaded l = load(m, path, kWidth, kHeight, bits);
  check(l.result == FLT_OK, name + ": loading the saved file gives " + std::to_string(l.result));
  // The row count is tested first, so the loop never indexes a row that was not delivered. It
  // stops at the first difference and prints which row that was.
  bool same = int32_t(l.rows.size()) == kHeight;
  for (int y = 0; same && y < kHeight; ++y) {
    // Loaded rows run from the top down. With row order 2 the source's last row is the top one, so
    // loaded row 0 is compared with saved row 5.
    const Bytes& saved = s.rows[size_t(rowOrder == 2 ? kHeight - 1 - y : y)];
    same = std::memcmp(l.rows[size_t(y)].data(), saved.data(), size_t(rowBytes)) == 0;
    if (!same) std::printf("%s: row %d differs\n", name.c_str(), y);
  }
  check(same, name + ": the loaded rows are the saved rows");
  PaletteEntry entries[256];
  const int32_t n = kernelPaletteEntries(l.bitmap.palette, entries, 256);
  if (bits == 1) {
    check(n == 2 && entries[0].red == 255 && entries[1].red == 0, name + ": white, then black");
  } else if (gray) {
    check(kernelIsGrayBitmap(&l.bitmap) == 1, name + ": a grey ramp");
  } else if (bits == 8) {
    bool colours = n == 256;
    for (int i = 0; colours && i < 256; ++i)
      colours = entries[i].red == s.block.entries[i].red &&
                entries[i].green == s.block.entries[i].green &&
                entries[i].blue == s.block.entries[i].blue;
    check(colours, name + ": the saved palette");
  }
  kernelFreePalette(l.bitmap.palette);
  Hash file;
  const Bytes bytes = readFile(path);
  file.add(bytes.data(), bytes.size());
  // Unlike the line of a load, this one covers the file itself, so a change in how the saver codes
  // its rows shows here even when the pixels still come back the same.
  return name + " file=" + file.hex() + " bytes=" + std::to_string(bytes.size());
}

// --- the calling convention of every entry point and callback ---------------

void checkCallingConventions(const Module& m) {
  if (!kCanProbe) return;
  int32_t result = 0;
  const intptr_t dllMainArgs[] = {0, 1, 0};
  for (intptr_t reason : {1, 2, 3, 0}) {  // process/thread attach, thread/process detach
    const intptr_t args[] = {0, reason, 0};
    check(probeCall(reinterpret_cast<const void*>(m.dllMain), args, 3, &result) == poppedBy(3),
          "DllMain leaves the stack as it found it");
    check(result == 1, "DllMain answers 1 to notification " + std::to_string(reason));
  }
  (void)dllMainArgs;
  // Nine zeros cover the longest argument list. They also send each callback into its early
  // return: userData, tag1 or converted is then 0, so no callback touches a SaveSource or Loaded
  // that does not exist.
  const intptr_t zeros[9] = {};
  struct {
    const char* name;
    const void* fn;
    int32_t count;
  } callbacks[] = {
      {"RowCallback", reinterpret_cast<const void*>(RowCallback(collectRow)), 7},
      {"PrepareSourceCallback", reinterpret_cast<const void*>(PrepareSourceCallback(prepareSource)),
       9},
      {"ReleaseSourceCallback", reinterpret_cast<const void*>(ReleaseSourceCallback(releaseSource)),
       5},
      {"GetRowCallback", reinterpret_cast<const void*>(GetRowCallback(getRow)), 9},
  };
  for (const auto& c : callbacks)
    check(probeCall(c.fn, zeros, c.count, &result) == poppedBy(c.count),
          std::string(c.name) + " removes its arguments as the module expects");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s MODULE SAMPLES EXPECTED WORKDIR [--write]\n", argv[0]);
    // Wrong usage gives 2, to tell it apart from the 1 of a failed check or a module that does not
    // open.
    return 2;
  }
  const std::string samples = argv[2], expectedPath = argv[3], work = argv[4];
  const bool write = argc > 5 && std::string(argv[5]) == "--write";
  Module m;
  if (!openModule(argv[1], &m)) return 1;
  checkCallingConventions(m);

  std::vector<std::string> lines;
  lines.push_back(queryAndLoad(m, "rose.psd", samples + "/rose.psd", 24));
  // Starts at 1 for rose.psd, which is read from the samples directory and, unlike the files made
  // below, is not removed.
  int loads = 1;
  for (const LoadCase& c : kLoadCases) {
    // Eight shapes in two codings make 16 files. With rose.psd and the four saves the run produces
    // 21 lines.
    for (uint16_t compression : {uint16_t(0), uint16_t(1)}) {
      const std::string name = std::string(c.name) + (compression ? ".rle" : ".raw");
      const std::string path = work + "/load-" + name + ".psd";
      check(writeFile(path, buildCase(c, compression)), "write " + path);
      lines.push_back(queryAndLoad(m, name, path, c.loadBits));
      std::remove(path.c_str());
      ++loads;
    }
  }
  // Both row orders occur, each with two kinds, so the comparison in saveAndCheck runs in either
  // direction.
  const struct {
    const char* name;
    int32_t bits;
    bool gray;
    int32_t rowOrder;
  } saves[] = {{"save.bitmap", 1, false, 0},
               {"save.gray", 8, true, 2},
               {"save.indexed", 8, false, 0},
               {"save.rgb", 24, false, 2}};
  for (const auto& s : saves) {
    const std::string path = work + "/" + s.name + ".psd";
    lines.push_back(saveAndCheck(m, s.name, s.bits, s.gray, s.rowOrder, path));
    std::remove(path.c_str());
  }

  // When writing, no hashes are compared, but the other checks have run and still decide the exit
  // code.
  if (write) {
    std::string text =
        "# What the Linux build delivers: per file, fltInfo's fields and a hash of\n"
        "# the rows and palette fltLoad delivers; per save, a hash of the file.\n"
        "# Written by psdfilter_win32_host --write; the Windows build must match.\n";
    for (const std::string& l : lines) text += l + "\n";
    check(writeFile(expectedPath, Bytes(text.begin(), text.end())), "write " + expectedPath);
  } else {
    const Bytes file = readFile(expectedPath);
    std::map<std::string, std::string> expected;
    std::string text(file.begin(), file.end()), line;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      // The last line counts even if no newline ends it.
      if (end == std::string::npos) end = text.size();
      line = text.substr(at, end - at);
      at = end + 1;
      // Drops the carriage return of a file with Windows line ends, which would otherwise make
      // each line differ from the one computed.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      expected[line.substr(0, line.find(' '))] = line;
    }
    // Has to come before the loop below: expected[name] inserts an empty entry for an unknown name
    // and would change the size. It also catches names in the file that this run did not produce.
    check(expected.size() == lines.size(), "expected hashes for every file (" + expectedPath + ")");
    for (const std::string& l : lines) {
      const std::string name = l.substr(0, l.find(' '));
      // A name that is missing from the file gives an empty string, which never equals a line, so
      // it fails here with its computed line in the message.
      check(expected[name] == l,
            "as the Linux build: " + l + " (expected: " + expected[name] + ")");
    }
  }
  std::printf("%d checks, %d failed (%d files loaded, %zu saved)\n", checks, failures, loads,
              std::size(saves));
  // Returns before the closing line, so that line cannot appear after a failed check.
  if (failures != 0) return 1;
  std::printf("win32 host: every check passed\n");
  return 0;
}
