"""Pillow reads and writes PSD files through psdfilter once this is imported.

    >>> import psdfilter.pillow
    >>> from PIL import Image
    >>> Image.open("rose.psd").mode
    'RGB'
    >>> Image.open("rose.psd").save("copy.psd")

Opening: Bitmap files become mode "1" (black where the file's bit is set),
Grayscale "L" or "I;16" (16-bit), "LA" with transparency, Indexed "P" with
the file's palette (info["transparency"] its transparent entry), RGB "RGB",
and "RGBA" where the composite has transparency, its colours un-blended
from a white matte as psdfilter.read does. 16-bit files with more than one
channel are given by the high byte of each sample (Pillow has no 16-bit LA,
RGB or RGBA mode). info["icc_profile"] and info["dpi"] come from the file.
Image.open reads the whole image at once, so that the mode, the info and
the pixels come from one load; load() then costs nothing. Files
in colour modes the module does not read, and 8-bit CMYK, Multichannel,
Duotone and Lab files, go to Pillow's own
PSD reader; other failures raise psdfilter.Error, which is an OSError.

Saving: modes "1", "L", "P" and "RGB", run-length coded; other modes raise
OSError naming these.

Pillow's Image.init() imports its own plugins, its PSD reader among them,
and would register that reader again over this one; so importing this
module calls Image.init() first and registers afterwards.
"""
import os
import shutil
import tempfile

import numpy
from PIL import Image, ImageFile, PsdImagePlugin

import psdfilter

__all__ = ["PsdfilterImageFile"]


def _accept(prefix):
    return prefix[:4] == b"8BPS"


class _TemporaryCopy:
    """A file object's bytes in a temporary file, for the module, which opens
    files by name."""

    def __init__(self, fp):
        fp.seek(0)
        handle, self.path = tempfile.mkstemp(suffix=".psd", prefix="psdfilter-")
        with os.fdopen(handle, "wb") as out:
            shutil.copyfileobj(fp, out)

    def __enter__(self):
        return self.path

    def __exit__(self, *exc):
        os.unlink(self.path)


def _source_path(fp, filename):
    """The file's own name when fp is that file, else None."""
    if isinstance(filename, (str, bytes, os.PathLike)) and filename:
        name = os.fspath(filename)
        try:
            if os.path.samefile(name, fp.name):
                return name
        except (AttributeError, OSError, TypeError):
            pass
    return None


def _picture_image(picture):
    """The Pillow image of a psdfilter.Picture."""
    pixels = picture.pixels
    if picture.mode == "Bitmap":
        return Image.fromarray(numpy.logical_not(pixels))  # "1": True is white
    if picture.mode == "Indexed":
        image = Image.fromarray(pixels, "P")
        image.putpalette(picture.palette.tobytes())
        return image
    if pixels.dtype == numpy.uint16 and pixels.ndim == 3:
        pixels = (pixels >> 8).astype(numpy.uint8)  # no 16-bit LA, RGB or RGBA in Pillow
    if pixels.dtype == numpy.uint16:
        return Image.fromarray(pixels, "I;16")
    return Image.fromarray(pixels)


class PsdfilterImageFile(ImageFile.ImageFile):
    """A PSD file read through psdfilter (see psdfilter.pillow)."""

    format = "PSD"
    format_description = "Photoshop document (psdfilter)"

    def _open(self):
        path = _source_path(self.fp, self.filename)
        if path is not None:
            picture = psdfilter.read(path)
        else:
            with _TemporaryCopy(self.fp) as copy:
                picture = psdfilter.read(copy)
        image = _picture_image(picture)
        self._decoded = image
        self._size = image.size
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = image.mode
        else:
            self.mode = image.mode
        if image.mode == "P":
            self.palette = image.palette.copy()
            if picture.transparent_index is not None:
                self.info["transparency"] = picture.transparent_index
        if picture.icc_profile is not None:
            self.info["icc_profile"] = picture.icc_profile
        if picture.resolution is not None:
            self.info["dpi"] = picture.resolution
        self.tile = []

    def load(self):
        if self._decoded is not None:
            self.im = self._decoded.im
            self._decoded = None
        return Image.Image.load(self)


# The colour modes whose 8-bit files Pillow's own reader opens as they are
# stored (CMYK, Multichannel, Duotone, Lab): handed to it, so that Pillow
# users keep the modes they had. Their 16-bit files and 32-bit files come
# converted (psdfilter.read).
_PILLOW_MODES = (4, 7, 8, 9)


def _open(fp, filename=None):
    """Through psdfilter; colour modes it does not read, and the 8-bit files
    of _PILLOW_MODES, through Pillow's own reader."""
    head = fp.read(26)
    fp.seek(0)
    if len(head) == 26 and head[22:24] == b"\x00\x08" and head[24] == 0 and head[25] in _PILLOW_MODES:
        return PsdImagePlugin.PsdImageFile(fp, filename)
    try:
        return PsdfilterImageFile(fp, filename)
    except psdfilter.UnsupportedModeError:
        fp.seek(0)
        return PsdImagePlugin.PsdImageFile(fp, filename)


_SAVE_MODES = "modes 1, L, P and RGB"


def _save(image, fp, filename):
    if image.mode == "1":
        array, palette = numpy.logical_not(numpy.asarray(image)), None
    elif image.mode in ("L", "RGB"):
        array, palette = numpy.asarray(image), None
    elif image.mode == "P":
        array = numpy.asarray(image)
        entries = numpy.frombuffer(bytes(image.getpalette("RGB") or b""), numpy.uint8)
        palette = numpy.zeros((256, 3), numpy.uint8)
        palette.reshape(-1)[: min(entries.size, 768)] = entries[:768]
    else:
        raise OSError(f"cannot write mode {image.mode} as PSD ({_SAVE_MODES})")
    folder = tempfile.mkdtemp(prefix="psdfilter-")
    try:
        path = os.path.join(folder, "image.psd")
        psdfilter.write(path, array, palette)
        with open(path, "rb") as written:
            shutil.copyfileobj(written, fp)
    finally:
        shutil.rmtree(folder)


Image.init()
Image.register_open(PsdfilterImageFile.format, _open, _accept)
Image.register_save(PsdfilterImageFile.format, _save)
Image.register_extension(PsdfilterImageFile.format, ".psd")
