"""Callbacks: what a Python callback raises or returns, callbacks that send, replacing handlers, and the
interpreter exiting while the library's session thread still calls in."""

from __future__ import annotations

import signal

from conftest import HostSim

# The binding's own log lines ("qormonitor") go to standard output, one line each, so the test sees
# what was logged and how.
CAUGHT = """
class Show(logging.Handler):
    def emit(self, record):
        exc = record.exc_info[0].__name__ if record.exc_info else "-"
        out("logged", record.levelname, exc, record.getMessage().split(";")[0])
logging.getLogger("qormonitor").addHandler(Show())
"""

CONNECT = """
guest.connect("127.0.0.1", int(os.environ["PORT"]), "py-guest")
out("connected")
"""


def test_what_a_callback_raises_or_returns_is_answered_not_propagated(host_sim: HostSim, start_guest) -> None:
    g = start_guest(host_sim, CAUGHT + """
answers = {}

@guest.on_start
def start():
    return answers["start"]()

@guest.on_login_check
def check(user, password, mac, ip):
    raise PermissionError("no login for " + user)
""" + CONNECT)
    g.wait_line("^connected$")
    host_sim.wait("online")
    cases = [
        # (what the handler does, answer the monitor client gets, what the binding logged)
        ("lambda: 1 / 0", -1, "logged ERROR ZeroDivisionError qormonitor: the start callback"),
        ("lambda: sys.exit(3)", -1, "logged ERROR SystemExit qormonitor: the start callback"),
        ("lambda: (_ for _ in ()).throw(KeyboardInterrupt())", -1, "logged ERROR KeyboardInterrupt"),
        ("lambda: 'yes'", -1, "logged ERROR - qormonitor: the start callback .* returned 'yes'"),
        ("lambda: 2**40", -1, "logged ERROR - .* returned 1099511627776"),
        ("lambda: None", 0, None),
        ("lambda: True", 0, None),
        ("lambda: False", -1, None),
        ("lambda: 42", 42, None),
        ("lambda: -7", -7, None),
    ]
    for handler, answer, logged in cases:
        assert g.run("answers['start'] = " + handler) == ""
        assert host_sim.request("start", "operate_result")["error_id"] == answer, handler
        if logged:
            g.wait_line("^" + logged)
    r = host_sim.request("login-check operator op-pass", "login_check_result")
    assert r["error_id"] == -1  # refused, never "accepted" by an exception
    g.wait_line("^logged ERROR PermissionError qormonitor: the login_check callback")
    # Even when logging the failure fails, the login stays refused.
    assert g.run("broken = type('Broken', (logging.Handler,), {'handle': lambda self, r: 1 / 0})()") == ""
    assert g.run("logging.getLogger('qormonitor').addHandler(broken)") == ""
    assert host_sim.request("login-check operator op-pass", "login_check_result")["error_id"] == -1
    assert g.run("logging.getLogger('qormonitor').removeHandler(broken)") == ""
    # The guest carried on through all of it: still linked, still answering.
    assert g.run('guest.send(Level.INFO, "alive", "yes")') == ""
    assert host_sim.wait("recv", "log")["fields"]["topic"] == "alive"
    assert g.finish() == 0


def test_callbacks_that_send_and_handlers_replaced_or_removed(host_sim: HostSim, start_guest) -> None:
    g = start_guest(host_sim, """
log = logging.getLogger("strategy")
log.addHandler(LogHandler())
log.setLevel(logging.INFO)

@guest.on_start
def start():
    # Both ways of sending, from the library's session thread, inside the request.
    guest.send(Level.INFO, "direct", "starting")
    log.info("started by %s", threading.current_thread().name)
    return 0

@guest.on_set_parameter
def set_parameter(key, value):
    log.warning("parameter %s=%s", key, value, extra={"alarm": 3})
    return 0

@guest.on_login_check
def check(user, password, mac, ip):
    return user == "operator"
""" + CONNECT)
    g.wait_line("^connected$")
    host_sim.wait("online")
    host_sim.send("start")
    first = host_sim.wait("recv", "log")["fields"]
    second = host_sim.wait("recv", "log")["fields"]
    assert (first["topic"], first["text"]) == ("direct", "starting")
    assert second["topic"] == "strategy" and second["text"].startswith("started by ")
    assert host_sim.wait("recv", "operate_result")["fields"]["error_id"] == 0
    host_sim.send("set mode fast")
    f = host_sim.wait("recv", "log")["fields"]
    assert (f["level"], f["text"], f["sound_index"]) == (2, "parameter mode=fast", 3)
    assert host_sim.wait("recv", "param_result")["fields"]["error_id"] == 0

    assert host_sim.request("login-check operator x", "login_check_result")["error_id"] == 0
    # None gives the library's defaults back: every monitor login refused (-1), start done (0).
    assert g.run("guest.on_login_check(None); guest.on_start(None)") == ""
    assert host_sim.request("login-check operator x", "login_check_result")["error_id"] == -1
    assert host_sim.request("start", "operate_result")["error_id"] == 0
    # A new handler takes over for the next request, also when set as a plain call; the binding keeps
    # it (and what the library calls) alive when the program holds no reference to it.
    assert g.run("import gc; guest.on_start(lambda: 5); gc.collect()") == ""
    assert host_sim.request("start", "operate_result")["error_id"] == 5
    assert g.run("guest.on_start(42)").startswith("TypeError")
    assert g.finish() == 0


def test_interpreter_exits_while_requests_arrive(host_sim: HostSim, start_guest) -> None:
    # The process ends (interpreter finalization, then the C library's exit) while the session thread
    # is inside callbacks or about to enter one: it must end cleanly, whatever request was under way.
    g = start_guest(host_sim, """
@guest.on_start
def start():
    time.sleep(0.005)
    return 0

@guest.on_disconnected
def disconnected():
    out("disconnected")
""" + CONNECT)
    g.wait_line("^connected$")
    host_sim.wait("online")
    for _ in range(200):
        host_sim.send("start")
    host_sim.wait("recv", "operate_result")
    rc = g.finish()
    assert rc == 0, "guest ended with %d (%s)" % (rc, signal.Signals(-rc).name if rc < 0 else "")
