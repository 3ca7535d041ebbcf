"""pip install of the package into a fresh virtual environment, with Debian's wheels and no index."""

from __future__ import annotations

import glob
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import LIBRARY, PACKAGE_ROOT

WHEELS = "/usr/share/python-wheels"


def test_pip_installs_the_package_into_a_fresh_venv(tmp_path: Path) -> None:
    for name in ("setuptools", "wheel"):
        if not glob.glob(os.path.join(WHEELS, name + "-*.whl")):
            pytest.skip("no %s wheel in %s (bash scripts/deps.sh python installs it)" % (name, WHEELS))
    venv = tmp_path / "venv"
    # A copy of the interpreter (--copies): the library's log folder, if the library calls for one
    # beside the executable, lands in the test's folder.
    made = subprocess.run([sys.executable, "-m", "venv", "--copies", str(venv)],
                          capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip("python3 -m venv cannot make a venv with pip (python3-venv): %s" % made.stderr.strip())
    # Built from a copy, so that setuptools' build files stay out of the source tree.
    source = tmp_path / "python"
    shutil.copytree(PACKAGE_ROOT, source, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_") and k != "PYTHONPATH"}
    pip = subprocess.run(
        [str(venv / "bin" / "pip"), "install", "-q", "--no-index", "--find-links", WHEELS, str(source)],
        capture_output=True, text=True, env=env, timeout=120,
    )
    assert pip.returncode == 0, pip.stdout + pip.stderr

    config = tmp_path / "config.ini"
    config.write_text("LOG_DIR=%s\n" % (tmp_path / "log"))
    code = (
        "import importlib.metadata, os, qormonitor\n"
        "print(importlib.metadata.version('qormonitor'))\n"
        "print(os.path.dirname(qormonitor.__file__))\n"
        "print(qormonitor.library_path())\n"
        "qormonitor.Guest().on_start(lambda: 0)\n"
    )
    run = subprocess.run(
        [str(venv / "bin" / "python3"), "-c", code], capture_output=True, text=True, cwd=str(tmp_path),
        env=dict(env, QOR_MONITOR_LIB=LIBRARY, QOR_MONITOR_CONFIG=str(config)), timeout=30,
    )
    assert run.returncode == 0, run.stderr
    installed_version, package_dir, library = run.stdout.split("\n")[:3]
    init = (PACKAGE_ROOT / "qormonitor" / "__init__.py").read_text()
    assert installed_version == init.split('__version__ = "')[1].split('"')[0]
    assert package_dir.startswith(str(venv / "lib"))
    assert os.path.isfile(os.path.join(package_dir, "py.typed"))
    assert library == LIBRARY
