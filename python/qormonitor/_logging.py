"""A logging.Handler that forwards records to the host server through SendMsg."""

from __future__ import annotations

import logging
import threading
from typing import Any, Optional

from . import _guest
from ._library import TEXT_MAX_BYTES, TOPIC_MAX_BYTES


def level_of(levelno: int) -> int:
    """The library's level for a logging level: CRITICAL and above FATAL (0), ERROR 1, WARNING 2, INFO 3,
    DEBUG 4, anything below DEBUG TRACE (5). A level between two standard ones takes the lower one's."""
    if levelno >= logging.CRITICAL:
        return _guest.Level.FATAL
    if levelno >= logging.ERROR:
        return _guest.Level.ERROR
    if levelno >= logging.WARNING:
        return _guest.Level.WARNING
    if levelno >= logging.INFO:
        return _guest.Level.INFO
    if levelno >= logging.DEBUG:
        return _guest.Level.DEBUG
    return _guest.Level.TRACE


def cut_utf8(text: str, limit: int) -> bytes:
    """``text`` in UTF-8, cut to at most ``limit`` bytes at a character boundary (never inside a
    character); NUL characters become U+FFFD and characters that UTF-8 cannot hold (lone surrogates)
    backslash escapes."""
    raw = text.replace("\0", "\ufffd").encode("utf-8", "backslashreplace")
    if len(raw) <= limit:
        return raw
    end = limit
    while end > 0 and (raw[end] & 0xC0) == 0x80:  # a continuation byte: the character began before
        end -= 1
    return raw[:end]


class LogHandler(logging.Handler):
    """Forwards each record to the host server as one line of SendMsg.

    - level: the record's level mapped by ``level_of`` (CRITICAL FATAL ... DEBUG DEBUG, lower TRACE);
    - topic: the logger's name, cut to its first 32 bytes of UTF-8 at a character boundary;
    - text: the formatted record (``self.format``, by default the message and any traceback), cut to
      65499 bytes the same way;
    - alarm: ``extra={"alarm": n}`` sends alarm sound ``n`` (0, the default, is none).

    ``emit`` takes no lock of its own (SendMsg may be called from several threads at once), so it blocks
    no longer than SendMsg does. Records that find no link are dropped and counted in
    ``dropped_no_link``; records the full send queue dropped in ``dropped_queue_full``.
    """

    def __init__(self, level: int = logging.NOTSET) -> None:
        super().__init__(level)
        self._count_lock = threading.Lock()
        self._no_link = 0
        self._queue_full = 0
        self._sent = 0

    def handle(self, record: logging.LogRecord) -> Any:
        # logging.Handler.handle holds the handler's lock across emit, which would queue every thread
        # behind the slowest send; SendMsg needs no such lock.
        rv = self.filter(record)
        if isinstance(rv, logging.LogRecord):  # a filter may hand back a changed record (3.12)
            record = rv
        if rv:
            self.emit(record)
        return rv

    @property
    def dropped_no_link(self) -> int:
        """Records dropped because there was no link to the host server (SendMsg's -1)."""
        return self._no_link

    @property
    def dropped_queue_full(self) -> int:
        """Records dropped by the library's full send queue (SendMsg's -2)."""
        return self._queue_full

    @property
    def sent(self) -> int:
        """Records handed over to the library (sent, or queued for sending)."""
        return self._sent

    def emit(self, record: logging.LogRecord) -> None:
        try:
            text = cut_utf8(self.format(record), TEXT_MAX_BYTES)
            topic = cut_utf8(record.name, TOPIC_MAX_BYTES)
            alarm = _alarm_of(record)
            rc = _guest._lib.SendMsg(level_of(record.levelno), topic, text, alarm)
        except Exception:
            self.handleError(record)
            return
        with self._count_lock:
            if rc == 0:
                self._sent += 1
            elif rc == -2:
                self._queue_full += 1
            else:
                self._no_link += 1


def _alarm_of(record: logging.LogRecord) -> int:
    value: Optional[object] = getattr(record, "alarm", 0)
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= 2**31 - 1:
        return 0
    return int(value)
