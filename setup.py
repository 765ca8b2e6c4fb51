"""Builds lumeta_oxa with CMake and puts the package laid out by the build (pure-Python files,
generated accessors, extension modules and liboxa) into the wheel."""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def run(self):
        target = pathlib.Path(self.build_lib) / "lumeta_oxa"
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        with tempfile.TemporaryDirectory(prefix="lumeta_oxa-build-") as tmp:
            subprocess.run(["cmake", "-S", str(ROOT), "-B", tmp, *generator,
                            f"-DPython_EXECUTABLE={sys.executable}",
                            "-DCMAKE_BUILD_TYPE=Release", "-DOXA_TESTS=OFF"], check=True)
            subprocess.run(["cmake", "--build", tmp, "-j", str(os.cpu_count() or 2)], check=True)
            if target.exists():
                shutil.rmtree(target)
            shutil.copytree(pathlib.Path(tmp) / "python" / "lumeta_oxa", target,
                            ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))


setup(
    packages=["lumeta_oxa"],
    package_dir={"": "python"},
    # One entry so that the wheel is platform-specific; CMake builds every extension module.
    ext_modules=[Extension("lumeta_oxa._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
    # Keep setuptools out of build/, the CMake build directory of `make`.
    options={"build": {"build_base": "build-setuptools"}},
)
