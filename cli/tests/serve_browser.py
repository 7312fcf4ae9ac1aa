#!/usr/bin/env python3
"""The playground in headless Chromium, as a user works it: load the page, pick
ChangeContrastXKV, move its slider, and check that the result changes and that
the `xkvpic run` command the page shows writes the very same PNG; then the
catalogue's filter, bypass, reset, undo, the region drawn on the picture, the
before/after divider, zoom and the pixel readout, alpha, errors where they
happen, a keyboard-only walk and axe-core's accessibility rules. Saves
screenshots at desktop and phone widths. Exits 77 (skipped) without chromium."""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

import serve_browser_common as common
from serve_browser_common import check, chrome_options, chromium_or_skip, failures, png

parser = argparse.ArgumentParser()
parser.add_argument("--tool", required=True)
parser.add_argument("--screenshots", required=True)
args = parser.parse_args()

chromium, driver_path = chromium_or_skip()

here = os.path.dirname(os.path.abspath(__file__))
axe_path = os.path.join(here, "node_modules", "axe-core", "axe.min.js")
if not os.path.exists(axe_path):
    # Pinned in package-lock.json beside this script; scripts/setup installs it too.
    npm = shutil.which("npm")
    if npm:
        subprocess.run([npm, "ci", "--prefix", here, "--no-audit", "--no-fund", "--loglevel=error"])
    if not os.path.exists(axe_path):
        print("FAILED: axe-core is not installed and `npm ci --prefix cli/tests` could not install it "
              "(run scripts/setup)")
        sys.exit(1)

from selenium import webdriver  # noqa: E402  (only needed where chromium is)
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

server = subprocess.Popen([args.tool, "serve", "--port", "0"], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
line = server.stdout.readline()
match = re.search(r"http://127\.0\.0\.1:\d+/", line)
if not match:
    server.kill()
    print("FAILED: serve printed no address: " + line + server.stderr.read())
    sys.exit(1)
url = match.group(0)


def fetch(path):
    with urllib.request.urlopen(url + path.lstrip("/"), timeout=30) as r:
        return r.read()


# Fetches as the page makes them: their kind, when they start and end, and whether they were
# given up; installed after every load.
LOG_FETCH = """
if (!window.fetchLog) {
  window.fetchLog = [];
  window.failNext = null;
  const real = window.fetch;
  window.fetch = async (path, options) => {
    const body = options && typeof options.body === 'string' ? JSON.parse(options.body) : null;
    const entry = {path: String(path), kind: body && body.steps ? (body.preview ? 'preview' : 'full') : 'other',
                   body, start: performance.now(), end: null, aborted: false};
    if (String(path).endsWith('/run')) window.fetchLog.push(entry);
    try {
      if (window.failNext && String(path).endsWith('/run')) {
        const answer = window.failNext; window.failNext = null;
        return new Response(JSON.stringify(answer.body), {status: answer.status, headers: {'Content-Type': 'application/json'}});
      }
      return await real(path, options);
    } catch (e) { entry.aborted = e.name === 'AbortError'; throw e; }
    finally { entry.end = performance.now(); }
  };
}"""

browser = webdriver.Chrome(service=Service(driver_path),
                           options=chrome_options(chromium, "--hide-scrollbars"))
work = tempfile.mkdtemp(prefix="xkvpic-serve-browser-")
try:
    browser.set_window_size(1280, 900)
    browser.get(url)
    browser.execute_script(LOG_FETCH)
    wait = WebDriverWait(browser, 60)
    by_id = lambda name: browser.find_element(By.ID, name)  # noqa: E731
    after = lambda: by_id("after")  # noqa: E731
    js = browser.execute_script
    steps = lambda: browser.find_elements(By.CSS_SELECTOR, "#steps > .step")  # noqa: E731
    entry_of = lambda line: browser.find_element(By.CSS_SELECTOR, f'[data-line="{line}"]')  # noqa: E731
    CONTRAST = "Picture ChangeContrastXKV(x as double) as picture"
    INVERT = "Picture InvertXKV as picture"
    INVERT_RECT = ("Picture InvertXKV(left as integer,top as integer,width as integer,height as integer)"
                   " as picture")
    GREEN = "Picture ReplaceGreenChannelXKV(GreenChannel as picture) as picture"
    MASK = "Picture EmbeddedMaskXKV(swap as boolean) as picture"

    def full_result(previous=None):
        return common.full_result(browser, wait, previous)

    def settled():
        """Waits until the page has no request to send or under way and shows the chain's result."""
        wait.until(lambda b: js("return !state.inflight && !state.want && !state.fullTimer && "
                                "document.getElementById('after').dataset.state !== 'loading'"))

    def command():
        return by_id("command").text

    # ------------------------------------------------ a slider, the command, the download
    entry = wait.until(lambda b: entry_of(CONTRAST))
    first = full_result()
    entry.click()
    contrast = full_result(first)
    before_bytes = fetch(contrast)
    command_before = command()
    slider = browser.find_element(By.CSS_SELECTOR, '#steps input[type=range][data-param="x"]')
    check(browser.switch_to.active_element == slider,
          "adding a step puts the focus on its first control")
    start_value = slider.get_attribute("value")
    js("fetchLog.length = 0")
    for _ in range(15):
        slider.send_keys(Keys.ARROW_RIGHT)
    final = slider.get_attribute("value")
    wait.until(lambda b: f"'ChangeContrastXKV({final})'" in command()
               and after().get_attribute("data-kind") == "full"
               and after().get_attribute("data-state") == "ready")
    moved = after().get_attribute("data-serial")
    check(final != start_value, f"the slider moved ({start_value} -> {final})")
    after_bytes = fetch(moved)
    check(after_bytes != before_bytes, "the result picture changed with the slider")
    check(command() != command_before, "the command follows the slider: " + command())
    check("ChangeContrastXKV" in by_id("code").text, "the REALbasic code names the method")

    # The command the page shows, run where the files that it reads are, writes the same bytes.
    def run_shown_command():
        for link in browser.find_elements(By.CSS_SELECTOR, "#files a"):
            with open(os.path.join(work, link.text), "wb") as f:
                f.write(fetch(link.get_attribute("href").replace(url, "")))
        tool_dir = os.path.dirname(os.path.abspath(args.tool))
        env = dict(os.environ, PATH=tool_dir + os.pathsep + os.environ["PATH"])
        written = os.path.join(work, "result.png")
        if os.path.exists(written):
            os.remove(written)
        done = subprocess.run(["bash", "-c", command()], cwd=work, env=env, capture_output=True, text=True)
        return done, (open(written, "rb").read() if os.path.exists(written) else None)

    ran, written = run_shown_command()
    check(os.path.exists(os.path.join(work, "chart.png")), "the page offers chart.png, which the command reads")
    check(ran.returncode == 0, "the shown command runs: " + ran.stderr.strip())
    check(written == after_bytes, "the command writes the very picture that the page shows")
    download = by_id("download").get_attribute("href")
    check(fetch(download.replace(url, "")) == after_bytes, "the download is the full-size result")

    # ------------------------------------------------ the catalogue's filter
    filt = by_id("filter")
    filt.send_keys("contrast")
    shown = [b.get_attribute("data-line") for b in browser.find_elements(By.CSS_SELECTOR, ".entry") if b.is_displayed()]
    check(shown and all("contrast" in s.lower() for s in shown),
          f"the filter shows the matching entries only ({len(shown)}: {shown[:4]})")
    filt.send_keys("zzzz")
    check(by_id("filter-none").is_displayed() and not any(
        b.is_displayed() for b in browser.find_elements(By.CSS_SELECTOR, ".entry")),
        "a filter that matches nothing says so")
    filt.clear()
    filt.send_keys(" ")
    filt.send_keys(Keys.BACKSPACE)
    check(all(b.is_displayed() for b in browser.find_elements(By.CSS_SELECTOR, ".entry")),
          "an empty filter shows every entry again")

    # ------------------------------------------------ bypass, reset, undo and redo
    shown_serial = after().get_attribute("data-serial")
    entry_of(INVERT).click()
    inverted = full_result(shown_serial)
    check("InvertXKV" in command() and fetch(inverted) != after_bytes, "InvertXKV is in the chain")
    eye = steps()[1].find_element(By.CSS_SELECTOR, ".bypass")
    eye.click()
    bypassed = full_result(inverted)
    eye = steps()[1].find_element(By.CSS_SELECTOR, ".bypass")
    check(eye.get_attribute("aria-pressed") == "true" and "InvertXKV" not in command()
          and fetch(bypassed) == after_bytes,
          "a bypassed step is out of the command and of the picture, and its button says so")
    check(browser.switch_to.active_element == eye, "the focus stays on the bypass button")
    eye.click()
    full_result(bypassed)
    check("InvertXKV" in command(), "the step is back in the chain when it is switched on again")

    slider = browser.find_element(By.CSS_SELECTOR, '#steps input[type=range][data-param="x"]')
    steps()[0].find_element(By.CSS_SELECTOR, ".reset").click()
    settled()
    check(f"'ChangeContrastXKV({start_value})'" in command(),
          f"reset puts the step's defaults back: {command()}")

    body = browser.find_element(By.TAG_NAME, "body")
    n = len(steps())
    ActionChains(browser).key_down(Keys.CONTROL).send_keys("z").key_up(Keys.CONTROL).perform()
    settled()
    check(f"'ChangeContrastXKV({final})'" in command(), "Ctrl+Z undoes the reset")
    ActionChains(browser).key_down(Keys.CONTROL).send_keys("z").key_up(Keys.CONTROL).perform()
    ActionChains(browser).key_down(Keys.CONTROL).send_keys("z").key_up(Keys.CONTROL).perform()
    settled()
    check("InvertXKV" in command() and len(steps()) == n,
          "Ctrl+Z again undoes the bypass and its undoing, one at a time")
    ActionChains(browser).key_down(Keys.CONTROL).send_keys("z").key_up(Keys.CONTROL).perform()
    settled()
    check(len(steps()) == n - 1, "and then the step's adding")
    ActionChains(browser).key_down(Keys.CONTROL).key_down(Keys.SHIFT).send_keys("z") \
        .key_up(Keys.SHIFT).key_up(Keys.CONTROL).perform()
    settled()
    check(len(steps()) == n, "Ctrl+Shift+Z redoes it")
    for _ in range(6):
        by_id("redo").click() if by_id("redo").is_enabled() else None
    settled()
    check(f"'ChangeContrastXKV({start_value})'" in command() and not by_id("redo").is_enabled(),
          "Redo goes forward to the last state, then has nothing to redo")

    # Moving and removing keep the focus on the list.
    steps()[1].find_element(By.CSS_SELECTOR, ".up").click()
    settled()
    active = browser.switch_to.active_element
    check(steps()[0].get_attribute("data-name") == "InvertXKV" and active.get_attribute("class") == "up"
          and active.find_element(By.XPATH, "ancestor::li").get_attribute("data-name") == "InvertXKV",
          "moving a step up keeps the focus on the moved step's button")
    steps()[0].find_element(By.CSS_SELECTOR, ".remove").click()
    settled()
    active = browser.switch_to.active_element
    check(active.tag_name != "body" and active.find_element(By.XPATH, "ancestor::li").get_attribute("data-name")
          == "ChangeContrastXKV", "removing a step puts the focus on the next one")

    # ------------------------------------------------ a region drawn on the picture
    shown_serial = after().get_attribute("data-serial")
    entry_of(INVERT_RECT).click()
    full_result(shown_serial)
    region = browser.find_element(By.CSS_SELECTOR, "#after-frame .region")
    check(region.is_displayed(), "InvertXKV's rectangle is drawn on the picture")
    image_width = after().size["width"]
    left0 = int(browser.find_element(By.CSS_SELECTOR, '#steps .selected input[data-param="left"]').get_attribute("value"))
    ActionChains(browser).move_to_element(region).click_and_hold().move_by_offset(image_width // 8, 10) \
        .release().perform()
    settled()
    left1 = int(browser.find_element(By.CSS_SELECTOR, '#steps .selected input[data-param="left"]').get_attribute("value"))
    check(abs((left1 - left0) - 384 // 8) <= 3 and f"InvertXKV({left1}, " in command(),
          f"dragging the rectangle moves it: left {left0} -> {left1}, {command()}")
    steps()[-1].find_element(By.CSS_SELECTOR, ".remove").click()
    settled()
    shown_serial = after().get_attribute("data-serial")
    browser.find_element(By.CSS_SELECTOR, '[data-line="class PictureSepiaXKV"]').click()
    full_result(shown_serial)
    order = [e.get_attribute("data-param") for e in
             steps()[-1].find_elements(By.CSS_SELECTOR, "input[type=range]")][:4]
    check(order == ["MinX", "MaxX", "MinY", "MaxY"], f"each Min comes before its Max: {order}")
    steps()[-1].find_element(By.CSS_SELECTOR, ".remove").click()
    settled()

    # ------------------------------------------------ the before/after divider
    by_id("mode-split").click()
    divider = by_id("divider")
    check(divider.is_displayed() and by_id("mode-split").get_attribute("aria-pressed") == "true",
          "Before / after shows a divider on the picture")
    width = by_id("pictures").size["width"]
    ActionChains(browser).move_to_element(divider).click_and_hold().move_by_offset(-width // 4, 0) \
        .release().perform()
    value = int(divider.get_attribute("aria-valuenow"))
    clip = js("return getComputedStyle(document.getElementById('after-figure')).clipPath")
    check(20 <= value <= 30 and f"{value}%" in clip, f"dragging the divider moves it to {value} % ({clip})")
    divider.send_keys(Keys.ARROW_RIGHT)
    check(int(divider.get_attribute("aria-valuenow")) == value + 2, "the arrows move the divider too")
    by_id("mode-side").click()

    # ------------------------------------------------ errors where they happen
    text_file = os.path.join(work, "notes.png")
    with open(text_file, "w") as f:
        f.write("not a picture at all\n")
    inputs_before = by_id("input").text
    by_id("open").send_keys(text_file)
    wait.until(lambda b: "error" in by_id("status").get_attribute("class"))
    check("not a picture" in by_id("status").text and by_id("input").text == inputs_before,
          "a file that is not a picture says so at once and is not used: " + by_id("status").text)

    shown_serial = after().get_attribute("data-serial")
    entry_of(INVERT).click()
    full_result(shown_serial)
    steps()[0].find_element(By.CSS_SELECTOR, ".bypass").click()
    full_result()
    entry_of(GREEN).click()
    settled()
    Select(steps()[-1].find_element(By.CSS_SELECTOR, "select")).select_by_value("nil")
    wait.until(lambda b: "error" in by_id("status").get_attribute("class") and "step" in by_id("status").text)
    status = by_id("status").text
    check("NilObjectException" in status and "step 3" in status, "the page shows the exception and its step: " + status)
    check(by_id("code").text.startswith("' The chain fails at step 3") and
          command().startswith("# The chain fails at step 3"),
          "the code and the command say where the chain fails: " + command())
    check(by_id("download").get_attribute("aria-disabled") == "true" and not by_id("download").get_attribute("href")
          and "step 3" in by_id("download").text, "so does the download: " + by_id("download").text)
    check("failed" in steps()[2].get_attribute("class"), "the failing step is marked")
    steps()[-1].find_element(By.CSS_SELECTOR, ".remove").click()
    steps()[1].find_element(By.CSS_SELECTOR, ".remove").click()
    steps()[0].find_element(By.CSS_SELECTOR, ".bypass").click()
    full_result()
    check(fetch(after().get_attribute("data-serial")) == before_bytes and
          by_id("download").get_attribute("href"), "with the steps removed the result and download are back")

    # A page whose pictures the server let go: a notice and the way to load them again.
    old_page = js("return state.page")
    js("failNext = {status: 410, body: {error: 'over the memory budget', dropped: true}}")
    steps()[0].find_element(By.CSS_SELECTOR, ".bypass").click()
    wait.until(lambda b: by_id("notice").is_displayed())
    check("load the picture again" in by_id("notice").text.lower(), "a dropped page says so: " + by_id("notice").text)
    by_id("reload-picture").click()
    wait.until(lambda b: not by_id("notice").is_displayed())
    full_result()
    check(js("return state.page") != old_page and not by_id("status").get_attribute("class").count("error"),
          "Load the picture again starts a new page and the chain runs on it")
    steps()[0].find_element(By.CSS_SELECTOR, ".bypass").click()
    full_result()

    # ------------------------------------------------ alpha
    check(not by_id("alpha-row").is_displayed(), "no alpha offered where the fourth bytes are all 0")
    shown_serial = after().get_attribute("data-serial")
    entry_of(MASK).click()
    full_result(shown_serial)
    assign = steps()[-1].find_element(By.CSS_SELECTOR, '[aria-label^="assign"]')
    assign.click()
    settled()
    Select(steps()[-1].find_elements(By.CSS_SELECTOR, "select")[-1]).select_by_value("chart.png")
    # The mask of the current picture (the step's first choice) may already
    # offer alpha: wait for the chart's.
    wait.until(lambda b: "=chart.png" in command() and by_id("alpha-row").is_displayed())
    check("EmbeddedMaskXKV(false)=chart.png" in command(), "a mask is assigned: " + command())
    js("fetchLog.length = 0")
    by_id("keep-alpha").click()
    settled()
    sent = [e["body"].get("alpha") for e in js("return fetchLog") if e["kind"] == "full"]
    check(sent and sent[-1] is True, f"keep alpha goes into the run request ({sent})")
    answer_has_alpha = js("return state.result && typeof state.result.alpha === 'boolean'")
    if answer_has_alpha:
        check(" --alpha" in command(), "the command writes --alpha: " + command())
        ran, written = run_shown_command()
        check(ran.returncode == 0 and written == fetch(after().get_attribute("data-serial")),
              "and writes the picture the page shows, alpha and all")
    else:
        print("NOT CHECKED: the server does not say yet whether the result has alpha, so the command "
              "cannot write --alpha: " + command())
    by_id("keep-alpha").click()
    steps()[-1].find_element(By.CSS_SELECTOR, ".remove").click()
    full_result()

    # ------------------------------------------------ zoom, pan and the pixel readout
    big = os.path.join(work, "noise.png")
    seed = [12345]

    def noise(x, y):
        seed[0] = (seed[0] * 1103515245 + 12345) & 0x7FFFFFFF
        return (seed[0] >> 8).to_bytes(3, "little")
    with open(big, "wb") as f:
        f.write(png(1200, 800, noise))
    shown_serial = after().get_attribute("data-serial")
    by_id("open").send_keys(big)
    wait.until(lambda b: "noise.png" in by_id("input").get_attribute("value"))
    full_result(shown_serial)
    # Quick slider moves: one request at a time, the moves on the way skipped, the last one run.
    js("fetchLog.length = 0")
    slider = browser.find_element(By.CSS_SELECTOR, '#steps input[type=range][data-param="x"]')
    # The moves come at once: a preview can be answered faster than any timer's tick.
    last = browser.execute_async_script("""
      const slider = arguments[0], done = arguments[1];
      for (let n = 0; n < 20; n++) {
        slider.stepDown();
        slider.dispatchEvent(new Event('input', {bubbles: true}));
      }
      done(slider.value);""", slider)
    full_result()
    log = js("return fetchLog")
    overlapping = [(a["kind"], b["kind"]) for a in log for b in log
                   if a is not b and a["start"] < b["start"] < (a["end"] or 1e18)]
    check(not overlapping, f"one request at a time while the slider moves ({len(log)} requests, "
                           f"overlapping: {overlapping[:3]})")
    check(len(log) < 20, f"moves made while a request is under way are gathered ({len(log)} requests for 20 moves)")
    check(log and log[-1]["kind"] == "full" and f"ChangeContrastXKV({last})" in log[-1]["body"]["steps"]
          and f"'ChangeContrastXKV({last})'" in command(),
          "the last request is the full-size result of the slider's last value")
    # A full render under way is given up for a newer preview, not waited for.
    js("fetchLog.length = 0")
    slider = browser.find_element(By.CSS_SELECTOR, '#steps input[type=range][data-param="x"]')
    slider.send_keys(Keys.ARROW_LEFT)
    browser.execute_async_script("""
      const done = arguments[1], slider = arguments[0];
      const t = setInterval(() => {
        if (!fetchLog.some(e => e.kind === 'full' && e.end === null)) return;
        clearInterval(t);
        slider.stepDown();
        slider.dispatchEvent(new Event('input', {bubbles: true}));
        done(true);
      }, 1);""", slider)
    full_result()
    log = js("return fetchLog")
    kinds = [(e["kind"], e["aborted"]) for e in log]
    check(("full", True) in kinds and kinds.index(("full", True)) < len(kinds) - 1
          and kinds[kinds.index(("full", True)) + 1][0] == "preview",
          f"a preview does not wait behind a full render: {kinds}")
    by_id("mode-split").click()
    browser.find_element(By.CSS_SELECTOR, '.zoom[data-zoom="1"]').click()
    time.sleep(0.3)
    size = js("const i = document.getElementById('after'); return [i.getBoundingClientRect().width, i.naturalWidth]")
    check(abs(size[0] - 1200) < 1 and size[1] == 1200, f"at 100 % the result is shown at its full size: {size}")
    frame = by_id("after-frame")
    ActionChains(browser).move_to_element(frame).click_and_hold().move_by_offset(-150, -60).release().perform()
    scroll = js("return ['after-frame', 'before-frame'].map(f => [document.getElementById(f).scrollLeft, "
                "document.getElementById(f).scrollTop])")
    check(scroll[0][0] >= 140 and scroll[0][1] >= 50 and scroll[0] == scroll[1],
          f"dragging pans the picture, and both frames follow: {scroll}")
    ActionChains(browser).move_to_element_with_offset(after(), 0, 0).perform()
    rect = js("return document.getElementById('after').getBoundingClientRect().toJSON()")
    target = (400, 300)
    ActionChains(browser).move_by_offset(0, 0).perform()
    js("document.getElementById('after').dispatchEvent(new MouseEvent('mousemove', "
       "{clientX: arguments[0], clientY: arguments[1], bubbles: true}))",
       rect["left"] + target[0] + 0.5, rect["top"] + target[1] + 0.5)
    readout = by_id("pixel").text
    expected = browser.execute_async_script("""
      const done = arguments[2], img = new Image();
      img.onload = () => { const c = document.createElement('canvas'); c.width = img.width; c.height = img.height;
        const g = c.getContext('2d'); g.drawImage(img, 0, 0); const d = g.getImageData(arguments[0], arguments[1], 1, 1).data;
        done('&c' + [d[0], d[1], d[2]].map(v => v.toString(16).padStart(2, '0').toUpperCase()).join('')); };
      img.src = document.getElementById('after').dataset.serial;""", *target)
    check(f"after x {target[0]}, y {target[1]}: {expected}" in readout,
          f"the readout at 100 % is the full-size result's pixel ({expected}): {readout}")
    browser.find_element(By.CSS_SELECTOR, '.zoom[data-zoom="0"]').click()
    by_id("mode-side").click()
    Select(by_id("input")).select_by_value("chart.png")
    full_result()

    # ------------------------------------------------ accessibility
    with open(axe_path) as f:
        axe_source = f.read()

    def axe(where):
        js(axe_source)
        result = browser.execute_async_script(
            "axe.run(document, {resultTypes: ['violations']}).then(r => arguments[0](r.violations))")
        bad = [(v["id"], v["impact"], [n["target"] for n in v["nodes"]][:3]) for v in result
               if v["impact"] in ("serious", "critical")]
        check(not bad, f"axe-core finds no serious or critical violation {where}: {bad}")

    axe("at 1280 px")

    # ------------------------------------------------ screenshots
    os.makedirs(args.screenshots, exist_ok=True)
    shown_serial = after().get_attribute("data-serial")
    browser.find_element(By.CSS_SELECTOR, '[data-line="class PictureSepiaXKV"]').click()
    full_result(shown_serial)

    def shot(name, width, height, scale=1, mobile=False, whole=False):
        browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                {"width": width, "height": height, "deviceScaleFactor": scale,
                                 "mobile": mobile})
        js("window.scrollTo(0, 0); document.getElementById('catalogue').scrollTop = 0")
        if whole:
            tall = js("return document.documentElement.scrollHeight")
            browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": tall, "deviceScaleFactor": scale,
                                     "mobile": mobile})
        # No hover highlight where the last click was.
        ActionChains(browser).move_to_element(browser.find_element(By.TAG_NAME, "h1")).perform()
        time.sleep(0.3)
        browser.save_screenshot(os.path.join(args.screenshots, name))

    shot("desktop.png", 1280, 900)
    js("window.scrollTo(0, 600)")
    top = js("return document.getElementById('view').getBoundingClientRect().top")
    check(0 <= top <= 12, f"the pictures stay in view while the page scrolls (top at {top} px)")
    shot("desktop-whole.png", 1280, 900, whole=True)

    # ------------------------------------------------ the phone, and a keyboard-only walk
    browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                            {"width": 390, "height": 844, "deviceScaleFactor": 2, "mobile": True})
    browser.refresh()
    browser.execute_script(LOG_FETCH)
    entry = wait.until(lambda b: entry_of(CONTRAST))
    full_result()
    view_top = by_id("view").location["y"]
    check(view_top < by_id("steps").location["y"] < by_id("catalogue").location["y"],
          "on a phone the pictures come first, then the steps, then the catalogue")

    def tab_to(predicate, what, shift=False, most=80):
        for _ in range(most):
            chain = ActionChains(browser)
            if shift:
                chain.key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(Keys.SHIFT).perform()
            else:
                chain.send_keys(Keys.TAB).perform()
            if predicate(browser.switch_to.active_element):
                return browser.switch_to.active_element
        check(False, "Tab reaches " + what)
        raise SystemExit(1)

    keys = lambda *k: ActionChains(browser).send_keys(*k).perform()  # noqa: E731
    small = os.path.join(work, "small.png")
    with open(small, "wb") as f:
        f.write(png(48, 32, lambda x, y: bytes((x * 5, y * 7, 120))))
    opener = tab_to(lambda e: e.get_attribute("id") == "open", "Open a picture…")
    outline = js("return getComputedStyle(arguments[0].parentElement).outlineStyle", opener)
    check(outline != "none", f"Open a picture… shows the focus ({outline})")
    shown_serial = after().get_attribute("data-serial")
    opener.send_keys(small)  # what the file chooser would give
    wait.until(lambda b: by_id("input").get_attribute("value") == "small.png")
    full_result(shown_serial)
    tab_to(lambda e: e.get_attribute("id") == "filter", "the filter")
    keys("contrast")
    keys(Keys.ARROW_DOWN)
    check(browser.switch_to.active_element.get_attribute("data-line") == CONTRAST,
          "the arrow goes from the filter to the first entry")
    keys(Keys.ENTER)
    wait.until(lambda b: len(steps()) == 1)
    focused = browser.switch_to.active_element
    check(focused.get_attribute("data-param") == "x", "Enter adds the step and its slider has the focus")
    inside = js("const r = arguments[0].getBoundingClientRect(); "
                "return [r.top, r.bottom, document.getElementById('view').getBoundingClientRect().bottom, innerHeight]",
                focused)
    check(inside[2] <= inside[0] and inside[1] <= inside[3],
          f"the new step's control is scrolled into view below the pictures (top, bottom, pictures' bottom, "
          f"height: {inside})")
    keys(Keys.ARROW_RIGHT, Keys.ARROW_RIGHT, Keys.ARROW_RIGHT)
    tab_to(lambda e: e.get_attribute("id") == "to-catalogue", "Add a step", shift=True)
    keys(Keys.ENTER)
    check(browser.switch_to.active_element.get_attribute("id") == "filter", "Add a step goes to the filter")
    keys("brightness")
    keys(Keys.ARROW_DOWN, Keys.ENTER)
    wait.until(lambda b: len(steps()) == 2)
    second = browser.switch_to.active_element
    check(second.get_attribute("type") == "range" and
          second.find_element(By.XPATH, "ancestor::li") == steps()[1], "the second step's first control has the focus")
    before_value = second.get_attribute("value")
    keys(Keys.ARROW_RIGHT, Keys.ARROW_RIGHT)
    check(second.get_attribute("value") != before_value, "the arrows tune it")
    eye = tab_to(lambda e: "bypass" in (e.get_attribute("class") or ""), "the bypass button", shift=True)
    keys(Keys.SPACE)
    eye = browser.switch_to.active_element
    check(eye.get_attribute("aria-pressed") == "true", "Space bypasses a step")
    keys(Keys.SPACE)
    settled()
    name = steps()[1].get_attribute("data-name")
    check(len(steps()) == 2 and "ChangeContrastXKV(" in command() and name in command() and "small.png" in command(),
          "the command holds the picture and both tuned steps: " + command())
    browser.execute_cdp_cmd("Browser.grantPermissions", {"permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"],
                                                         "origin": url.rstrip("/")})
    copy = tab_to(lambda e: e.get_attribute("data-copy") == "command", "the command's Copy")
    keys(Keys.ENTER)
    wait.until(lambda b: copy.text == "Copied")
    copied = browser.execute_async_script(
        "navigator.clipboard.readText().then(arguments[0], () => arguments[0](null))")
    check(copied == command(), f"Enter on Copy copies the command ({copied!r})")
    check(by_id("status").get_attribute("role") == "status" and by_id("status").get_attribute("aria-live") == "polite",
          "the status line is polite")
    axe("at 390 px")

    js("window.scrollTo(0, 0)")
    shot("phone.png", 390, 844, 2, True)
    by_id("to-catalogue").click()
    time.sleep(0.3)
    filter_top = by_id("filter").rect["y"] - js("return scrollY")
    check(0 <= filter_top <= 844 and browser.switch_to.active_element.get_attribute("id") == "filter",
          f"on a phone Add a step brings the catalogue into view ({filter_top:.0f} px)")
    shot("phone-whole.png", 390, 844, 1, True, whole=True)
    width = js("return document.documentElement.scrollWidth")
    check(width <= 390, f"nothing overflows the phone's width ({width} px wide)")
    print("screenshots in " + args.screenshots)
finally:
    browser.quit()
    server.send_signal(signal.SIGINT)
    try:
        code = server.wait(timeout=20)
    except subprocess.TimeoutExpired:
        server.kill()
        code = None
    check(code == 0, f"the server stops cleanly on Ctrl-C (exit status {code})")
    shutil.rmtree(work, ignore_errors=True)

if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
