"""Fixtures: qor-host-sim as the host peer, and Python guests run as processes of their own.

Each guest is a separate interpreter, since the library holds one instance per process. It runs from a
virtual environment with a copied interpreter in a temporary folder, so the executable's folder (where
the library would look for config.ini and put its log folder unless told otherwise) is a folder of the
test's own and never /usr/bin. Its settings come through QOR_MONITOR_CONFIG, with LOG_DIR in them.
"""

from __future__ import annotations

import json
import os
import re
import secrets
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, Optional, Set

import pytest

PACKAGE_ROOT = Path(__file__).resolve().parent.parent
SOURCE_ROOT = PACKAGE_ROOT.parent
LIBRARY = os.environ.get("QOR_MONITOR_LIB") or str(SOURCE_ROOT / "build" / "libqormonitorguestapi.so")
HOST_SIM = os.environ.get("QOR_HOST_SIM") or str(SOURCE_ROOT / "build" / "qor-host-sim")

# The tests that use the package in this process take the source tree's copy and the library under test.
sys.path.insert(0, str(PACKAGE_ROOT))
os.environ.setdefault("QOR_MONITOR_LIB", LIBRARY)

# Every wait of the suite is bounded by one of these; the conditions normally hold within milliseconds.
WAIT_S = 10.0


def wire_text(shown: str) -> str:
    """A text as the simulator shows it (each wire byte as one character) read back as UTF-8."""
    return shown.encode("latin-1").decode("utf-8")


def library_has(symbol: str) -> bool:
    """Whether the library under test exports ``symbol`` (read from its dynamic symbols, not by loading
    it into the test runner)."""
    try:
        out = subprocess.run(
            ["nm", "-D", "--defined-only", LIBRARY], capture_output=True, text=True, check=True
        ).stdout
    except (OSError, subprocess.CalledProcessError):
        return False
    return re.search(r"\s%s$" % re.escape(symbol), out, re.M) is not None


needs_connected = pytest.mark.skipif(
    not library_has("RegisterConnectedFunc"),
    reason="the library under test has no RegisterConnectedFunc (connected callback, AUTO_RECONNECT)",
)


def pytest_configure(config: Any) -> None:
    if not os.path.isfile(LIBRARY):
        raise pytest.UsageError("no library at %s (set QOR_MONITOR_LIB)" % LIBRARY)
    if not os.path.isfile(HOST_SIM):
        raise pytest.UsageError("no qor-host-sim at %s (set QOR_HOST_SIM)" % HOST_SIM)


class Lines:
    """Lines read from a stream by a thread of their own, waited for with a deadline."""

    def __init__(self, stream: Any, parse: Callable[[str], Any]) -> None:
        self.items: List[Any] = []
        self._cond = threading.Condition()
        self._taken: Set[int] = set()
        self._thread = threading.Thread(target=self._read, args=(stream, parse), daemon=True)
        self._thread.start()

    def _read(self, stream: Any, parse: Callable[[str], Any]) -> None:
        for line in stream:
            item = parse(line.rstrip("\n"))
            with self._cond:
                self.items.append(item)
                self._cond.notify_all()
        with self._cond:
            self.items.append(None)  # end of the stream
            self._cond.notify_all()

    def wait(self, match: Callable[[Any], bool], timeout: float = WAIT_S, what: str = "") -> Any:
        """The earliest item not yet taken by a wait that ``match`` accepts (items that match nothing
        stay for later waits, so waits for different things need not come in the order of the items)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            scanned = 0
            while True:
                for i in range(scanned, len(self.items)):
                    item = self.items[i]
                    if item is None:
                        raise AssertionError("stream ended waiting for %s; got %s" % (what, self.tail()))
                    if i not in self._taken and match(item):
                        self._taken.add(i)
                        return item
                scanned = len(self.items)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("timed out waiting for %s; got %s" % (what, self.tail()))
                self._cond.wait(left)

    def all(self, match: Callable[[Any], bool]) -> List[Any]:
        with self._cond:
            return [i for i in self.items if i is not None and match(i)]

    def tail(self, n: int = 12) -> str:
        with self._cond:
            return "\n  " + "\n  ".join(str(i) for i in self.items[-n:])


class HostSim:
    """qor-host-sim with --json on a port of 127.0.0.1; commands go to its standard input."""

    def __init__(self, workdir: Path, password: str) -> None:
        self.workdir = workdir
        self.password = password
        self.key = workdir / "host.key"
        self.port = 0
        self.public_key = ""
        self.proc: Optional[subprocess.Popen] = None
        self.events: Lines

    def start(self, port: int = 0, *extra: str) -> "HostSim":
        env = dict(os.environ, QOR_TEST_HOST_PASSWORD=self.password)
        self.proc = subprocess.Popen(
            [HOST_SIM, "--json", "--quiet-heartbeats", "--key", str(self.key), "--port", str(port),
             "--password-env", "QOR_TEST_HOST_PASSWORD", *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env, cwd=str(self.workdir),
        )
        self.events = Lines(self.proc.stdout, json.loads)
        first = self.events.wait(lambda e: e.get("event") == "listening", what="listening")
        self.port = int(first["port"])
        self.public_key = first["public_key"]
        return self

    def send(self, command: str) -> None:
        assert self.proc is not None and self.proc.stdin is not None
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def wait(self, event: str, type_: Optional[str] = None, timeout: float = WAIT_S) -> Dict[str, Any]:
        return self.events.wait(
            lambda e: e.get("event") == event and (type_ is None or e.get("type") == type_),
            timeout, "%s %s" % (event, type_ or ""),
        )

    def request(self, command: str, answer: str) -> Dict[str, Any]:
        """Sends an operator command and returns the decoded fields of the guest's answer."""
        self.send(command)
        return self.wait("recv", answer)["fields"]

    def stop(self) -> None:
        if self.proc is None:
            return
        try:
            self.send("quit")
            self.proc.stdin.close()  # type: ignore[union-attr]
        except (BrokenPipeError, ValueError):
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc = None


@pytest.fixture
def host_sim(tmp_path: Path) -> Iterator[HostSim]:
    sim = HostSim(tmp_path, "py-" + secrets.token_hex(8)).start()
    yield sim
    sim.stop()


@pytest.fixture(scope="session")
def guest_python(tmp_path_factory: Any) -> str:
    """A python3 whose executable is a copy in a temporary folder (standard library only)."""
    venv = tmp_path_factory.mktemp("guest-venv")
    subprocess.run([sys.executable, "-m", "venv", "--copies", "--without-pip", str(venv)], check=True)
    exe = venv / "bin" / "python3"
    real = os.path.realpath(exe)
    assert os.path.dirname(real) == str(venv / "bin"), "the guest's interpreter is not a copy: %s" % real
    return str(exe)


PRELUDE = """\
import logging, os, sys, threading, time, traceback
import qormonitor
from qormonitor import Guest, Level, LogHandler, SendResult

guest = Guest()

def out(*words):
    print(*words, flush=True)

"""

LOOP = """
# Statements from the test, one a line; each answered by "done N" or "raised N Name: text".
for _n, _line in enumerate(sys.stdin):
    try:
        exec(_line, globals())
        out("done", _n)
    except BaseException as _e:
        out("raised", _n, "%s: %s" % (type(_e).__name__, _e))
"""


class GuestProcess:
    """A Python guest: the prelude, the test's code, then a loop that runs statements sent by the test
    (or, with ``argv``, the interpreter run with those arguments)."""

    def __init__(self, python: str, workdir: Path, sim: Optional[HostSim], code: str,
                 settings: Optional[Dict[str, str]] = None, env: Optional[Dict[str, str]] = None,
                 argv: Optional[List[str]] = None) -> None:
        self.workdir = workdir
        self.log_dir = workdir / "log"
        config = workdir / "config.ini"
        lines = {"LOG_DIR": str(self.log_dir), "LOG_LEVEL": "4", "HEART_BEAT": "1"}
        if sim is not None:
            lines.update(HOST_PASSWORD=sim.password, HOST_PUBLIC_KEY=sim.public_key)
        lines.update(settings or {})
        fd = os.open(str(config), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("".join("%s=%s\n" % kv for kv in lines.items()))
        script = workdir / "guest.py"
        script.write_text(PRELUDE + textwrap.dedent(code) + LOOP)
        full_env = dict(os.environ)
        full_env.update(
            QOR_MONITOR_CONFIG=str(config),
            QOR_MONITOR_LIB=LIBRARY,
            PYTHONPATH=str(PACKAGE_ROOT),
            PORT=str(sim.port if sim else 0),
        )
        full_env.update(env or {})
        self.stderr_path = workdir / "guest.stderr"
        self._stderr = open(self.stderr_path, "w")
        self.proc = subprocess.Popen(
            [python, *(argv or [str(script)])],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._stderr, text=True, env=full_env,
            cwd=str(workdir),
        )
        self.lines = Lines(self.proc.stdout, lambda s: s)
        self._n = 0

    def wait_line(self, pattern: str, timeout: float = WAIT_S) -> str:
        rx = re.compile(pattern)
        try:
            return self.lines.wait(lambda s: rx.search(s) is not None, timeout, repr(pattern))
        except AssertionError as e:
            raise AssertionError("%s\nguest stderr:\n%s" % (e, self.stderr())) from None

    def run(self, statement: str, timeout: float = WAIT_S) -> str:
        """Runs one statement in the guest; returns "" when it completed, else the exception it raised."""
        assert "\n" not in statement
        n = self._n
        self._n += 1
        self.proc.stdin.write(statement + "\n")  # type: ignore[union-attr]
        self.proc.stdin.flush()  # type: ignore[union-attr]
        line = self.wait_line(r"^(done|raised) %d( |$)" % n, timeout)
        return "" if line.startswith("done") else line.split(" ", 2)[2]

    def stderr(self) -> str:
        self._stderr.flush()
        return self.stderr_path.read_text()

    def log_text(self) -> str:
        files = sorted(self.log_dir.glob("monitor.guest.log.*"))
        return "".join(p.read_text(errors="replace") for p in files)

    def finish(self, timeout: float = WAIT_S) -> int:
        """Closes the guest's input (its loop ends, then the interpreter) and returns its exit status."""
        try:
            self.proc.stdin.close()  # type: ignore[union-attr]
        except (BrokenPipeError, ValueError):
            pass
        try:
            rc = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("guest did not exit; stderr:\n" + self.stderr())
        self._stderr.close()
        return rc


@pytest.fixture
def start_guest(guest_python: str, tmp_path: Path) -> Iterator[Callable[..., GuestProcess]]:
    started: List[GuestProcess] = []

    def start(sim: Optional[HostSim], code: str = "", **kw: Any) -> GuestProcess:
        workdir = tmp_path / ("guest%d" % len(started))
        workdir.mkdir()
        g = GuestProcess(guest_python, workdir, sim, code, **kw)
        started.append(g)
        return g

    yield start
    for g in started:
        if g.proc.poll() is None:
            g.proc.kill()
            g.proc.wait()
