"""Builds the extension, the module and the kernel with the project's CMake
build (from the folder above this one) and puts the three shared objects in
the package, where the extension finds the other two beside itself."""
import glob
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
# The project's sources: the folder above this one, unless a copy of this
# folder is built (the install test does) and says where they are.
ROOT = os.environ.get("PSDFILTER_SOURCE_DIR") or os.path.dirname(HERE)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        configure = ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     f"-DPython_EXECUTABLE={sys.executable}",
                     "-DPSDFILTER_BUILD_PYTHON=ON", "-DPSDFILTER_BUILD_TESTS=OFF",
                     "-DPSDFILTER_BUILD_TOOLS=OFF", "-DPSDFILTER_BUILD_BENCH=OFF"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(os.cpu_count() or 1, 6)))
        subprocess.run(["cmake", "--build", build, "--target", "python_package", "-j", jobs],
                       check=True)
        built = os.path.join(build, "python", "psdfilter")
        target = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        os.makedirs(target, exist_ok=True)
        for name in ("libpsdfilter.so.0", "libfltkernel.so.0"):
            shutil.copy2(os.path.join(built, name), target)
        (extension,) = glob.glob(os.path.join(built, "_psdfilter*.so"))
        shutil.copy2(extension, self.get_ext_fullpath(ext.name))


def project_version():
    """The version in the project's CMakeLists.txt, which the build also
    compiles into the extension (psdfilter.__version__)."""
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        match = re.search(r"project\(psdfilter VERSION ([0-9.]+)", f.read())
    if match is None:
        sys.exit(f"no project version in {os.path.join(ROOT, 'CMakeLists.txt')}")
    return match.group(1)


setup(version=project_version(), ext_modules=[Extension("psdfilter._psdfilter", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
