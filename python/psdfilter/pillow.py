"""Pillow reads and writes PSD files through psdfilter once this is imported.

    >>> import psdfilter.pillow
    >>> from PIL import Image
    >>> Image.open("rose.psd").mode
    'RGB'
    >>> Image.open("rose.psd").save("copy.psd", dpi=(300, 300))

Opening: Bitmap files become mode "1" (black where the file's bit is set),
Grayscale "L" or "I;16" (16-bit), "LA" with transparency, Indexed "P" with
the file's palette (info["transparency"] its transparent entry), RGB "RGB",
and "RGBA" where the composite has transparency, its colours un-blended
from a white matte as psdfilter.read does. 16-bit files with more than one
channel are given by the high byte of each sample (Pillow has no 16-bit LA,
RGB or RGBA mode). info["icc_profile"] and info["dpi"] come from the file.

As with Pillow's own plugins, Image.open reads the file's description only
(the header, the colour-mode data, the resources and the layer section's
summary): mode, size, palette and info are known at once, and the pixels
are decoded by load(), so Pillow's decompression-bomb check comes before any
pixel. A file that is not a PSD file, or that begins like one the module
does not read (a large document, version 2; one cut inside its header),
lets Pillow try its other plugins (and raise UnidentifiedImageError when
none fits). Files in colour modes the module does not read (CMYK, Lab, ...)
go to Pillow's own PSD reader; other failures raise psdfilter.Error, which
is an OSError: at Image.open for a file whose description is damaged, at
load() for damaged pixels. A file object without a file of its own
(io.BytesIO) is copied into an unnamed file, which is gone when the image
is loaded or closed; nothing is ever left in a folder.

Saving: modes "1", "L", "P" and "RGB", run-length coded, with the dpi= and
icc_profile= options (the profile defaults to the image's
info["icc_profile"]); other modes raise OSError naming these.

Pillow's Image.init() imports its own plugins, its PSD reader among them,
and would register that reader again over this one; so importing this
module calls Image.init() first and registers afterwards. NumPy is not
imported until an image is loaded or saved.
"""
from PIL import Image, ImageFile, ImagePalette, PsdImagePlugin

import psdfilter
from psdfilter import _psdfilter, _source

__all__ = ["PsdfilterImageFile"]


def _accept(prefix):
    return prefix[:4] == b"8BPS"


def _pillow_mode(d):
    """The Pillow mode for a description (psdfilter._psdfilter.describe_display)."""
    if d["mode"] == "Bitmap":
        return "1"
    if d["mode"] == "Indexed":
        return "P"
    if d["samples"] == 1:
        return "I;16" if d["sixteen_bit"] else "L"
    return {2: "LA", 3: "RGB", 4: "RGBA"}[d["samples"]]


def _picture_image(picture):
    """The Pillow image of a psdfilter.Picture."""
    import numpy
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
        self._source = None
        source = _source.open_source(self.fp, "info")
        try:
            try:
                d = psdfilter._call(source, _psdfilter.describe_display)
            except psdfilter.NotPSDError as e:
                raise SyntaxError(str(e)) from None
            mode = _pillow_mode(d)
            self._size = (d["width"], d["height"])
            if isinstance(getattr(type(self), "mode", None), property):
                self._mode = mode
            else:
                self.mode = mode
            if mode == "P":
                self.palette = ImagePalette.raw("RGB;L", d["palette"])
                if d["transparent_index"] is not None:
                    self.info["transparency"] = d["transparent_index"]
            if d["icc_profile"] is not None:
                self.info["icc_profile"] = d["icc_profile"]
            if d["resolution"] is not None:
                self.info["dpi"] = d["resolution"]
        except BaseException:
            source.close()
            raise
        # The file stays open (or copied) until load() or close().
        self._source = source
        self.tile = []

    def load(self):
        source = self._source
        if source is not None and self.im is None:
            self._source = None
            psdfilter._numpy()
            try:
                pixels, palette, mode, extras = psdfilter._call(source, _psdfilter.read, False,
                                                                "auto")
            finally:
                source.close()
            image = _picture_image(psdfilter.Picture(pixels, palette, mode, extras))
            self.im = image.im
            if self.mode == "P":
                self.palette = image.palette.copy()
            if self._exclusive_fp and self._close_exclusive_fp_after_loading:
                self.fp.close()
            self.fp = None
        return Image.Image.load(self)

    def close(self):
        if getattr(self, "_source", None) is not None:
            self._source.close()
            self._source = None
        super().close()


def _open(fp, filename=None):
    """Through psdfilter; colour modes it does not read through Pillow's own
    reader."""
    try:
        return PsdfilterImageFile(fp, filename)
    except psdfilter.UnsupportedModeError:
        fp.seek(0)
        return PsdImagePlugin.PsdImageFile(fp, filename)


_SAVE_MODES = "modes 1, L, P and RGB"


def _save(image, fp, filename):
    import numpy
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
    options = image.encoderinfo
    profile = options.get("icc_profile", image.info.get("icc_profile"))
    dpi = options.get("dpi")
    psdfilter.write(fp, array, palette, icc_profile=profile or None,
                    resolution=tuple(dpi) if dpi else None)


Image.init()
Image.register_open(PsdfilterImageFile.format, _open, _accept)
Image.register_save(PsdfilterImageFile.format, _save)
Image.register_extension(PsdfilterImageFile.format, ".psd")
