"""psdfilter.open(): a PSD file's layer tree, with the names psd-tools users
know where the meaning is the same (name, kind, visible, opacity 0..255,
blend_mode, bbox, clipping_layer, groups iterable, descendants()), each
layer's pixels and mask as NumPy arrays on demand, and the composite, stored
or rendered from the layers.

The layers are read by the host library beside the module (docs/layers.md
says what is rendered and what is not).
"""
import contextlib

from psdfilter import _psdfilter, _source
from psdfilter._errors import Error

__all__ = ["open", "Document", "Layer", "Group"]


def _checked(source, function, *args):
    """function(source's name, *args); the host's refusals as psdfilter.Error,
    naming the file as the caller named it."""
    import psdfilter
    psdfilter._numpy()  # before the compiled part makes an array
    try:
        return function(source.name, *args)
    except ValueError as e:
        message = str(e)
        if message.startswith(source.name + ": "):
            message = message[len(source.name) + 2:]
        shown = source.shown if source.shown is not None else "<file object>"
        raise Error(f"{shown}: {message}", path=source.shown) from None


class Layer:
    """One layer: its record's fields (psd-tools' names), numpy() for its
    pixels and mask for its mask."""

    def __init__(self, document, record, parent):
        self._document = document
        self._record = record
        self.parent = parent
        self.warnings = []  # composite()'s

    index = property(lambda self: self._record["index"],
                     doc="the record's place in the file, bottom first (psdtool's index)")
    name = property(lambda self: self._record["name"])
    kind = property(lambda self: self._record["kind"],
                    doc="pixel, group, type, smartobject, shape, fill or adjustment")
    visible = property(lambda self: self._record["visible"])
    opacity = property(lambda self: self._record["opacity"], doc="0..255")
    fill_opacity = property(lambda self: self._record["fill_opacity"], doc="0..255")
    blend_mode = property(lambda self: self._record["blend_mode"],
                          doc="the four-character key: 'norm', 'mul ', 'pass', ...")
    blend_mode_name = property(lambda self: self._record["blend_mode_name"])
    bbox = property(lambda self: self._record["bbox"],
                    doc="(left, top, right, bottom), psd-tools' bbox: a group's the union "
                        "of the bboxes of the layers beneath it that show with every group "
                        "above them, (0, 0, 0, 0) when none does")
    clipping_layer = property(lambda self: self._record["clipping"],
                              doc="clipped to the layer below")

    @property
    def left(self):
        return self.bbox[0]

    @property
    def top(self):
        return self.bbox[1]

    @property
    def width(self):
        return self.bbox[2] - self.bbox[0]

    @property
    def height(self):
        return self.bbox[3] - self.bbox[1]

    @property
    def size(self):
        return (self.width, self.height)

    @property
    def mask(self):
        """The mask record as a dict (bbox, default_color, disabled, flags,
        pixels), or None."""
        return self._record["mask"]

    def is_group(self):
        return False

    def is_visible(self):
        """Visible, and so is every group above it."""
        layer = self
        while isinstance(layer, Layer):
            if not layer.visible:
                return False
            layer = layer.parent
        return True

    def numpy(self, channel=None, colour="converted"):
        """The layer's own pixels over its bounds, mask and opacity not
        applied: height x width x (colours + alpha). channel="mask" gives
        the mask's pixels instead, height x width over the mask's bbox (None
        without them).

        colour as for psdfilter.read(): "converted" (the default) gives the
        colours as the composite of such a file is shown, uint8 or uint16:
        Grayscale, RGB and Duotone (as grey) as stored, CMYK and Lab as sRGB
        RGB at the file's depth, 32-bit files as 16-bit sRGB or grey from
        linear light. The alpha is the layer's own transparency, kept as it
        is (never un-blended from a white matte: a layer is not blended over
        one). "stored" gives the samples as the file stores them: the
        mode's colour channels and the transparency, uint8, uint16 or
        float32 (32-bit files, linear light), CMYK inverted as PSD stores it
        (0 is full ink). A mask is one channel of the file's depth; a 32-bit
        file's comes as uint16, clamped to 0..1, unless "stored". (psd-tools'
        numpy() gives the stored samples as floats 0..1:
        numpy(colour="stored") / 255 or / 65535 is that.)
        """
        if colour not in ("converted", "stored"):
            raise ValueError(f'colour must be "converted" or "stored", not {colour!r}')
        with self._document._open() as source:
            if channel == "mask":
                return _checked(source, _psdfilter.layer_mask, self.index, colour)
            if channel is not None:
                raise ValueError(f"channel must be None or 'mask', not {channel!r}")
            return _checked(source, _psdfilter.layer_pixels, self.index, colour)

    def composite(self):
        """The layer (or group) rendered alone onto transparency, as
        psd-tools' layer.composite() gives it, as a NumPy array of what
        Document.composite(source="layers") gives: height x width x
        (colours + alpha), grey for Grayscale and Duotone, RGB for RGB, sRGB
        converted as the composite is for CMYK, Lab and 32-bit files, at
        the file's depth (16 bits for a 32-bit file); None when there is
        nothing to render (an empty layer, a group with no visible member
        with pixels). The warnings for what is not rendered in
        self.warnings.

        A layer: its pixels with its transparency, masks, opacity and fill
        opacity, with the layers clipped to it, over its bbox (also where it
        reaches beyond the canvas). A group: its visible members composited
        on transparency as the document composites an isolated group, then
        its mask and opacity, over the union of its visible members' bboxes
        (its bbox; for a group that is hidden or inside a hidden one, whose
        bbox is (0, 0, 0, 0), the union that it would have if shown).
        Unlike psd-tools', the layer or group is rendered though it (or a
        group above it) is hidden, and a layer
        clipped to the one below comes unclipped, not empty; psd-tools'
        viewport, backdrop colour, layer_filter and force are not offered.
        docs/layers.md says more."""
        with self._document._open() as source:
            pixels, self.warnings = _checked(source, _psdfilter.render_node, self.index)
        return pixels

    def __repr__(self):
        return (f"<{self.kind} layer {self.index} {self.name!r} bbox={self.bbox} "
                f"blend_mode={self.blend_mode!r} opacity={self.opacity}"
                f"{'' if self.visible else ' hidden'}>")


class _Members:
    def __iter__(self):
        return iter(self._layers)

    def __len__(self):
        return len(self._layers)

    def __getitem__(self, i):
        return self._layers[i]

    def descendants(self):
        """Every layer and group beneath, depth first, bottom first."""
        for layer in self._layers:
            yield layer
            if layer.is_group():
                yield from layer.descendants()


class Group(_Members, Layer):
    """A group: a layer whose members iterate bottom first."""

    def __init__(self, document, record, parent):
        Layer.__init__(self, document, record, parent)
        self._layers = [_node(document, r, self) for r in record["layers"]]

    def is_group(self):
        return True


def _node(document, record, parent):
    return (Group if "layers" in record else Layer)(document, record, parent)


class Document(_Members):
    """A PSD file's layers (psdfilter.open). Iterates over its top-level
    layers and groups, bottom first, as psd-tools' PSDImage does."""

    def __init__(self, file):
        # Opened once and kept while the document lives: a regular file by
        # its descriptor (every call reads the file the tree came from,
        # whatever happens to its name), anything else (a pipe, a BytesIO)
        # copied once into an unnamed file.
        self._source = _source.open_source(file, "read")
        try:
            # What the header and sections refuse, raised as info() and
            # read() raise it (NotPSDError, TruncatedError, ...).
            import psdfilter
            psdfilter._call(self._source, _psdfilter.describe)
            tree = _checked(self._source, _psdfilter.layer_tree)
        except BaseException:
            self.close()
            raise
        self.name = self._source.shown
        self.width = tree["width"]
        self.height = tree["height"]
        self.depth = tree["depth"]
        self.mode = tree["mode"]
        self.has_composite = tree["composite"]
        self.notes = tree["notes"]
        self.warnings = []  # composite(source="layers")'s
        self._records = tree["records"]
        self._layers = [_node(self, r, self) for r in tree["tree"]]

    def _open(self):
        """The kept source, for a with statement that leaves it open."""
        if self._source is None:
            raise ValueError("the document is closed")
        return contextlib.nullcontext(self._source)

    def close(self):
        """Lets go of the file (or its copy); later calls raise ValueError."""
        if self._source is not None:
            self._source.close()
            self._source = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def size(self):
        return (self.width, self.height)

    def composite(self, source="stored"):
        """The picture as a NumPy array. "stored": the composite the file
        holds (psdfilter.read's pixels; NoCompositeError for a file saved
        without one, which psdfilter.read renders from its layers); "layers": the layers rendered (height x width x
        (colours + alpha): grey for Grayscale and Duotone, RGB for RGB, and
        sRGB converted as the composite is for CMYK, Lab and 32-bit files;
        at the file's depth, 16 bits for a 32-bit file), the warnings (what the
        colour conversion falls back on, what is not rendered) in
        self.warnings."""
        if source not in ("stored", "layers"):
            raise ValueError(f"source must be 'stored' or 'layers', not {source!r}")
        with self._open() as opened:
            if source == "stored":
                import psdfilter
                return psdfilter._read_opened(opened, False, "auto", "converted").pixels
            pixels, self.warnings = _checked(opened, _psdfilter.render_layers)
        return pixels

    def __repr__(self):
        return f"<psdfilter.Document {self.name!r} {self.mode} {self.width}x{self.height} " \
               f"{len(self._records)} records>"


def open(file):  # noqa: A001 - psdfilter.open, as psd_tools.PSDImage.open
    """The layers of the PSD file (a path or a binary file object). The
    document keeps the file open (a stream or a file object without a file
    of its own: a copy of it) until close() or the end of a with
    statement."""
    return Document(file)


