"""Builds the Python package `korvel` with CMake: the library is compiled and linked statically into
the extension, so the wheel needs nothing of Korvel installed (only the system's FFTW).

    python3 -m venv --system-site-packages venv && venv/bin/pip install --no-build-isolation .

Environment: KORVEL_PIP_BUILD_DIR moves the build tree (default: build-pip/ in this directory);
CMAKE names the cmake program (default: cmake on PATH); CMAKE_BUILD_PARALLEL_LEVEL sets the number
of compile jobs (default: all processors).
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
BUILD_DIR = Path(os.environ.get("KORVEL_PIP_BUILD_DIR", ROOT / "build-pip")).resolve()
CMAKE = os.environ.get("CMAKE", "cmake")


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
        subprocess.run(
            [CMAKE, "-S", str(ROOT), "-B", str(cmake_dir),
             f"-DCMAKE_BUILD_TYPE={'Debug' if self.debug else 'Release'}",
             f"-DPython_EXECUTABLE={sys.executable}",
             "-DKORVEL_BUILD_PYTHON=ON", "-DKORVEL_PYTHON_REQUIRED=ON", "-DBUILD_TESTING=OFF",
             "-DKORVEL_BUILD_TOOLS=OFF", "-DKORVEL_BUILD_BENCHMARKS=OFF", "-DKORVEL_BUILD_DOTNET=OFF",
             "-DKORVEL_BUILD_FUZZERS=OFF"],
            check=True)
        jobs = self.parallel or os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or os.cpu_count() or 1
        subprocess.run([CMAKE, "--build", str(cmake_dir), "--target", ext.target, "-j", str(jobs)], check=True)
        built = Path((cmake_dir / "bindings" / "python" / "extension-path.txt").read_text().strip())
        destination = Path(self.get_ext_fullpath(ext.name))
        destination.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, destination)


setup(
    version=project_version(),
    packages=["korvel"],
    package_dir={"": "bindings/python"},
    ext_modules=[CMakeExtension("korvel._korvel", target="korvel_python")],
    cmdclass={"build_ext": CMakeBuild},
    # Everything setuptools writes stays out of the sources, next to the CMake tree.
    options={"build": {"build_base": str(BUILD_DIR / "setuptools")},
             "egg_info": {"egg_base": str(BUILD_DIR)}},
    zip_safe=False,
)
