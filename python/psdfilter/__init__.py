"""Read and write PSD files as NumPy arrays through the psdfilter module.

    >>> import psdfilter
    >>> picture = psdfilter.read("rose.psd")
    >>> picture.pixels.shape, picture.pixels.dtype
    ((height, width, 3), dtype('uint8'))
    >>> psdfilter.write("copy.psd", picture.pixels)

Functions:
    info(path)        what the module reports about a file, as a dict
    read(path)        the whole image: a Picture (pixels, palette, mode)
    rows(path)        the image row by row, in constant memory
    write(path, array, palette=None)
                      a Bitmap, Grayscale, Indexed or RGB file from an array

Pixels: height x width x channels arrays (height x width for one channel):
uint8, uint16 for 16-bit files, and bool for Bitmap files (True where the
file's bit is set, which is black).

Errors raise psdfilter.Error or one of its subclasses: OpenError,
NotPSDError, UnsupportedModeError, TruncatedError, NoCompositeError,
WriteError. ``import psdfilter.pillow`` makes Pillow's Image.open and
Image.save use this module for PSD files.

The loads and saves release the interpreter's lock, so threads read and
write files in parallel. The module and its kernel are the shared libraries
inside this package (libpsdfilter.so.0, libfltkernel.so.0), beside the
compiled part, which loads them from there.
"""
import os

from psdfilter._errors import (
    Error, NoCompositeError, NotPSDError, OpenError, TruncatedError, UnsupportedModeError,
    WriteError)
from psdfilter import _psdfilter

import numpy

for _error in (Error, NoCompositeError, NotPSDError, OpenError, TruncatedError,
               UnsupportedModeError, WriteError):
    _error.__module__ = __name__  # psdfilter.Error, as the package presents it
del _error

__all__ = [
    "info", "read", "rows", "write", "Picture", "Rows", "Error", "OpenError", "NotPSDError",
    "UnsupportedModeError", "TruncatedError", "NoCompositeError", "WriteError",
]


def _path(path):
    """A path-like object as the str the module opens."""
    path = os.fspath(path)
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    if not isinstance(path, str):
        raise TypeError(f"path must be a str, bytes or os.PathLike, not {type(path).__name__}")
    return path


def info(path):
    """What the module reports about the PSD file at path, as a dict.

    The same fields as ``psdtool info --json``: file, width, height,
    bitsPerPixel and imageSize (as fltInfo fills them), compression (the
    module's word for it), compressionWord and fileCompression (what the file
    says), colorMode ("RGB", ...), depth (bits per channel) and channels.
    Raises psdfilter.Error (NotPSDError, OpenError, ...) when the module
    cannot describe the file.
    """
    return _psdfilter.describe(_path(path))


class Picture:
    """A PSD file's image as read(): the pixels and what goes with them.

    Attributes:
        pixels       the NumPy array: height x width x channels, or height x
                     width for one channel; uint8, uint16 (16-bit files) or
                     bool (Bitmap, True for black)
        palette      for Indexed files, the palette as an N x 3 uint8 array
                     of red, green, blue (N = 256); None otherwise
        mode         the file's colour mode: "Bitmap", "Grayscale", "Indexed",
                     "RGB", or "CMYK", "Lab", "Duotone", "Multichannel", whose
                     pixels come converted (sRGB RGB, or grey: see
                     docs/compatibility.md)
        alpha        whether the last channel of pixels is the composite's
                     transparency (grey + alpha, or RGBA)
        transparency_channel
                     the stored channel that alpha comes from, or None
        transparent_index
                     an Indexed file's transparent palette entry, or None
        matte        what became of a white matte: "un-blended from white",
                     "straight colours, kept", "no transparency", ...
        transparency_reason
                     why a channel was taken as the transparency (or why
                     one was not shown), None without extra channels
        icc_profile  the pixels' colour profile (bytes): the file's, or sRGB
                     for converted CMYK, Lab and 32-bit files; or None
        resolution   (horizontal, vertical) pixels per inch, or None
        composite    False for a file saved without a real composite, read
                     with allow_no_composite=True (its placeholder)

    numpy.asarray(picture) is picture.pixels.
    """

    __slots__ = ("pixels", "palette", "mode", "alpha", "transparency_channel",
                 "transparent_index", "matte",
                 "transparency_reason", "icc_profile", "resolution", "composite")

    def __init__(self, pixels, palette, mode, extras):
        self.pixels = pixels
        self.palette = palette
        self.mode = mode
        for name in self.__slots__[3:]:
            setattr(self, name, extras[name])

    def __array__(self, dtype=None):
        return self.pixels if dtype is None else self.pixels.astype(dtype)

    def __repr__(self):
        shape = " x ".join(str(n) for n in self.pixels.shape)
        return (f"<psdfilter.Picture {self.mode} {shape} {self.pixels.dtype}"
                f"{' with alpha' if self.alpha else ''}>")


_MATTE_DOC = """
    matte says what to do with colours that a transparency goes with:
    "auto" un-blends them from the white matte that the defining editor
    blends them over when the pixels show one (a first pass only looks),
    "white" always, "none" never. A file saved without a real composite
    image (only layers, which are not rendered) raises NoCompositeError
    unless allow_no_composite is true, which gives the placeholder it
    stores."""


def read(path, allow_no_composite=False, matte="auto"):
    """Reads the PSD file at path whole: returns a Picture.

    picture.pixels is a NumPy array of the composite image, height x width
    x channels (height x width for Bitmap, Indexed and Grayscale files
    without transparency): uint8, or uint16 for 16-bit files; bool for
    Bitmap files, True where the file's bit is set, which is black. A
    transparency channel comes last (grey + alpha, RGBA); other extra
    channels are left out. picture.palette holds an Indexed file's palette;
    the profile and resolution are attributes too (see Picture). Raises
    psdfilter.Error (or a subclass) for a file the module cannot read.
    """
    pixels, palette, mode, extras = _psdfilter.read(_path(path), bool(allow_no_composite),
                                                    matte)
    return Picture(pixels, palette, mode, extras)


read.__doc__ += _MATTE_DOC


class Rows:
    """The rows of a PSD file, one NumPy array at a time (see rows()).

    Attributes: width, height, mode, palette (Indexed files), dtype,
    rows_read (the rows handed out so far) and info, a dict of what a
    Picture has beside its pixels (alpha, icc_profile, resolution, ...).
    Use it as an iterator, or in a with statement so that close() stops the
    load when the block ends.
    """

    def __init__(self, path, allow_no_composite, matte):
        self._reader = _psdfilter.RowReader(path, allow_no_composite, matte)

    def __iter__(self):
        return self

    def __next__(self):
        return self._reader.__next__()

    def close(self):
        """Stops the load; later iteration ends at once."""
        self._reader.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    width = property(lambda self: self._reader.width, doc="pixels per row")
    height = property(lambda self: self._reader.height, doc="number of rows")
    mode = property(lambda self: self._reader.mode, doc='"Bitmap", "Grayscale", ... as read()')
    palette = property(lambda self: self._reader.palette, doc="an Indexed file's palette")
    dtype = property(lambda self: self._reader.dtype, doc="the rows' NumPy type")
    rows_read = property(lambda self: self._reader.rows_read, doc="rows handed out so far")
    info = property(lambda self: self._reader.info,
                    doc="alpha, matte, icc_profile, resolution, ... as a Picture has them")


def rows(path, allow_no_composite=False, matte="auto"):
    """Reads the PSD file at path row by row, in constant memory.

    Returns a Rows iterator of NumPy arrays, top row first, each width x
    channels (width for one channel), of the types and channels read()
    gives. The module decodes in a thread of its own, one row ahead of the
    iterator; dropping or closing the iterator stops it. A file the module
    refuses at once raises here; one that fails later raises from the
    iteration.
    """
    return Rows(_path(path), bool(allow_no_composite), matte)


rows.__doc__ += _MATTE_DOC


_MAX_SIDE = _psdfilter.MAX_SIDE  # the largest width and height of a PSD file (version 1)
_WRITE_ACCEPTS = ("a height x width bool array (Bitmap), a height x width or height x width x 1 "
                  "uint8 array (Grayscale, or Indexed with a palette) or a height x width x 3 "
                  "uint8 array (RGB)")


def write(path, array, palette=None):
    """Writes array as a PSD file at path, run-length coded.

    Accepted: a height x width bool array, True for black -> Bitmap; a
    height x width (or x 1) uint8 array -> Grayscale, or with palette (an
    N x 3 uint8 array of red, green, blue, N <= 256, every index below N)
    -> Indexed; a height x width x 3 uint8 array -> RGB. Other types raise
    TypeError, other shapes ValueError, both naming what is accepted. The
    file appears only when complete (written beside it, then moved into
    place); failures raise psdfilter.WriteError or another psdfilter.Error.
    """
    path = _path(path)
    a = numpy.asarray(array)
    if a.dtype == numpy.bool_:
        kind = "bitmap"
    elif a.dtype == numpy.uint8:
        kind = "grey"
    else:
        raise TypeError(f"cannot write a {a.dtype} array: write takes {_WRITE_ACCEPTS}")
    if a.ndim == 3 and a.shape[2] == 1 and kind != "bitmap":
        a = a[:, :, 0]
    if a.ndim == 3 and a.shape[2] == 3 and kind == "grey" and palette is None:
        kind = "rgb"
    elif a.ndim != 2:
        raise ValueError(f"cannot write a {a.dtype} array of shape {a.shape}: "
                         f"write takes {_WRITE_ACCEPTS}")
    if a.shape[0] == 0 or a.shape[1] == 0:
        raise ValueError(f"cannot write an empty image (shape {a.shape})")
    if max(a.shape[:2]) > _MAX_SIDE:
        raise ValueError(f"a PSD file holds at most {_MAX_SIDE} x {_MAX_SIDE} pixels, "
                         f"not {a.shape[1]} x {a.shape[0]}")
    p = None
    if palette is not None:
        if kind != "grey":
            raise ValueError(f"a palette goes with a height x width uint8 array of indices, "
                             f"not a {a.dtype} array of shape {a.shape}")
        p = numpy.asarray(palette)
        if p.dtype != numpy.uint8:
            raise TypeError(f"the palette must be a uint8 array of N x 3 (red, green, blue), "
                            f"not {p.dtype}")
        if p.ndim != 2 or p.shape[1] != 3 or not 1 <= p.shape[0] <= 256:
            raise ValueError(f"the palette must be N x 3 (red, green, blue) with N from 1 to "
                             f"256, not of shape {p.shape}")
        if a.size and int(a.max()) >= p.shape[0]:
            raise ValueError(f"index {int(a.max())} is outside the palette of {p.shape[0]} "
                             f"entries")
        kind = "indexed"
        p = numpy.ascontiguousarray(p)
    _psdfilter.write(path, kind, numpy.ascontiguousarray(a), p)
