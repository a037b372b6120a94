"""Krita 5: an OpenRaster file of blend modes, opacities and an isolated group,
which make_layered.sh exports as PSD through Krita."""
import io, sys, zipfile
from PIL import Image, ImageDraw
W, H = 48, 32

def layer(rects, fill=None):
    im = Image.new("RGBA", (W, H), (0, 0, 0, 0) if fill is None else fill)
    d = ImageDraw.Draw(im)
    for (x, y, w, h, c) in rects:
        d.rectangle([x, y, x + w - 1, y + h - 1], fill=c)
    return im

layers = [
    # name, image, composite-op, opacity, visible (top of the list = top of the stack)
]
def png(im):
    b = io.BytesIO(); im.save(b, "PNG"); return b.getvalue()

stack = [
    ("Hidden", layer([(0, 0, 48, 32, (255, 0, 0, 255))]), "svg:src-over", 1.0, False),
    ("Hard light", layer([(28, 18, 18, 12, (40, 220, 180, 255))]), "svg:hard-light", 1.0, True),
    ("Overlay 60%", layer([(6, 6, 30, 14, (220, 60, 40, 255))]), "svg:overlay", 0.6, True),
    ("Screen", layer([(20, 0, 20, 20, (30, 90, 200, 255))]), "svg:screen", 1.0, True),
    ("Multiply", layer([(2, 10, 22, 20, (200, 180, 90, 160))]), "svg:multiply", 1.0, True),
    ("Background", layer([(0, 0, 24, 32, (230, 200, 60, 255)), (0, 16, 48, 8, (90, 30, 140, 255))],
                         fill=(40, 120, 200, 255)), "svg:src-over", 1.0, True),
]
group = [
    ("Difference in group", layer([(30, 2, 14, 10, (250, 250, 250, 255))]), "svg:difference", 1.0, True),
    ("Normal in group", layer([(26, 0, 22, 14, (20, 160, 60, 255))]), "svg:src-over", 1.0, True),
]
z = zipfile.ZipFile(sys.argv[1], "w")
z.writestr(zipfile.ZipInfo("mimetype"), "image/openraster")
xml = ['<?xml version="1.0" encoding="UTF-8"?>', f'<image w="{W}" h="{H}" version="0.0.5">', '<stack>']
n = 0
def entry(name, im, op, opacity, visible):
    global n
    n += 1
    src = f"data/layer{n}.png"
    z.writestr(src, png(im))
    return (f'<layer name="{name}" src="{src}" x="0" y="0" opacity="{opacity}" '
            f'visibility="{"visible" if visible else "hidden"}" composite-op="{op}"/>')
xml.append(entry(*stack[0]))
xml.append('<stack name="Group" opacity="0.8" visibility="visible" isolation="isolate" composite-op="svg:src-over" x="0" y="0">')
for g in group:
    xml.append(entry(*g))
xml.append('</stack>')
for s in stack[1:]:
    xml.append(entry(*s))
xml += ['</stack>', '</image>']
z.writestr("stack.xml", "\n".join(xml))
z.writestr("mergedimage.png", png(Image.new("RGBA", (W, H))))
z.writestr("Thumbnails/thumbnail.png", png(Image.new("RGBA", (W, H))))
z.close()
