/* Decodes a PSD file with stb_image (Debian's libstb-dev) as a black-box
 * reference for the interoperability tests.
 *
 *   stbdump FILE        8-bit samples
 *   stbdump -16 FILE    16-bit samples, written high byte first
 *
 * Prints "width height channels" on standard error and the decoded pixels,
 * rows top down, channels interleaved, on standard output. stb_image always
 * hands back four channels for a PSD file. */
#include <stdio.h>
#include <string.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PSD
#include <stb/stb_image.h>

int main(int argc, char** argv) {
  int wide = 0, w = 0, h = 0, n = 0;
  size_t count, i;
  void* pixels;
  const char* path;
  if (argc == 3 && strcmp(argv[1], "-16") == 0) {
    wide = 1;
    path = argv[2];
  } else if (argc == 2) {
    path = argv[1];
  } else {
    fprintf(stderr, "usage: stbdump [-16] FILE\n");
    return 2;
  }
  pixels = wide ? (void*)stbi_load_16(path, &w, &h, &n, 0) : (void*)stbi_load(path, &w, &h, &n, 0);
  if (!pixels) {
    fprintf(stderr, "%s: %s\n", path, stbi_failure_reason());
    return 1;
  }
  fprintf(stderr, "%d %d %d\n", w, h, n);
  count = (size_t)w * (size_t)h * (size_t)n;
  if (wide) {
    const stbi_us* s = (const stbi_us*)pixels;
    for (i = 0; i < count; ++i) {
      putchar(s[i] >> 8);
      putchar(s[i] & 0xff);
    }
  } else {
    fwrite(pixels, 1, count, stdout);
  }
  stbi_image_free(pixels);
  return 0;
}
