"""A small program as a user writes it, checked with mypy --strict against
the package's types (test_typed.py)."""
import io
import pathlib
import pickle
from typing import List, Optional, Tuple

import numpy
import numpy.typing

import psdfilter


def summary(path: pathlib.Path) -> Tuple[int, int, str]:
    picture = psdfilter.read(path, matte="none")
    stored = psdfilter.read(path, colour="stored")
    print(stored.mode)
    pixels: numpy.typing.NDArray[numpy.uint8] = picture.pixels
    assert pixels.ndim >= 2
    profile: Optional[bytes] = picture.icc_profile
    dpi: Optional[Tuple[float, float]] = picture.resolution
    print(picture.shape, profile is None, dpi)
    return picture.width, picture.height, picture.mode


def copy(source: bytes, target: str) -> List[int]:
    counts: List[int] = []
    with psdfilter.rows(io.BytesIO(source)) as rows:
        for row in rows:
            counts.append(int(row.size))
    psdfilter.write(target, psdfilter.read(io.BytesIO(source)), resolution=(300.0, 300.0))
    return counts


def describe(path: str) -> str:
    try:
        d = psdfilter.info(path)
    except FileNotFoundError as e:
        return f"missing: {e.filename}"
    except psdfilter.NotPSDError as e:
        return f"not a PSD file: {e.path} ({e.code})"
    except psdfilter.Error as e:
        again: psdfilter.Error = pickle.loads(pickle.dumps(e))
        return str(again)
    width: int = d["width"]
    return f"{psdfilter.__version__}: {width}"


def layers(path: str) -> List[str]:
    return [f"{layer.name} {layer.bbox}" for layer in psdfilter.open(path).descendants()]


def alone(path: str) -> List[Tuple[int, ...]]:
    shapes: List[Tuple[int, ...]] = []
    for layer in psdfilter.open(path).descendants():
        pixels = layer.composite()
        if pixels is not None:
            shapes.append(pixels.shape)
        warnings: List[str] = layer.warnings
        shapes.append((len(warnings),))
    return shapes
