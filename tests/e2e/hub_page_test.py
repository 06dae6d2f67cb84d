#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The hub's operator page in a real browser: headless Chromium driven by
Selenium, against vorn-hub and the emulator on a pseudo-terminal. One case
a run: hub_page_test.py CASE. SIM and HUB name the programs; SCREENSHOT,
where set, is where a picture of a page of 20 controllers is saved.
Loopback only; every wait is bounded; every process this starts is ended."""
import os
import re
import resource
import signal
import shutil
import stat
import sys
import tempfile
import time
import urllib.error
import urllib.request

try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException, WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
except ImportError:
    print("no Selenium (apt-get install python3-selenium): skipped")
    sys.exit(77)

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
MARKUP = "<img src=x onerror=alert(1)>"

# The test's own helpers, beside the other tests' support files.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from processes import Process  # noqa: E402


def until(condition, seconds):
    deadline = time.monotonic() + seconds
    while True:
        try:
            if condition():
                return True
        except (WebDriverException, IndexError):
            pass
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.1)


class Check:
    def __init__(self):
        self.failures = []

    def that(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        if not ok:
            self.failures.append(what)


def browser(work):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--no-first-run", "--user-data-dir=" + os.path.join(work, "profile"),
                     "--window-size=1000,900"]:
        options.add_argument(argument)
    service = Service(executable_path=CHROMEDRIVER, log_path=os.path.join(work, "driver.log"))
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(20)
    driver.set_script_timeout(10)
    return driver


def section(driver, name):
    return driver.find_element(By.CSS_SELECTOR, '[data-controller="%s"]' % name)


def state(driver, name):
    return section(driver, name).find_element(By.CLASS_NAME, "state").text


def light(driver, name):
    return section(driver, name).find_element(By.CLASS_NAME, "light").get_attribute("data-light")


def light_by(driver, name):
    return section(driver, name).find_element(By.CLASS_NAME, "light-by").text


def outcome(driver, name):
    return section(driver, name).find_element(By.CLASS_NAME, "outcome").text


def answers(driver, name):
    """The card's record, newest first, each without its time."""
    return [item.text.split(" ", 1)[1] for item in
            section(driver, name).find_elements(By.CSS_SELECTOR, ".answers li")]


def button(driver, name, label):
    return section(driver, name).find_element(By.XPATH, ".//button[text()='%s']" % label)


def times_logged(log, text):
    try:
        with open(log, "rb") as f:
            return f.read().count(text.encode())
    except OSError:
        return 0


def logged(log, text):
    try:
        with open(log, "rb") as f:
            return text.encode() in f.read()
    except OSError:
        return False


def start_hub(work, env, *args):
    hub = Process([os.environ["HUB"], "--http", "127.0.0.1:0"] + list(args), env)
    if not hub.wait_for("vorn-hub: ready", 10):
        hub.end()
        raise RuntimeError("the hub did not start: " + hub.said)
    port = re.search(r"HTTP on 127\.0\.0\.1:(\d+)", hub.said).group(1)
    return hub, "http://127.0.0.1:%s" % port


def check_page(check, driver, url, sim_log, restart_sim, stop_sim):
    driver.get(url + "/")
    check.that(until(lambda: state(driver, "lamp") == "online", 5), "lamp is shown online")
    check.that(until(lambda: state(driver, "dark") == "offline", 5), "dark is shown offline")
    check.that(until(lambda: "-1001" in section(driver, "dark").find_element(
        By.CLASS_NAME, "reason").text, 5), "with the reason, before anyone asks")
    check.that(section(driver, "lamp").find_element(By.CLASS_NAME, "port").text.endswith("/COM1"),
               "lamp's port is shown")
    check.that(light(driver, "lamp") == "unknown", "lamp's light is unknown at first")
    names = [card.get_attribute("data-controller") for card in
             driver.find_elements(By.CSS_SELECTOR, "#controllers > section")]
    check.that(names == ["dark", "lamp"], "the offline controller comes first: %r" % names)
    check.that(driver.find_element(By.ID, "summary").text == "1 of 2 offline." and
               driver.title.startswith("1 of 2 offline"),
               "the summary and the title count it: %r, %r" % (
                   driver.find_element(By.ID, "summary").text, driver.title))
    on = button(driver, "lamp", "On")
    check.that(on.get_attribute("aria-label") == "On, lamp" and
               button(driver, "dark", "Off").get_attribute("aria-label") == "Off, dark" and
               section(driver, "lamp").get_attribute("aria-labelledby"),
               "each button names its controller, each card is a named region")

    on.click()
    check.that(until(lambda: light(driver, "lamp") == "on", 5) and
               light_by(driver, "lamp").startswith("by http 127.0.0.1 at "),
               "On shows the light on, by whom and when: %r" % light_by(driver, "lamp"))
    check.that(until(lambda: answers(driver, "lamp")[:1] == [
        "http 127.0.0.1: on (IY A 200 → IY A 200 OK; LC A 1 → LC A 1 OK)"], 5),
        "the record shows the action with who: %r" % answers(driver, "lamp"))
    check.that(outcome(driver, "lamp") == "Done: IY A 200 OK; LC A 1 OK",
               "and the page that asked its outcome: %r" % outcome(driver, "lamp"))
    check.that(logged(sim_log, "IY A 200") and logged(sim_log, "LC A 1"),
               "On reached the emulator as IY A 200 and LC A 1")
    button(driver, "lamp", "Off").click()
    check.that(until(lambda: light(driver, "lamp") == "off", 5) and logged(sim_log, "LC A 0"),
               "Off sends LC A 0 and shows the light off")

    field = section(driver, "lamp").find_element(By.NAME, "command")
    field.send_keys("VR", Keys.ENTER)
    check.that(until(lambda: answers(driver, "lamp")[0] == "http 127.0.0.1: VR → VORN LC-4 V2.10",
                     5), "a typed command and Enter show the answer")
    for command, shown in [("XSS", MARKUP), ("CTL", "A\\x01B\\x7fC"),
                           ("BIDI", "OK \\u202eFFO")]:
        field.clear()
        field.send_keys(command, Keys.ENTER)
        check.that(until(lambda: answers(driver, "lamp")[0] ==
                         "http 127.0.0.1: %s → %s" % (command, shown), 5),
                   "%s is shown as %s: %r" % (command, shown, answers(driver, "lamp")[0]))
    check.that(not section(driver, "lamp").find_elements(By.TAG_NAME, "img"), "and makes no image")
    try:
        driver.switch_to.alert.dismiss()
        check.that(False, "no script of the answer's ran")
    except NoAlertPresentException:
        check.that(True, "no script of the answer's ran")
    field.clear()
    field.send_keys("LC Z 9", Keys.ENTER)
    check.that(until(lambda: answers(driver, "lamp")[0] == "http 127.0.0.1: LC Z 9 → refused: ERR",
                     5) and outcome(driver, "lamp") == "Refused: ERR",
               "the configured refusal is shown as one: %r" % outcome(driver, "lamp"))
    check.that("error" in section(driver, "lamp").find_element(
        By.CSS_SELECTOR, ".answers li").get_attribute("class"), "and marked as a failure")
    dark_field = section(driver, "dark").find_element(By.NAME, "command")
    dark_field.send_keys("VR", Keys.ENTER)
    check.that(until(lambda: outcome(driver, "dark").startswith("Error -1001: "), 5),
               "an offline controller's error shows its code and message: %r"
               % outcome(driver, "dark"))
    check.that(len(answers(driver, "lamp")) <= 6, "only the last few entries are kept per card")
    check.that(until(lambda: len(driver.find_elements(By.CSS_SELECTOR, "#record li")) >= 8, 5),
               "the page's record shows everyone's entries")

    # Keyboard alone: Tab to dark's Off button and press Enter.
    driver.find_element(By.TAG_NAME, "body").click()
    target = button(driver, "dark", "Off")
    for _ in range(30):
        if driver.switch_to.active_element == target:
            break
        driver.switch_to.active_element.send_keys(Keys.TAB)
    reached = driver.switch_to.active_element == target
    if reached:
        driver.switch_to.active_element.send_keys(Keys.ENTER)
    check.that(reached and until(lambda: outcome(driver, "dark").startswith("Error -1001"), 5),
               "Tab reaches a button and Enter presses it")
    check.that(driver.switch_to.active_element == target, "and the focus stays on it")

    origin = driver.execute_script("return location.origin")
    loaded = driver.execute_script(
        "return performance.getEntriesByType('resource').map(e => e.name)")
    foreign = [name for name in loaded if not name.startswith(origin + "/")]
    check.that(len(loaded) >= 2 and not foreign,
               "every resource is the hub's own: %r" % (foreign or loaded))

    driver.execute_script("window.notReloaded = 42")
    stop_sim()
    check.that(until(lambda: state(driver, "lamp") == "offline", 5) and
               light(driver, "lamp") == "unknown",
               "a killed emulator turns lamp offline, its light unknown, without a reload")
    restart_sim()
    check.that(until(lambda: state(driver, "lamp") == "online", 10), "and online once it is back")
    check.that(driver.execute_script("return window.notReloaded") == 42, "the page never reloaded")

    driver.set_window_size(390, 844)  # a phone
    check.that(driver.execute_script(
        "return document.documentElement.scrollWidth <= window.innerWidth"),
        "on a phone's width nothing runs off the side")
    driver.set_window_size(1000, 900)


# A page of another site, as an operator's browser might open it while the
# hub runs: it tries the ask every way a page can without the hub's consent.
EVIL_PAGE = """<!doctype html><title>elsewhere</title><script>
window.outcomes = [];
const hub = "%s";
const body = '{"command": "LC A 1"}';
for (const headers of [{}, {"Content-Type": "text/plain"}, {"Content-Type": "application/json"}]) {
  fetch(hub + "/api/v1/controllers/lamp/ask", {method: "POST", mode: "no-cors", headers, body})
    .then(() => outcomes.push("fetched"), () => outcomes.push("failed"));
}
const live = new WebSocket(hub.replace("http:", "ws:") + "/api/v1/live");
live.onmessage = () => outcomes.push("live told");
live.onerror = () => outcomes.push("live refused");
</script>"""


def check_cross_origin(check, driver, work, url, sim_log):
    import http.server
    import threading
    folder = os.path.join(work, "elsewhere")
    os.mkdir(folder)
    with open(os.path.join(folder, "index.html"), "w") as f:
        f.write(EVIL_PAGE % url)

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=folder, **kwargs)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    serving = threading.Thread(target=server.serve_forever, daemon=True)
    serving.start()
    try:
        before = times_logged(sim_log, 'received "')
        driver.get("http://127.0.0.1:%d/index.html" % server.server_address[1])
        until(lambda: len(driver.execute_script("return window.outcomes")) >= 4, 10)
        outcomes = driver.execute_script("return window.outcomes")
        time.sleep(0.5)
        check.that(times_logged(sim_log, 'received "') == before,
                   "a page of another site sent the device nothing (%s)" % outcomes)
        check.that("live refused" in outcomes and "live told" not in outcomes,
                   "and gets no live states")
    finally:
        server.shutdown()
        server.server_close()


def check_token(check, driver, work, env, sim_dir):
    token_file = os.path.join(work, "token")
    with open(token_file, "w") as f:
        f.write("s3cret-of-the-test\n")
    os.chmod(token_file, stat.S_IRUSR | stat.S_IWUSR)
    hub, url = start_hub(work, env, "--token-file", token_file, "--controller",
                         "guarded=" + os.path.join(sim_dir, "COM8"))
    try:
        try:
            urllib.request.urlopen(url + "/api/v1/controllers", timeout=5)
            check.that(False, "the API without the token is refused")
        except urllib.error.HTTPError as error:
            check.that(error.code == 401, "the API without the token answers 401")
        driver.get(url + "/")
        form = driver.find_element(By.ID, "token-form")
        check.that(until(form.is_displayed, 5), "the page asks for the token")
        field = driver.find_element(By.ID, "token")
        field.send_keys("wrong", Keys.ENTER)
        check.that(until(lambda: form.is_displayed() and "refused" in driver.find_element(
            By.ID, "token-problem").text, 5), "a wrong token is refused and asked again")
        field.send_keys("s3cret-of-the-test", Keys.ENTER)
        check.that(until(lambda: state(driver, "guarded") == "offline", 5),
                   "with the token the page shows the controllers")
        section(driver, "guarded").find_element(By.NAME, "command").send_keys("VR", Keys.ENTER)
        check.that(until(lambda: outcome(driver, "guarded").startswith("Error -1001"), 5),
                   "and asks with it")
        check.that("s3cret" not in driver.current_url and driver.execute_script(
            "return document.cookie") == "", "the token is in no URL and no cookie")
        check.that("s3cret" not in hub.said, "the hub logs no token")
    finally:
        hub.end()


class Bench:
    """A case's folder, emulators, hubs and browsers, each ended within a bound."""

    def __init__(self, work):
        self.work = work
        self.check = Check()
        self.dev = os.path.join(work, "dev")
        os.mkdir(self.dev)
        self.env = dict(os.environ, VORN_PORT_DIR=self.dev, HOME=work, XDG_RUNTIME_DIR=work,
                        LC_ALL="C.UTF-8")
        self.processes = []
        self.drivers = []
        self.hub_process = None

    def sim(self, number, *extra):
        log = os.path.join(self.work, "sim%d.log" % number)
        sim = Process([os.environ["SIM"], "--port", str(number), "--log", log] + list(extra),
                      self.env)
        until(lambda: os.path.exists(os.path.join(self.dev, "COM%d" % number)), 5)
        sim.log = log
        self.processes.append(sim)
        return sim

    def port(self, number):
        return os.path.join(self.dev, "COM%d" % number)

    def hub(self, *args):
        hub, url = start_hub(self.work, self.env, *args)
        self.processes.append(hub)
        self.hub_process = hub
        return hub, url

    def browser(self):
        folder = os.path.join(self.work, "b%d" % len(self.drivers))
        os.mkdir(folder)
        driver = browser(folder)
        self.drivers.append(driver)
        return driver

    def end(self):
        for driver in self.drivers:
            try:
                driver.quit()
            except WebDriverException:
                pass
        for process in reversed(self.processes):
            process.end()


def case_page(bench):
    """One operator's page: states, actions, answers as text, keyboard alone,
    the emulator gone and back, a phone's width; another site's page; a token."""
    check = bench.check
    sims = []

    def start_sim():
        sims.append(bench.sim(1, "--answer", "XSS=" + MARKUP, "--answer", "CTL=A\x01B\x7fC",
                              "--answer", "BIDI=OK \u202eFFO"))

    start_sim()
    config = os.path.join(bench.work, "hub.toml")
    with open(config, "w") as f:
        f.write('[http]\nrefusal = "ERR"\n')
    hub, url = bench.hub("--config", config, "--controller", "lamp=" + bench.port(1),
                         "--controller", "dark=" + bench.port(9))
    with urllib.request.urlopen(url + "/", timeout=5) as page:
        check.that("default-src 'self'" in page.headers.get("Content-Security-Policy", ""),
                   "the page forbids what is not the hub's own")
    driver = bench.browser()
    check_page(check, driver, url, sims[0].log, start_sim, lambda: sims[-1].end())
    check_cross_origin(check, driver, bench.work, url, sims[0].log)
    check_token(check, driver, bench.work, bench.env, bench.dev)


def login(driver, url, token):
    driver.get(url + "/")
    until(lambda: driver.find_element(By.ID, "token-form").is_displayed(), 5)
    driver.find_element(By.ID, "token").send_keys(token, Keys.ENTER)


def case_viewers(bench):
    """Two operators by their own tokens, and seven tabs: what one does shows
    on every page within a second, with the name of who did it."""
    check = bench.check
    bench.sim(1)
    tokens = os.path.join(bench.work, "tokens")
    with open(tokens, "w") as f:
        f.write("# who may switch the light\nanna t-anna-7\nbob t-bob-9\n")
    os.chmod(tokens, stat.S_IRUSR | stat.S_IWUSR)
    _, url = bench.hub("--token-file", tokens, "--controller", "lamp=" + bench.port(1))
    anna, bob = bench.browser(), bench.browser()
    login(anna, url, "t-anna-7")
    login(bob, url, "t-bob-9")
    check.that(until(lambda: state(anna, "lamp") == "online" and state(bob, "lamp") == "online",
                     5), "both operators see lamp online")
    button(anna, "lamp", "On").click()
    pressed = time.monotonic()
    seen = until(lambda: light(bob, "lamp") == "on", 5)
    took = time.monotonic() - pressed
    # The device answers in about 2 ms; the bound is wide for a loaded machine.
    check.that(seen and took < 1.0, "Anna's On shows on Bob's page in %.2f s" % took)
    check.that(light_by(bob, "lamp").startswith("by anna at "),
               "with Anna's name: %r" % light_by(bob, "lamp"))
    check.that(until(lambda: answers(bob, "lamp")[:1] and
                     answers(bob, "lamp")[0].startswith("anna: on ("), 5),
               "and in Bob's record: %r" % answers(bob, "lamp"))
    # Seven tabs of one browser, more than its six connections to one host.
    tabs = [anna.current_window_handle]
    for _ in range(6):
        anna.switch_to.new_window("tab")
        login(anna, url, "t-anna-7")
        tabs.append(anna.current_window_handle)
    check.that(until(lambda: state(anna, "lamp") == "online", 5), "the seventh tab is live")
    button(anna, "lamp", "Off").click()
    check.that(until(lambda: outcome(anna, "lamp").startswith("Done: LC A 0 OK"), 5),
               "Off in the seventh tab is answered")
    for handle in tabs[:1]:
        anna.switch_to.window(handle)
        check.that(until(lambda: light(anna, "lamp") == "off", 5), "the first tab shows it off")
    check.that(until(lambda: light(bob, "lamp") == "off", 5), "and so does Bob's page")


def case_race(bench):
    """On and then Off within 50 ms, on a device that answers in 300 ms: the
    light ends off, and the device got the commands in the order pressed;
    a second press of a busy button sends nothing."""
    check = bench.check
    sim = bench.sim(1, "--delay", "300")
    _, url = bench.hub("--controller", "lamp=" + bench.port(1))
    driver = bench.browser()
    driver.get(url + "/")
    check.that(until(lambda: state(driver, "lamp") == "online", 5), "lamp is online")
    for run in range(3):
        before = open(sim.log, "rb").read().count(b"received")
        driver.execute_script("""
            const card = document.querySelector('[data-controller="lamp"]');
            card.querySelector('.on').click();
            card.querySelector('.on').click();
            setTimeout(() => card.querySelector('.off').click(), 30);""")
        busy = button(driver, "lamp", "On").get_attribute("aria-busy")
        check.that(busy == "true", "On is marked busy while it runs (%d)" % run)
        check.that(until(lambda: open(sim.log, "rb").read().count(b"received") - before == 3, 5)
                   and until(lambda: light(driver, "lamp") == "off", 3),
                   "On then Off ends off (%d): %s" % (run, light(driver, "lamp")))
        got = [line.split('"')[1] for line in open(sim.log).read().splitlines()
               if line.startswith("received")][-3:]
        check.that(got == ["IY A 200", "LC A 1", "LC A 0"],
                   "the device got On whole, then Off, and one On only: %r" % got)
        check.that(until(lambda: button(driver, "lamp", "On").get_attribute("aria-busy") is None,
                         3), "and On is pressable again")


def case_frozen(bench):
    """The hub frozen, then killed, then started again without a controller:
    no page ever reads online from what it cannot know, and the card of a
    controller that went goes too."""
    check = bench.check
    bench.sim(1)
    bench.sim(2)
    hub, url = bench.hub("--controller", "lamp=" + bench.port(1),
                         "--controller", "spot=" + bench.port(2))
    port = url.rsplit(":", 1)[1]
    driver = bench.browser()
    driver.get(url + "/")
    check.that(until(lambda: state(driver, "lamp") == "online" and state(driver, "spot") == "online",
                     5), "both are online")
    hub.proc.send_signal(signal.SIGSTOP)
    frozen = time.monotonic()
    # Silence past twice the hub's 5 s keep-alive; the bound allows a slow timer.
    gone = until(lambda: state(driver, "lamp") == "unknown" and state(driver, "spot") == "unknown",
                 14)
    took = time.monotonic() - frozen
    check.that(gone and took >= 9, "a frozen hub's states read unknown after %.1f s" % took)
    check.that(light(driver, "lamp") == "unknown", "and so does the light")
    check.that("unknown" in driver.find_element(By.ID, "summary").text,
               "the summary says so: %r" % driver.find_element(By.ID, "summary").text)
    hub.proc.kill()
    hub.proc.wait(3)
    time.sleep(1.5)
    check.that(state(driver, "lamp") == "unknown", "a killed hub's states stay unknown")
    again = Process([os.environ["HUB"], "--http", "127.0.0.1:" + port,
                     "--controller", "lamp=" + bench.port(1)], bench.env)
    bench.processes.append(again)
    check.that(again.wait_for("vorn-hub: ready", 10), "the hub starts again on its address")
    check.that(until(lambda: state(driver, "lamp") == "online", 10),
               "the page is live again by itself")
    check.that(until(lambda: not driver.find_elements(By.CSS_SELECTOR, '[data-controller="spot"]'),
                     5), "and the controller no longer served has gone from it")


def case_many(bench):
    """20 controllers: offline first, then in the order people count, the
    summary and the title telling how many are offline; light and dark."""
    check = bench.check
    online = [3, 7, 12, 20]
    for number in online:
        bench.sim(number)
    args = []
    for number in range(1, 21):
        args += ["--controller", "c%d=%s" % (number, bench.port(number))]
    _, url = bench.hub(*args)
    driver = bench.browser()
    driver.set_window_size(1280, 1400)
    driver.get(url + "/")
    check.that(until(lambda: all(state(driver, "c%d" % n) == "online" for n in online) and
                     driver.find_element(By.ID, "summary").text == "16 of 20 offline.", 10),
               "16 of 20 offline: %r" % driver.find_element(By.ID, "summary").text)
    names = [card.get_attribute("data-controller") for card in
             driver.find_elements(By.CSS_SELECTOR, "#controllers > section")]
    offline = ["c%d" % n for n in range(1, 21) if n not in online]
    check.that(names == offline + ["c%d" % n for n in online],
               "offline first, then c2 before c10: %r" % names)
    check.that(driver.title == "16 of 20 offline · vorn-hub", "the title: %r" % driver.title)
    button(driver, "c7", "On").click()
    check.that(until(lambda: light(driver, "c7") == "on", 5), "c7 is switched on")
    button(driver, "c12", "Off").click()
    check.that(until(lambda: light(driver, "c12") == "off", 5), "c12 is switched off")
    light_background = driver.execute_script(
        "return getComputedStyle(document.body).backgroundColor")
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
        "features": [{"name": "prefers-color-scheme", "value": "dark"}]})
    dark_background = driver.execute_script(
        "return getComputedStyle(document.body).backgroundColor")
    check.that(light_background == "rgb(255, 255, 255)" and dark_background == "rgb(22, 22, 22)",
               "a dark mode where the system asks for one: %s, %s" % (light_background,
                                                                       dark_background))
    if os.environ.get("SCREENSHOT"):
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
        driver.execute_script("window.scrollTo(0, 0)")
        driver.save_screenshot(os.environ["SCREENSHOT"])
        print("the page as it looks: " + os.environ["SCREENSHOT"])


CASES = {"page": case_page, "viewers": case_viewers, "race": case_race, "frozen": case_frozen,
         "many": case_many}


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in CASES:
        print("usage: hub_page_test.py " + "|".join(CASES))
        return 2
    for program in (CHROMIUM, CHROMEDRIVER):
        if not os.access(program, os.X_OK):
            print("no %s (apt-get install chromium chromium-driver): skipped" % program)
            return 77
    limit = resource.getrlimit(resource.RLIMIT_AS)[0]
    if limit != resource.RLIM_INFINITY and limit < 16 << 30:
        print("Chromium reserves more address space than this run's limit of %d MB (ulimit -v):"
              " skipped" % (limit >> 20))
        return 77
    with tempfile.TemporaryDirectory(prefix="vorn-hub-page.") as work:
        bench = Bench(work)
        try:
            CASES[sys.argv[1]](bench)
        finally:
            bench.end()
        if bench.check.failures:
            print("%d failed" % len(bench.check.failures))
            if bench.hub_process is not None:
                print(bench.hub_process.said)
            return 1
        return 0


if __name__ == "__main__":
    sys.exit(main())
