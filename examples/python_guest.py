#!/usr/bin/env python3
"""The example guest in Python: a small "server" whose worker forwards its log lines to the host server
through logging, whose parameters a monitor client can change while it runs, and which logs in again
with back-off whenever the link ends.

    QOR_MONITOR_CONFIG=/path/to/config.ini python3 python_guest.py IP PORT USER [--seconds N]

config.ini holds HOST_PASSWORD and HOST_PUBLIC_KEY (and LOG_DIR for the library's log files); see
python/README.md. Monitor users are checked against QOR_EXAMPLE_MONITOR_USER and
QOR_EXAMPLE_MONITOR_PASSWORD from the environment; without them every monitor login is refused.
Parameters: interval_ms (pause between work items, 10..60000) and label (the logger name, hence the
topic of the forwarded lines). Ends on SIGINT or SIGTERM, or after N seconds.

The callbacks run on the library's session thread: they only change the program's state and return at
once. Logging in again (which blocks for a whole handshake) is done by a thread of this program that the
disconnected callback wakes.
"""

import argparse
import logging
import os
import signal
import sys
import threading
import time

import qormonitor

# Result codes of this guest for a set-parameter request.
PARAM_APPLIED, PARAM_UNKNOWN_KEY, PARAM_BAD_VALUE = 0, 1, 2


class State:
    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.started = False
        self.interval_ms = 500
        self.label = "example"


state = State()
stopping = threading.Event()
link_lost = threading.Event()
guest = qormonitor.Guest()
forward = qormonitor.LogHandler()


def say(text: str) -> None:
    # One write per line: the library's threads (callbacks) and the main thread both report, and print()
    # writes the text and its newline separately, so two lines could run into one.
    sys.stdout.write("[guest] " + text + "\n")
    sys.stdout.flush()


@guest.on_login_check
def check_login(user, password, mac, ip):
    want_user = os.environ.get("QOR_EXAMPLE_MONITOR_USER")
    want_password = os.environ.get("QOR_EXAMPLE_MONITOR_PASSWORD")
    ok = want_user is not None and user == want_user and password == want_password
    verdict = "accepted" if ok else "refused"
    say("monitor login check: user %s from %s (MAC %s): %s" % (user, ip, mac, verdict))
    return 0 if ok else 1001


@guest.on_start
def start():
    with state.lock:
        state.started = True
    say("start requested: started")
    logging.getLogger(state.label).info("strategy started")


@guest.on_stop
def stop():
    with state.lock:
        state.started = False
    say("stop requested: stopped")
    logging.getLogger(state.label).warning("strategy stopped", extra={"alarm": 2})


@guest.on_set_parameter
def set_parameter(key, value):
    if key == "interval_ms":
        try:
            ms = int(value or "")
        except ValueError:
            ms = -1
        if not 10 <= ms <= 60000:
            say("parameter interval_ms=%r refused" % value)
            return PARAM_BAD_VALUE
        with state.lock:
            state.interval_ms = ms
    elif key == "label" and value:
        with state.lock:
            state.label = value
    else:
        say("unknown parameter %r" % key)
        return PARAM_UNKNOWN_KEY
    say("parameter %s=%s applied" % (key, value))
    return PARAM_APPLIED


@guest.on_disconnected
def disconnected():
    say("link to the host server ended")
    link_lost.set()


if guest.supports_connected:

    @guest.on_connected
    def connected():
        say("logged in")


def work() -> None:
    """The program's own work: one item per interval while started, each reported through logging."""
    n = 0
    while not stopping.is_set():
        with state.lock:
            started, interval, label = state.started, state.interval_ms, state.label
        if started:
            n += 1
            logging.getLogger(label).info("work item %d done", n)
        stopping.wait(interval / 1000.0)


def log_in_again(address: str, port: int, user: str) -> None:
    """Logs in again after every lost link, waiting 0.5 s, then twice as long after each failure, up
    to 30 s."""
    while not stopping.is_set():
        link_lost.wait()
        link_lost.clear()
        delay = 0.5
        while not stopping.wait(delay):
            try:
                with state.lock:
                    started = state.started
                guest.connect(address, port, user, strategy_is_start=started)
                say("logged in again")
                break
            except qormonitor.AlreadyConnectedError:
                break  # the library logged in by itself (AUTO_RECONNECT=1)
            except qormonitor.ConnectError as e:
                delay = min(delay * 2, 30.0)
                say("login failed (%d): %s; next try in %.1f s" % (e.error_id, e.message, delay))


def main() -> int:
    parser = argparse.ArgumentParser(description="Example guest of the monitoring host server.")
    parser.add_argument("address", help="host server address, for example 127.0.0.1")
    parser.add_argument("port", type=int)
    parser.add_argument("user", help="the name this guest logs in with")
    parser.add_argument("--seconds", type=float, default=0,
                        help="end after this many seconds (0: run until a signal)")
    args = parser.parse_args()

    # Every record of the program goes to the host server and to standard error.
    logging.basicConfig(level=logging.INFO, format="[log] %(name)s %(levelname)s %(message)s")
    logging.getLogger().addHandler(forward)

    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stopping.set())

    say("library %s, version %s" % (qormonitor.library_path(), qormonitor.version()))
    try:
        guest.connect(args.address, args.port, args.user)
    except qormonitor.ConnectError as e:
        say("login failed (%d): %s" % (e.error_id, e.message))
        return 1
    say("connected to %s:%d as %s" % (args.address, args.port, args.user))

    threading.Thread(target=work, daemon=True).start()
    threading.Thread(target=log_in_again, args=(args.address, args.port, args.user), daemon=True).start()
    # Short waits, so that a signal is seen at once whatever the platform's waits do with it.
    ends = time.monotonic() + args.seconds if args.seconds > 0 else None
    while not stopping.wait(0.2):
        if ends is not None and time.monotonic() >= ends:
            break
    say("ending; %d records forwarded, %d dropped while there was no link"
        % (forward.sent, forward.dropped_no_link))
    return 0


if __name__ == "__main__":
    sys.exit(main())
