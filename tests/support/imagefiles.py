"""Small PNG and PSD writers shared by the tool tests, the benchmarks and the
fuzz seed builder. Each writes exactly the bytes asked for, nothing clever:
the files are inputs whose every byte the caller chooses. Beside packbits,
its plain reader, for the tests that read peers' files.
"""
import struct
import zlib

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def write_png(path, width, height, colour_type, rows, level=9, depth=8):
    """Writes a PNG file chunk by chunk: rows yields each scanline with its
    leading filter byte, deflated at level into as many IDAT chunks as the
    compressor emits, so a large image never sits in memory."""
    with open(path, "wb") as f:
        def chunk(kind, body):
            f.write(struct.pack(">I", len(body)) + kind + body +
                    struct.pack(">I", zlib.crc32(kind + body)))
        f.write(PNG_SIGNATURE)
        chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0))
        deflate = zlib.compressobj(level)
        for row in rows:
            data = deflate.compress(row)
            if data:
                chunk(b"IDAT", data)
        chunk(b"IDAT", deflate.flush())
        chunk(b"IEND", b"")


def packbits(row):
    """A row in PSD run-length coding: runs of 2 to 128 equal bytes as
    (257 - n, byte), other bytes as literals of at most 128."""
    out = bytearray()
    i = 0
    while i < len(row):
        run = 1
        while i + run < len(row) and run < 128 and row[i + run] == row[i]:
            run += 1
        if run >= 2:
            out += bytes([(257 - run) & 0xFF, row[i]])
            i += run
        else:
            start = i
            while i < len(row) and i - start < 128 and not (i + 1 < len(row) and row[i + 1] == row[i]):
                i += 1
            if i == start:
                i += 1
            out += bytes([i - start - 1]) + bytes(row[start:i])
    return bytes(out)



def unpack_bits(data, pos, count):
    """Reads count bytes of run-length packets from data at pos (the code
    packbits writes; 128 is no packet): (the bytes, where reading stopped).
    Stops early, with fewer bytes, where data ends."""
    out = bytearray()
    while len(out) < count and pos < len(data):
        h = data[pos]
        pos += 1
        if h < 128:
            out += data[pos:pos + h + 1]
            pos += h + 1
        elif h > 128:
            out += bytes([data[pos]]) * (257 - h)
            pos += 1
    return bytes(out[:count]), pos

def resource(rid, data):
    """One image resource block: signature, identifier, empty name, data
    length and the data, padded to an even length."""
    return b"8BIM" + struct.pack(">HHI", rid, 0, len(data)) + data + b"\0" * (len(data) % 2)


def psd_head(mode, depth, channels, width, height, compression, palette=b"", resources=b"",
             layers=b""):
    """Everything of a PSD file before its image data: the header, the three
    length-prefixed sections and the compression word."""
    b = bytearray(b"8BPS" + struct.pack(">H6xHIIHH", 1, channels, height, width, depth, mode))
    for section in (palette, resources, layers):
        b += struct.pack(">I", len(section)) + section
    return bytes(b + struct.pack(">H", compression))


def psd_file(mode, depth, width, height, planes, rle, palette=b"", resources=b"", layers=b""):
    """A whole PSD file from planes (one list of raw rows per channel), raw
    or run-length coded (the byte-count table is channel-major, then the
    coded rows in the same order)."""
    head = psd_head(mode, depth, len(planes), width, height, 1 if rle else 0, palette, resources,
                    layers)
    if not rle:
        return head + b"".join(row for plane in planes for row in plane)
    coded = [packbits(row) for plane in planes for row in plane]
    return head + struct.pack(f">{len(coded)}H", *map(len, coded)) + b"".join(coded)


def layer_record(top, left, bottom, right, channels, blend=b"norm", opacity=255, clipping=0,
                 flags=0, name="Layer", blocks=(), mask=None):
    """One layer for layer_section: channels maps ids (0, 1, 2, -1, -2) to
    raw planes (bytes of each channel's rectangle, 8-bit) or to lists of
    rows run-length coded already (packbits); mask is (top,
    left, bottom, right, default colour, flags) for a -2 channel; blocks are
    (key, data) tagged blocks (b"lsct", b"luni", b"iOpa", ...)."""
    return dict(rect=(top, left, bottom, right), channels=channels, blend=blend,
                opacity=opacity, clipping=clipping, flags=flags, name=name, blocks=blocks,
                mask=mask)


def layer_section(layers, rle=False, depth=8):
    """A layer and mask section of the layers (bottom first), each channel
    raw or run-length coded, with an empty global layer mask info; at depth
    16 or 32 the planes hold big-endian samples (the layer info in the
    section itself, as some writers keep it)."""
    records = bytearray()
    data = bytearray()
    for layer in layers:
        top, left, bottom, right = layer["rect"]
        records += struct.pack(">iiiiH", top, left, bottom, right, len(layer["channels"]))
        for cid, plane in layer["channels"].items():
            if cid == -2:
                mt, ml, mb, mr = layer["mask"][:4]
            else:
                mt, ml, mb, mr = top, left, bottom, right
            width, height = mr - ml, mb - mt
            row = width * depth // 8
            rows = [plane[y * row:(y + 1) * row] for y in range(height)]
            coded = plane if isinstance(plane, list) else None
            if coded is None and rle and height > 0:
                coded = [packbits(r) for r in rows]
            if coded is not None:
                body = struct.pack(">H", 1) + struct.pack(f">{height}H", *map(len, coded)) + \
                    b"".join(coded)
            else:
                body = struct.pack(">H", 0) + b"".join(rows)
            records += struct.pack(">hI", cid, len(body))
            data += body
        records += b"8BIM" + layer["blend"] + struct.pack(">BBBx", layer["opacity"],
                                                          layer["clipping"], layer["flags"])
        extra = bytearray()
        if layer["mask"]:
            mt, ml, mb, mr, default, mflags = layer["mask"]
            extra += struct.pack(">IiiiiBB2x", 20, mt, ml, mb, mr, default, mflags)
        else:
            extra += struct.pack(">I", 0)
        extra += struct.pack(">I", 0)
        name = layer["name"].encode("latin-1")
        pascal = bytes([len(name)]) + name
        extra += pascal + b"\0" * (-len(pascal) % 4)
        for key, block in layer["blocks"]:
            extra += b"8BIM" + key + struct.pack(">I", len(block)) + block
        records += struct.pack(">I", len(extra)) + extra
    info = struct.pack(">h", len(layers)) + bytes(records) + bytes(data)
    info += b"\0" * (len(info) % 2)
    return struct.pack(">I", len(info)) + info + struct.pack(">I", 0)
