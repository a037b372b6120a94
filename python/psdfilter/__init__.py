"""Read and write PSD files as NumPy arrays through the psdfilter module.

    >>> import psdfilter
    >>> picture = psdfilter.read("rose.psd")
    >>> picture.shape, picture.pixels.dtype
    ((height, width, 3), dtype('uint8'))
    >>> psdfilter.write("copy.psd", picture)

Functions:
    info(file)        what the module reports about a file, as a dict
    read(file)        the whole image: a Picture (pixels, palette, mode, ...)
    rows(file)        the image row by row, in constant memory
    write(file, picture_or_array, palette=None, ...)
                      a Bitmap, Grayscale, Indexed or RGB file
    open(file)        the layer tree (a Document: psd-tools' names), each
                      layer's pixels on demand, composite(source="stored"
                      or "layers")

A file is a path (str, bytes or os.PathLike, as Python's open() takes it) or
a binary file object (an open file, io.BytesIO, a pipe or socket stream). A
file object is read from its current position and, when seekable, left
where it was; one without a file of its own is copied into an unnamed file
(memfd, never a named file in a shared folder) for the module, which opens
files by name. A FIFO that no writer opens within 10 seconds is refused
(OpenError, also a TimeoutError); Ctrl-C interrupts every call.

Pixels: height x width x channels arrays (height x width for one channel):
uint8, uint16 for 16-bit files, and bool for Bitmap files (True where the
file's bit is set, which is black).

Errors raise psdfilter.Error (an OSError) or one of its subclasses:
OpenError (also FileNotFoundError, PermissionError, ... as its errno says),
NotPSDError, UnsupportedModeError, TruncatedError, NoCompositeError,
WriteError. They pickle, so they cross between processes. ``import
psdfilter.pillow`` makes Pillow's Image.open and Image.save use this module
for PSD files.

The loads and saves release the interpreter's lock, so threads read and
write files in parallel. The module and its kernel are the shared libraries
inside this package (libpsdfilter.so.0, libfltkernel.so.0), beside the
compiled part, which loads them from there. NumPy is imported by the first
call that makes or takes an array, not by ``import psdfilter``.
"""
from psdfilter._errors import (
    Error, NoCompositeError, NotPSDError, OpenError, TruncatedError, UnsupportedModeError,
    WriteError, renamed as _renamed)
import threading

from psdfilter import _psdfilter, _source
from psdfilter._layers import Document, Group, Layer, open  # noqa: A001

for _error in (Error, NoCompositeError, NotPSDError, OpenError, TruncatedError,
               UnsupportedModeError, WriteError):
    _error.__module__ = __name__  # psdfilter.Error, as the package presents it
del _error

__version__ = _psdfilter.VERSION

__all__ = [
    "info", "read", "rows", "write", "open", "Document", "Layer", "Group", "Picture", "Rows",
    "Error", "OpenError", "NotPSDError",
    "UnsupportedModeError", "TruncatedError", "NoCompositeError", "WriteError", "__version__",
]


_numpy_ready = False
_numpy_lock = threading.Lock()


def _numpy():
    """NumPy, imported, and the compiled part's use of its C interface set
    up once, under a lock that waits without the interpreter's lock: that
    setup runs Python code, and a second thread reaching it meanwhile would
    wait for it while holding the interpreter's lock (both stuck)."""
    global _numpy_ready
    import numpy
    if not _numpy_ready:
        with _numpy_lock:
            if not _numpy_ready:
                _psdfilter._init_numpy()
                _numpy_ready = True
    return numpy


def _call(source, function, *args):
    """function(the name the module opens, *args) for an opened source,
    its failures naming the file as the caller named it."""
    try:
        return function(source.name, *args)
    except Error as e:
        raise _renamed(e, source.name, source.shown) from None


def info(file):
    """What the module reports about the PSD file, as a dict.

    The same fields as ``psdtool info --json``: file, width, height,
    bitsPerPixel and imageSize (as fltInfo fills them), compression (the
    module's word for it), compressionWord and fileCompression (what the file
    says), colorMode ("RGB", ...), depth (bits per channel) and channels.
    Raises psdfilter.Error (NotPSDError, OpenError, ...) when the module
    cannot describe the file.
    """
    with _source.open_source(file, "info") as source:
        record = _call(source, _psdfilter.describe)
    record["file"] = source.shown
    return record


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
        composite    False for a file saved without a real composite: its
                     layers rendered, or with allow_no_composite=True its
                     placeholder
        warnings     one sentence each, as psdtool prints them: what a colour
                     conversion falls back on (CMYK without a profile: the
                     naive formula), and what the layers rendered leave out
                     (adjustment layers, effects, ...: docs/layers.md)
        shape, width, height
                     pixels.shape, and the image's size in pixels

    numpy.asarray(picture) is picture.pixels; write(file, picture) writes
    the pixels with the palette, profile and resolution.
    """

    __slots__ = ("pixels", "palette", "mode", "alpha", "transparency_channel",
                 "transparent_index", "matte",
                 "transparency_reason", "icc_profile", "resolution", "composite", "warnings")

    def __init__(self, pixels, palette, mode, extras):
        self.pixels = pixels
        self.palette = palette
        self.mode = mode
        for name in self.__slots__[3:-1]:
            setattr(self, name, extras[name])
        self.warnings = list(extras.get("warnings", ()))

    shape = property(lambda self: self.pixels.shape, doc="pixels.shape")
    width = property(lambda self: self.pixels.shape[1], doc="pixels per row")
    height = property(lambda self: self.pixels.shape[0], doc="number of rows")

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
    "white" always, "none" never."""


def read(file, allow_no_composite=False, matte="auto", colour="converted"):
    """Reads the PSD file whole: returns a Picture.

    picture.pixels is a NumPy array of the composite image, height x width
    x channels (height x width for Bitmap, Indexed and Grayscale files
    without transparency): uint8, or uint16 for 16-bit files; bool for
    Bitmap files, True where the file's bit is set, which is black. A
    transparency channel comes last (grey + alpha, RGBA); other extra
    channels are left out. picture.palette holds an Indexed file's palette;
    the profile and resolution are attributes too (see Picture). Raises
    psdfilter.Error (or a subclass) for a file the module cannot read.

    CMYK and Lab files come converted to sRGB RGB (at the file's depth),
    32-bit files as 16-bit sRGB from linear light, Duotone and Multichannel
    as grey, icc_profile then sRGB's (docs/compatibility.md).
    colour="stored" gives the samples as the file stores them instead, for
    your own colour work: the mode's colour channels (at most four) and the
    transparency, uint8, uint16 or float32, CMYK inverted as PSD stores it
    (0 is full ink), nothing converted or un-blended (matte is ignored),
    icc_profile the file's own.
    """
    if colour not in ("converted", "stored"):
        raise ValueError(f'colour must be "converted" or "stored", not {colour!r}')
    with _source.open_source(file, "load") as source:
        return _read_opened(source, allow_no_composite, matte, colour, layers=True)


def _read_opened(source, allow_no_composite, matte, colour, layers=False):
    """read() of an opened source; layers: a file saved without a composite
    gives its layers rendered (else NoCompositeError, as the composite
    alone: Document.composite(source="stored"))."""
    _numpy()
    if colour == "stored":
        pixels, mode, extras = _call(source, _psdfilter.read_stored, bool(allow_no_composite))
        return Picture(pixels, None, mode, extras)
    pixels, palette, mode, extras = _call(source, _psdfilter.read, bool(allow_no_composite),
                                          matte, layers)
    return Picture(pixels, palette, mode, extras)


read.__doc__ += _MATTE_DOC + """
    A file saved without a real composite image is read as psdtool and the
    desktop loader show it: its layers rendered (docs/layers.md), grey +
    alpha or RGBA at the file's depth (CMYK and Lab converted to sRGB),
    picture.composite False and picture.warnings naming what is not
    rendered; one without layers raises NoCompositeError.
    allow_no_composite=True gives the placeholder it stores instead."""


class Rows:
    """The rows of a PSD file, one NumPy array at a time (see rows()).

    Attributes: width, height, mode, palette (Indexed files), dtype,
    rows_read (the rows handed out so far) and info, a dict of what a
    Picture has beside its pixels (alpha, icc_profile, resolution, ...).
    Use it as an iterator, or in a with statement so that close() stops the
    load when the block ends.
    """

    def __init__(self, file, allow_no_composite, matte):
        # The module has the file open once the reader exists: the source
        # (a descriptor, or an unnamed copy) is not needed after that.
        _numpy()
        with _source.open_source(file, "load") as source:
            self._reader = _call(source, _psdfilter.RowReader, allow_no_composite, matte)
        self._name, self._shown = source.name, source.shown

    def __iter__(self):
        return self

    def __next__(self):
        try:
            return self._reader.__next__()
        except Error as e:
            raise _renamed(e, self._name, self._shown) from None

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


def rows(file, allow_no_composite=False, matte="auto"):
    """Reads the PSD file row by row, in constant memory.

    Returns a Rows iterator of NumPy arrays, top row first, each width x
    channels (width for one channel), of the types and channels read()
    gives. The module decodes in a thread of its own, one row ahead of the
    iterator; dropping or closing the iterator stops it. A file the module
    refuses at once raises here; one that fails later raises from the
    iteration. An iterator made before os.fork() raises psdfilter.Error in
    the child (the thread that decodes is not there).
    """
    return Rows(file, bool(allow_no_composite), matte)


rows.__doc__ += _MATTE_DOC + """
    A file saved without a real composite image raises NoCompositeError
    (read() renders its layers) unless allow_no_composite is true, which
    gives the placeholder it stores."""


_WRITE_ACCEPTS = ("a height x width bool array (Bitmap), a height x width or height x width x 1 "
                  "uint8 array (Grayscale, or Indexed with a palette) or a height x width x 3 "
                  "uint8 array (RGB)")


def _flatten_over_white(a):
    """Colours with their transparency (the last channel) blended over
    white, the transparency dropped: colour x alpha + max x (1 - alpha),
    rounded, in the samples' own range."""
    import numpy
    top = 65535 if a.dtype == numpy.uint16 else 255
    colour = a[..., :-1].astype(numpy.uint64)
    alpha = a[..., -1:].astype(numpy.uint64)
    out = (colour * alpha + top * (top - alpha) + top // 2) // top
    out = out.astype(a.dtype)
    return out[..., 0] if out.shape[-1] == 1 else out


def _to_eight_bits(a):
    """16-bit samples as 8-bit ones: round(v x 255 / 65535)."""
    import numpy
    return ((a.astype(numpy.uint32) * 255 + 32767) // 65535).astype(numpy.uint8)


def _prepare(a, palette, matte, depth):
    """The array and palette as the module writes them, after matte and
    depth; the refusals say what is written and how to get there."""
    import numpy
    channels = a.shape[2] if a.ndim == 3 else 1
    sixteen = a.dtype == numpy.uint16
    if a.dtype not in (numpy.bool_, numpy.uint8, numpy.uint16):
        raise TypeError(f"cannot write a {a.dtype} array: write takes {_WRITE_ACCEPTS}")
    if a.ndim not in (2, 3):
        raise ValueError(f"cannot write a {a.dtype} array of shape {a.shape}: "
                         f"write takes {_WRITE_ACCEPTS}")
    transparent = a.ndim == 3 and channels in (2, 4) and a.dtype != numpy.bool_
    if transparent and palette is None:
        if matte != "white":
            what = "grey + alpha" if channels == 2 else "RGBA"
            raise ValueError(
                f"cannot write a {what} array of shape {a.shape}: a PSD file written here has no "
                f"transparency (write takes {_WRITE_ACCEPTS}); write(file, array, "
                f"matte=\"white\") flattens it over white")
        a = _flatten_over_white(a)
    elif matte not in (None, "white"):
        raise ValueError(f"matte must be None or \"white\", not {matte!r}")
    if sixteen:
        if depth != 8:
            raise ValueError(
                f"cannot write 16-bit samples (a uint16 array of shape {a.shape}): a PSD file "
                f"written here has 8 bits per sample; write(file, array, depth=8) converts "
                f"them")
        a = _to_eight_bits(a)
    elif depth not in (None, 8):
        raise ValueError(f"depth must be None or 8, not {depth!r}")
    return a


def write(file, data, palette=None, *, matte=None, depth=None, icc_profile=None,
          resolution=None):
    """Writes a Picture or an array as a PSD file, run-length coded.

    file is a path, or a binary file object that receives the file's bytes.
    data is a Picture (as read() gives it: its palette, profile and
    resolution are written with it, an Indexed one as Indexed) or an array:
    a height x width bool array, True for black -> Bitmap; a height x width
    (or x 1) uint8 array -> Grayscale, or with palette (an N x 3 uint8 array
    of red, green, blue, N <= 256, every index below N) -> Indexed; a
    height x width x 3 uint8 array -> RGB. A PSD file written here has no
    transparency and 8 bits per sample (or 1): grey + alpha and RGBA arrays
    are refused unless matte="white", which flattens them over white, and
    uint16 arrays unless depth=8, which converts them (round(v x 255 /
    65535)). icc_profile (bytes) and resolution ((horizontal, vertical)
    pixels per inch) are written as the file's image resources; a Picture's
    own are used when these are not given. Other types raise TypeError,
    other shapes ValueError, both naming what is accepted. A file at a path
    appears only when complete (written beside it, then moved into place);
    failures raise psdfilter.WriteError or another psdfilter.Error.
    """
    numpy = _numpy()
    if isinstance(data, Picture):
        if palette is None and data.mode == "Indexed":
            palette = data.palette
        if icc_profile is None:
            icc_profile = data.icc_profile
        if resolution is None:
            resolution = data.resolution
        data = data.pixels
    a = _prepare(numpy.asarray(data), palette, matte, depth)
    if a.dtype == numpy.bool_:
        kind = "bitmap"
    else:
        kind = "grey"
    if a.ndim == 3 and a.shape[2] == 1 and kind != "bitmap":
        a = a[:, :, 0]
    if a.ndim == 3 and a.shape[2] == 3 and kind == "grey" and palette is None:
        kind = "rgb"
    elif a.ndim != 2:
        raise ValueError(f"cannot write a {a.dtype} array of shape {a.shape}: "
                         f"write takes {_WRITE_ACCEPTS}")
    if a.shape[0] == 0 or a.shape[1] == 0:
        raise ValueError(f"cannot write an empty image (shape {a.shape})")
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
    profile = None if icc_profile is None else bytes(icc_profile)
    if resolution is not None:
        horizontal, vertical = (float(v) for v in resolution)
        if not (0 < horizontal < 65536 and 0 < vertical < 65536):
            raise ValueError(f"the resolution must be two pixels-per-inch values above 0 and "
                             f"below 65536, not {resolution!r}")
        resolution = (horizontal, vertical)
    with _source.Target(file) as target:
        try:
            _psdfilter.write(target.name, kind, numpy.ascontiguousarray(a), p, profile,
                             resolution, target.direct)
        except Error as e:
            raise _renamed(e, target.name.decode(errors="surrogateescape"),
                           target.shown) from None
        target.finish()
