"""The emulator's page in a real browser: headless Chromium driven through Selenium, as a
person would use it while developing a script."""

import contextlib
import http.server
import math
import os
import pathlib
import shutil
import sys
import threading

import pytest
from support.emulator_client import EMULATOR, emulator_info
from support.page_client import Page
from support.waiting import wait_until

import raduviroda
import raduviroda.experimental as experimental

if EMULATOR is None:  # pragma: no cover - the package was built without it
    pytest.skip("orvalith-emulator is not installed with the package", allow_module_level=True)

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = shutil.which("chromedriver")
try:
    from selenium import webdriver
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:  # pragma: no cover - depends on the machine
    webdriver = None

if webdriver is None or not CHROMIUM or not CHROMEDRIVER:  # pragma: no cover
    if os.environ.get("CI") and sys.platform.startswith("linux"):
        # The set-up script installs them: in CI their absence is a fault, not a skip.
        raise RuntimeError("the browser tests need selenium, chromium and chromedriver")
    pytest.skip("needs selenium with Debian's chromium and chromium-driver",
                allow_module_level=True)

ARTIFACTS = pathlib.Path(os.environ.get(
    "RADUVIRODA_ARTIFACTS", pathlib.Path(__file__).resolve().parents[2] / "build" / "artifacts"))
# A name of another site that the browser resolves to us, as DNS rebinding would.
REBOUND = "rebound.example"


@contextlib.contextmanager
def other_server():
    """Another web server on 127.0.0.1, as another program of this machine runs one: a blank
    page without any policy of ours. Yields its port and the cookies it was sent."""
    cookies = []

    class Blank(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802 - the name http.server calls
            cookies.append(self.headers.get("Cookie"))
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.end_headers()
            self.wfile.write(b"<!DOCTYPE html><title>elsewhere</title><p>elsewhere</p>")

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Blank)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server.server_address[1], cookies
    finally:
        server.shutdown()
        server.server_close()


@pytest.fixture(scope="module")
def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                     "--window-size=1400,1000", f"--host-resolver-rules=MAP {REBOUND} 127.0.0.1"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(60)
    yield driver
    driver.quit()


def wait(driver, condition, timeout=30):
    # The page redraws what changed as messages arrive: an element found a moment ago may
    # have been replaced, which only means "look again".
    return WebDriverWait(driver, timeout, ignored_exceptions=[StaleElementReferenceException]
                         ).until(lambda d: condition())


def text(driver, element_id):
    return driver.execute_script("return document.getElementById(arguments[0]).innerText",
                                 element_id)


def rows(driver):
    """The table on the page as it stands: (class, [cell texts]) per row."""
    return driver.execute_script("""return [...document.querySelectorAll("#rows tr")].map(
        (row) => [row.className, [...row.cells].map((cell) => cell.textContent)])""")


def click(driver, selector):
    def press():
        driver.find_element(By.CSS_SELECTOR, selector).click()
        return True
    wait(driver, press)


def number(driver, element_id):
    return int(text(driver, element_id).replace(",", "") or -1)


def open_page(driver, handle):
    driver.get(emulator_info(handle)["PageUrl"])
    wait(driver, lambda: text(driver, "status") == "live")
    # The page's first state has come (the command port is not in the page as it is served).
    wait(driver, lambda: text(driver, "command-port") == str(handle._port))


def test_a_newcomer_watches_the_table_arrive_and_presses_a_button(browser, orv):
    open_page(browser, orv)
    assert number(browser, "row-count") == 0

    table = raduviroda.load_demo_data()
    orv.send_data(table, mode="replace")
    wait(browser, lambda: number(browser, "row-count") == len(table))
    wait(browser, lambda: len(rows(browser)) == 100)
    assert text(browser, "columns").split("\t")[2].startswith(table.columns[0])
    cells = rows(browser)[0][1]
    assert cells[0] == "1" and len(cells) == 2 + len(table.columns)

    pressed = threading.Event()
    seen = []

    def on_click(handle):
        seen.append(sum(handle.get_selection()))  # a callback may call the module
        pressed.set()

    experimental.add_toolbar_button(orv, on_click, orv, label="Count the Focus", icon="gtk-info",
                                    tooltip="Print the size of the Focus")
    wait(browser, lambda: "Count the Focus" in text(browser, "toolbar"))
    button = browser.find_element(By.CSS_SELECTOR, "#toolbar button")
    assert "gtk-info" in button.text
    assert button.get_attribute("title") == "Print the size of the Focus"

    orv.set_selection([i % 4 == 0 for i in range(len(table))], "every fourth", name="Quarter")
    quarter = (len(table) + 3) // 4
    wait(browser, lambda: number(browser, "focus-count") == quarter)
    wait(browser, lambda: [cells[0] for kind, cells in rows(browser) if "focus" in kind] ==
         [str(i + 1) for i in range(0, 100, 4)])

    click(browser, "#toolbar button")
    assert pressed.wait(30) and seen == [quarter]
    wait(browser, lambda: "ToolbarButtonClicked" in text(browser, "feed-rows"))

    feed = text(browser, "feed-rows")
    for command in ("EndModifyTable", "AddToolbarButton", "SetSelection", 'click "Count'):
        assert command in feed
    click(browser, "#feed-rows tr[data-name='SetSelection']")
    message = wait(browser, lambda: text(browser, "message"))
    assert '"Name": "SetSelection"' in message and '"every fourth"' in message

    click(browser, "#last")
    wait(browser, lambda: text(browser, "page-info").endswith(
        f"{len(table):,} of {len(table):,}"))

    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    browser.execute_script("window.scrollTo(0, 0)")
    shot = ARTIFACTS / "page.png"
    assert browser.save_screenshot(str(shot))
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_the_person_at_the_page_clears_the_filter_focuses_and_picks_the_cockpit(browser, orv):
    table = raduviroda.load_demo_data()
    orv.send_data(table, mode="replace")
    column = next(name for name in table.columns if table[name].dtype.kind == "f")
    # The first record does not pass: its value is below the range (or missing).
    first = float(table[column].iloc[0])
    low = math.nextafter(first, math.inf) if math.isfinite(first) else float(table[column].min())
    orv.send_command("SetFilterRange", column, low=low)
    even = [i % 2 == 0 for i in range(len(table))]
    orv.set_selection(even, "even rows", name="Even")
    orv.set_selection([False] * len(table), "nothing")
    open_page(browser, orv)
    assert number(browser, "row-count") == len(table)
    assert number(browser, "focus-count") == 0

    click(browser, "#selections button[data-selection='Even']")
    wait(browser, lambda: number(browser, "focus-count") == sum(even))
    assert orv.get_selection() == even

    assert number(browser, "filter-count") < len(table)
    wait(browser, lambda: "filtered-out" in rows(browser)[0][0])
    click(browser, "#clear-filter")
    wait(browser, lambda: number(browser, "filter-count") == len(table))
    assert all(orv.get_filter())

    Select(browser.find_element(By.ID, "cockpit")).select_by_visible_text("Overview")
    wait(browser, lambda: emulator_info(orv)["Cockpit"] == "Overview")
    pictures = wait(browser, lambda: [image for image in browser.find_elements(
        By.CSS_SELECTOR, "#views img") if browser.execute_script(
            "return arguments[0].complete && arguments[0].naturalWidth", image)])
    assert len(pictures) >= 3
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    browser.execute_script("window.scrollTo(0, 0)")
    assert browser.save_screenshot(str(ARTIFACTS / "page-cockpit.png"))


def test_the_browser_is_refused_without_the_token_or_under_another_name(browser):
    page = Page()
    try:
        browser.get(f"http://127.0.0.1:{page.port}/")
        assert "needs its token" in browser.find_element(By.TAG_NAME, "body").text
        browser.get(f"http://{REBOUND}:{page.port}/?token={page.token}")
        assert "answers only to 127.0.0.1" in browser.find_element(By.TAG_NAME, "body").text
        assert not browser.get_cookies()

        # A page of another server on this machine (another port of 127.0.0.1, the same site
        # to the browser, which sends it the page's cookie) cannot reach the live connection:
        # its Origin is not the page's. From the page itself the same script gets through.
        browser.get(page.url)
        wait(browser, lambda: text(browser, "status") == "live")
        opening = """
            const done = arguments[arguments.length - 1];
            const socket = new WebSocket(arguments[0]);
            socket.onopen = () => { socket.close(); done("open"); };
            socket.onerror = () => done("refused");
        """
        live = f"ws://127.0.0.1:{page.port}{page.base}live"
        assert browser.execute_async_script(opening, live) == "open"
        with other_server() as (port, cookies):
            # Browsers send a cookie of 127.0.0.1 to all its ports; the page's goes only
            # with its own secret path, which the other server does not know.
            browser.get(f"http://127.0.0.1:{port}/")
            browser.get(f"http://127.0.0.1:{port}/page/")
            assert cookies and not any(cookie and "orvalith-page" in cookie for cookie in cookies)
            assert browser.execute_async_script(opening, live) == "refused"
            status = browser.execute_async_script("""
                const done = arguments[arguments.length - 1];
                fetch(arguments[0], {credentials: "include", mode: "no-cors"})
                    .then((r) => done(r.type), () => done("refused"));
            """, f"http://127.0.0.1:{page.port}{page.base}")
            assert status in ("opaque", "refused")  # nothing of the page can be read there
    finally:
        page.close()
    assert wait_until(lambda: page.process.poll() is not None, timeout=30)
