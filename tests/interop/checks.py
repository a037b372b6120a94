"""The checks: each part (read, write, refuse) runs its cases against the
module and the peers and collects the results.
"""
import concurrent.futures
import json
import os
import struct

from peers import (
    CODE_NAME, Config, DECODERS, FLT_E_COLOR_MODE, FLT_E_FORMAT, FLT_OK, LIMITS, Missing,
    PEER_NAME, Picture, Refused, refuses_saying, decode_ours, decode_pillow, decode_psdtools,
    first_difference, header, mask_padding, pack_bits, pixel_split, read, run, write)
from corpus import (
    REFUSE_CASES, hash_name, make_read_file, palette_for, read_cases, read_roles,
    source_pixels, write_cases, write_roles)


# Checks


class Results:
    def __init__(self):
        self.items = []  # (status, name, message)

    def add(self, status, name, message=""):
        self.items.append((status, name, message))

    def finish(self):
        counts = {"PASS": 0, "FAIL": 0, "SKIP": 0}
        for status, name, message in self.items:
            counts[status] += 1
            if status == "FAIL" or os.environ.get("INTEROP_VERBOSE"):
                print(f"{status} {name}" + (f": {message}" if message else ""))
        skipped = [m for s, _, m in self.items if s == "SKIP"]
        for m in sorted(set(skipped)):
            print(f"note: {sum(1 for x in skipped if x == m)} checks skipped: {m}")
        print(f"{counts['PASS']} passed, {counts['FAIL']} failed, {counts['SKIP']} skipped")
        return 1 if counts["FAIL"] else 0


def attempt(results, name, fn):
    try:
        note = fn()
        results.add("PASS", name, note or "")
        return True
    except Missing as e:
        if os.environ.get("CI"):
            results.add("FAIL", name, f"{e} (a missing peer fails under CI)")
        else:
            results.add("SKIP", name, str(e))
    except (AssertionError, Refused, RuntimeError, ValueError, OSError) as e:
        results.add("FAIL", name, str(e))
    return False


def compare(ours, theirs, what, bits_only=False):
    """Raises AssertionError at the first difference between two Pictures."""
    if (theirs.width, theirs.height) != (ours.width, ours.height):
        raise AssertionError(f"{what}: size {theirs.width}x{theirs.height}, "
                             f"ours {ours.width}x{ours.height}")
    if len(theirs.planes) < len(ours.planes):
        raise AssertionError(f"{what}: {len(theirs.planes)} channels, ours {len(ours.planes)}")
    for c, (a, b) in enumerate(zip(ours.planes, theirs.planes)):
        if bits_only:
            a, b = mask_padding(a, ours.width, ours.height), mask_padding(b, ours.width,
                                                                         ours.height)
        diff = first_difference(a, b, ours.row_bytes)
        if diff:
            raise AssertionError(f"{what}: channel {c}, {diff}")
    extra = theirs.planes[len(ours.planes):]
    if extra and len(theirs.planes) == 4 and len(ours.planes) == 3:
        # stb_image always hands back four channels; the fourth must be opaque.
        full = b"\xff" * theirs.sample
        if extra[0] != full * (len(extra[0]) // theirs.sample):
            raise AssertionError(f"{what}: an added fourth channel that is not opaque")
    if ours.palette is not None and theirs.palette is not None:
        if ours.palette != theirs.palette:
            i = next(i for i, (x, y) in enumerate(zip(ours.palette, theirs.palette)) if x != y)
            raise AssertionError(f"{what}: palette entry {i}: {theirs.palette[i]}, "
                                 f"ours {ours.palette[i]}")


def check_peer(ours, path, peer, role, bitmap):
    """One peer on one file, ours being the expected picture: an oracle
    compares every byte (for Bitmap files ImageMagick and Pillow the pixel
    bits), a limit is verified and compares what it leaves comparable."""
    if role is None:
        theirs = DECODERS[peer](path)
        compare(ours, theirs, PEER_NAME[peer], bits_only=bitmap and peer != "psdtools")
        return "bytes equal"
    LIMITS[role].verify(path, ours, None)
    if role == "pt-im-layers":
        compare(ours, decode_psdtools(path, sections_only=True), "psd-tools image data")
        return "limit shown; image data bytes equal"
    if role == "pil-bitmap":
        compare(ours, decode_pillow(path), "Pillow bits", bits_only=True)
        return "limit shown; bits equal"
    return "limit shown" + ("; the rest compared" if LIMITS[role].compares else "")


def confirms(role):
    """Whether a peer in this role compared the file's pixels (all or part)."""
    return role is None or LIMITS[role].compares is not None


def expected_color_fields(mode, palette):
    if mode == 0:
        return 2, [(255, 255, 255), (0, 0, 0)]
    if mode == 1:
        return 256, [(i, i, i) for i in range(256)]
    if mode == 2:
        return 256, palette
    return 0, None


def part_read(results):
    work = Config.work
    cases = read_cases()
    paths = {}

    def make(case):
        try:
            paths[case.name] = make_read_file(case, work)
            return None
        except Exception as e:
            return e

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs()) as pool:
        made = list(pool.map(make, cases))

    # psd-tools writes its Bitmap files with depth 8; they are not used.
    def pt_bitmap_depth():
        Config.require("psdtools")
        Config.require("pillow")
        from PIL import Image
        from psd_tools import PSDImage
        path = os.path.join(work, "pt-bitmap.psd")
        im = Image.frombytes("1", (16, 2), bytes([0xF0, 0x0F, 0xAA, 0x55]))
        PSDImage.frompil(im).save(path)
        h = header(path)
        if (h["mode"], h["depth"]) != (0, 8):
            raise AssertionError(f"psd-tools now writes Bitmap as mode {h['mode']} depth "
                                 f"{h['depth']}; add it to the corpus")
        return "psd-tools writes Bitmap with depth 8 (not a Bitmap file): not in the corpus"
    attempt(results, "corpus.psd-tools-bitmap-depth", pt_bitmap_depth)

    def pillow_writes_no_psd():
        Config.require("pillow")
        from PIL import Image
        path = os.path.join(work, "pillow.psd")
        try:
            Image.new("L", (2, 2)).save(path, "PSD")
        except (KeyError, ValueError, OSError):
            return "Pillow has no PSD writer: not a corpus writer"
        raise AssertionError("Pillow now writes PSD files; add it to the corpus writers")
    attempt(results, "corpus.pillow-writes-no-psd", pillow_writes_no_psd)

    def one(case, error):
        out = Results()
        if error is not None:
            attempt(out, f"read.{case.name}.make", lambda: reraise(error))
            return out
        path = paths[case.name]
        holder = {}

        def load():
            holder["ours"] = ours = decode_ours(path)
            count, pal = expected_color_fields(case.kind.mode, None)
            if ours.info["colorCount"] != count:
                raise AssertionError(f"colorCount {ours.info['colorCount']}, expected {count}")
            if case.kind.mode in (0, 1) and ours.palette != pal:
                raise AssertionError("palette is not the one of the mode")
            if case.kind.mode == 3 and ours.palette:
                raise AssertionError("an RGB file got a palette")
            return None
        if not attempt(out, f"read.{case.name}.fltLoad", load):
            return out
        ours = holder["ours"]

        def info():
            got = json.loads(run([Config.psdraw, "info", path]).stdout.decode())
            rle = case.compression == "rle"
            if (got["result"], got["width"], got["height"]) != (FLT_OK, case.width, case.height):
                raise AssertionError(f"fltInfo: {got}")
            if (got["compression"] == "Run Length") != rle:
                raise AssertionError(f"fltInfo compression {got['compression']!r}")
        attempt(out, f"read.{case.name}.fltInfo", info)

        if case.kind.name != "indexed":
            # The writer kept the pixels it was given (a sanity check of the
            # corpus, not of a peer).
            def source():
                src = read(case.source)
                k = case.kind
                if k.name == "bitmap":
                    want = Picture(case.width, case.height, 1,
                                   [pack_bits([v < 128 for v in src], case.width, case.height)])
                    compare(ours, want, "source", bits_only=True)
                    # ImageMagick sets the padding bits; they arrive as they are.
                    tail = case.width % 8
                    if tail:
                        rb = ours.row_bytes
                        pad = 0xFF >> tail
                        for r in range(case.height):
                            if ours.planes[0][r * rb + rb - 1] & pad != pad:
                                raise AssertionError(f"row {r}: padding bits not all set")
                else:
                    want = Picture(case.width, case.height, k.depth,
                                   pixel_split(src, case.width, case.height,
                                               2 if k.depth == 16 else 1, k.channels))
                    compare(ours, want, "source")
            attempt(out, f"read.{case.name}.source", source)

        oracles, skipped = 0, []
        for peer, role in read_roles(case).items():
            ok = attempt(out, f"read.{case.name}.{peer}",
                         lambda p=peer, r=role: check_peer(ours, path, p, r,
                                                           case.kind.mode == 0))
            if ok and confirms(role):
                oracles += 1
            if out.items[-1][0] == "SKIP" and confirms(role):
                skipped.append(peer)

        def enough():
            if oracles >= 2:
                return f"{oracles} peers"
            if oracles + len(skipped) >= 2:
                raise Missing(skipped[0])
            raise AssertionError(f"only {oracles} peer(s) confirmed the rows")
        attempt(out, f"read.{case.name}.two-peers", enough)
        return out

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs()) as pool:
        for sub in pool.map(one, cases, made):
            results.items += sub.items


def part_write(results):
    work = Config.work

    def one(case):
        out = Results()
        w, h = case.width, case.height
        seed = hash_name(case.name)
        path = os.path.join(work, case.name + ".psd")
        raw = os.path.join(work, case.name + ".raw")
        pal = None
        if case.kind == "bitmap":
            grey = source_pixels("bitmap", w, h, seed, case.runs)
            black = [v < 128 for v in grey]
            rows = pack_bits(black, w, h)
            # Padding bits are the host's business; make them ones to show
            # that no peer takes them for pixels.
            if w % 8:
                rows = bytearray(rows)
                rb = (w + 7) // 8
                for r in range(h):
                    rows[r * rb + rb - 1] |= 0xFF >> (w % 8)
                rows = bytes(rows)
            expected = Picture(w, h, 1, [rows])
            mode, depth, channels = 0, 1, 1
        elif case.kind == "gray":
            rows = source_pixels("gray", w, h, seed, case.runs)
            expected = Picture(w, h, 8, [rows])
            mode, depth, channels = 1, 8, 1
        elif case.kind == "indexed":
            rows = source_pixels("indexed", w, h, seed, case.runs)
            pal = palette_for(seed)
            expected = Picture(w, h, 8, [rows], pal)
            mode, depth, channels = 2, 8, 1
        else:
            rows = source_pixels("rgb", w, h, seed, case.runs)
            expected = Picture(w, h, 8, pixel_split(rows, w, h, 1, 3))
            mode, depth, channels = 3, 8, 3
        write(raw, rows)
        cmd = [Config.psdraw, "save", str(case.bits), str(w), str(h), raw, path]
        if pal is not None:
            pal_path = raw + ".pal"
            write(pal_path, bytes(v for e in pal for v in e))
            cmd += ["--indexed", pal_path]
        if case.option:
            cmd.append(case.option)

        def save():
            p = run(cmd, check=False)
            if p.returncode != 0:
                raise AssertionError(p.stderr.decode(errors="replace").strip())
            got = header(path)
            want = {"signature": b"8BPS", "version": 1, "mode": mode, "depth": depth,
                    "channels": channels, "width": w, "height": h}
            if any(got[f] != v for f, v in want.items()):
                raise AssertionError(f"header {got}, expected {want}")
        if not attempt(out, f"write.{case.name}.fltSave", save):
            return out

        def round_trip():
            ours = decode_ours(path)
            compare(expected, ours, "fltLoad")
        attempt(out, f"write.{case.name}.fltLoad", round_trip)

        for peer, role in write_roles(case).items():
            attempt(out, f"write.{case.name}.{peer}",
                    lambda p=peer, r=role: check_peer(expected, path, p, r,
                                                      case.kind == "bitmap"))
        return out

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs()) as pool:
        for sub in pool.map(one, write_cases()):
            results.items += sub.items


def make_refuse_file(case, work):
    path = os.path.join(work, case.name + (".png" if case.name == "png" else ".psd"))
    rgb = os.path.join(work, "refuse.rgb")
    if not os.path.exists(rgb):
        write(rgb, source_pixels("rgb8", 9, 4, 5))
    size = ["-size", "9x4", "-depth", "8", "rgb:" + rgb]
    if case.name == "cmyk-im":
        Config.require("imagemagick")
        run(["convert"] + size + ["-colorspace", "CMYK", path])
    elif case.name == "lab-im":
        Config.require("imagemagick")
        run(["convert"] + size + ["-colorspace", "Lab", path])
    elif case.name.startswith("zip-pt"):
        Config.require("psdtools")
        Config.require("pillow")
        from PIL import Image
        from psd_tools import PSDImage
        from psd_tools.constants import Compression
        im = Image.frombytes("RGB", (9, 4), read(rgb))
        if case.name == "zip-pt-gray":
            im, compression = im.convert("L"), Compression.ZIP
        else:
            compression = Compression.ZIP_WITH_PREDICTION
        PSDImage.frompil(im, compression=compression).save(path)
        case.source = im.tobytes()
    elif case.name.startswith(("cmyk-pt", "lab-pt")):
        Config.require("psdtools")
        Config.require("pillow")
        from PIL import Image
        from psd_tools import PSDImage
        from psd_tools.constants import Compression
        im = Image.frombytes("RGB", (9, 4), read(rgb))
        im = im.convert("CMYK" if case.name.startswith("cmyk") else "LAB")
        PSDImage.frompil(im, compression=Compression.RLE if case.name.endswith("rle")
                         else Compression.RAW).save(path)
    elif case.name in ("multichannel", "duotone"):
        Config.require("imagemagick")
        run(["convert"] + size + ["-colorspace", "Gray", path])
        data = bytearray(read(path))
        data[24:26] = struct.pack(">H", 7 if case.name == "multichannel" else 8)
        write(path, bytes(data))
    elif case.name == "psb":
        Config.require("imagemagick")
        run(["convert"] + size + ["PSB:" + path])
    elif case.name == "png":
        Config.require("imagemagick")
        run(["convert"] + size + [path])
    else:
        write(path, b"This is not a PSD file, only text that is long enough to read.\n"[:64])
    return path


# What psdtool's one-line message must say for each refusal.
TOOL_SAYS = {FLT_E_COLOR_MODE: "unsupported colour mode", FLT_E_FORMAT: "not a PSD file"}


def part_refuse(results):
    work = Config.work
    for case in REFUSE_CASES:
        holder = {}

        def make(c=case):
            holder["path"] = make_refuse_file(c, work)
            if c.name in ("cmyk-im", "cmyk-pt-raw", "cmyk-pt-rle", "lab-pt", "lab-im"):
                want = {"lab-pt": 9, "lab-im": 3}.get(c.name, 4)
                if header(holder["path"])["mode"] != want:
                    raise AssertionError(f"the writer did not write mode {want}")
            if c.name == "psb" and header(holder["path"])["version"] != 2:
                raise AssertionError("ImageMagick did not write version 2")
        if not attempt(results, f"refuse.{case.name}.make", make):
            continue
        path = holder["path"]

        def info(c=case):
            p = run([Config.psdraw, "info", path])
            got = json.loads(p.stdout.decode())
            if got["result"] != c.code:
                raise AssertionError(f"fltInfo gave {got['result']} ({got['name']}), "
                                     f"expected {c.code} ({CODE_NAME[c.code]})")
            return got["name"]
        attempt(results, f"refuse.{case.name}.fltInfo", info)

        def load(c=case):
            p = run([Config.psdraw, "load", path], check=False)
            message = p.stderr.decode(errors="replace").strip()
            if c.loads:
                if p.returncode != 0:
                    raise AssertionError(message)
                return "loaded"
            # A ZIP stream taken for byte counts asks for more than the file holds.
            said = CODE_NAME[c.code] if c.code != FLT_OK else "fltLoad result -7 (FLT_E_READ)"
            if p.returncode != 1 or said not in message or p.stdout:
                raise AssertionError(f"psdraw load: exit {p.returncode}, {message}")
            return message
        attempt(results, f"refuse.{case.name}.host", load)

        if case.name.startswith("zip-pt"):
            # Only psd-tools reads what it wrote; the other peers refuse too.
            def peers(c=case):
                got = decode_psdtools(path)
                h = header(path)
                want = pixel_split(c.source, 9, 4, 1, h["channels"])
                if got.planes[:h["channels"]] != [bytes(x) for x in want]:
                    raise AssertionError("psd-tools does not read back its own ZIP file")
                for peer in ("pillow", "stb", "imagemagick"):
                    refuses_saying(peer)(path, None, None)
                return "psd-tools reads it; Pillow, stb_image and ImageMagick refuse it"
            attempt(results, f"refuse.{case.name}.peers", peers)

        if Config.psdtool:
            def tool(c=case):
                p = run([Config.psdtool, "info", path], check=False)
                message = p.stderr.decode(errors="replace").strip()
                if c.code == FLT_OK:
                    if p.returncode != 0:
                        raise AssertionError(f"psdtool info: exit {p.returncode}: {message}")
                    return "described"
                if c.code == FLT_E_COLOR_MODE:
                    # A PSD file of another colour mode is described from its
                    # header, with the module's refusal beside it.
                    said = p.stdout.decode(errors="replace")
                    if p.returncode != 0 or message or TOOL_SAYS[c.code] not in said:
                        raise AssertionError(f"psdtool info: exit {p.returncode}, {message!r}, "
                                             f"output {said!r}")
                    return next(line.strip() for line in said.splitlines()
                                if TOOL_SAYS[c.code] in line)
                if p.returncode != 3 or len(message.splitlines()) != 1:
                    raise AssertionError(f"psdtool info: exit {p.returncode}, {message!r}")
                if path not in message or TOOL_SAYS[c.code] not in message:
                    raise AssertionError(f"psdtool info says {message!r}; expected the file "
                                         f"name and {TOOL_SAYS[c.code]!r}")
                return message
            attempt(results, f"refuse.{case.name}.psdtool", tool)


def reraise(error):
    raise error


def jobs():
    return max(2, min(8, os.cpu_count() or 2))
