"""Finding and loading libqormonitorguestapi, and the C declarations of its exported functions.

The library is looked for, in this order: the file named by the environment variable QOR_MONITOR_LIB
(when it is set, nothing else is tried), the system's loader by SONAME (LD_LIBRARY_PATH, the loader's
cache, the standard folders), ``ctypes.util.find_library`` and finally the build folder of the source
tree this package sits in. The library is loaded once per process; it is never unloaded.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
from typing import List, Optional, Tuple

SONAME = "libqormonitorguestapi.so.1"
LIBRARY_NAME = "qormonitorguestapi"
ENV_LIBRARY = "QOR_MONITOR_LIB"

# Field sizes of the public records (qor_monitor_api_struct_common.h).
TOPIC_MAX_BYTES = 32  # QORHostLogHeadInfo.topic: 32 bytes, a NUL only when shorter
TEXT_MAX_BYTES = 65499  # one write unit of 65500 bytes holds the text and its NUL
ERROR_MSG_BYTES = 124


class QORHRI(ctypes.Structure):
    """QORHostErrorInfoStruct: the calling thread's last error (128 bytes)."""

    _fields_ = [("error_id", ctypes.c_int32), ("error_msg", ctypes.c_char * ERROR_MSG_BYTES)]


# Callback types. Texts arrive as raw pointers (c_void_p), not c_char_p, so that a null pointer and an
# empty text stay apart and the bytes are read only inside the call, while the library owns them.
LOGIN_FUNC = ctypes.CFUNCTYPE(
    ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p
)
START_FUNC = ctypes.CFUNCTYPE(ctypes.c_int32)
STOP_FUNC = ctypes.CFUNCTYPE(ctypes.c_int32)
DISCONNECTED_FUNC = ctypes.CFUNCTYPE(None)
CONNECTED_FUNC = ctypes.CFUNCTYPE(None)
SET_PARAMETER_FUNC = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p)


def _source_tree_candidates() -> List[str]:
    """The build folders of the source tree that holds this package (python/qormonitor/ in it)."""
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    if not os.path.isfile(os.path.join(root, "api", "host_guest", "qor_monitor_guest_api.h")):
        return []
    return [os.path.join(root, build, "libqormonitorguestapi.so") for build in ("build", "build-asan")]


def _try_load(path: str, tried: List[str], how: str) -> Optional[ctypes.CDLL]:
    try:
        return ctypes.CDLL(path)
    except OSError as e:
        tried.append("%s: %s" % (how, e))
        return None


def find_and_load() -> Tuple[ctypes.CDLL, str]:
    """Loads the library; returns it and the path (or name) it was loaded by.

    Raises ImportError naming every place that was looked at when none holds a loadable library.
    """
    tried: List[str] = []
    named = os.environ.get(ENV_LIBRARY)
    if named:
        lib = _try_load(named, tried, "%s=%s" % (ENV_LIBRARY, named))
        if lib is not None:
            return lib, named
        # An explicit setting that fails is a mistake to report, not a reason to load some other copy.
        raise ImportError(
            "qormonitor cannot load libqormonitorguestapi: " + "; ".join(tried), name="qormonitor", path=named
        )
    tried.append("%s: not set" % ENV_LIBRARY)

    lib = _try_load(SONAME, tried, "the system loader (%s)" % SONAME)
    if lib is not None:
        return lib, SONAME

    found = ctypes.util.find_library(LIBRARY_NAME)
    if found:
        lib = _try_load(found, tried, "ctypes.util.find_library(%r) = %s" % (LIBRARY_NAME, found))
        if lib is not None:
            return lib, found
    else:
        tried.append("ctypes.util.find_library(%r): nothing found" % LIBRARY_NAME)

    candidates = _source_tree_candidates()
    for path in candidates:
        if os.path.exists(path):
            lib = _try_load(path, tried, "build folder %s" % path)
            if lib is not None:
                return lib, path
        else:
            tried.append("build folder %s: no such file" % path)
    if not candidates:
        tried.append("build folder: this package is not inside the library's source tree")
    raise ImportError(
        "qormonitor cannot find libqormonitorguestapi; looked at: "
        + "; ".join(tried)
        + ". Set %s to the library's path (for example build/libqormonitorguestapi.so)." % ENV_LIBRARY,
        name="qormonitor",
    )


def declare(lib: ctypes.CDLL) -> None:
    """Gives the exported functions their C signatures; optional ones are declared when present."""
    lib.RegisterMonitorClientLoginFunc.argtypes = [LOGIN_FUNC]
    lib.RegisterStartFunc.argtypes = [START_FUNC]
    lib.RegisterStopFunc.argtypes = [STOP_FUNC]
    lib.RegisterDisconnectedFunc.argtypes = [DISCONNECTED_FUNC]
    lib.RegisterSetParameterFunc.argtypes = [SET_PARAMETER_FUNC]
    for name in (
        "RegisterMonitorClientLoginFunc",
        "RegisterStartFunc",
        "RegisterStopFunc",
        "RegisterDisconnectedFunc",
        "RegisterSetParameterFunc",
    ):
        getattr(lib, name).restype = ctypes.c_bool
    lib.ConnectToMonitor.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_bool]
    lib.ConnectToMonitor.restype = ctypes.c_int32
    lib.SendMsg.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
    lib.SendMsg.restype = ctypes.c_int32
    lib.GetApiLastError.argtypes = [ctypes.POINTER(QORHRI)]
    lib.GetApiLastError.restype = None
    connected = getattr(lib, "RegisterConnectedFunc", None)
    if connected is not None:
        connected.argtypes = [CONNECTED_FUNC]
        connected.restype = ctypes.c_bool
    version = getattr(lib, "GetLibraryVersion", None)
    if version is not None:
        version.argtypes = []
        version.restype = ctypes.c_char_p
