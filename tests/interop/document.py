"""docs/compatibility.md, made from the same case tables and peer roles that
the checks run.
"""

from peers import CODE_NAME, LIMITS, PEERS, PEER_NAME, read, write
from corpus import REFUSE_CASES, WRITE_KINDS, read_cases, read_roles, write_cases, write_roles


REFRESH = "/usr/bin/python3 tests/interop/interop.py doc --write docs/compatibility.md"

# ---------------------------------------------------------------------------
# The document


CELL_OK = "✓"


def cell(role):
    if role is None:
        return CELL_OK
    compares = LIMITS[role].compares
    if compares == "all":
        return f"{CELL_OK} [{role}]"
    if compares == "part":
        return f"partly [{role}]"
    return f"✗ [{role}]"


def group_rows(cases, roles_of, label_of):
    groups = {}
    order = []
    for c in cases:
        roles = roles_of(c)
        key = (label_of(c), tuple(cell(roles[p]) for p in PEERS))
        if key not in groups:
            groups[key] = []
            order.append(key)
        groups[key].append(f"{c.width}x{c.height}" + ("" if not getattr(c, "runs", False)
                                                      else " runs"))
    return [(label, sizes_join(groups[(label, cells)]), cells) for label, cells in order]


def sizes_join(sizes):
    seen = []
    for s in sizes:
        if s not in seen:
            seen.append(s)
    return ", ".join(seen)


# What the host makes of the modes fltInfo refuses (host/colour.h); the
# conversions are checked against LittleCMS by host.ColourTest.
COLOUR_SECTION = """
## Colour modes the host reads through the loader (`host/colour.h`)

The module's information query refuses every colour mode above RGB (the table
above), but its loader hands over the rows of any mode and depth. The host
describes such files itself and loads them through `fltLoad`; psdtool, the
desktop loader and the Python binding then show:

| file | shown as | how |
|---|---|---|
| CMYK, 8 or 16 bits, with a CMYK profile (resource 1039) | RGB at the file's depth, sRGB | LittleCMS 2: the embedded profile to sRGB, relative colorimetric with black-point compensation, the stored (inverted) samples as they are |
| CMYK without a profile, or with one that is not a CMYK profile LittleCMS reads | RGB, sRGB | R = (1 - C)(1 - K), G = (1 - M)(1 - K), B = (1 - Y)(1 - K), with a warning |
| Lab, 8 or 16 bits | RGB at the file's depth, sRGB | LittleCMS's D50 Lab profile to sRGB, in floating point; 8 bits: L 0..255 for 0..100, a and b 128 for 0; 16 bits: LittleCMS's encoding (0x8080 for 0) |
| Grayscale or RGB, 32 bits (floats) | 16-bit grey or RGB, sRGB's tone curve | linear light: the embedded profile (or linear sRGB, linear grey without one, with a warning) to sRGB in floating point; NaN as 0, +inf as 1, -inf as 0 before, clamped to 0..1 after |
| Duotone, 8 or 16 bits | grey at the file's depth | the stored tone values; the inks of the colour-mode data are not rendered |
| Multichannel, 8 or 16 bits | grey at the file's depth | the first channel; `info` names the others |

What applies to which mode:

- Transparency: the rules of the next section apply to Lab (its fourth channel),
  Duotone and 32-bit files as to Grayscale and RGB. CMYK's transparency is its
  fifth channel, beyond the four the module reads: dropped, with a warning.
  Multichannel has no transparency (every channel is a colour channel).
- The white matte: looked for and un-blended on the stored samples, before
  conversion, with each channel's own white: L = 100 with a and b at their
  middle code for Lab, 1.0 for 32-bit floats (values above 1 are not taken as
  a sign of straight colours there; the conversion clamps). Duotone is
  un-blended as grey.
- Profiles: the converted pixels are sRGB, and are tagged so (an `sRGB` chunk
  in PNGs, LittleCMS's sRGB profile in the desktop loader's `icc-profile` option
  and in the Python binding's `icc_profile`); the file's own profile, which
  described the stored samples, is not passed on. Duotone and Multichannel keep
  the file's profile, as Grayscale does.
- ZIP-coded composites stay refused, and large documents (version 2) are not read.
- The CMYK transform is not LittleCMS's optimised one: its 16-bit table,
  resampled from the whole conversion and clipped at its grid's nodes, landed
  up to 7 levels (8-bit) off its own double-precision conversion on dark and
  out-of-gamut colours of the tests' press profile (8-bit transforms are
  coarser still). Images below 4.7 million pixels are converted pixel by pixel
  (`cmsFLAGS_NOOPTIMIZE`: within rounding); larger ones through a grid of the
  same conversion, 33 stored values per ink, in linear light and unclipped,
  interpolated per pixel (tetrahedral in C, M, Y, linear in K) and clipped only
  then (`host/colour.h`, `CmykEvaluation`).
- A CMYK profile with only a perceptual table (Ghostscript's, which Krita
  embeds) is used for relative colorimetric too, as LittleCMS does.
- 16-bit Lab files are read on LittleCMS's scale, where a and b are 0 at 0x8080,
  as Krita writes them (its neutral greys are stored at 0x8080); a writer that
  stored 0x8000 for 0 would be read half a unit of a and b off.

Against LittleCMS called directly in double precision on the same samples,
unoptimised, same profiles and intent (`host.ColourTest`, files from the test
builders, a CMYK CLUT profile made in the test): CMYK 8 and 16 bits, Lab 8 and
16 bits, grey and RGB at 32 bits (NaN, infinities, values above 1 and below 0
among them), Lab 16 with transparency un-blended from white; 549 to 1,647
samples each, 16,000 in all. The largest difference over every sample is 0.50
level at 8 bits (the output's rounding), 0.002 level at 16 bits, 0.08 level for
the un-blended Lab; through the CMYK grid 0.68 level. Krita 5's CMYK 8/16 and
Lab 8/16 files (`tests/fixtures/peers/`, 2,304 samples each, Ghostscript's CMYK
and SWOP profiles embedded): 0.50 level per pixel; through the grid 0.71 and
0.14 level with the CMYK profile, 1.85 with the SWOP one, whose conversion
bends inside the grid's cells (`host.ColourTest`; `tool.peer_colours` checks
psdtool's PNGs of the same files within 2 levels).

The peers on the same kind of files (64 x 48 pixels of random samples, psdtool's
output compared sample by sample at 8 bits; measured by hand when the host
learnt these modes, not rechecked by a test):

| file | ImageMagick 6.9 (`convert`) | ImageMagick with `-intent Relative -black-point-compensation -profile sRGB.icc` | psd-tools 1.9 |
|---|---|---|---|
| CMYK 8 and 16 bits, press profile embedded | the naive formula, profile ignored: up to 67 levels off, 32 on average | within 1 level (it uses LittleCMS too) | the naive formula: up to 66 levels off |
| CMYK 8 bits, no profile | within 1 level (the same formula) | within 1 level | equal |
| Lab 8 and 16 bits | up to 163 levels off (2.9 on average), on colours outside sRGB | the same | up to 44 levels off (0.5 on average), on colours outside sRGB |
| RGB 32 bits, no profile | the linear values as if they were sRGB: up to 74 levels darker, 49 on average | the same | the same |

Qt's PSD reader was not at hand to compare.
"""


def document():
    lines = []
    add = lines.append
    add("# Compatibility with independent PSD readers and writers")
    add("")
    add("Generated by `tests/interop/interop.py` from the cases and peer roles that the")
    add("interoperability tests (`ctest -L interop`) run; `interop.compatibility_doc` fails")
    add("when this file differs from what the script generates. Refresh it with")
    add("")
    add(f"    {REFRESH}")
    add("")
    add("Peers, all from Debian: ImageMagick 6.9 (`imagemagick`, run as `convert`), Pillow")
    add("(`python3-pil`), psd-tools (`python3-psd-tools`, its image data decoder) and stb_image")
    add("(`libstb-dev`, through `tests/interop/stbdump.c`). GIMP and GraphicsMagick are not")
    add("installed on the project's machines and are not used for the corpus; a few files")
    add("that GIMP 2.10 and Krita 5 wrote are committed (below). Pillow has no PSD writer")
    add("(checked), so the corpus is written by ImageMagick and psd-tools.")
    add("")
    add("Cells: ✓ the peer's decoded pixels equal the module's rows byte for byte (for Bitmap")
    add("files ImageMagick and Pillow compare the pixel bits, psd-tools every byte including")
    add("the padding bits); `✓ [limit]` all pixels compared in the way that the limit leaves")
    add("open; `partly [limit]` the part that the limit leaves comparable is compared;")
    add("`✗ [limit]` the peer cannot read the file. Every bracketed limit is verified on every")
    add("file where it is claimed (a test fails if the peer stops showing it), so this table")
    add("cannot go stale.")
    add("")
    add("## Reading what others write (`fltLoad`)")
    add("")
    add("For every file the rows that `fltLoad` delivers, interleaved as they cross the")
    add("boundary, equal the merged image as decoded by at least two peers. 16-bit samples stay")
    add("big-endian as in the file; Bitmap rows are packed bits, 1 = black. Files written by")
    add("ImageMagick from raw pixels are also compared with those pixels. All heights are 5")
    add("unless a size says otherwise.")
    add("")
    add("| file | written by | coding | sizes | " + " | ".join(PEER_NAME[p] for p in PEERS) + " |")
    add("|---|---|---|---|" + "---|" * len(PEERS))
    writers = {"im": "ImageMagick", "pt": "psd-tools"}
    cases = read_cases()
    for label, sizes, cells in group_rows(
            cases, read_roles,
            lambda c: (c.kind.label, writers[c.writer], c.compression)):
        kind, writer, comp = label
        coding = "run-length" if comp == "rle" else "raw"
        add(f"| {kind} | {writer} | {coding} | {sizes} | " + " | ".join(cells) + " |")
    add("")
    add("## Being read by others (`fltSave`)")
    add("")
    add("Files written by `fltSave` through a minimal host (`tests/interop/psdraw.cpp`),")
    add("always run-length coded, decode in each peer to exactly the pixels saved, and read")
    add("back through `fltLoad` unchanged. `runs`: rows made of runs of 200 to 700 equal")
    add("bytes (pixels for 8 and 24 bits, bytes of packed pixels for Bitmap), so that runs are")
    add("split at 127; `--bottom-up`: the host's bitmap is stored last row first (`rowOrder` 2);")
    add("`--black-first`: a 1-bit bitmap whose palette is black, white, so the saver inverts")
    add("its bits. Bitmap rows are saved with their padding bits set.")
    add("")
    add("| file | host | sizes | " + " | ".join(PEER_NAME[p] for p in PEERS) + " |")
    add("|---|---|---|" + "---|" * len(PEERS))
    for label, sizes, cells in group_rows(
            write_cases(), write_roles, lambda c: (WRITE_KINDS[c.kind], c.option or "")):
        kind, option = label
        add(f"| {kind} | {('`' + option + '`') if option else 'plain'} | {sizes} | "
            + " | ".join(cells) + " |")
    add("")
    add("## Refusals, and files that are not read (`fltInfo`, `fltLoad`)")
    add("")
    add("The host (`psdraw load`) reports the same code and delivers no row; `psdtool info`")
    add("exits with 3 and says so in one line that names the file (\"not a PSD file\").")
    add("The colour modes that `fltInfo` refuses are still read by the host through")
    add("`fltLoad` (next but one section), and `psdtool info` describes them with")
    add("status 0.")
    add("A Multichannel or Duotone file is made from a Grayscale one by changing its mode")
    add("field, as no peer here writes those modes.")
    add("")
    add("| file | made by | `fltInfo` result | image delivered by `fltLoad` |")
    add("|---|---|---|---|")
    for c in REFUSE_CASES:
        add(f"| {c.what} | {c.made_by} | `{CODE_NAME[c.code]}` ({c.code}) | "
            f"{'yes' if c.loads else 'no'} |")
    add("")
    add("## What the picture means: transparency and the white matte (`host/`)")
    add("")
    add("The rows above are the stored samples. What they mean, as psdtool, the desktop")
    add("loader and the Python binding show it, is decided in `host/` (rules in")
    add("`docs/decisions.md`): which extra channel is the transparency, and whether the")
    add("colours of partly transparent pixels were blended over white and are to be")
    add("un-blended. The files in `tests/tool/fixtures/` were written by GIMP 2.10 and Krita 5")
    add("(`make_fixtures.sh`) from the same straight pixels; `tool.peer_files` checks every")
    add("claim here.")
    add("")
    add("| file | stored colours | psdtool `topng` | ImageMagick | psd-tools |")
    add("|---|---|---|---|---|")
    add("| GIMP, RGBA | blended over white | un-blended: the source pixels within rounding "
        "| un-blended (within a level of psdtool) | un-blended (within a level of psdtool) |")
    add("| GIMP, grey + alpha | blended over white | un-blended | the stored grey levels "
        "(not un-blended), and an alpha of its own for some pixels | the stored grey levels |")
    add("| Krita, RGBA, 8 and 16 bits | straight | kept: the source pixels exactly "
        "| un-blended anyway: wrong colours | un-blended anyway: wrong colours |")
    add("| Krita, grey + alpha | straight | kept | the stored grey levels | the stored grey levels |")
    add("| 16-bit RGBA, no layers, blended (made by the test) | blended over white "
        "| un-blended at 16 bits | no alpha, the stored colours | un-blended after cutting to "
        "8 bits (up to 4 levels off at alpha 30) |")
    add("")
    add("ImageMagick and psd-tools un-blend RGB composites whatever the writer did, which")
    add("ruins straight ones: Krita's red 255, 0, 0 at alpha 204 comes out 255, 191, 191 from")
    add("ImageMagick, its grey 128, 128, 128 at alpha 64 comes out black from psd-tools.")
    add("Neither un-blends grey + alpha. psdtool tells the two kinds apart from the pixels")
    add("(`--matte auto`) and can be told (`--matte white`, `--matte none`).")
    add("")
    for line in COLOUR_SECTION.strip("\n").split("\n"):
        add(line)
    add("")
    add("## Limits of the peers")
    add("")
    add("None of these is a fault of the module; each is checked where the tables claim it.")
    add("")
    for key, limit in LIMITS.items():
        add(f"- `{key}`: {limit.text}.")
    add("- psd-tools writes Bitmap images (`frompil` of a mode \"1\" image) with depth 8, which")
    add("  is not a Bitmap file (checked); such files are not part of the corpus.")
    add("- ImageMagick sets the padding bits of its Bitmap rows to 1 (checked); the module hands")
    add("  them on as they are, and psd-tools, which compares whole bytes, agrees.")
    add("- psd-tools writes ZIP-compressed merged image data (compression 2 and 3) when asked;")
    add("  of the peers only psd-tools reads it back (ImageMagick: \"CompressionNotSupported\",")
    add("  Pillow: \"cannot load this image\", stb_image: \"wrong color format\" or \"bad")
    add("  compression\"; checked). The module takes every non-zero compression word as")
    add("  run-length coding, so `fltInfo` reports such a file as \"Run Length\" with `FLT_OK`,")
    add("  and `fltLoad` then fails (`FLT_E_READ` on these files: the zlib stream read as a")
    add("  byte-count table points past the end of the file) and delivers no image.")
    add("- ImageMagick 6.9 writes a Lab image as an RGB file (mode 3; checked), so the Lab")
    add("  refusal uses a file written by psd-tools.")
    add("")
    return "\n".join(lines)


def part_doc(args):
    text = document()
    if args.write:
        write(args.write, text.encode())
        print(f"wrote {args.write}")
        print("1 passed, 0 failed")
        return 0
    try:
        committed = read(args.check).decode()
    except OSError as e:
        print(f"FAIL compatibility_doc: {e}; make it with: {REFRESH}")
        print("0 passed, 1 failed")
        return 1
    if committed != text:
        import difflib
        for line in difflib.unified_diff(committed.splitlines(), text.splitlines(),
                                         "committed", "generated", lineterm="", n=1):
            print(line)
        print(f"FAIL compatibility_doc: {args.check} differs from the tests; refresh it with: "
              f"{REFRESH}")
        print("0 passed, 1 failed")
        return 1
    print("1 passed, 0 failed")
    return 0
