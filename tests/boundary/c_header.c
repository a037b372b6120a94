/* Compiles the public headers as C and calls the module through them. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "fltkernel.h"
#include "psdfilter.h"

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "c_header_probe.bin";
  FilterFileInfo fileInfo;
  FilterInfoRequest request;
  /* Assigning to the typedef makes the C compiler check fltInfo's signature against FltInfoFn. */
  FltInfoFn info = fltInfo;
  int32_t handle;
  int32_t result;

  if (DllMain(NULL, 1, NULL) != 1) return 1;
  if (sizeof(PaletteBlock) != 8 + 256 * 4) return 1;

  handle = kernelOpenFile(
      path, FLT_OPEN_BINARY | FLT_OPEN_READWRITE | FLT_OPEN_CREATE | FLT_OPEN_TRUNCATE,
      FLT_PERM_WRITE);
  if (handle < 0) return 1;
  if (kernelWriteFile(handle, "8BPS", 4) != 4) return 1;
  /* The fill pattern makes a write to format visible: after the failed call it must still read
     0x55555555, four untouched 0x55 bytes. */
  memset(&fileInfo, 0x55, sizeof fileInfo);
  request.hostContext = 0;
  request.fileHandle = handle;
  request.fileInfo = &fileInfo;
  result = info(&request);
  kernelCloseFile(handle);
  /* Closed and removed before the result is judged, so a wrong result leaves no probe file behind. */
  remove(path);
  if (result != FLT_E_READ || fileInfo.format != 0x55555555) {
    fprintf(stderr, "fltInfo on a 4-byte file gave %d\n", (int)result);
    return 1;
  }
  return 0;
}
