"""The package's types (py.typed, stubs), as mypy --strict sees them from a
user's program: typed/user.py passes, and each mistake of typed/wrong.py is
found. Debian's mypy, on the package as the build lays it out."""
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.dirname(os.path.abspath(__import__("psdfilter").__file__))


def mypy(script):
    env = dict(os.environ, MYPYPATH=os.path.dirname(PACKAGE))
    command = [shutil.which("mypy") or "mypy", "--strict", "--no-incremental",
               "--cache-dir", os.devnull, os.path.join(HERE, "typed", script)]
    return subprocess.run(command, capture_output=True, text=True, env=env, cwd=HERE)


@unittest.skipUnless(shutil.which("mypy"), "mypy not installed (apt-get install mypy)")
class TypedTest(unittest.TestCase):
    def test_the_package_is_typed(self):
        self.assertTrue(os.path.isfile(os.path.join(PACKAGE, "py.typed")))

    def test_a_users_program_passes_strict(self):
        p = mypy("user.py")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def test_mistakes_are_found(self):
        p = mypy("wrong.py")
        with open(os.path.join(HERE, "typed", "wrong.py")) as f:
            marked = [n for n, line in enumerate(f, 1) if line.rstrip().endswith("# error")]
        found = sorted({int(line.split(":")[1]) for line in p.stdout.splitlines()
                        if ": error:" in line})
        self.assertEqual(found, marked, p.stdout)


if __name__ == "__main__":
    sys.exit(unittest.main())
