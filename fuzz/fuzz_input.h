// Splits a fuzz input into the bytes of a file and trailing option bytes, so
// that one input carries both what the module reads and how the host calls it.
#ifndef PSDFILTER_FUZZ_FUZZ_INPUT_H
#define PSDFILTER_FUZZ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // Takes one byte from the end (0 when none is left).
  uint8_t takeBack() { return size_ ? data_[--size_] : 0; }
  uint32_t takeBack32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | takeBack();
    return v;
  }
  // Takes one byte from the front.
  uint8_t takeFront() {
    if (!size_) return 0;
    --size_;
    return *data_++;
  }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

// An invariant broken: a bug in the module. Crash so the fuzzer keeps the input.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace fuzz

#endif  // PSDFILTER_FUZZ_FUZZ_INPUT_H
