#include "write/saver.h"

namespace psdfilter {

// Not built yet: refuses every request without calling anything.
int32_t psdSave(FilterSaveRequest*) {
  return FLT_E_CREATE;
}

}  // namespace psdfilter
