"""Krita 5: an OpenRaster file with a band per blend mode over a background,
which make_layered.sh exports as PSD through Krita (its Photoshop soft light
and its SVG one both become sLit)."""
import io, sys, zipfile
from PIL import Image, ImageDraw
W, H = 64, 16
def png(im):
    b = io.BytesIO(); im.save(b, "PNG"); return b.getvalue()
ops = ["krita:soft_light", "svg:soft-light", "svg:color-dodge", "svg:color-burn", "svg:darken", "svg:lighten",
       "svg:hue", "svg:saturation", "svg:color", "svg:luminosity", "krita:linear_burn", "krita:vivid_light", "krita:pin_light", "krita:hard_mix_photoshop", "krita:divide", "krita:subtract", "krita:exclusion", "krita:linear_dodge",
       "svg:difference"]
z = zipfile.ZipFile(sys.argv[1], "w")
z.writestr(zipfile.ZipInfo("mimetype"), "image/openraster")
xml = ['<?xml version="1.0" encoding="UTF-8"?>', f'<image w="{W}" h="{H * len(ops)}" version="0.0.5">', '<stack>']
for i, op in enumerate(ops):
    im = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    for x in range(W):
        for y in range(H):
            im.putpixel((x, y), ((x * 4) % 256, (y * 16 + 40) % 256, (255 - x * 3) % 256, 255))
    src = f"data/mode{i}.png"
    z.writestr(src, png(im))
    xml.append(f'<layer name="{op.split(":")[1]}" src="{src}" x="0" y="{i * H}" opacity="1.0" visibility="visible" composite-op="{op}"/>')
bg = Image.new("RGBA", (W, H * len(ops)))
for x in range(W):
    for y in range(H * len(ops)):
        bg.putpixel((x, y), ((y * 5 + 20) % 256, (x * 4) % 256, (x * 2 + y) % 256, 255))
z.writestr("data/bg.png", png(bg))
xml.append('<layer name="Background" src="data/bg.png" x="0" y="0" opacity="1.0" visibility="visible" composite-op="svg:src-over"/>')
xml += ['</stack>', '</image>']
z.writestr("stack.xml", "\n".join(xml))
z.writestr("mergedimage.png", png(Image.new("RGBA", (W, H * len(ops)))))
z.writestr("Thumbnails/thumbnail.png", png(Image.new("RGBA", (W, H))))
z.close()
