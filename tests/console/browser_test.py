#!/usr/bin/env python3
"""Drives the web console page in headless Chromium through chromium-driver (Selenium).

    browser_test.py URL WORK_DIR

The page must show both guests (guest1, guest2); for guest1 the test clicks start and waits for the
answer (result 0) and a log line of the guest, raises an alarm through a parameter and sees it
highlighted with its sound index, uploads WORK_DIR/upload.txt and waits for the progress bar at 100 %
and result 0, filters the list, saves WORK_DIR/console.png, then feeds the page 10,000 events and checks
that the list stays bounded, and finally closes the link and sees the page follow the guest to the link
it logs in on again. Exit 77 when the browser cannot start here.
"""
import datetime
import json
import os
import signal
import sys
import time

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

url, work = sys.argv[1], sys.argv[2]
sim_pid = int(sys.argv[3]) if len(sys.argv) > 3 else 0


driver = None


def fail(text):
    print("FAILED: " + text)
    if driver is not None:
        try:
            driver.save_screenshot(os.path.join(work, "failure.png"))
            print("page at the failure: " + os.path.join(work, "failure.png"))
            for entry in driver.get_log("browser"):
                print("browser console: %s" % entry.get("message"))
        except WebDriverException:
            pass
    sys.exit(1)


def wait_for(what, check, timeout=20.0):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = check()
            if last:
                return last
        except WebDriverException as e:
            last = e
        time.sleep(0.05)
    fail("%s (last seen: %r)" % (what, last))


options = webdriver.ChromeOptions()
for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu", "--window-size=1440,900",
            "--user-data-dir=" + os.path.join(work, "chromium-profile"), "--no-first-run", "--disable-extensions"):
    options.add_argument(arg)


def start_chromium(log_option):
    # `log_option` names chromedriver's log file to Service; a Selenium that does not know it raises TypeError.
    service = Service("/usr/bin/chromedriver", **{log_option: os.path.join(work, "chromedriver.log")})
    try:
        return webdriver.Chrome(service=service, options=options)
    except WebDriverException as e:
        print("SKIPPED: headless Chromium does not start here: %s" % str(e).splitlines()[0])
        sys.exit(77)


try:
    driver = start_chromium("log_output")
except TypeError:
    # Older Selenium: Service takes log_path.
    driver = start_chromium("log_path")


def text(element_id):
    return driver.find_element(By.ID, element_id).text


def rows():
    # One script, so the list cannot change while it is read.
    return driver.execute_script("return [...document.querySelectorAll('#list .row')].map((r) => r.innerText);")


def card(user, closed_too=False):
    for c in driver.find_elements(By.CSS_SELECTOR, "#link-list .link"):
        if c.find_element(By.CSS_SELECTOR, ".title").text.split("\n")[0].endswith(" " + user) and \
                (closed_too or "closed" not in c.get_attribute("class")):
            return c
    return None


try:
    driver.get(url)
    # Both guests appear; the test works on guest1.
    wait_for("both guests listed", lambda: card("guest1") and card("guest2"))
    wait_for("guest1 online", lambda: "ready" in card("guest1").text or "online" in card("guest1").text)
    # The cards are redrawn every second: a click that finds its card gone is tried again.
    wait_for("a click on guest1", lambda: card("guest1").click() or True)
    wait_for("guest1 selected", lambda: "guest1" in text("cmd-title"))
    link_id = int(text("cmd-title").split("link ")[1].split(" ")[0])
    wait_for("the stream is live", lambda: text("stream") == "live")

    # The rows replayed when the page opened show their events' own times, not the page's: the link's
    # connect row carries the time of the simulator's connect line, in the browser's local time.
    def sim_event(event, link):
        with open(os.path.join(work, "sim.out")) as out:
            for line in out:
                try:
                    ev = json.loads(line)
                except ValueError:
                    continue
                if ev.get("event") == event and ev.get("link") == link:
                    return ev
        return None
    connect = sim_event("connect", link_id)
    if connect is None or "time" not in connect:
        fail("the simulator printed no connect line with a time for link %d: %r" % (link_id, connect))
    at = datetime.datetime.strptime(connect["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)
    local = at.astimezone().strftime("%H:%M:%S.%f")[:12]
    wait_for("the connect row at the connect line's time %s" % local,
             lambda: [r for r in rows() if r.split("\n")[1:2] == ["connect"] and r.split("\n")[0] == local])

    # Start: the guest's answer beside the button, then the answer and a log line of the guest in the list.
    driver.find_element(By.ID, "btn-start").click()
    wait_for("the start answer", lambda: text("res-operate").startswith("result 0"))
    wait_for("the answer row", lambda: any("operate 0" in r and "result 0" in r for r in rows()))
    wait_for("a log line of the started guest", lambda: any(r.split("\n")[1:2] == ["INFO"] and "finished item" in r
                                                          for r in rows()))
    wait_for("the card shows the strategy started", lambda: "started" in card("guest1").text)

    # A login check from the form, refused (the guest knows only admin).
    driver.find_element(By.ID, "lc-user").send_keys("intruder")
    driver.find_element(By.ID, "lc-password").send_keys("guess")
    driver.find_element(By.ID, "btn-login-check").click()
    wait_for("the login check answer", lambda: text("res-login-check").startswith("result 1"))

    # A load above the threshold raises an alarm with sound 1: lower the threshold from 8 to 6.
    driver.find_element(By.ID, "param-key").send_keys("alarm_threshold")
    driver.find_element(By.ID, "param-value").send_keys("6")
    driver.find_element(By.ID, "btn-param").click()
    wait_for("the parameter answer", lambda: text("res-param").startswith("result 0"))
    alarm = wait_for("an alarm row", lambda: [r for r in driver.find_elements(By.CSS_SELECTOR, "#list .row.alarm")
                                              if "ALARM sound 1" in r.text])
    if "WARNING" not in alarm[0].text:
        fail("the alarm row does not show its level: " + alarm[0].text)

    # Upload through the file picker: progress to 100 % and result 0; the file arrives whole.
    target = os.path.join(work, "uploaded.txt")
    driver.find_element(By.ID, "up-file").send_keys(os.path.join(work, "upload.txt"))
    name = driver.find_element(By.ID, "up-name")
    # Choosing a file invents no path on the guest; without one, the simulator's reason is shown.
    if name.get_attribute("value") != "":
        fail("choosing a file filled in a guest path: %r" % name.get_attribute("value"))
    driver.find_element(By.ID, "btn-upload").click()
    wait_for("the answer to an upload without a path", lambda: text("res-upload").startswith('400: "name" is empty'))
    # A chunk size of 0 is the simulator's to refuse, not the page's to replace.
    name.send_keys(target)
    chunk = driver.find_element(By.ID, "up-chunk")
    chunk.clear()
    chunk.send_keys("0")
    driver.find_element(By.ID, "btn-upload").click()
    wait_for("the answer to chunk size 0",
             lambda: text("res-upload").startswith('400: "chunk" must be a whole number from 1 to 65499'))
    chunk.clear()
    chunk.send_keys("8")
    driver.find_element(By.ID, "btn-upload").click()
    wait_for("the upload result", lambda: text("res-upload").startswith("result 0"))
    wait_for("the progress bar at 100 %", lambda: driver.find_element(By.ID, "up-progress").get_attribute("value") == "100")
    if not text("up-percent").startswith("100 %"):
        fail("progress text: " + text("up-percent"))
    with open(os.path.join(work, "upload.txt"), "rb") as a, open(target, "rb") as b:
        if a.read() != b.read():
            fail("the uploaded file differs")

    # Filters: text and level.
    box = driver.find_element(By.ID, "f-text")
    box.send_keys("finished item")
    wait_for("only matching rows", lambda: rows() and all("finished item" in r for r in rows()))
    box.clear()
    box.send_keys(" ")  # an input event with an empty filter
    box.clear()
    driver.find_element(By.CSS_SELECTOR, ".lvl[value='3']").click()
    wait_for("no INFO row left", lambda: rows() and not any(r.split("\n")[1:2] == ["INFO"] for r in rows()))
    driver.find_element(By.CSS_SELECTOR, ".lvl[value='3']").click()
    wait_for("INFO rows back", lambda: any(r.split("\n")[1:2] == ["INFO"] for r in rows()))
    # Let the last answers and lines of both guests arrive, then the screenshot for the README.
    time.sleep(1.5)
    shot = os.path.join(work, "console.png")
    driver.save_screenshot(shot)

    # 10,000 events more: the page keeps its bounds and stays responsive.
    driver.execute_script("""
        const link = arguments[0];
        for (let i = 0; i < 10000; ++i)
          window.qorConsole.ingest({event: "recv", link: link, type: "log",
                                    fields: {level: i % 6, level_name: "L", topic: "flood", text: "line " + i, sound_index: i % 50 == 0 ? 3 : 0}});
    """, link_id)
    stats = wait_for("bounded list", lambda: (lambda s: s if s["rows"] <= s["bounds"] and s["kept"] <= 10000 and s["rows"] > 0 else None)(
        driver.execute_script("const s = window.qorConsole.stats(); s.bounds = window.qorConsole.bounds.SHOWN_ROWS; return s;")))
    if not any("line 9999" in r for r in rows()):
        fail("the newest event is not in the list")
    start = time.monotonic()
    box.send_keys("line 12")
    wait_for("filter over the flood", lambda: rows() and all("line 12" in r for r in rows()))
    print("10000 events: %d rows shown, %d kept, filter applied in %.2f s" % (stats["rows"], stats["kept"],
                                                                            time.monotonic() - start))
    box.clear()
    box.send_keys(" ")
    box.clear()

    # Close the link: the guest logs in again and the page follows it to its new link, whose results
    # beside the buttons start empty (the old link's answers are not the new link's).
    driver.find_element(By.ID, "btn-close").click()
    wait_for("the page follows guest1 to its new link",
             lambda: "guest1" in text("cmd-title") and int(text("cmd-title").split("link ")[1].split(" ")[0]) > link_id)
    for result in ("res-operate", "res-login-check", "res-param", "res-upload", "res-close"):
        if text(result):
            fail("the new link shows the old link's result beside the buttons: %s = %r" % (result, text(result)))
    driver.find_element(By.ID, "btn-start").click()
    wait_for("start on the new link", lambda: text("res-operate").startswith("result 0"))

    # The simulator goes away: the page says so in words and shows its links as stale, as last seen.
    if sim_pid:
        os.kill(sim_pid, signal.SIGTERM)
        wait_for("the notice that the simulator does not answer", lambda: "does not answer" in text("notice"))
        # A simulator that ends closes its links first: the page may have seen guest1's link closed before
        # the simulator stopped answering; every card, closed ones too, is then marked stale.
        wait_for("the links marked stale",
                 lambda: card("guest1", True) and "stale" in card("guest1", True).get_attribute("class"))
        driver.find_element(By.ID, "btn-start").click()
        wait_for("a readable answer to a click", lambda: text("res-operate").startswith("the simulator does not answer"))
        if "Failed to fetch" in driver.find_element(By.TAG_NAME, "body").text:
            fail("the page shows the browser's \"Failed to fetch\"")
    print("browser session: both guests listed, replayed times, start, login check, alarm, upload (with its refusals), "
          "reconnect and a lost simulator seen; screenshot " + shot)
finally:
    driver.quit()
