"""Many threads sending at once, and the send queue's "dropped" result."""

from __future__ import annotations

import os
import signal

from conftest import HostSim

THREADS, EACH = 8, 250

SENDERS = """
def sender(t):
    log = logging.getLogger("worker%d" % t)
    for n in range(EACH):
        if n % 2:
            log.info("t%d n%d", t, n)                                    # through LogHandler
        else:
            guest.send(Level.DEBUG, "worker%d" % t, "t%d n%d" % (t, n))  # directly

handler = LogHandler()
root = logging.getLogger()
root.addHandler(handler)
root.setLevel(logging.INFO)
guest.connect("127.0.0.1", int(os.environ["PORT"]), "py-guest")
out("connected")

def run_all():
    threads = [threading.Thread(target=sender, args=(t,)) for t in range(THREADS)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    out("all sent", handler.sent, handler.dropped_no_link, handler.dropped_queue_full)
"""


def test_many_threads_send_at_once(host_sim: HostSim, start_guest) -> None:
    g = start_guest(host_sim, "THREADS, EACH = %d, %d\n" % (THREADS, EACH) + SENDERS)
    g.wait_line("^connected$")
    host_sim.wait("online")
    assert g.run("run_all()") == ""
    g.wait_line("^all sent %d 0 0$" % (THREADS * EACH // 2))
    seen = [host_sim.wait("recv", "log")["fields"] for _ in range(THREADS * EACH)]
    # Every line arrived whole, with its own topic and level, and each thread's lines in its order.
    last = {t: -1 for t in range(THREADS)}
    for f in seen:
        t, n = (int(w[1:]) for w in f["text"].split())
        assert f["topic"] == "worker%d" % t
        assert f["level"] == (3 if n % 2 else 4)
        assert n == last[t] + 1, "thread %d: line %d after %d" % (t, n, last[t])
        last[t] = n
    assert all(n == EACH - 1 for n in last.values())
    assert g.finish() == 0


def test_full_send_queue_is_reported_as_dropped(host_sim: HostSim, start_guest) -> None:
    g = start_guest(host_sim, """
handler = LogHandler()
log = logging.getLogger("bulk")
log.addHandler(handler)
log.propagate = False
big = "x" * 60000
guest.connect("127.0.0.1", int(os.environ["PORT"]), "py-guest")
out("connected")

def fill():
    # The host reads nothing: the sockets' buffers fill, then the queue, then lines are dropped.
    for n in range(5000):
        if guest.send(Level.INFO, "bulk", big) is SendResult.DROPPED:
            break
    else:
        out("never dropped")
        return
    for _ in range(5000):
        log.warning(big)
        if handler.dropped_queue_full:
            break
    out("dropped after", n, "handler", handler.sent, handler.dropped_queue_full, handler.dropped_no_link)
""", settings={"SEND_QUEUE_KB": "64", "HEART_BEAT": "30"})
    g.wait_line("^connected$")
    host_sim.wait("online")
    assert host_sim.proc is not None
    os.kill(host_sim.proc.pid, signal.SIGSTOP)
    try:
        assert g.run("fill()") == ""
        g.wait_line(r"^dropped after \d+ handler \d+ 1 0$")
    finally:
        os.kill(host_sim.proc.pid, signal.SIGCONT)
    host_sim.wait("recv", "log")
    assert g.finish() == 0
