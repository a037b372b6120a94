/*
 * Keeps one line of standard error up to date: update() returns the cursor to the line's start and
 * writes over it, and finish(), which the destructor also calls, erases whatever was drawn.
 */
#include "tools/progress.h"

#include <unistd.h>

#include <cstdio>

namespace psdtool {

ProgressBar::ProgressBar(std::string label, bool enabled)
    : label_(std::move(label)), enabled_(enabled) {}

ProgressBar::~ProgressBar() {
  finish();
}

void ProgressBar::update(int64_t done, int64_t total) {
  if (!enabled_ || total <= 0) return;
  const int percent = static_cast<int>(done * 100 / total);
  if (percent == percent_) return;
  percent_ = percent;
  constexpr int kWidth = 30;
  char bar[kWidth + 1];
  // Rounds down, so the bar is full only from 100 percent: 99 * 30 / 100 gives 29 marks.
  const int filled = percent * kWidth / 100;
  for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kWidth] = '\0';
  std::fprintf(stderr, "\r%s [%s] %3d%%", label_.c_str(), bar, percent);
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressBar::finish() {
  if (drawn_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
  drawn_ = false;
}

bool progressWanted(bool quiet, int64_t pixels) {
  return !quiet && pixels >= kProgressMinPixels && ::isatty(STDERR_FILENO) == 1;
}

}  // namespace psdtool
