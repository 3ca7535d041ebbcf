"""Finding the library, the checks made before a call, errors of connect, the version and the logging
handler's rules."""

from __future__ import annotations

import ctypes
import ctypes.util
import logging
import os
import re
import shutil
import socket
import subprocess
from pathlib import Path

import pytest

from conftest import PACKAGE_ROOT, SOURCE_ROOT, HostSim


def import_in(python: str, cwd: Path, env: dict,
              code: str = "import qormonitor") -> subprocess.CompletedProcess:
    return subprocess.run([python, "-c", code], capture_output=True, text=True, env=env, cwd=str(cwd),
                          timeout=30)


def bare_env(**extra: str) -> dict:
    dropped = ("QOR_MONITOR_LIB", "LD_LIBRARY_PATH", "PYTHONPATH")
    env = {k: v for k, v in os.environ.items() if k not in dropped}
    env.update(extra)
    return env


def test_a_library_named_that_does_not_load_is_an_import_error(guest_python: str, tmp_path: Path) -> None:
    missing = str(tmp_path / "nowhere" / "libqormonitorguestapi.so")
    r = import_in(guest_python, tmp_path, bare_env(QOR_MONITOR_LIB=missing, PYTHONPATH=str(PACKAGE_ROOT)))
    assert r.returncode != 0
    said = "ImportError: qormonitor cannot load libqormonitorguestapi: QOR_MONITOR_LIB=%s:" % missing
    assert said in r.stderr


def test_no_library_anywhere_is_an_import_error_naming_where_it_looked(guest_python: str,
                                                                        tmp_path: Path) -> None:
    if ctypes.util.find_library("qormonitorguestapi"):
        pytest.skip("this machine has libqormonitorguestapi installed where the loader finds it")
    try:
        ctypes.CDLL("libqormonitorguestapi.so.1")
        pytest.skip("the system loader finds libqormonitorguestapi.so.1 on this machine")
    except OSError:
        pass
    # A copy of the package outside the source tree has no build folder to fall back on.
    shutil.copytree(PACKAGE_ROOT / "qormonitor", tmp_path / "site" / "qormonitor")
    r = import_in(guest_python, tmp_path, bare_env(PYTHONPATH=str(tmp_path / "site")))
    assert r.returncode != 0
    last = r.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: qormonitor cannot find libqormonitorguestapi; looked at: ")
    for place in ("QOR_MONITOR_LIB: not set", "the system loader (libqormonitorguestapi.so.1): ",
                  "ctypes.util.find_library('qormonitorguestapi'): nothing found",
                  "build folder: this package is not inside the library's source tree",
                  "Set QOR_MONITOR_LIB to the library's path"):
        assert place in last


def test_the_source_tree_finds_its_build_folder(guest_python: str, tmp_path: Path) -> None:
    built = SOURCE_ROOT / "build" / "libqormonitorguestapi.so"
    if not built.exists():
        pytest.skip("no plain build at %s" % built)
    r = import_in(guest_python, tmp_path, bare_env(PYTHONPATH=str(PACKAGE_ROOT)),
                  "import qormonitor; print(qormonitor.library_path())")
    assert r.returncode == 0, r.stderr
    # Either the system's copy (when one is installed) or the build folder's.
    assert r.stdout.strip() in (str(built), "libqormonitorguestapi.so.1") or "qormonitorguestapi" in r.stdout


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_arguments_are_checked_before_the_call(start_guest) -> None:
    port = closed_port()
    g = start_guest(None, """
def connect_error(port):
    try:
        guest.connect("127.0.0.1", port, "u")
    except qormonitor.ConnectError as e:
        out("error", e.result, e.error_id, e.message)
""", settings={"HOST_PASSWORD": "abc"})
    cases = [
        # (statement, the start of what it raises; NotConnectedError: it passed the checks)
        ('guest.send(Level.INFO, "t" * 32, "x")', "NotConnectedError"),
        ('guest.send(Level.INFO, "t" * 33, "x")',
         "ValueError: topic is 33 bytes in UTF-8; the library takes at most 32"),
        ('guest.send(Level.INFO, "ä" * 16, "x")', "NotConnectedError"),
        ('guest.send(Level.INFO, "ä" * 17, "x")', "ValueError: topic is 34 bytes"),
        ('guest.send(Level.INFO, "t", "x" * 65499)', "NotConnectedError"),
        ('guest.send(Level.INFO, "t", "x" * 65500)',
         "ValueError: text is 65500 bytes in UTF-8; the library takes at most 65499"),
        ('guest.send(Level.INFO, "t", "€" * 21834)', "ValueError: text is 65502 bytes"),
        ('guest.send(Level.INFO, None, None)', "NotConnectedError"),
        ('guest.send(Level.INFO, "a\\0b", "x")', "ValueError: topic holds a NUL character"),
        ('guest.send(Level.INFO, "t", "a\\0b")', "ValueError: text holds a NUL character"),
        ('guest.send(Level.INFO, "\\udc80", "x")', "UnicodeEncodeError"),
        ('guest.send(Level.INFO, b"t", "x")', "TypeError: topic must be a str, not bytes"),
        ('guest.send(logging.INFO, "t", "x")', "ValueError: level must be in 0..5, not 20"),
        ('guest.send("3", "t", "x")', "TypeError: level must be an int, not str"),
        ('guest.send(Level.TRACE, "t", "x", alarm=-1)', "ValueError: alarm must be in 0..2147483647, not -1"),
        ('guest.send(True, "t", "x")', "TypeError: level must be an int, not bool"),
        ('guest.connect("127.0.0.1", 0, "u")', "ValueError: port must be in 1..65535, not 0"),
        ('guest.connect("127.0.0.1", 65536, "u")', "ValueError: port must be in 1..65535"),
        ('guest.connect("127.0.0.1", 1, None)', "TypeError: user must be a str, not None"),
        ('guest.connect(None, 1, "u")', "TypeError: address must be a str, not None"),
        ('guest.connect("127.0.0.1", %d, "u")' % port,
         "ConnectError: login to the host server failed (1): "
         "[QOR:1]connect server failed.[OS:111]Connection refused"),
    ]
    for statement, raised in cases:
        assert g.run(statement).startswith(raised), statement
    assert g.run("connect_error(%d)" % port) == ""
    g.wait_line(r"^error -1 1 \[QOR:1\]connect server failed\.\[OS:111\]Connection refused$")
    assert g.finish() == 0


def test_connect_refused_by_the_host_and_connect_twice(host_sim: HostSim, start_guest) -> None:
    wrong = start_guest(host_sim, settings={"HOST_PASSWORD": "not-" + host_sim.password})
    connect = 'guest.connect("127.0.0.1", int(os.environ["PORT"]), "py-guest")'
    refused = "ConnectError: login to the host server failed (1): [QOR:1]wrong password digest"
    assert wrong.run(connect).startswith(refused)
    assert wrong.finish() == 0
    g = start_guest(host_sim)
    assert g.run(connect) == ""
    assert g.run(connect) == "AlreadyConnectedError: already logged in to the host server"
    assert g.finish() == 0


def test_version_is_the_project_version() -> None:
    import qormonitor

    # The library's version is the project's (CMakeLists.txt), and the Python package carries the same
    # (its __version__, which pyproject.toml reads).
    cmake = (SOURCE_ROOT / "CMakeLists.txt").read_text()
    found = re.search(r"project\(QorMonitorGuestApi VERSION ([0-9.]+)", cmake)
    assert found is not None
    project = found.group(1)
    assert qormonitor.version() == project
    assert qormonitor.Guest().version() == project
    assert qormonitor.__version__ == project


def test_log_levels_and_cutting_rules() -> None:
    from qormonitor import Level, cut_utf8, level_of

    levels = [
        (logging.CRITICAL + 5, Level.FATAL), (logging.CRITICAL, Level.FATAL), (logging.ERROR, Level.ERROR),
        (logging.WARNING + 1, Level.WARNING), (logging.WARNING, Level.WARNING), (logging.INFO, Level.INFO),
        (logging.DEBUG, Level.DEBUG), (logging.DEBUG - 1, Level.TRACE), (logging.NOTSET, Level.TRACE),
    ]
    for levelno, level in levels:
        assert level_of(levelno) == level, levelno
    cuts = [
        ("abc", 32, b"abc"),
        ("a" * 40, 32, b"a" * 32),
        ("ü" * 16, 32, "ü".encode() * 16),
        ("a" + "ü" * 16, 32, b"a" + "ü".encode() * 15),   # never half a character
        ("€€€", 8, "€€".encode()),
        ("😀x", 3, b""),
        ("a\0b", 32, "a\ufffdb".encode()),
        ("\udc80", 32, b"\\udc80"),
    ]
    for text, limit, cut in cuts:
        assert cut_utf8(text, limit) == cut, (text, limit)
