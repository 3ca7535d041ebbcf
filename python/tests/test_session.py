"""A Python guest through a whole operator session against qor-host-sim."""

from __future__ import annotations

from pathlib import Path

from conftest import HostSim, wire_text

SESSION_GUEST = """
MONITOR_USERS = {"operator": "op-pass"}

@guest.on_login_check
def check(user, password, mac, ip):
    out("login_check", user, mac, ip)
    return 0 if MONITOR_USERS.get(user) == password else 7

@guest.on_start
def start():
    out("start")
    return 0

@guest.on_stop
def stop():
    out("stop")          # None: done

@guest.on_set_parameter
def set_parameter(key, value):
    out("parameter", key, value)
    return 0 if key == "speed" else 3

@guest.on_disconnected
def disconnected():
    out("disconnected")

handler = LogHandler()
feed = logging.getLogger("strategy.feed")
feed.addHandler(handler)
feed.setLevel(1)  # everything, TRACE included
feed.propagate = False
guest.connect("127.0.0.1", int(os.environ["PORT"]), "py-guest")
out("connected")
"""


def test_whole_operator_session(host_sim: HostSim, start_guest, tmp_path: Path) -> None:
    uploads = tmp_path / "uploads"
    uploads.mkdir()
    g = start_guest(host_sim, SESSION_GUEST, settings={"UPLOAD_DIR": str(uploads)})
    g.wait_line("^connected$")
    login = host_sim.wait("recv", "login")
    assert login["fields"]["user"] == "py-guest"
    host_sim.wait("online")

    # Login checks: the guest's callback decides; its result goes back unchanged.
    r = host_sim.request("login-check operator op-pass 10.0.0.7 001A2B3C4D5E", "login_check_result")
    assert r["error_id"] == 0
    g.wait_line("^login_check operator 001A2B3C4D5E 10.0.0.7$")
    r = host_sim.request("login-check intruder guess 10.0.0.8", "login_check_result")
    assert r["error_id"] == 7

    assert host_sim.request("start", "operate_result")["error_id"] == 0
    g.wait_line("^start$")
    assert host_sim.request("set speed 10", "param_result")["error_id"] == 0
    g.wait_line("^parameter speed 10$")
    assert host_sim.request("set colour", "param_result")["error_id"] == 3
    g.wait_line("^parameter colour None$")

    # The upload is the library's own work: the file lands in UPLOAD_DIR whole.
    (tmp_path / "notes.txt").write_bytes(b"speed=fast\nlimit=100\n" * 5)
    host_sim.send("upload notes.txt notes.txt 16")
    assert host_sim.wait("recv", "upload_result")["fields"]["result"] == 0
    assert (uploads / "notes.txt").read_bytes() == (tmp_path / "notes.txt").read_bytes()

    # Log and alarm lines through LogHandler: level, logger name as topic, formatted text, alarm sound.
    assert g.run('feed.info("price %d", 42)') == ""
    f = host_sim.wait("recv", "log")["fields"]
    assert (f["level"], f["topic"], f["text"], f["sound_index"]) == (3, "strategy.feed", "price 42", 0)
    assert g.run('feed.warning("limit hit", extra={"alarm": 2})') == ""
    f = host_sim.wait("recv", "log")["fields"]
    assert (f["level"], f["text"], f["sound_index"]) == (2, "limit hit", 2)
    assert g.run('feed.critical("gone")') == ""
    assert host_sim.wait("recv", "log")["fields"]["level"] == 0
    assert g.run('feed.debug("detail")') == ""
    assert host_sim.wait("recv", "log")["fields"]["level"] == 4
    assert g.run('feed.log(5, "finer")') == ""
    assert host_sim.wait("recv", "log")["fields"]["level"] == 5
    assert g.run("exec('try:\\n 1/0\\nexcept ZeroDivisionError:\\n feed.exception(\"failed\")')") == ""
    f = host_sim.wait("recv", "log")["fields"]
    assert f["level"] == 1 and f["text"].startswith("failed\nTraceback") and "ZeroDivisionError" in f["text"]
    # Guest.send directly, with a non-ASCII text.
    assert g.run('out("result", guest.send(Level.INFO, "status", "läuft ✓", alarm=1))') == ""
    g.wait_line("^result SendResult.SENT$")
    f = host_sim.wait("recv", "log")["fields"]
    assert (f["topic"], wire_text(f["text"]), f["sound_index"]) == ("status", "läuft ✓", 1)

    # A logger name longer than the topic field is cut at a character boundary: 31 of its bytes here.
    assert g.run('feed.getChild("x" + "ü" * 20).info("deep")') == ""
    f = host_sim.wait("recv", "log")["fields"]
    assert wire_text(f["topic"]) == "strategy.feed.x" + "ü" * 8 and f["text"] == "deep"

    assert host_sim.request("stop", "operate_result")["error_id"] == 0
    g.wait_line("^stop$")

    # The host closes the link: the disconnected callback comes, and then there is no link to send on.
    host_sim.send("close")
    g.wait_line("^disconnected$")
    assert g.run('feed.info("into the void")') == ""
    assert g.run('out("dropped", handler.dropped_no_link, handler.sent)') == ""
    g.wait_line("^dropped 1 7$")
    assert g.run('guest.send(Level.INFO, "status", "x")').startswith("NotConnectedError")
    assert g.finish() == 0
    assert "op-pass" not in g.log_text()
