"""qormonitor: a Python guest of the monitoring host server, over libqormonitorguestapi.

    import qormonitor

    guest = qormonitor.Guest()

    @guest.on_start
    def start():
        return 0                      # 0 (or None) = done; another int is your error code

    guest.connect("10.0.0.5", 9000, "my-server")
    guest.send(qormonitor.Level.INFO, "status", "up and running")

Importing the package loads the library (see ``qormonitor._library`` for where it is looked for) and
raises ImportError, naming every place it looked, when there is none.
"""

from ._guest import (
    CALLBACK_FAILED,
    AlreadyConnectedError,
    ConnectError,
    Guest,
    Level,
    NotConnectedError,
    QorMonitorError,
    SendResult,
    UnsupportedError,
    last_error,
    library_path,
    version,
)
from ._library import TEXT_MAX_BYTES, TOPIC_MAX_BYTES
from ._logging import LogHandler, cut_utf8, level_of

# The project's version; pyproject.toml reads it from here.
__version__ = "1.2.0"

__all__ = [
    "CALLBACK_FAILED",
    "AlreadyConnectedError",
    "ConnectError",
    "Guest",
    "Level",
    "LogHandler",
    "NotConnectedError",
    "QorMonitorError",
    "SendResult",
    "TEXT_MAX_BYTES",
    "TOPIC_MAX_BYTES",
    "UnsupportedError",
    "cut_utf8",
    "last_error",
    "level_of",
    "library_path",
    "version",
]
