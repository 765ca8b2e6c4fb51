"""Builds lumeta_oxa with CMake and puts the package laid out by the build (pure-Python files,
generated accessors, extension modules and liboxa) into the wheel.

JOBS=n sets the compile jobs (default: one per core), as it does for make. LUMETA_OXA_BUILD=<dir>
takes the package from that build tree of make (`make build` or `make demo` made it; it is
brought up to date first) instead of compiling the library again in a tree of its own.
"""
import atexit
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
# The temporary folders of a run are named with its process id: lumeta_oxa-<what>-<pid>-<random>.
PREFIX = "lumeta_oxa-"


def remove_left_over():
    """Removes the temporary folders of earlier runs that were killed before they could remove them
    (SIGKILL, a lost machine): those of this user whose process no longer exists."""
    for folder in pathlib.Path(tempfile.gettempdir()).glob(PREFIX + "*-*-*"):
        try:
            pid = int(folder.name.split("-")[2])
            if folder.stat().st_uid != os.getuid() or pid == os.getpid():
                continue
            os.kill(pid, 0)
        except ProcessLookupError:
            shutil.rmtree(folder, ignore_errors=True)
        except (ValueError, IndexError, OSError):
            continue


def temporary(what):
    return PREFIX + f"{what}-{os.getpid()}-"


# A run stopped by a signal (Ctrl-C, a terminal closed, kill) ends as an exception, so that its
# temporary folders are removed on the way out (the CMake tree of the compile is large).
for _stop in (signal.SIGTERM, signal.SIGHUP):
    try:
        signal.signal(_stop, lambda number, frame: sys.exit(128 + number))
    except ValueError:  # (run in another thread than the main one, which alone takes signals)
        break
remove_left_over()

# setuptools' own working files (its build folder and the egg-info of the metadata) go to a
# temporary folder of this run, removed when it ends: none of them is left in the checkout (where
# build/ is make's CMake tree and the sources' folders hold sources only).
WORK = tempfile.mkdtemp(prefix=temporary("setuptools"))
atexit.register(shutil.rmtree, WORK, True)


def jobs():
    given = os.environ.get("JOBS", "")
    return given if given.isdigit() and int(given) > 0 else str(os.cpu_count() or 2)


class CMakeBuild(build_ext):
    def run(self):
        target = pathlib.Path(self.build_lib) / "lumeta_oxa"
        existing = os.environ.get("LUMETA_OXA_BUILD")
        with tempfile.TemporaryDirectory(prefix=temporary("build")) as tmp:
            if existing:
                tree = pathlib.Path(existing).resolve()
                if not (tree / "CMakeCache.txt").is_file():
                    sys.exit(f"LUMETA_OXA_BUILD={existing}: no build tree of make there (no CMakeCache.txt); "
                             "run 'make build' first, or leave LUMETA_OXA_BUILD unset to compile here")
            else:
                tree = pathlib.Path(tmp)
                generator = ["-G", "Ninja"] if shutil.which("ninja") else []
                subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tree), *generator,
                                f"-DPython_EXECUTABLE={sys.executable}",
                                "-DCMAKE_BUILD_TYPE=Release", "-DOXA_TESTS=OFF"], check=True)
            subprocess.run(["cmake", "--build", str(tree), "--target", "oxa_python", "-j", jobs()], check=True)
            if target.exists():
                shutil.rmtree(target)
            shutil.copytree(tree / "python" / "lumeta_oxa", target,
                            ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))


setup(
    packages=["lumeta_oxa"],
    package_dir={"": "python"},
    # One entry so that the wheel is platform-specific; CMake builds every extension module.
    ext_modules=[Extension("lumeta_oxa._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
    options={"build": {"build_base": os.path.join(WORK, "build")}, "egg_info": {"egg_base": WORK}},
)
