"""Installs the package as the README says, into a fresh virtual
environment, and reads a PSD file with it from another folder.

    install_check.py WORK

The package folder is copied into WORK first, so that pip's build leaves
nothing in the source tree; the copy is told where the project's sources
are. Every step's output is shown on failure."""
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def run(cmd, **kw):
    p = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if p.returncode != 0:
        sys.exit(f"failed: {' '.join(cmd)}\n{p.stdout}\n{p.stderr}")
    return p.stdout


def main():
    work = os.path.abspath(sys.argv[1])
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    source = os.path.join(work, "python")
    shutil.copytree(os.path.join(ROOT, "python"), source,
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__", "tests"))
    venv = os.path.join(work, "venv")
    run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", venv])
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD")}
    env["PSDFILTER_SOURCE_DIR"] = ROOT
    run([os.path.join(venv, "bin", "pip"), "install", "--no-index", "--no-build-isolation",
         source], env=env, cwd=work)
    elsewhere = os.path.join(work, "elsewhere")
    os.makedirs(elsewhere)
    out = run([os.path.join(venv, "bin", "python"), "-c",
               "import sys, importlib.metadata, psdfilter; p = psdfilter.read(sys.argv[1]);"
               " print(psdfilter.__file__); print(p.pixels.shape, p.pixels.dtype);"
               " print(psdfilter.__version__, importlib.metadata.version('psdfilter'))",
               os.path.join(ROOT, "samples", "rose.psd")], env=env, cwd=elsewhere)
    package, shape, versions = out.splitlines()
    if not package.startswith(os.path.join(venv, "lib")) or shape != "(46, 70, 3) uint8":
        sys.exit(f"unexpected: {out}")
    # One version: the extension's (from CMake) is the package's metadata.
    ours, metadata = versions.split()
    if ours != metadata:
        sys.exit(f"psdfilter.__version__ {ours} is not the installed package's {metadata}")
    folder = os.path.dirname(package)
    for name in ("libpsdfilter.so.0", "libfltkernel.so.0", "py.typed", "__init__.pyi"):
        if not os.path.isfile(os.path.join(folder, name)):
            sys.exit(f"{name} is not in the installed package {folder}")
    print(f"installed and read: {out}")


if __name__ == "__main__":
    main()
