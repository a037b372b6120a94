// Links the installed module and kernel and makes one call through each.
#include <fltkernel.h>
#include <psdfilter.h>

int main() {
  FilterInfoRequest request{};
  request.fileHandle = -1;  // no file: the query's first read fails
  FilterFileInfo info{};
  request.fileInfo = &info;
  void* block = kernelAlloc(16);
  kernelFree(block);
  return fltInfo(&request) == FLT_E_READ && block != nullptr ? 0 : 1;
}
