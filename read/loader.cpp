#include "read/loader.h"

namespace psdfilter {

// Not built yet: refuses every request without touching anything.
int32_t psdLoad(FilterLoadRequest*) {
  return FLT_E_OPEN;
}

}  // namespace psdfilter
