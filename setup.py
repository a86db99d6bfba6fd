"""Builds the Python package `korvel` with CMake: the library is compiled and linked statically into
the extension, so the wheel needs nothing of Korvel installed (only the system's FFTW).

    python3 -m venv --system-site-packages venv && venv/bin/pip install --no-build-isolation .

Nothing is written into the source tree, which may be read-only. The CMake tree and setuptools'
files go to KORVEL_PIP_BUILD_DIR, by default a folder per source tree and interpreter under
$XDG_CACHE_HOME/korvel/pip-build (~/.cache/korvel/pip-build), so that a reinstall only rebuilds what
changed; an unpacked sdist (`setup.py sdist`, MANIFEST.in) builds in a temporary folder. CMAKE names
the cmake program (default: cmake on PATH); CMAKE_BUILD_PARALLEL_LEVEL sets the number of compile jobs
(default: the processors this process may use, at most 4).
"""

import atexit
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
CMAKE = os.environ.get("CMAKE", "cmake")
DEFAULT_MOST_JOBS = 4


def build_dir(environ=os.environ, root=ROOT):
    """Where the build goes: $KORVEL_PIP_BUILD_DIR; for an unpacked sdist a temporary folder removed
    when setup.py ends; else a folder of the user's cache named after the source tree and the
    interpreter (a temporary folder's if there is no usable cache)."""
    if environ.get("KORVEL_PIP_BUILD_DIR"):
        chosen = Path(environ["KORVEL_PIP_BUILD_DIR"]).resolve()
        chosen.mkdir(parents=True, exist_ok=True)
        return chosen
    if (root / "PKG-INFO").is_file():
        # pip unpacks an sdist into a new temporary folder for every install, so a cached build
        # could never be reused (CMake refuses a tree configured from another source folder).
        temporary = Path(tempfile.mkdtemp(prefix="korvel-sdist-build-")).resolve()
        atexit.register(shutil.rmtree, temporary, ignore_errors=True)
        return temporary
    key = hashlib.sha256(f"{ROOT}\0{sys.executable}".encode()).hexdigest()[:16]
    cache = environ.get("XDG_CACHE_HOME") or (os.path.join(environ["HOME"], ".cache") if environ.get("HOME") else "")
    candidates = [Path(cache) / "korvel" / "pip-build"] if cache else []
    candidates.append(Path(tempfile.gettempdir()) / f"korvel-pip-build-{os.getuid() if hasattr(os, 'getuid') else 0}")
    for base in candidates:
        try:
            (base / key).mkdir(parents=True, exist_ok=True)
            return (base / key).resolve()
        except OSError:
            continue
    raise OSError(f"no writable folder for the build among {', '.join(map(str, candidates))}: "
                  "set KORVEL_PIP_BUILD_DIR")


def build_jobs(requested=None, environ=os.environ):
    """Compile jobs: `pip`/setuptools' -j if given, else CMAKE_BUILD_PARALLEL_LEVEL, else the
    processors this process may run on (its affinity, not the machine's count), at most
    DEFAULT_MOST_JOBS: a compile of the extension takes about a gigabyte of memory."""
    if requested:
        return int(requested)
    level = environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "").strip()
    if level:
        if not level.isdigit() or int(level) < 1:
            raise ValueError(f"CMAKE_BUILD_PARALLEL_LEVEL must be a positive whole number, got {level!r}")
        return int(level)
    try:
        available = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        available = os.cpu_count() or 1
    return max(1, min(available, DEFAULT_MOST_JOBS))


def project_version():
    match = re.search(r"project\(Korvel VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text())
    return match.group(1)


class CMakeExtension(Extension):
    """An extension that the project's CMake build produces as `target`."""

    def __init__(self, name, target):
        super().__init__(name, sources=[])
        self.target = target


class CMakeBuild(build_ext):
    """Configures the whole project with only the Python package enabled and builds its target."""

    def build_extension(self, ext):
        cmake_dir = BUILD_DIR / "cmake"
        jobs = build_jobs(self.parallel)
        print(f"korvel: building in {cmake_dir} with {jobs} compile jobs", flush=True)
        subprocess.run(
            [CMAKE, "-S", str(ROOT), "-B", str(cmake_dir),
             f"-DCMAKE_BUILD_TYPE={'Debug' if self.debug else 'Release'}",
             f"-DPython_EXECUTABLE={sys.executable}",
             "-DKORVEL_BUILD_PYTHON=ON", "-DKORVEL_PYTHON_REQUIRED=ON", "-DBUILD_TESTING=OFF",
             "-DKORVEL_BUILD_TOOLS=OFF", "-DKORVEL_BUILD_BENCHMARKS=OFF", "-DKORVEL_BUILD_DOTNET=OFF",
             "-DKORVEL_BUILD_FUZZERS=OFF"],
            check=True)
        subprocess.run([CMAKE, "--build", str(cmake_dir), "--target", ext.target, "-j", str(jobs)], check=True)
        built = Path((cmake_dir / "bindings" / "python" / "extension-path.txt").read_text().strip())
        destination = Path(self.get_ext_fullpath(ext.name))
        destination.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, destination)


if __name__ == "__main__":
    BUILD_DIR = build_dir()
    setup(
        version=project_version(),
        packages=["korvel"],
        package_dir={"": "bindings/python"},
        # The extension's types and the marker that the package is typed.
        package_data={"korvel": ["py.typed", "_korvel.pyi"]},
        ext_modules=[CMakeExtension("korvel._korvel", target="korvel_python")],
        cmdclass={"build_ext": CMakeBuild},
        # Everything setuptools writes stays out of the sources, next to the CMake tree.
        options={"build": {"build_base": str(BUILD_DIR / "setuptools")},
                 "egg_info": {"egg_base": str(BUILD_DIR)}},
        zip_safe=False,
    )
