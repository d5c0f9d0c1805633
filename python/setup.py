"""Builds the native module shpio._shpio with the repository's own CMake
build (the library's sources linked in statically), so that pip installs
exactly what ./run test builds and tests."""

import glob
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def library_version():
    with open(os.path.join(ROOT, "include", "shpio.h"), encoding="utf-8") as f:
        text = f.read()
    parts = [re.search(r"#define SHPIO_VERSION_%s +(\d+)" % p, text).group(1) for p in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(parts)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if not os.path.exists(os.path.join(ROOT, "CMakeLists.txt")):
            raise RuntimeError("shpio's Python package is built from a clone of the shpio repository")
        build_dir = os.path.join(os.path.abspath(self.build_temp), "cmake")
        jobs = os.environ.get("JOBS") or str(os.cpu_count() or 2)
        configure = [
            "cmake", "-S", ROOT, "-B", build_dir,
            "-DCMAKE_BUILD_TYPE=Release",
            "-DSHPIO_BUILD_PYTHON=ON",
            "-DSHPIO_BUILD_TOOLS=OFF",
            "-DSHPIO_BUILD_TESTS=OFF",
            "-DSHPIO_BUILD_EXAMPLES=OFF",
            "-DSHPIO_BUILD_BENCH=OFF",
            "-DSHPIO_INSTALL=OFF",
            "-DPython3_EXECUTABLE=" + sys.executable,
            "-DSHPIO_PYTHON=" + sys.executable,
        ]
        subprocess.check_call(configure)
        subprocess.check_call(["cmake", "--build", build_dir, "--target", "shpio_python_native", "-j", jobs])
        built = glob.glob(os.path.join(build_dir, "python", "shpio", "_shpio*"))
        if not built:
            raise RuntimeError("the CMake build made no shpio._shpio module")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built[0], target)


setup(
    version=library_version(),
    packages=["shpio"],
    package_data={"shpio": ["*.pyi", "py.typed"]},
    ext_modules=[CMakeExtension("shpio._shpio")],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
