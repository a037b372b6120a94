/*
 * Converts rows of CMYK, Lab and 32-bit samples to sRGB or grey with LittleCMS. colourPlan first
 * picks the conversion from the file's facts and words the notes and warnings; a ColourRows built
 * from that plan then opens the profiles and prepares buffers, transforms and, for large CMYK
 * images, an interpolation table. Each row goes through convert, which gathers the samples,
 * removes white from partly transparent pixels on request, and calls transform, which may share
 * the row among worker threads. look is a separate pass that judges whether colours were stored
 * blended with white. Both use the same scratch buffers, so one object handles one row at a time.
 */
#include "host/colour.h"

#include <lcms2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "host/load_internal.h"
#include "host/samples.h"

namespace psdhost {

namespace {

// The defining editor's default conversion, named once.
constexpr cmsUInt32Number kIntent = INTENT_RELATIVE_COLORIMETRIC;
// colourPlan's CMYK note spells out this intent and flag in words, so a change here needs one
// there too.
constexpr cmsUInt32Number kFlags = cmsFLAGS_BLACKPOINTCOMPENSATION;

// LittleCMS's 16-bit encoding of a* and b* = 0 (v / 257 - 128).
constexpr uint32_t kLabMiddle = 0x8080;

// Closes its handle on destruction. Copies are forbidden because two owners would close the same
// handle twice; the handle may also be filled in after construction, as ColourRows does.
struct Profile {
  cmsHPROFILE handle = nullptr;
  Profile() = default;
  explicit Profile(cmsHPROFILE h) : handle(h) {}
  ~Profile() {
    if (handle != nullptr) cmsCloseProfile(handle);
  }
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;
};

// A missing profile and one that LittleCMS cannot open both come back as nullptr, so callers test
// a single condition. The caller owns the handle.
cmsHPROFILE openEmbedded(const FileFacts& f) {
  if (f.iccProfile.empty()) return nullptr;
  return cmsOpenProfileFromMem(f.iccProfile.data(), cmsUInt32Number(f.iccProfile.size()));
}

std::string profileDescription(cmsHPROFILE p) {
  char text[256] = {};
  if (cmsGetProfileInfoASCII(p, cmsInfoDescription, "en", "US", text, sizeof text) == 0) return "";
  return text;
}

// sRGB's tone curve as an ICC parametric curve (type 4).
cmsToneCurve* srgbCurve() {
  // The curve decodes, from stored value to linear light: up to 0.04045 the straight part divides
  // by 12.92, above it the power 2.4 applies. Table::build reverses it to encode.
  const cmsFloat64Number params[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  return cmsBuildParametricToneCurve(nullptr, 4, params);
}

cmsHPROFILE makeGreyProfile(bool linear) {
  cmsToneCurve* curve = linear ? cmsBuildGamma(nullptr, 1.0) : srgbCurve();
  if (curve == nullptr) return nullptr;
  cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), curve);
  // The profile keeps its own copy of the curve, so the curve is freed here whether or not the
  // profile was made.
  cmsFreeToneCurve(curve);
  return p;
}

// sRGB's primaries and white with linear tone curves: what 32-bit RGB
// without a profile is taken to be.
cmsHPROFILE makeLinearSrgb() {
  const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  if (linear == nullptr) return nullptr;
  cmsToneCurve* curves[3] = {linear, linear, linear};
  cmsHPROFILE p = cmsCreateRGBProfile(&d65, &primaries, curves);
  cmsFreeToneCurve(linear);
  return p;
}

bool isDepth(const FileFacts& f, int16_t a, int16_t b) {
  return f.depth == a || f.depth == b;
}

const char* kCmykFormula =
    "the naive formula R = (1 - C)(1 - K), G = (1 - M)(1 - K), B = (1 - Y)(1 - K)";

// NaN as 0, +inf as 1, -inf as 0; finite values as they are.
float finite(float v) {
  if (std::isnan(v)) return 0;
  if (std::isinf(v)) return v > 0 ? 1.0f : 0.0f;
  return v;
}

void putSample(uint8_t* out, bool sixteen, uint32_t v) {
  // 16-bit samples go out high byte first, the order of a Bitmap row. In the 8-bit case v must
  // already be within 0..255, since the cast keeps just the low byte.
  if (sixteen) {
    out[0] = uint8_t(v >> 8);
    out[1] = uint8_t(v);
  } else {
    out[0] = uint8_t(v);
  }
}

}  // namespace

// A null handle has a meaning beyond failure: for CMYK, convert takes it as the sign to use the
// naive formula.
struct ColourRows::Transform {
  cmsHTRANSFORM handle = nullptr;
  ~Transform() {
    if (handle != nullptr) cmsDeleteTransform(handle);
  }
};

// The CMYK grid (CmykEvaluation::kTable): linear-light sRGB, unclamped, at
// every node of 33 stored values per ink, node (k, c, m, y) at
// ((k x 33 + c) x 33 + m) x 33 + y, then sRGB's curve as a table of 65536
// linear values.
struct ColourRows::Table {
  // 33 nodes span 32 cells per ink. The grid holds 33^4 = 1185921 nodes of three floats, about 14
  // MB.
  static constexpr int32_t kGrid = 33;
  std::vector<float> nodes;      // 3 per node
  std::vector<uint16_t> encode;  // linear i / 65535 -> sRGB, 0..65535
  bool sixteen = false;          // 16-bit output (big-endian), else 8-bit

  // K varies slowest and Y fastest, the order in which build fills a plane: node (0, 1, 0, 0)
  // starts at float 33 x 33 x 3 = 3267.
  const float* at(int32_t k, int32_t c, int32_t m, int32_t y) const {
    return nodes.data() + ((size_t(k) * kGrid + size_t(c)) * kGrid + size_t(m)) * kGrid * 3 +
           size_t(y) * 3;
  }

  // Builds the grid with one transform per thread, a K plane at a time.
  bool build(cmsHPROFILE source, cmsHPROFILE linear, cmsUInt32Number flags, int threads) {
    const size_t plane = size_t(kGrid) * kGrid * kGrid;
    // Sized before any thread starts, because the threads write through pointers into this buffer
    // and it must not move.
    nodes.resize(plane * kGrid * 3);
    std::atomic<int32_t> nextPlane{0};
    std::atomic<bool> ok{true};
    // Runs on each thread. Planes are claimed through the atomic counter and every plane has its
    // own slice of nodes, so the writes need no lock. A thread that gets no transform clears ok,
    // which fails the whole build after the join.
    const auto work = [&] {
      cmsHTRANSFORM t =
          cmsCreateTransform(source, TYPE_CMYK_FLT, linear, TYPE_RGB_FLT, kIntent, flags);
      if (t == nullptr) {
        ok = false;
        return;
      }
      std::vector<float> inks(plane * 4);
      for (int32_t k; (k = nextPlane++) < kGrid;) {
        // Stored values are inverted: ink percent = 100 x (1 - stored).
        size_t i = 0;
        for (int32_t c = 0; c < kGrid; ++c) {
          for (int32_t m = 0; m < kGrid; ++m) {
            for (int32_t y = 0; y < kGrid; ++y, ++i) {
              // LittleCMS takes the inks in the order C, M, Y, K as percentages, although K is the
              // outermost index of the grid. Node 0 means 100 % ink, node 8 means 75 % and node 32
              // means none.
              inks[i * 4 + 0] = 100.0f * (1 - float(c) / (kGrid - 1));
              inks[i * 4 + 1] = 100.0f * (1 - float(m) / (kGrid - 1));
              inks[i * 4 + 2] = 100.0f * (1 - float(y) / (kGrid - 1));
              inks[i * 4 + 3] = 100.0f * (1 - float(k) / (kGrid - 1));
            }
          }
        }
        cmsDoTransform(t, inks.data(), nodes.data() + size_t(k) * plane * 3,
                       cmsUInt32Number(plane));
      }
      cmsDeleteTransform(t);
    };
    std::vector<std::thread> helpers;
    // Starts at 1 because the calling thread does a share too; with threads at 1 or less it does
    // all the work.
    for (int i = 1; i < threads; ++i) helpers.emplace_back(work);
    work();
    // The helpers refer to locals of this function, and ok is final only once they have ended, so
    // the join comes before both the test and any return.
    for (std::thread& h : helpers) h.join();
    if (!ok) return false;
    // sRGB's curve, the inverse of its parametric decoding curve.
    cmsToneCurve* decode = srgbCurve();
    cmsToneCurve* curve = decode != nullptr ? cmsReverseToneCurve(decode) : nullptr;
    if (decode != nullptr) cmsFreeToneCurve(decode);
    if (curve == nullptr) return false;
    encode.resize(65536);
    // Entry i is the encoded value of linear i / 65535, so apply can replace a curve evaluation
    // per sample by one lookup.
    for (uint32_t i = 0; i < 65536; ++i) {
      const float v = cmsEvalToneCurveFloat(curve, float(i) / 65535);
      encode[i] = uint16_t(std::lround(unitSample(v) * 65535));
    }
    cmsFreeToneCurve(curve);
    return true;
  }

  // n pixels of 16-bit stored CMYK (4 words each) to packed RGB.
  void apply(const uint8_t* in, uint8_t* out, size_t n) const {
    // The words are numbers in the machine's own byte order, as gatherWords leaves them in words_,
    // not the file's bytes.
    const auto* words = reinterpret_cast<const uint16_t*>(in);
    constexpr float kScale = float(kGrid - 1) / 65535;
    for (size_t p = 0; p < n; ++p, words += 4) {
      int32_t base[4];
      float frac[4];
      for (int32_t c = 0; c < 4; ++c) {
        const float f = words[c] * kScale;
        // The cap at 31 keeps the upper neighbour inside the grid: the word 65535 scales to 32 and
        // becomes cell 31 with fraction 1, not cell 32, whose neighbour would be node 33.
        base[c] = std::min(int32_t(f), kGrid - 2);
        frac[c] = f - float(base[c]);
      }
      float rgb[2][3];
      // The fourth word is K. Colour is interpolated over C, M and Y in the two K planes around
      // it, then linearly between those two results.
      for (int32_t kk = 0; kk < 2; ++kk) tetrahedral(base, frac, base[3] + kk, rgb[kk]);
      for (int32_t ch = 0; ch < 3; ++ch) {
        const float v = rgb[0][ch] + frac[3] * (rgb[1][ch] - rgb[0][ch]);
        // Interpolation is done in linear light and the curve comes last. Nodes are not clamped,
        // so the value passes through unitSample before it becomes an index into the 65536
        // entries.
        const uint32_t e = encode[nearestNonNegative(unitSample(v) * 65535)];
        if (sixteen) {
          out[0] = uint8_t(e >> 8);
          out[1] = uint8_t(e);
          out += 2;
        } else {
          *out++ = uint8_t((e * 255 + 32767) / 65535);
        }
      }
    }
  }

  // Tetrahedral interpolation in the (c, m, y) cell at base, plane k.
  void tetrahedral(const int32_t* base, const float* frac, int32_t k, float* out) const {
    const int32_t x = base[0], y = base[1], z = base[2];
    const float rx = frac[0], ry = frac[1], rz = frac[2];
    const float* p0 = at(k, x, y, z);
    const float* p3 = at(k, x + 1, y + 1, z + 1);
    const float *p1, *p2;
    float w1, w2, w3;
    // The branches sort the three fractions. From p0 the path steps first along the axis with the
    // largest fraction, then the middle one, and ends at the opposite corner p3. For fractions
    // 0.7, 0.2 and 0.5 it goes x, z, y, and p0 to p3 weigh 0.3, 0.2, 0.3 and 0.2. Equal fractions
    // give the same result in either branch.
    if (rx >= ry) {
      if (ry >= rz) {
        p1 = at(k, x + 1, y, z), p2 = at(k, x + 1, y + 1, z), w1 = rx, w2 = ry, w3 = rz;
      } else if (rx >= rz) {
        p1 = at(k, x + 1, y, z), p2 = at(k, x + 1, y, z + 1), w1 = rx, w2 = rz, w3 = ry;
      } else {
        p1 = at(k, x, y, z + 1), p2 = at(k, x + 1, y, z + 1), w1 = rz, w2 = rx, w3 = ry;
      }
    } else {
      if (rx >= rz) {
        p1 = at(k, x, y + 1, z), p2 = at(k, x + 1, y + 1, z), w1 = ry, w2 = rx, w3 = rz;
      } else if (ry >= rz) {
        p1 = at(k, x, y + 1, z), p2 = at(k, x, y + 1, z + 1), w1 = ry, w2 = rz, w3 = rx;
      } else {
        p1 = at(k, x, y, z + 1), p2 = at(k, x, y + 1, z + 1), w1 = rz, w2 = ry, w3 = rx;
      }
    }
    for (int32_t ch = 0; ch < 3; ++ch) {
      out[ch] = p0[ch] + w1 * (p1[ch] - p0[ch]) + w2 * (p2[ch] - p1[ch]) + w3 * (p3[ch] - p2[ch]);
    }
  }
};

// Threads that each run their own copy of the transform (a transform's
// one-pixel cache is not shared). Each row is cut into pieces of kPiece
// pixels that the caller's thread and the workers take in turn as they come
// free, so that a thread the system holds back delays no more than its
// piece. A piece is claimed with the row's generation beside its index, so
// a worker that wakes late cannot claim a piece of a row handed out since.
inline constexpr size_t kPiece = 256;

// One row is in work at a time. run publishes it with a new generation and wakes the workers; each
// copies the row under the mutex, claims pieces through next without it, and reports its count to
// finished. The caller does the same and then waits until all pieces are reported, so the row's
// buffers need to last only until run returns.
struct ColourRows::Workers {
  struct Row {
    const uint8_t* in = nullptr;
    size_t inPixelBytes = 0;
    uint8_t* out = nullptr;
    size_t outPixelBytes = 0;
    size_t pixels = 0;
    size_t pieces = 0;
    // Converts n pixels with the thread's transform; cmsDoTransform when
    // not set.
    const Table* table = nullptr;
  };
  std::vector<cmsHTRANSFORM> transforms;  // one per worker thread, owned
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable changed;
  Row row;                        // under mutex
  uint32_t generation = 0;        // under mutex, one more for each row
  size_t piecesDone = 0;          // under mutex
  bool stopping = false;          // under mutex
  std::atomic<uint64_t> next{0};  // generation << 32 | the next piece

  ~Workers() {
    {
      // Set under the mutex, so that a worker between testing its condition and going to sleep
      // cannot miss the wake-up. The threads are joined before the transforms they use are
      // deleted.
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    for (std::thread& t : threads) t.join();
    for (cmsHTRANSFORM t : transforms) {
      if (t != nullptr) cmsDeleteTransform(t);
    }
  }

  void start() {
    // Needs the complete list of transforms. The threads keep this pointer, so the object must
    // stay at its address from here on.
    for (cmsHTRANSFORM t : transforms) threads.emplace_back([this, t] { work(t); });
  }

  // Converts pieces of row r (of generation g) until none is left; returns
  // how many it did.
  size_t takePieces(cmsHTRANSFORM t, const Row& r, uint32_t g) {
    size_t done = 0;
    uint64_t ticket = next.load();
    for (;;) {
      const size_t piece = size_t(ticket & 0xffffffffu);
      // The ticket carries both facts to check: generation 5, piece 2 is 5 << 32 | 2. Another
      // generation means that this thread's copy of the row is out of date, and it leaves without
      // touching the buffers.
      if (uint32_t(ticket >> 32) != g || piece >= r.pieces) return done;
      // A failed exchange reloads ticket, so the loop goes back to check generation and piece
      // again before another try.
      if (!next.compare_exchange_weak(ticket, ticket + 1)) continue;
      const size_t first = piece * kPiece;
      // The last piece may be short: 600 pixels make pieces of 256, 256 and 88.
      const size_t n = std::min(kPiece, r.pixels - first);
      if (r.table != nullptr) {
        r.table->apply(r.in + first * r.inPixelBytes, r.out + first * r.outPixelBytes, n);
      } else {
        cmsDoTransform(t, r.in + first * r.inPixelBytes, r.out + first * r.outPixelBytes,
                       cmsUInt32Number(n));
      }
      ++done;
      ticket = next.load();
    }
  }

  void finished(size_t pieces) {
    // A worker that woke too late has nothing to report and leaves the count of the current row
    // alone.
    if (pieces == 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    piecesDone += pieces;
    // Caller and workers wait on the same condition variable, so waking just one thread could pick
    // a worker and leave the caller asleep.
    if (piecesDone == row.pieces) changed.notify_all();
  }

  void work(cmsHTRANSFORM t) {
    uint32_t seen = 0;
    for (;;) {
      Row r;
      uint32_t g;
      {
        std::unique_lock<std::mutex> lock(mutex);
        // A worker that slept through several rows goes straight to the newest, as it compares
        // generations and does not count wake-ups. Both start at 0, so it waits for the first row.
        changed.wait(lock, [&] { return stopping || generation != seen; });
        if (stopping) return;
        // Row and generation are copied under one lock, so that they belong together when pieces
        // are claimed.
        seen = g = generation;
        r = row;
      }
      finished(takePieces(t, r, g));
    }
  }

  // The caller's part: hands the row out, takes pieces itself, and waits
  // for the rest.
  void run(cmsHTRANSFORM t, const Row& r) {
    uint32_t g;
    {
      std::lock_guard<std::mutex> lock(mutex);
      row = r;
      piecesDone = 0;
      g = ++generation;
      // The new generation with piece 0 opens the row for claiming. It is stored after row and
      // piecesDone are set, and the mutex keeps workers from copying a half-written row.
      next.store(uint64_t(g) << 32);
    }
    changed.notify_all();
    finished(takePieces(t, r, g));
    std::unique_lock<std::mutex> lock(mutex);
    // Having no piece left to claim is not the end: workers may still be converting theirs, and
    // returning earlier would expose an unfinished row.
    changed.wait(lock, [&] { return piecesDone == row.pieces; });
  }
};

// Goes by colour mode, depth and channel count. CMYK, Lab and 32-bit samples get a conversion;
// duotone and multichannel get a note alone, and other files leave the plan as constructed. Where
// a profile is lacking or unsuitable, a warning names the assumption made in its place.
ColourPlan colourPlan(const FileFacts& f) {
  ColourPlan plan;
  const bool linearDepth = f.depth == 32;
  if (f.colorMode == kModeCmyk && isDepth(f, 8, 16) && f.channels >= 4) {
    plan.conversion = ColourConversion::kCmyk;
    Profile p(openEmbedded(f));
    // A table from the device to the connection space: the colorimetric
    // one, or the perceptual one that LittleCMS takes instead when a
    // profile (as Ghostscript's are) has only that.
    const bool table = p.handle != nullptr &&
                       (cmsIsTag(p.handle, cmsSigAToB1Tag) || cmsIsTag(p.handle, cmsSigAToB0Tag) ||
                        cmsIsTag(p.handle, cmsSigDToB1Tag) || cmsIsTag(p.handle, cmsSigDToB0Tag));
    // Both tests are needed: the profile must describe CMYK and carry a table that LittleCMS can
    // convert from. embeddedProfile records the outcome, and ColourRows relies on it when it opens
    // the profile again.
    if (table && cmsGetColorSpace(p.handle) == cmsSigCmykData) {
      plan.embeddedProfile = true;
      plan.profileName = profileDescription(p.handle);
      plan.notes.push_back("CMYK converted to sRGB from the embedded profile \"" +
                           plan.profileName +
                           "\" (relative colorimetric, black-point compensation)");
    } else {
      const std::string why = f.iccProfile.empty()
                                  ? "no colour profile in the file"
                                  : "the embedded profile is not a CMYK profile LittleCMS reads";
      plan.notes.push_back("CMYK converted to sRGB by " + std::string(kCmykFormula) + " (" + why +
                           ")");
      plan.warnings.push_back(why + ": CMYK converted by " + kCmykFormula);
    }
  } else if (f.colorMode == kModeLab && isDepth(f, 8, 16) && f.channels >= 3) {
    plan.conversion = ColourConversion::kLab;
    plan.notes.push_back("CIE L*a*b* (D50) converted to sRGB");
  } else if (linearDepth &&
             (f.colorMode == kModeGrayscale || (f.colorMode == kModeRgb && f.channels >= 3))) {
    plan.conversion = ColourConversion::kLinear;
    const bool grey = f.colorMode == kModeGrayscale;
    Profile p(openEmbedded(f));
    const cmsColorSpaceSignature wanted = grey ? cmsSigGrayData : cmsSigRgbData;
    const char* target = grey ? "grey with sRGB's tone curve" : "sRGB";
    // The profile's colour space has to match the samples, since an RGB profile would want three
    // values per pixel where a grey file has one.
    if (p.handle != nullptr && cmsGetColorSpace(p.handle) == wanted) {
      plan.embeddedProfile = true;
      plan.profileName = profileDescription(p.handle);
      plan.notes.push_back(std::string("32-bit linear light converted to ") + target +
                           " from the embedded profile \"" + plan.profileName +
                           "\"; clamped to 0..1, 16 bits");
    } else {
      const std::string why = f.iccProfile.empty()
                                  ? "no colour profile in the file"
                                  : std::string("the embedded profile is not a ") +
                                        (grey ? "grey" : "RGB") + " profile LittleCMS reads";
      const char* assumed = grey ? "linear grey" : "linear sRGB";
      plan.notes.push_back(std::string("32-bit samples taken as ") + assumed + " (" + why +
                           ") and converted to " + target + "; clamped to 0..1, 16 bits");
      plan.warnings.push_back(why + ": the 32-bit samples are taken as " + assumed);
    }
  } else if (f.colorMode == kModeDuotone) {
    plan.notes.push_back(
        "Duotone shown as grey from the stored tone values; the inks are not "
        "rendered");
  } else if (f.colorMode == kModeMultichannel) {
    std::string text = "Multichannel shown as grey from its first channel";
    if (f.channels > 1) {
      // Two channels give "; not shown: channel 2", five give "; not shown: channels 2 to 5".
      text += "; not shown: channel" + std::string(f.channels > 2 ? "s 2 to " : " ") +
              std::to_string(f.channels);
      std::string names;
      for (const std::string& n : f.alphaNames) names += (names.empty() ? "" : ", ") + n;
      if (!names.empty()) text += " (" + names + ")";
    }
    plan.notes.push_back(text);
  }
  return plan;
}

std::vector<uint8_t> srgbProfile(bool grey) {
  Profile p(grey ? makeGreyProfile(false) : cmsCreate_sRGBProfile());
  cmsUInt32Number size = 0;
  // The first call, without a buffer, asks for the size, and the second fills the bytes. Any
  // failure returns an empty vector.
  if (p.handle == nullptr || !cmsSaveProfileToMem(p.handle, nullptr, &size)) return {};
  std::vector<uint8_t> bytes(size);
  if (!cmsSaveProfileToMem(p.handle, bytes.data(), &size)) return {};
  return bytes;
}

ColourRows::ColourRows(const FileFacts& f, const ColourPlan& plan, PixelFormat output,
                       int32_t alphaChannel, int threads, CmykEvaluation cmyk)
    : conversion_(plan.conversion),
      output_(output),
      width_(f.width),
      stride_(usedChannels(f.channels)),
      depth_(f.depth),
      colours_(f.colorMode == kModeCmyk        ? 4
               : f.colorMode == kModeGrayscale ? 1
                                               : 3),
      alphaChannel_(alphaChannel),
      transform_(std::make_unique<Transform>()) {
  // Prepares what the chosen conversion needs. ready_ is raised for the naive CMYK formula at
  // once, and otherwise only when the transform and those of all workers exist; a missing profile
  // or table returns before that.
  const size_t pixels = size_t(width_);
  const bool sixteen = isSixteenBit(output);
  // Alpha is not a colour for LittleCMS: grey with alpha has 2 samples, less 1, and so gets the
  // grey target. output must therefore have an alpha sample whenever alphaChannel is 0 or more.
  const int32_t outColours = samplesPerPixel(output) - (alphaChannel >= 0 ? 1 : 0);
  Profile source;
  Profile target(outColours == 1 ? makeGreyProfile(false) : cmsCreate_sRGBProfile());
  cmsUInt32Number in = 0;
  cmsUInt32Number out = 0;
  switch (conversion_) {
    case ColourConversion::kNone:
      return;
    case ColourConversion::kCmyk:
      words_.resize(pixels * size_t(stride_));
      if (!plan.embeddedProfile) {
        ready_ = true;
        return;
      }
      source.handle = openEmbedded(f);
      in = TYPE_CMYK_16_REV;
      // The _SE layout swaps each output word's bytes, so that a little-endian machine writes the
      // high byte first as Bitmap rows hold it.
      out = sixteen ? TYPE_RGB_16_SE : TYPE_RGB_8;
      break;
    case ColourConversion::kLab:
      words_.resize(pixels * size_t(stride_));
      // Three floats per pixel for L*, a* and b*; alpha stays behind in words_, where convert
      // picks it up.
      floats_.resize(pixels * 3);
      rgb_.resize(pixels * 3);
      source.handle = cmsCreateLab4Profile(nullptr);
      in = TYPE_Lab_FLT;
      out = TYPE_RGB_FLT;
      break;
    case ColourConversion::kLinear:
      // Holds all stride_ channels of a pixel. The input format declares those beyond the colours
      // as extra, so LittleCMS steps over them.
      floats_.resize(pixels * size_t(stride_));
      rgb_.resize(pixels * size_t(colours_));
      if (plan.embeddedProfile) {
        source.handle = openEmbedded(f);
      } else {
        source.handle = colours_ == 1 ? makeGreyProfile(true) : makeLinearSrgb();
      }
      in = (colours_ == 1 ? TYPE_GRAY_FLT : TYPE_RGB_FLT) | EXTRA_SH(stride_ - colours_);
      out = colours_ == 1 ? TYPE_GRAY_FLT : TYPE_RGB_FLT;
      break;
  }
  if (source.handle == nullptr || target.handle == nullptr) return;
  // A CMYK transform is not optimised into a table: resampled onto a grid
  // and clipped at its nodes, it lands several levels off the profile's own
  // conversion in dark and saturated colours (up to 7 on the tests' press
  // profile), where evaluating the profile's pipeline per pixel stays
  // within rounding of it.
  const cmsUInt32Number flags =
      kFlags | (conversion_ == ColourConversion::kCmyk ? cmsFLAGS_NOOPTIMIZE : 0);
  // Filling the grid costs more than a million evaluations of the profile, so kAuto turns to it
  // only from kCmykTablePixels pixels on.
  const bool table =
      conversion_ == ColourConversion::kCmyk &&
      (cmyk == CmykEvaluation::kTable ||
       (cmyk == CmykEvaluation::kAuto && int64_t(f.width) * f.height >= kCmykTablePixels));
  if (table) {
    Profile linear(makeLinearSrgb());
    table_ = std::make_unique<Table>();
    table_->sixteen = sixteen;
    if (linear.handle == nullptr || !table_->build(source.handle, linear.handle, flags, threads)) {
      return;
    }
  }
  // Made even when the table does the work, because convert tests this handle to tell a profile
  // conversion from the naive formula.
  transform_->handle = cmsCreateTransform(source.handle, in, target.handle, out, kIntent, flags);
  ready_ = transform_->handle != nullptr;
  // A row of fewer than two pieces is not worth a thread.
  const size_t pieces = (size_t(width_) + kPiece - 1) / kPiece;
  // The caller counts as one thread: 600 pixels are 3 pieces, so 8 threads allowed give 2 workers.
  // A row of up to 256 pixels gives none.
  const int workers = int(std::min(size_t(std::max(threads, 1)), pieces)) - 1;
  if (!ready_ || workers < 1) return;
  workers_ = std::make_unique<Workers>();
  for (int i = 0; i < workers; ++i) {
    workers_->transforms.push_back(
        cmsCreateTransform(source.handle, in, target.handle, out, kIntent, flags));
    ready_ = ready_ && workers_->transforms.back() != nullptr;
  }
  // If one transform failed, no thread is started, and the destructor of Workers releases those
  // that were made.
  if (ready_) workers_->start();
}

// Converts one whole row of width_ pixels. The pixel sizes serve to find where each piece begins,
// so they must agree with the formats the transform was created with.
void ColourRows::transform(const void* in, size_t inPixelBytes, void* out, size_t outPixelBytes) {
  if (!workers_) {
    if (table_) {
      table_->apply(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), size_t(width_));
    } else {
      cmsDoTransform(transform_->handle, in, out, cmsUInt32Number(width_));
    }
    return;
  }
  Workers::Row r;
  r.in = static_cast<const uint8_t*>(in);
  r.inPixelBytes = inPixelBytes;
  r.out = static_cast<uint8_t*>(out);
  r.outPixelBytes = outPixelBytes;
  r.pixels = size_t(width_);
  r.pieces = (r.pixels + kPiece - 1) / kPiece;
  r.table = table_.get();
  workers_->run(transform_->handle, r);
}

// Defined here because the unique_ptr members can delete Transform, Table and Workers only where
// those types are complete.
ColourRows::~ColourRows() = default;

// Looks for proof that colours are stored straight, not blended with white. Blending leaves at
// least white x (1 - alpha) in a sample, so one clearly below that settles the matter and later
// rows are skipped. partial_ counts the partly transparent pixels examined.
void ColourRows::look(const uint8_t* row) {
  if (alphaChannel_ < 0 || straight_) return;
  const size_t stride = size_t(stride_);
  const size_t a = size_t(alphaChannel_);
  if (conversion_ == ColourConversion::kLab) {
    gatherWords(row, stride_, depth_, width_, words_.data());
    for (int32_t x = 0; x < width_; ++x) {
      const uint16_t* p = words_.data() + size_t(x) * stride;
      // Fully transparent and fully opaque pixels are left out: at full alpha, blended and
      // straight colours are the same, and at 0 no colour remains to judge.
      if (p[a] == 0 || p[a] == 65535) continue;
      ++partial_;
      const double alpha = p[a] / 65535.0;
      for (int32_t c = 0; c < 3; ++c) {
        // White is L* = 65535 with a* and b* at the middle, so these have an upper bound to break
        // as well. At alpha 0.5 a blended a* lies between 16448 and 49215.5; the margin of 257 is
        // one 8-bit step.
        const double low = (c == 0 ? 65535.0 : double(kLabMiddle)) * (1 - alpha);
        const double high = low + 65535.0 * alpha;
        if (p[c] + 257.0 < low || p[c] > high + 257.0) {
          straight_ = true;
          return;
        }
      }
    }
  } else if (conversion_ == ColourConversion::kLinear) {
    gatherFloats(row, stride_, width_, floats_.data());
    for (int32_t x = 0; x < width_; ++x) {
      const float* p = floats_.data() + size_t(x) * stride;
      const float alpha = unitSample(p[a]);
      if (alpha == 0 || alpha == 1) continue;
      ++partial_;
      for (int32_t c = 0; c < colours_; ++c) {
        // There is no upper test, since linear samples may exceed 1. At alpha 0.25 a blended
        // sample is at least 0.75, so 0.5 shows straight colour; 1/255 allows for rounding.
        if (finite(p[c]) < 1 - alpha - 1.0f / 255) {
          straight_ = true;
          return;
        }
      }
    }
  }
}

void ColourRows::convert(const uint8_t* row, bool unblend, uint8_t* out) {
  const size_t pixels = size_t(width_);
  const size_t stride = size_t(stride_);
  const bool sixteen = isSixteenBit(output_);
  const bool alpha = alphaChannel_ >= 0;
  const size_t a = size_t(alpha ? alphaChannel_ : 0);
  const size_t sampleBytes = sixteen ? 2 : 1;
  const uint32_t max = sixteen ? 65535 : 255;
  switch (conversion_) {
    case ColourConversion::kNone:
      return;
    case ColourConversion::kCmyk: {
      gatherWords(row, stride_, depth_, width_, words_.data());
      if (transform_->handle != nullptr) {
        transform(words_.data(), stride * 2, out, 3 * sampleBytes);
        return;
      }
      // Stored CMYK is inverted: a stored word s is 1 - ink, so
      // (1 - C)(1 - K) is s_C x s_K.
      for (size_t x = 0; x < pixels; ++x) {
        const uint16_t* p = words_.data() + x * stride;
        for (int32_t c = 0; c < 3; ++c) {
          // The largest product, 65535 x 65535 plus the rounding term, still fits in 32 unsigned
          // bits.
          const uint32_t v = (uint32_t(p[c]) * p[3] + 32767) / 65535;
          putSample(out + (x * 3 + size_t(c)) * sampleBytes, sixteen,
                    sixteen ? v : (v * 255 + 32767) / 65535);
        }
      }
      return;
    }
    case ColourConversion::kLab: {
      gatherWords(row, stride_, depth_, width_, words_.data());
      for (size_t x = 0; x < pixels; ++x) {
        uint16_t* p = words_.data() + x * stride;
        if (unblend && alpha && p[a] != 0 && p[a] != 65535) {
          const double al = p[a] / 65535.0;
          for (int32_t c = 0; c < 3; ++c) {
            const double white = c == 0 ? 65535.0 : double(kLabMiddle);
            // Solves stored = colour x alpha + white x (1 - alpha) for the colour. Rounding and
            // noise can push the result out of range, so it is clamped before the cast, which
            // would otherwise wrap.
            const double v = std::round((p[c] - white * (1 - al)) / al);
            p[c] = uint16_t(v < 0 ? 0 : v > 65535 ? 65535 : v);
          }
        }
        float* lab = floats_.data() + x * 3;
        lab[0] = float(p[0] * (100.0 / 65535.0));
        lab[1] = float(p[1] / 257.0 - 128.0);
        lab[2] = float(p[2] / 257.0 - 128.0);
      }
      transform(floats_.data(), 3 * sizeof(float), rgb_.data(), 3 * sizeof(float));
      const size_t outSamples = alpha ? 4 : 3;
      for (size_t x = 0; x < pixels; ++x) {
        uint8_t* o = out + x * outSamples * sampleBytes;
        for (size_t c = 0; c < 3; ++c) {
          putSample(o + c * sampleBytes, sixteen,
                    nearestNonNegative(unitSample(rgb_[x * 3 + c]) * max));
        }
        if (alpha) {
          // Alpha bypasses the transform. Dividing by 257 maps 65535 to 255 and undoes a byte
          // widened by 257: 32896 gives 128.
          const uint16_t w = words_[x * stride + a];
          putSample(o + 3 * sampleBytes, sixteen, sixteen ? w : w / 257);
        }
      }
      return;
    }
    case ColourConversion::kLinear: {
      gatherFloats(row, stride_, width_, floats_.data());
      const size_t n = pixels * stride;
      // Comes before unblending and the transform, so that no NaN or infinity spreads through
      // their arithmetic. Values above 1 stay until after the conversion.
      for (size_t i = 0; i < n; ++i) floats_[i] = finite(floats_[i]);
      if (alpha) {
        for (size_t x = 0; x < pixels; ++x) {
          float* p = floats_.data() + x * stride;
          p[a] = unitSample(p[a]);
          if (!unblend || p[a] == 0 || p[a] == 1) continue;
          // At alpha 0.25 a stored 0.8 gives (0.8 - 0.75) / 0.25 = 0.2. The test above keeps alpha
          // 0 out of the division.
          for (int32_t c = 0; c < colours_; ++c) p[c] = (p[c] - (1 - p[a])) / p[a];
        }
      }
      transform(floats_.data(), stride * sizeof(float), rgb_.data(),
                size_t(colours_) * sizeof(float));
      const size_t colours = size_t(colours_);
      const size_t outSamples = colours + (alpha ? 1 : 0);
      for (size_t x = 0; x < pixels; ++x) {
        // Two bytes per sample whatever output_ says, so 32-bit files need a 16-bit output format.
        uint8_t* o = out + x * outSamples * 2;
        for (size_t c = 0; c < colours; ++c) {
          putSample(o + c * 2, true, nearestNonNegative(unitSample(rgb_[x * colours + c]) * 65535));
        }
        if (alpha)
          putSample(o + colours * 2, true, nearestNonNegative(floats_[x * stride + a] * 65535));
      }
      return;
    }
  }
}

}  // namespace psdhost
