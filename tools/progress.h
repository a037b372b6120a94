// A progress bar on standard error, for images that take more than a moment.
#ifndef PSDTOOL_PROGRESS_H
#define PSDTOOL_PROGRESS_H

#include <cstdint>
#include <string>

namespace psdtool {

// Images of at least this many pixels get a progress bar.
inline constexpr int64_t kProgressMinPixels = int64_t(1) << 22;

class ProgressBar {
 public:
  // Draws only when enabled; see progressWanted.
  ProgressBar(std::string label, bool enabled);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Redraws when the percentage changes.
  void update(int64_t done, int64_t total);
  // Clears the bar's line.
  void finish();

 private:
  std::string label_;
  bool enabled_;
  bool drawn_ = false;
  int percent_ = -1;
};

// A bar is wanted when not --quiet, standard error is a terminal and the
// image has at least kProgressMinPixels pixels.
bool progressWanted(bool quiet, int64_t pixels);

}  // namespace psdtool

#endif  // PSDTOOL_PROGRESS_H
