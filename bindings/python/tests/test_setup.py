"""The pip build's choices (setup.py): how many compile jobs, and where the build goes, never into
the source tree."""

import importlib.util
import os
import pathlib

import pytest

SETUP = pathlib.Path(__file__).resolve().parents[3] / "setup.py"


@pytest.fixture(scope="module")
def setup_py():
    spec = importlib.util.spec_from_file_location("korvel_setup", SETUP)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)  # not as __main__: setup() does not run
    return module


def test_compile_jobs_follow_the_request_then_the_environment_then_the_processors(setup_py):
    available = len(os.sched_getaffinity(0))
    assert setup_py.build_jobs(None, {}) == max(1, min(available, setup_py.DEFAULT_MOST_JOBS))
    assert setup_py.build_jobs(None, {"CMAKE_BUILD_PARALLEL_LEVEL": "7"}) == 7
    assert setup_py.build_jobs(2, {"CMAKE_BUILD_PARALLEL_LEVEL": "7"}) == 2
    assert setup_py.build_jobs(None, {"CMAKE_BUILD_PARALLEL_LEVEL": " "}) == setup_py.build_jobs(None, {})
    for bad in ["many", "0", "-2", "1.5"]:
        with pytest.raises(ValueError, match="CMAKE_BUILD_PARALLEL_LEVEL must be a positive whole number"):
            setup_py.build_jobs(None, {"CMAKE_BUILD_PARALLEL_LEVEL": bad})


def test_the_build_goes_to_the_users_cache_unless_told_otherwise(setup_py, tmp_path):
    chosen = tmp_path / "chosen"
    assert setup_py.build_dir({"KORVEL_PIP_BUILD_DIR": str(chosen), "XDG_CACHE_HOME": "/x"}) == chosen
    cached = setup_py.build_dir({"XDG_CACHE_HOME": str(tmp_path / "cache")})
    assert cached.parent == tmp_path / "cache" / "korvel" / "pip-build" and cached.is_dir()
    home = setup_py.build_dir({"HOME": str(tmp_path / "home")})
    assert home.parent == tmp_path / "home" / ".cache" / "korvel" / "pip-build"
    assert home.name == cached.name  # one folder per source tree and interpreter
    # A cache that cannot hold folders: a temporary folder instead, never the sources.
    (tmp_path / "file").write_text("")
    fallback = setup_py.build_dir({"XDG_CACHE_HOME": str(tmp_path / "file")})
    assert fallback.is_dir() and not fallback.is_relative_to(SETUP.parent)


def test_an_unpacked_sdist_builds_in_a_temporary_folder_not_the_cache(setup_py, tmp_path):
    # pip unpacks an sdist into a new folder for every install: a cached tree could never be reused.
    sdist = tmp_path / "korvel-0.1.0"
    sdist.mkdir()
    (sdist / "PKG-INFO").write_text("Name: korvel\n")
    chosen = setup_py.build_dir({"XDG_CACHE_HOME": str(tmp_path / "cache")}, root=sdist)
    assert chosen.is_dir() and chosen.name.startswith("korvel-sdist-build-")
    assert not (tmp_path / "cache").exists() and not chosen.is_relative_to(sdist)
    chosen.rmdir()
    assert setup_py.build_dir({"KORVEL_PIP_BUILD_DIR": str(tmp_path / "new" / "b")}, root=sdist).is_dir()
