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
pixel. draft() (and so thumbnail()) loads 8-bit grey and colour files at
a whole fraction of their size through the host's area reducer, as the
desktop loader makes its thumbnails, so that the whole image is never held.
A file that is not a PSD file, or that begins like one the module
does not read (a large document, version 2; one cut inside its header),
lets Pillow try its other plugins (and raise UnidentifiedImageError when
none fits). Files in colour modes the module does not read, and 8-bit CMYK,
Multichannel, Duotone and Lab files (which Pillow reads as stored), go to
Pillow's own PSD reader; their 16- and 32-bit files come converted to sRGB
(see psdfilter.read). A file saved without a composite image is rendered
from its layers instead (Document.composite(source="layers")), in every
mode whose layers the host renders, the 8-bit CMYK, Duotone and Lab ones
too: "LA" for Grayscale and Duotone, "RGBA" for RGB and, converted to
sRGB, CMYK and Lab (16-bit samples by their high byte); after load(),
info["warnings"] names what the rendering leaves out. Other failures raise psdfilter.Error, which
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
from psdfilter import _layers, _psdfilter, _source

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
        head = self.fp.read(26)
        self.fp.seek(0)
        pillow_reads = (len(head) == 26 and head[22:24] == b"\x00\x08" and head[24] == 0
                        and head[25] in _PILLOW_MODES)
        source = _source.open_source(self.fp, "info")
        try:
            self._from_layers = False
            try:
                d = psdfilter._call(source, _psdfilter.describe_display)
            except psdfilter.NotPSDError as e:
                raise SyntaxError(str(e)) from None
            except psdfilter.NoCompositeError:
                d = self._layers_description(source, pillow_reads)
            if pillow_reads and not self._from_layers:
                raise _PillowReads()
            mode = "RGBA" if self._from_layers and d["samples"] == 4 else _pillow_mode(d)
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
            # What draft() can reduce: 8-bit grey, grey + alpha, RGB and RGBA.
            self._reducible = (mode in ("L", "LA", "RGB", "RGBA") and not d["sixteen_bit"]
                               and not self._from_layers)
            self._reduced = None
            self._frames_from(source)
        except BaseException:
            source.close()
            raise
        # The file stays open (or copied) until load() or close(); with layers,
        # until close(), for seek().
        self._source = source
        self._layer_source = source if self.n_frames else None
        self.tile = []

    def _layers_description(self, source, pillow_reads):
        """For a file saved without a composite image: what the layers
        rendered give (their colours and alpha). Without layers, the
        NoCompositeError again; but an 8-bit file of _PILLOW_MODES without
        layers, or a Multichannel one (whose layers the host does not
        render), goes to Pillow's own reader as before."""
        tree = _layers._checked(source, _psdfilter.layer_tree)
        if pillow_reads and (tree["mode"] == "Multichannel" or not tree["records"]):
            raise _PillowReads()
        if not tree["records"]:
            raise psdfilter.NoCompositeError(
                f"{source.shown}: the file was saved without a composite image, and has no "
                f"layers to render")
        self._from_layers = True
        grey = tree["mode"] in ("Grayscale", "Duotone")
        # The profile and resolution as psdfilter.read gives them with the
        # layers rendered (those of the placeholder's description); none
        # where the placeholder itself is refused (ZIP-coded, say).
        try:
            d = psdfilter._call(source, _psdfilter.describe_display, True)
        except psdfilter.Error:
            d = {"icc_profile": None, "resolution": None}
        return {"width": tree["width"], "height": tree["height"], "mode": tree["mode"],
                "samples": 2 if grey else 4, "sixteen_bit": tree["depth"] != 8,
                "palette": None, "transparent_index": None, "icc_profile": d["icc_profile"],
                "resolution": d["resolution"]}

    # ---- Frames, as Pillow's own PSD plugin numbers and gives them: one per
    # layer record (group dividers too; a record of more than four channels
    # left out), numbered from 1; after open, frame 1 shows the composite;
    # seek(n) shows layer n's pixels at its bounds on a canvas of the
    # document's size; layers holds (name, mode, bbox, tile) with the
    # record's own name as Latin-1 (tile is empty: psdfilter decodes).

    def _frames_from(self, source):
        try:
            tree = psdfilter._call(source, _psdfilter.layer_tree)
        except ValueError:
            tree = {"records": []}  # layers that do not read: the composite alone
        self._records = []
        self.layers = []
        for r in tree["records"]:
            if len(r["channels"]) > 4:
                continue
            letters = sorted("A" if c == -1 else "RGBA"[c] if 0 <= c < 4 else "?"
                             for c in r["channels"])
            mode = {"R": "L", "BGR": "RGB", "ABGR": "RGBA"}.get("".join(letters))
            left, top, right, bottom = r["rect"]
            self.layers.append((r["pascal_name"].decode("latin-1", "replace"), mode,
                                (left, top, right, bottom), []))
            self._records.append(r)
        self.n_frames = len(self.layers)
        self.is_animated = self.n_frames > 1
        self.frame = 1
        self._min_frame = 1
        self._composite_mode = self.mode
        self._shown = None  # the layer on show: None for the composite

    def seek(self, layer):
        if not self._seek_check(layer):
            return
        name, mode, bbox, _ = self.layers[layer - 1]
        if mode is None:
            raise OSError(f"layer {layer} has channels that make no Pillow mode")
        self._set_mode(mode)
        self.frame = layer
        self._shown = layer - 1
        self.im = None
        return name, bbox

    def tell(self):
        return self.frame

    def _set_mode(self, mode):
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = mode
        else:
            self.mode = mode

    def _load_layer(self):
        numpy = psdfilter._numpy()
        record = self._records[self._shown]
        _, mode, bbox, _ = self.layers[self._shown]
        canvas = Image.new(mode, self.size, 0)
        if record["section"] != 0 or bbox[2] <= bbox[0] or bbox[3] <= bbox[1]:
            self.im = canvas.im  # a divider or an empty layer: nothing on the canvas
            return
        pixels = psdfilter._call(self._layer_source, _psdfilter.layer_pixels, record["index"])
        if pixels.dtype == numpy.uint16:
            pixels = (pixels >> 8).astype(numpy.uint8)
        colours = pixels[:, :, :-1] if mode != "RGBA" else pixels
        if mode == "L":
            colours = colours[:, :, 0]
        canvas.paste(Image.fromarray(numpy.ascontiguousarray(colours), mode), bbox[:2])
        self.im = canvas.im

    def draft(self, mode, size):
        """Asks for a smaller image (as thumbnail() does): before load(), an
        8-bit grey, grey + alpha, RGB or RGBA file is loaded at its size
        divided by the largest whole factor that keeps it at least size,
        through the host's area reducer (each pixel the exact mean of what it
        covers, colours weighted by alpha), so that the whole image is never
        held. Returns (mode, box) as Pillow's JPEG plugin does, or None
        where nothing changes (a mode asked for, a factor below 2, another
        kind of file, a layer frame, an image already loaded)."""
        if (size is None or self.im is not None or self._source is None or not self._reducible
                or getattr(self, "_shown", None) is not None or self._reduced is not None
                or (mode is not None and mode != self.mode)):
            return None
        width, height = self.size
        factor = min(width // max(1, int(size[0])), height // max(1, int(size[1])))
        if factor < 2:
            return None
        self._reduced = (-(-width // factor), -(-height // factor))
        self._size = self._reduced
        return self.mode, (0, 0) + self._reduced

    def load(self):
        if getattr(self, "_shown", None) is not None:
            if self.im is None:
                self._load_layer()
            return Image.Image.load(self)
        source = self._source
        if source is not None and self.im is None:
            self._source = None
            numpy = psdfilter._numpy()
            try:
                if self._from_layers:
                    pixels, self.info["warnings"] = _layers._checked(source,
                                                                     _psdfilter.render_layers)
                    if pixels.dtype == numpy.uint16:
                        pixels = (pixels >> 8).astype(numpy.uint8)
                    self.im = Image.fromarray(pixels, self.mode).im
                    return Image.Image.load(self)
                if self._reduced is not None:
                    pixels, palette, mode, extras = psdfilter._call(
                        source, _psdfilter.read_reduced, *self._reduced, "auto")
                else:
                    pixels, palette, mode, extras = psdfilter._call(source, _psdfilter.read,
                                                                    False, "auto")
            finally:
                if source is not self._layer_source:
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
        if getattr(self, "_layer_source", None) is not None:
            self._layer_source.close()
            self._layer_source = None
        super().close()


# The colour modes whose 8-bit files Pillow's own reader opens as they are
# stored (CMYK, Multichannel, Duotone, Lab): handed to it, so that Pillow
# users keep the modes they had. Their 16-bit files and 32-bit files come
# converted (psdfilter.read).
_PILLOW_MODES = (4, 7, 8, 9)


class _PillowReads(Exception):
    """Raised by PsdfilterImageFile._open for a file that Pillow's own reader
    takes."""


def _open(fp, filename=None):
    """Through psdfilter; colour modes it does not read, and the 8-bit files
    of _PILLOW_MODES that hold a composite, through Pillow's own reader."""
    try:
        return PsdfilterImageFile(fp, filename)
    except (psdfilter.UnsupportedModeError, _PillowReads):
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
