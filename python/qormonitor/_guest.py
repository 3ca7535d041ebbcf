"""The guest: callbacks, login and log forwarding over libqormonitorguestapi.

One library instance serves the whole process, so there is one Guest object: ``Guest()`` always returns
it. Every method may be called from any thread. Callbacks run on the library's session thread, one at a
time, never on the thread that called ``connect`` or ``send``.
"""

from __future__ import annotations

import atexit
import ctypes
import enum
import logging
import os
import re
import threading
import time
from typing import Any, Callable, Dict, Optional, Tuple, TypeVar

from . import _library
from ._library import QORHRI, TEXT_MAX_BYTES, TOPIC_MAX_BYTES

_log = logging.getLogger("qormonitor")

_lib, _lib_path = _library.find_and_load()
_library.declare(_lib)

#: The answer of a callback that raised or returned something that is not a result.
CALLBACK_FAILED = -1

_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1


class Level(enum.IntEnum):
    """The library's log levels (QOR_HOST_LOG_LEVEL), as ``send`` takes them."""

    FATAL = 0
    ERROR = 1
    WARNING = 2
    INFO = 3
    DEBUG = 4
    TRACE = 5


class SendResult(enum.Enum):
    """What became of a line handed to ``Guest.send``."""

    #: Sent, or queued for sending when the library's send queue (SEND_QUEUE_KB) is on.
    SENT = 0
    #: The send queue was full: the line was dropped (and counted in the library's log). The link is up.
    DROPPED = -2


class QorMonitorError(Exception):
    """Base class of the errors this package raises."""


class ConnectError(QorMonitorError):
    """``connect`` failed. ``result`` is ConnectToMonitor's result (-1), ``error_id`` and ``message``
    the calling thread's last error as GetApiLastError gave it right after the call."""

    def __init__(self, result: int, error_id: int, message: str) -> None:
        super().__init__("login to the host server failed (%d): %s" % (error_id, message))
        self.result = result
        self.error_id = error_id
        self.message = message


class AlreadyConnectedError(ConnectError):
    """``connect`` found the process already logged in (result -2); the existing link is untouched."""

    def __init__(self) -> None:
        QorMonitorError.__init__(self, "already logged in to the host server")
        self.result = -2
        self.error_id = 0
        self.message = "already logged in"


class NotConnectedError(QorMonitorError):
    """``send`` found no link (not logged in, the link has ended, or sending failed): SendMsg's -1."""


class UnsupportedError(QorMonitorError):
    """The loaded library lacks a function that this call needs (an older libqormonitorguestapi)."""


def last_error() -> Tuple[int, str]:
    """The calling thread's last error of the library: its code (0 if none) and its text."""
    info = QORHRI()
    _lib.GetApiLastError(ctypes.byref(info))
    return int(info.error_id), info.error_msg.decode("utf-8", "replace")


def library_path() -> str:
    """The path (or SONAME) the library was loaded from."""
    return _lib_path


def version() -> str:
    """The library's version: GetLibraryVersion() where the library has it, else the version in the
    loaded file's name (libqormonitorguestapi.so.1.1.18.17), else "unknown"."""
    get = getattr(_lib, "GetLibraryVersion", None)
    if get is not None:
        raw = get()
        if raw:
            return raw.decode("utf-8", "replace")
    # The SONAME is a link to the file that carries the whole version in its name.
    try:
        handle = _lib._handle  # the dlopen handle; its link map names the file actually loaded
        name = os.path.realpath(_loaded_file(handle) or _lib_path)
    except (AttributeError, OSError):
        name = _lib_path
    m = re.search(r"\.so\.(\d+(?:\.\d+)+)$", name)
    return m.group(1) if m else "unknown"


def _loaded_file(handle: int) -> Optional[str]:
    """The file that a dlopen handle maps, from its link-map entry (dlinfo RTLD_DI_LINKMAP)."""

    class LinkMap(ctypes.Structure):
        _fields_ = [("l_addr", ctypes.c_void_p), ("l_name", ctypes.c_char_p)]

    libdl = ctypes.CDLL(None)
    dlinfo = getattr(libdl, "dlinfo", None)
    if dlinfo is None:
        return None
    dlinfo.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
    lmap = ctypes.POINTER(LinkMap)()
    if dlinfo(ctypes.c_void_p(handle), 2, ctypes.byref(lmap)) != 0 or not lmap:  # 2: RTLD_DI_LINKMAP
        return None
    raw = lmap.contents.l_name
    return raw.decode("utf-8", "surrogateescape") if raw else None


# ------------------------------------------------------------------ callbacks

# The Python function behind each callback kind; the trampolines below read it on every call, so a
# handler can be replaced at any time without a new C function pointer.
_handlers: Dict[str, Optional[Callable[..., Any]]] = {}
# Serialises registrations, so the handler stored and the pointer the library holds always agree. The
# trampolines never take it: a registration waiting for the library cannot wait for a callback.
_register_lock = threading.Lock()
# Counts the callbacks under way, for the wait at exit.
_state_lock = threading.Lock()
_in_flight = 0
_closing = False
_in_flight_done = threading.Condition(_state_lock)


def _text(ptr: Optional[int]) -> Optional[str]:
    # surrogateescape keeps bytes that are not UTF-8 apart from each other (a password compared as text
    # must not match another one that decodes to the same replacement characters).
    if not ptr:
        return None
    return ctypes.string_at(ptr).decode("utf-8", "surrogateescape")


def _result(kind: str, func: Callable[..., Any], value: Any) -> int:
    if value is None or value is True:
        return 0
    if value is False:
        return CALLBACK_FAILED
    if isinstance(value, int) and _INT32_MIN <= value <= _INT32_MAX:
        return int(value)
    _log.error(
        "qormonitor: the %s callback %r returned %r, which is no 32-bit result; answered %d",
        kind,
        func,
        value,
        CALLBACK_FAILED,
    )
    return CALLBACK_FAILED


def _enter() -> bool:
    global _in_flight
    with _state_lock:
        if _closing:
            return False
        _in_flight += 1
        return True


def _leave() -> None:
    global _in_flight
    with _state_lock:
        _in_flight -= 1
        if _in_flight == 0:
            _in_flight_done.notify_all()


def _call(kind: str, default: int, args_of: Callable[[], Tuple[Any, ...]] = tuple) -> int:
    """Runs the handler of ``kind`` with the arguments ``args_of`` makes; whatever is raised on the way
    (by the handler, the decoding of its texts, or the logging of a failure) stays here, answered
    CALLBACK_FAILED, and never reaches the library."""
    func = _handlers.get(kind)
    if func is None or not _enter():
        return default
    try:
        try:
            return _result(kind, func, func(*args_of()))
        # SystemExit and KeyboardInterrupt too: an exception left in a ctypes callback is printed and
        # answered 0, which a login check would read as "accepted".
        except BaseException:
            _log.exception("qormonitor: the %s callback %r raised; answered %d", kind, func, CALLBACK_FAILED)
            return CALLBACK_FAILED
    except BaseException:  # the logging of the failure failed too
        return CALLBACK_FAILED
    finally:
        _leave()


def _call_void(kind: str) -> None:
    func = _handlers.get(kind)
    if func is None or not _enter():
        return
    try:
        try:
            func()
        except BaseException:
            _log.exception("qormonitor: the %s callback %r raised", kind, func)
    except BaseException:
        pass
    finally:
        _leave()


# The trampolines live as long as the module, that is for the process's life: the library may call a
# function pointer it was given at any time, also while a new one is being registered.
@_library.LOGIN_FUNC
def _login_trampoline(user: int, password: int, mac: int, ip: int) -> int:
    # The library's default refuses every monitor login, and so does a missing handler.
    return _call("login_check", -1, lambda: (_text(user), _text(password), _text(mac), _text(ip)))


@_library.START_FUNC
def _start_trampoline() -> int:
    return _call("start", 0)


@_library.STOP_FUNC
def _stop_trampoline() -> int:
    return _call("stop", 0)


@_library.SET_PARAMETER_FUNC
def _set_parameter_trampoline(key: int, value: int) -> int:
    return _call("set_parameter", 0, lambda: (_text(key), _text(value)))


@_library.DISCONNECTED_FUNC
def _disconnected_trampoline() -> None:
    _call_void("disconnected")


@_library.CONNECTED_FUNC
def _connected_trampoline() -> None:
    _call_void("connected")


_REGISTRY = {
    "login_check": ("RegisterMonitorClientLoginFunc", _login_trampoline, _library.LOGIN_FUNC),
    "start": ("RegisterStartFunc", _start_trampoline, _library.START_FUNC),
    "stop": ("RegisterStopFunc", _stop_trampoline, _library.STOP_FUNC),
    "set_parameter": ("RegisterSetParameterFunc", _set_parameter_trampoline, _library.SET_PARAMETER_FUNC),
    "disconnected": ("RegisterDisconnectedFunc", _disconnected_trampoline, _library.DISCONNECTED_FUNC),
    "connected": ("RegisterConnectedFunc", _connected_trampoline, _library.CONNECTED_FUNC),
}


def _register(kind: str, func: Optional[Callable[..., Any]]) -> None:
    c_name, trampoline, c_type = _REGISTRY[kind]
    register = getattr(_lib, c_name, None)
    if register is None:
        raise UnsupportedError(
            "%s is not in the loaded library %s (version %s): this callback needs a newer "
            "libqormonitorguestapi" % (c_name, _lib_path, version())
        )
    if func is not None and not callable(func):
        raise TypeError("a %s handler must be callable or None, not %r" % (kind, func))
    with _register_lock:
        if _closing:
            return
        _handlers[kind] = func
        # None gives the library back its own default (a null pointer): refusing logins, doing nothing.
        ok = register(trampoline if func is not None else c_type())
    if not ok:
        raise QorMonitorError("%s failed: the library could not be set up" % c_name)


@atexit.register
def _close_callbacks() -> None:
    # The interpreter is about to go away while the library's threads live on until the process ends:
    # hand the library its defaults and let running callbacks finish, so that no thread enters Python
    # after finalization.
    global _closing
    with _register_lock:
        for kind, (c_name, _, c_type) in _REGISTRY.items():
            register = getattr(_lib, c_name, None)
            if register is not None and _handlers.get(kind) is not None:
                register(c_type())
        with _state_lock:
            _closing = True
    with _state_lock:
        deadline = time.monotonic() + 2.0
        while _in_flight > 0 and time.monotonic() < deadline:
            _in_flight_done.wait(deadline - time.monotonic())


# ------------------------------------------------------------------ arguments

_Handler = TypeVar("_Handler", bound=Optional[Callable[..., Any]])


def _encode(what: str, value: Optional[str], limit: int, allow_none: bool = True) -> Optional[bytes]:
    if value is None:
        if allow_none:
            return None
        raise TypeError("%s must be a str, not None" % what)
    if not isinstance(value, str):
        raise TypeError("%s must be a str, not %s" % (what, type(value).__name__))
    raw = value.encode("utf-8")  # UnicodeEncodeError (a ValueError) for lone surrogates
    if b"\0" in raw:
        raise ValueError("%s holds a NUL character, which would end it early" % what)
    if len(raw) > limit:
        raise ValueError("%s is %d bytes in UTF-8; the library takes at most %d" % (what, len(raw), limit))
    return raw


def _int_arg(what: str, value: Any, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__))
    if not low <= value <= high:
        raise ValueError("%s must be in %d..%d, not %d" % (what, low, high, value))
    return int(value)


class Guest:
    """The process's guest of the host server (``Guest()`` always returns the same object).

    Set the callbacks with the ``on_...`` methods, as decorators or plain calls, log in with ``connect``
    and forward lines with ``send`` (or a ``LogHandler``). The library reads its settings on the first
    call of any of its functions: set QOR_MONITOR_CONFIG in the environment before the first ``on_...``
    or ``connect``.
    """

    _instance: Optional["Guest"] = None
    _instance_lock = threading.Lock()

    def __new__(cls) -> "Guest":
        with cls._instance_lock:
            if cls._instance is None:
                cls._instance = super().__new__(cls)
            return cls._instance

    # -------------------------------------------------------------- callbacks

    def on_login_check(self, func: _Handler) -> _Handler:
        """Checks a monitor user's login: ``func(user, password, mac, ip)`` with str arguments (None for
        an absent one; bytes that are not UTF-8 arrive as surrogate escapes). Return None, 0 or True to
        accept, False or a non-zero int (your error code) to refuse. Without a handler every monitor login
        is refused. Never log the password."""
        _register("login_check", func)
        return func

    def on_start(self, func: _Handler) -> _Handler:
        """A monitor client's start request: ``func()``; None, 0 or True means done, False or a non-zero
        int is your error code."""
        _register("start", func)
        return func

    def on_stop(self, func: _Handler) -> _Handler:
        """A monitor client's stop request: ``func()``, answered as ``on_start``'s."""
        _register("stop", func)
        return func

    def on_set_parameter(self, func: _Handler) -> _Handler:
        """A monitor client sets a parameter: ``func(key, value)``, str or None each; answered as
        ``on_start``'s."""
        _register("set_parameter", func)
        return func

    def on_disconnected(self, func: _Handler) -> _Handler:
        """The link has ended (host closed it, silence, a failure, logout): ``func()``, once per link, as
        the session thread's last act. It may call ``connect`` (blocking that thread for the login)."""
        _register("disconnected", func)
        return func

    def on_connected(self, func: _Handler) -> _Handler:
        """A login succeeded: ``func()`` on the session thread, after each successful login, also the
        ones the library makes by itself with AUTO_RECONNECT=1. Raises UnsupportedError when the loaded
        library has no RegisterConnectedFunc."""
        _register("connected", func)
        return func

    @property
    def supports_connected(self) -> bool:
        """Whether the loaded library has the connected callback (RegisterConnectedFunc)."""
        return hasattr(_lib, "RegisterConnectedFunc")

    # -------------------------------------------------------------- link

    def connect(self, address: str, port: int, user: str, strategy_is_start: bool = False) -> None:
        """Logs in to the host server at ``address`` and ``port`` as ``user``, telling it whether the
        guest's strategy is started. ``address`` is passed as it stands: a dotted IPv4 address, or what
        else the loaded library resolves (see its ConnectToMonitor). Blocks the calling thread for the
        whole handshake (at most about 20 s); other threads, callbacks included, run meanwhile.

        Raises ConnectError (with ``error_id`` and ``message`` of the last error) when the login failed,
        AlreadyConnectedError when the process is logged in already, TypeError or ValueError for
        arguments the library cannot take.
        """
        ip = _encode("address", address, 255, allow_none=False)
        name = _encode("user", user, 255, allow_none=False)
        port = _int_arg("port", port, 1, 65535)
        rc = _lib.ConnectToMonitor(ip, port, name, bool(strategy_is_start))
        if rc == 0:
            return
        if rc == -2:
            raise AlreadyConnectedError()
        error_id, message = last_error()
        raise ConnectError(rc, error_id, message)

    def send(self, level: int, topic: Optional[str], text: Optional[str], alarm: int = 0) -> SendResult:
        """Forwards one log or alarm line: ``level`` a Level (0..5), ``topic`` at most 32 bytes and
        ``text`` at most 65499 bytes in UTF-8 (None for none), ``alarm`` an alarm sound index, 0 for none.

        Returns SendResult.SENT, or SendResult.DROPPED when the library's send queue was full. Raises
        NotConnectedError when there is no link or sending failed (SendMsg's -1), ValueError or
        TypeError for arguments out of the library's limits (nothing is cut). Blocks only as long as
        SendMsg does; may be called from several threads at once and from callbacks.
        """
        lvl = _int_arg("level", level, Level.FATAL, Level.TRACE)
        sound = _int_arg("alarm", alarm, 0, _INT32_MAX)
        raw_topic = _encode("topic", topic, TOPIC_MAX_BYTES)
        raw_text = _encode("text", text, TEXT_MAX_BYTES)
        rc = _lib.SendMsg(lvl, raw_topic, raw_text, sound)
        if rc == 0:
            return SendResult.SENT
        if rc == -2:
            return SendResult.DROPPED
        raise NotConnectedError("SendMsg found no link to the host server (%d)" % rc)

    # -------------------------------------------------------------- facts

    def version(self) -> str:
        """The library's version (see qormonitor.version)."""
        return version()

    @property
    def library_path(self) -> str:
        """The path (or SONAME) the library was loaded from."""
        return _lib_path

