"""Krita 5 opening PSD files and writing them again, with its own layers and
composite, run by make_survey_files.sh as

  PYTHONPATH=THIS_FOLDER xvfb-run -a kritarunner -s krita_open LIST

Each line of LIST is IN, OUT and optionally MODEL, DEPTH and PROFILE,
separated by tabs: opens IN, converts it to Krita's colour model MODEL
("RGBA", "GRAYA", "CMYKA") at DEPTH ("U8", "U16") with the profile named
(empty: Krita's default) when asked, and exports OUT.
"""
from krita import InfoObject, Krita


def __main__(args):
    app = Krita.instance()
    for line in open(args[0]):
        parts = line.rstrip("\n").split("\t")
        if len(parts) < 2:
            continue
        src, dst = parts[0], parts[1]
        doc = app.openDocument(src)
        if doc is None:
            print("cannot open", src)
            continue
        doc.setBatchmode(True)
        if len(parts) >= 4:
            if not doc.setColorSpace(parts[2], parts[3], parts[4] if len(parts) > 4 else ""):
                print("cannot convert", src)
        doc.refreshProjection()
        doc.waitForDone()
        if not doc.exportImage(dst, InfoObject()):
            print("cannot export", dst)
        doc.close()
