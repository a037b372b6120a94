#!/usr/bin/python3
"""Converts a folder of PSD files to PNG on a Dask cluster, one task per file.

    dask_convert.py INPUT_DIR OUTPUT_DIR [--workers N] [--scheduler ADDRESS]

Without --scheduler, a distributed.LocalCluster of N worker processes (one
thread each; N defaults to the machine's cores) runs on this machine; with
--scheduler tcp://host:8786, the tasks go to that cluster's scheduler, whose
workers must see INPUT_DIR and OUTPUT_DIR at the same paths and have the
psdfilter package (and Pillow) installed. Every *.psd file directly in
INPUT_DIR becomes OUTPUT_DIR/NAME.png, through psdfilter's Pillow plugin
(written beside its final name, then renamed, so a PNG is whole or absent).
A progress bar (standard output) shows the tasks as they end; each failure
is reported on standard error with its file and its exception, which comes
back from the worker as raised there (psdfilter.TruncatedError,
psdfilter.OpenError, PIL.UnidentifiedImageError for a file that is no image
at all, ...). Exit status: 0 when
every file was converted, 1 when any failed, 2 for bad arguments.
(Debian: apt-get install python3-dask python3-distributed python3-pil.)
"""
import argparse
import logging
import os
import sys


def convert(source, target):
    """On a worker: one PSD file as a PNG file. Returns the PNG's size."""
    import tempfile

    from PIL import Image

    import psdfilter.pillow  # noqa: F401 (registers the plugin)
    folder = os.path.dirname(target)
    with Image.open(source) as image:
        image.load()
        with tempfile.NamedTemporaryFile(dir=folder, prefix=".dask-convert-", suffix=".png",
                                         delete=False) as out:
            try:
                image.save(out, "PNG")
                out.flush()
                os.fsync(out.fileno())
                os.replace(out.name, target)
            except BaseException:
                os.unlink(out.name)
                raise
        return image.size


def psd_files(folder):
    names = sorted(n for n in os.listdir(folder) if n.lower().endswith(".psd"))
    return [os.path.join(folder, n) for n in names if os.path.isfile(os.path.join(folder, n))]


def bar(done, total, failed):
    """The progress bar, on standard output, redrawn in place."""
    width = 40
    filled = width * done // total if total else width
    sys.stdout.write(f"\r[{'#' * filled}{' ' * (width - filled)}] {done} of {total} files"
                     f"{f', {failed} failed' if failed else ''}")
    sys.stdout.flush()


def exception_name(error):
    cls = type(error)
    if cls.__module__ == "builtins":
        return cls.__qualname__
    return f"{cls.__module__}.{cls.__qualname__}"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("input_dir")
    ap.add_argument("output_dir")
    ap.add_argument("--workers", type=int, default=os.cpu_count() or 1,
                    help="worker processes of the local cluster (default: the cores)")
    ap.add_argument("--scheduler", help="the address of a running scheduler, instead")
    args = ap.parse_args(argv)
    if args.workers < 1:
        ap.error("--workers takes 1 or more")
    if not os.path.isdir(args.input_dir):
        ap.error(f"{args.input_dir}: not a folder")
    os.makedirs(args.output_dir, exist_ok=True)

    import distributed
    if __name__ != "__main__":
        # Imported by another program: the workers need not import this
        # file, so convert() travels by value, as a script's functions do.
        import cloudpickle
        cloudpickle.register_pickle_by_value(sys.modules[__name__])

    files = psd_files(args.input_dir)
    if args.scheduler:
        cluster = None
        client = distributed.Client(args.scheduler)
    else:
        cluster = distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                           processes=True, dashboard_address=None,
                                           silence_logs=logging.ERROR)
        client = distributed.Client(cluster)
    try:
        targets = [os.path.join(os.path.abspath(args.output_dir),
                                os.path.splitext(os.path.basename(f))[0] + ".png") for f in files]
        futures = [client.submit(convert, os.path.abspath(f), t, key=f"convert-{i}", pure=False)
                   for i, (f, t) in enumerate(zip(files, targets))]
        source_of = {future.key: source for source, future in zip(files, futures)}
        failed = 0
        done = 0
        bar(0, len(futures), 0)
        for future in distributed.as_completed(futures):
            done += 1
            if future.status == "error":
                failed += 1
                error = future.exception()
                print(f"\nfailed: {source_of[future.key]}: {exception_name(error)}: {error}",
                      file=sys.stderr, flush=True)
            bar(done, len(futures), failed)
        print(flush=True)
        print(f"{len(files) - failed} of {len(files)} files converted", file=sys.stderr)
        return 1 if failed else 0
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


if __name__ == "__main__":
    sys.exit(main())
