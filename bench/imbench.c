/* Decodes the merged image of a PSD file with ImageMagick's MagickWand into
 * 8-bit interleaved pixels and checksums them, for bench/compare.py. The
 * thread count and resource limits come from the environment the script
 * sets (MAGICK_THREAD_LIMIT, MAGICK_CONFIGURE_PATH). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <wand/MagickWand.h>

int main(int argc, char** argv) {
  MagickWand* wand;
  size_t w, h, i, size;
  unsigned char* pixels;
  unsigned long long sum = 0, word;
  const char* map = argc > 2 ? argv[2] : "RGB";
  if (argc < 2) return 2;
  MagickWandGenesis();
  wand = NewMagickWand();
  if (MagickReadImage(wand, argv[1]) == MagickFalse) {
    fprintf(stderr, "%s: cannot read\n", argv[1]);
    return 1;
  }
  MagickSetFirstIterator(wand);
  w = MagickGetImageWidth(wand);
  h = MagickGetImageHeight(wand);
  size = w * h * (map[1] == 0 ? 1 : 3);
  pixels = malloc(size);
  if (!pixels || MagickExportImagePixels(wand, 0, 0, w, h, map, CharPixel, pixels) == MagickFalse)
    return 1;
  /* The hosts' common checksum: 8-byte words added up, then the tail. */
  for (i = 0; i + 8 <= size; i += 8) {
    memcpy(&word, pixels + i, 8);
    sum += word;
  }
  for (; i < size; ++i) sum += pixels[i];
  printf("%llu\n", sum);
  free(pixels);
  DestroyMagickWand(wand);
  MagickWandTerminus();
  return 0;
}
