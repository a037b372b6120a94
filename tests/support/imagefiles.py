"""Small PNG and PSD writers shared by the tool tests, the benchmarks and the
fuzz seed builder. Each writes exactly the bytes asked for, nothing clever:
the files are inputs whose every byte the caller chooses.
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
