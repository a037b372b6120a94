/* Decodes a PSD file with stb_image (Debian's libstb) and checksums the
 * pixels, for bench/compare.py. */
#include <stdio.h>
#include <string.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PSD
#include <stb/stb_image.h>

int main(int argc, char** argv) {
  int w, h, n;
  unsigned char* pixels;
  unsigned long long sum = 0, word;
  size_t i, size;
  if (argc < 2) return 2;
  pixels = stbi_load(argv[1], &w, &h, &n, 0);
  if (!pixels) {
    fprintf(stderr, "%s: %s\n", argv[1], stbi_failure_reason());
    return 1;
  }
  size = (size_t)w * (size_t)h * (size_t)n;
  /* The hosts' common checksum: 8-byte words added up, then the tail. */
  for (i = 0; i + 8 <= size; i += 8) {
    memcpy(&word, pixels + i, 8);
    sum += word;
  }
  for (; i < size; ++i) sum += pixels[i];
  printf("%llu\n", sum);
  stbi_image_free(pixels);
  return 0;
}
