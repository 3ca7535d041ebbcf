"""The example guest (examples/python_guest.py) against qor-host-sim."""

from __future__ import annotations

import signal

from conftest import SOURCE_ROOT, HostSim


def test_example_guest_serves_an_operator(host_sim: HostSim, start_guest) -> None:
    g = start_guest(
        host_sim,
        argv=[str(SOURCE_ROOT / "examples" / "python_guest.py"), "127.0.0.1", str(host_sim.port),
              "example-guest", "--seconds", "30"],
        env={"QOR_EXAMPLE_MONITOR_USER": "admin", "QOR_EXAMPLE_MONITOR_PASSWORD": "pw1"},
    )
    g.wait_line(r"^\[guest\] connected to 127\.0\.0\.1:\d+ as example-guest$")
    host_sim.wait("online")
    assert host_sim.request("login-check admin pw1", "login_check_result")["error_id"] == 0
    assert host_sim.request("login-check admin wrong", "login_check_result")["error_id"] == 1001
    assert host_sim.request("set interval_ms 20", "param_result")["error_id"] == 0
    assert host_sim.request("set interval_ms 5", "param_result")["error_id"] == 2
    assert host_sim.request("set colour red", "param_result")["error_id"] == 1
    assert host_sim.request("set label demo", "param_result")["error_id"] == 0
    assert host_sim.request("start", "operate_result")["error_id"] == 0
    def third_item(e):
        return e.get("type") == "log" and e["fields"]["text"] == "work item 3 done"

    item = host_sim.events.wait(third_item, what="work item 3")
    assert item["fields"]["topic"] == "demo"

    # The host closes the link: the example logs in again by itself and carries on.
    host_sim.send("close")
    g.wait_line(r"^\[guest\] link to the host server ended$")
    g.wait_line(r"^\[guest\] logged in again$")
    host_sim.wait("online")
    host_sim.send("stop")
    alarm = host_sim.events.wait(lambda e: e.get("type") == "log" and e["fields"]["sound_index"] == 2)
    alarm = alarm["fields"]
    assert (alarm["level"], alarm["text"]) == (2, "strategy stopped")
    assert host_sim.wait("recv", "operate_result")["fields"]["error_id"] == 0

    g.proc.send_signal(signal.SIGTERM)
    g.wait_line(r"^\[guest\] ending; \d+ records forwarded, \d+ dropped while there was no link$")
    assert g.finish() == 0
