#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The hub's operator page in a real browser: headless Chromium driven by
Selenium, against vorn-hub and the emulator on a pseudo-terminal.
SIM and HUB name the programs; SCREENSHOT, where set, is where a picture of
the page is saved. Loopback only; every wait is bounded; every process this
starts is ended."""
import os
import re
import resource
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


def answers(driver, name):
    return [item.text for item in
            section(driver, name).find_elements(By.CSS_SELECTOR, ".answers li")]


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
    check.that(section(driver, "lamp").find_element(By.CLASS_NAME, "port").text.endswith("/COM1"),
               "lamp's port is shown")

    section(driver, "lamp").find_element(By.XPATH, ".//button[text()='On']").click()
    check.that(until(lambda: answers(driver, "lamp")[:2] == ["LC A 1 → LC A 1 OK",
                                                             "IY A 200 → IY A 200 OK"], 5),
               "On shows both answers, newest first: %r" % answers(driver, "lamp"))
    check.that(logged(sim_log, "IY A 200") and logged(sim_log, "LC A 1"),
               "On reached the emulator as IY A 200 and LC A 1")
    section(driver, "lamp").find_element(By.XPATH, ".//button[text()='Off']").click()
    check.that(until(lambda: answers(driver, "lamp")[0] == "LC A 0 → LC A 0 OK", 5)
               and logged(sim_log, "LC A 0"), "Off sends LC A 0 and shows its answer")

    field = section(driver, "lamp").find_element(By.NAME, "command")
    field.send_keys("VR", Keys.ENTER)
    check.that(until(lambda: answers(driver, "lamp")[0] == "VR → VORN LC-4 V2.10", 5),
               "a typed command and Enter show the answer")
    field.clear()
    field.send_keys("XSS", Keys.ENTER)
    check.that(until(lambda: answers(driver, "lamp")[0] == "XSS → " + MARKUP, 5),
               "an answer that looks like markup is shown as its characters")
    check.that(not section(driver, "lamp").find_elements(By.TAG_NAME, "img"), "and makes no image")
    try:
        driver.switch_to.alert.dismiss()
        check.that(False, "no script of the answer's ran")
    except NoAlertPresentException:
        check.that(True, "no script of the answer's ran")
    field.clear()
    field.send_keys("LC Z 9", Keys.ENTER)
    dark_field = section(driver, "dark").find_element(By.NAME, "command")
    dark_field.send_keys("VR", Keys.ENTER)
    check.that(until(lambda: answers(driver, "dark")[0].startswith("VR → error -1001: "), 5),
               "an offline controller's error shows its code and message: %r"
               % answers(driver, "dark"))
    check.that(len(answers(driver, "lamp")) <= 6, "only the last few answers are kept")

    # Keyboard alone: Tab to dark's Off button and press Enter.
    driver.find_element(By.TAG_NAME, "body").click()
    target = section(driver, "dark").find_element(By.XPATH, ".//button[text()='Off']")
    for _ in range(30):
        if driver.switch_to.active_element == target:
            break
        driver.switch_to.active_element.send_keys(Keys.TAB)
    reached = driver.switch_to.active_element == target
    if reached:
        driver.switch_to.active_element.send_keys(Keys.ENTER)
    check.that(reached and until(lambda: answers(driver, "dark")[0].startswith("LC A 0 → error"),
                                 5), "Tab reaches a button and Enter presses it")

    origin = driver.execute_script("return location.origin")
    loaded = driver.execute_script(
        "return performance.getEntriesByType('resource').map(e => e.name)")
    foreign = [name for name in loaded if not name.startswith(origin + "/")]
    check.that(len(loaded) >= 2 and not foreign,
               "every resource is the hub's own: %r" % (foreign or loaded))

    driver.execute_script("window.notReloaded = 42")
    stop_sim()
    check.that(until(lambda: state(driver, "lamp") == "offline", 5),
               "a killed emulator turns lamp offline without a reload")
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
        check.that(until(lambda: answers(driver, "guarded")[0].startswith("VR → error -1001"), 5),
                   "and asks with it")
        check.that("s3cret" not in driver.current_url and driver.execute_script(
            "return document.cookie") == "", "the token is in no URL and no cookie")
        check.that("s3cret" not in hub.said, "the hub logs no token")
    finally:
        hub.end()


def main():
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
        return run(work)


def run(work):
    sim_dir = os.path.join(work, "dev")
    os.mkdir(sim_dir)
    sim_log = os.path.join(work, "sim.log")
    env = dict(os.environ, VORN_PORT_DIR=sim_dir, HOME=work, XDG_RUNTIME_DIR=work,
               LC_ALL="C.UTF-8")
    sims = []

    def start_sim():
        sim = Process([os.environ["SIM"], "--port", "1", "--log", sim_log,
                       "--answer", "XSS=" + MARKUP], env)
        until(lambda: os.path.exists(os.path.join(sim_dir, "COM1")), 5)
        sims.append(sim)

    def stop_sim():
        sims[-1].end()

    start_sim()
    check = Check()
    hub = driver = None
    try:
        hub, url = start_hub(work, env, "--controller", "lamp=" + os.path.join(sim_dir, "COM1"),
                             "--controller", "dark=" + os.path.join(sim_dir, "COM9"))
        with urllib.request.urlopen(url + "/", timeout=5) as page:
            check.that("default-src 'self'" in page.headers.get("Content-Security-Policy", ""),
                       "the page forbids what is not the hub's own")
        driver = browser(work)
        check_page(check, driver, url, sim_log, start_sim, stop_sim)
        check_cross_origin(check, driver, work, url, sim_log)
        if os.environ.get("SCREENSHOT"):
            driver.get(url + "/")
            until(lambda: state(driver, "lamp") == "online", 5)
            section(driver, "lamp").find_element(By.XPATH, ".//button[text()='On']").click()
            until(lambda: len(answers(driver, "lamp")) == 2, 5)
            section(driver, "lamp").find_element(By.NAME, "command").send_keys("XSS", Keys.ENTER)
            section(driver, "dark").find_element(By.NAME, "command").send_keys("VR", Keys.ENTER)
            until(lambda: len(answers(driver, "lamp")) == 3 and answers(driver, "dark"), 5)
            driver.save_screenshot(os.environ["SCREENSHOT"])
            print("the page as it looks: " + os.environ["SCREENSHOT"])
        check_token(check, driver, work, env, sim_dir)
    finally:
        if driver is not None:
            driver.quit()
        if hub is not None:
            hub.end()
        for sim in sims:
            sim.end()
    if check.failures:
        print("%d failed" % len(check.failures))
        if hub is not None:
            print(hub.said)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
