"""The connected and disconnected callbacks across a restart of the host server, with the library
logging in again by itself (AUTO_RECONNECT=1)."""

from __future__ import annotations

from conftest import HostSim, needs_connected


@needs_connected
def test_connected_and_disconnected_across_a_host_restart(host_sim: HostSim, start_guest) -> None:
    g = start_guest(host_sim, """
logins = 0

@guest.on_connected
def connected():
    global logins
    logins += 1
    out("connected", logins)

@guest.on_disconnected
def disconnected():
    out("disconnected")

handler = LogHandler()
log = logging.getLogger("feed")
log.addHandler(handler)
log.setLevel(logging.INFO)
guest.connect("127.0.0.1", int(os.environ["PORT"]), "py-guest")
""", settings={"AUTO_RECONNECT": "1", "RECONNECT_MIN_MS": "100", "RECONNECT_MAX_MS": "300"})
    g.wait_line("^connected 1$")
    host_sim.wait("online")
    port = host_sim.port

    host_sim.stop()
    g.wait_line("^disconnected$")
    # While there is no link, records are dropped and counted, and the program is not held up.
    assert g.run('log.info("lost")') == ""
    assert g.run('out("counts", handler.sent, handler.dropped_no_link)') == ""
    g.wait_line("^counts 0 1$")

    host_sim.start(port)
    g.wait_line("^connected 2$", timeout=15)
    host_sim.wait("online")
    assert g.run('log.info("back")') == ""
    assert host_sim.wait("recv", "log")["fields"]["text"] == "back"
    assert g.finish() == 0


def test_the_guest_logs_in_again_itself_across_a_host_restart(host_sim: HostSim, start_guest) -> None:
    # Without AUTO_RECONNECT: the disconnected callback wakes a thread of the guest that logs in again.
    g = start_guest(host_sim, """
lost = threading.Event()

@guest.on_disconnected
def disconnected():
    out("disconnected")
    lost.set()

def reconnect():
    while True:
        lost.wait()
        lost.clear()
        while True:
            try:
                guest.connect("127.0.0.1", int(os.environ["PORT"]), "py-guest")
                out("logged in again")
                break
            except qormonitor.ConnectError:
                time.sleep(0.05)

threading.Thread(target=reconnect, daemon=True).start()
guest.connect("127.0.0.1", int(os.environ["PORT"]), "py-guest")
out("connected")
""")
    g.wait_line("^connected$")
    host_sim.wait("online")
    port = host_sim.port
    host_sim.stop()
    g.wait_line("^disconnected$")
    host_sim.start(port)
    g.wait_line("^logged in again$")
    host_sim.wait("online")
    assert g.run('guest.send(Level.INFO, "feed", "back")') == ""
    assert host_sim.wait("recv", "log")["fields"]["text"] == "back"
    assert g.finish() == 0


def test_on_connected_without_the_library_function_is_a_clear_error(start_guest) -> None:
    g = start_guest(None, """
out("supports", guest.supports_connected)
""")
    supported = g.wait_line("^supports ") == "supports True"
    raised = g.run("guest.on_connected(lambda: None)")
    if supported:
        assert raised == ""
    else:
        assert raised.startswith("UnsupportedError: RegisterConnectedFunc is not in the loaded library ")
        assert "needs a newer libqormonitorguestapi" in raised
    assert g.finish() == 0
