"""Mistakes that the package's types let mypy find (test_typed.py expects an
error on every line marked so)."""
import psdfilter

psdfilter.read(3)  # error
width: str = psdfilter.read("a.psd").width  # error
psdfilter.write("a.psd", psdfilter.read("b.psd"), matte="black")  # error
psdfilter.rows("a.psd").close(1)  # error
