/* Prints what fltInfo reports for each file named on the command line. */
#include <stdio.h>
#include <string.h>

#include "fltkernel.h"
#include "psdfilter.h"

/* A file that fails is reported on standard error and the loop goes on; the exit status is 1 if at
   least one failed, and 0 when no file is named. */
int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    FilterFileInfo info;
    FilterInfoRequest request;
    int32_t handle = kernelOpenFile(argv[i], FLT_OPEN_BINARY, FLT_PERM_READ);
    if (handle < 0) {
      fprintf(stderr, "%s: cannot open\n", argv[i]);
      status = 1;
      continue;
    }
    memset(&info, 0, sizeof info);
    /* Gives printf a valid string even if fltInfo leaves the field alone. */
    strcpy(info.compression, "None");
    request.hostContext = 0;
    request.fileHandle = handle;
    request.fileInfo = &info;
    int32_t result = fltInfo(&request);
    /* Closed before the result is tested, so the failure path releases the handle too. */
    kernelCloseFile(handle);
    if (result != FLT_OK) {
      fprintf(stderr, "%s: fltInfo result %d\n", argv[i], (int)result);
      status = 1;
      continue;
    }
    printf("%s: %d x %d, %d bits per pixel, %d bytes unpacked, compression %s\n", argv[i],
           (int)info.width, (int)info.height, (int)info.bitsPerPixel, (int)info.imageSize,
           info.compression);
  }
  return status;
}
