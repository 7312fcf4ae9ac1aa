#!/usr/bin/env python3
"""The playground in headless Chromium, as a user works it: load the page, pick
ChangeContrastXKV, move its slider, and check that the result changes and that
the `xkvpic run` command the page shows writes the very same PNG. Saves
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

SKIP = 77

parser = argparse.ArgumentParser()
parser.add_argument("--tool", required=True)
parser.add_argument("--screenshots", required=True)
args = parser.parse_args()

chromium = shutil.which("chromium") or shutil.which("chromium-browser")
driver_path = shutil.which("chromedriver") or (
    "/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
if not chromium or not driver_path:
    print("SKIPPED: chromium or chromium-driver is not installed (scripts/setup installs them)")
    sys.exit(SKIP)

from selenium import webdriver  # noqa: E402  (only needed where chromium is)
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

failures = []


def check(condition, what):
    print(("ok: " if condition else "FAILED: ") + what)
    if not condition:
        failures.append(what)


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


options = webdriver.ChromeOptions()
options.binary_location = chromium
for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
          "--window-size=1280,900", "--hide-scrollbars"):
    options.add_argument(a)
browser = webdriver.Chrome(service=Service(driver_path), options=options)
work = tempfile.mkdtemp(prefix="xkvpic-serve-browser-")
try:
    browser.set_window_size(1280, 900)
    browser.get(url)
    wait = WebDriverWait(browser, 60)
    after = lambda: browser.find_element(By.ID, "after")  # noqa: E731

    def full_result(previous=None):
        """Waits for the full-size result (not a preview) that differs from previous."""
        wait.until(lambda b: after().get_attribute("data-kind") == "full"
                   and after().get_attribute("data-state") == "ready"
                   and after().get_attribute("data-serial") != previous)
        return after().get_attribute("data-serial")

    entry = wait.until(lambda b: b.find_element(
        By.CSS_SELECTOR, '[data-line="Picture ChangeContrastXKV(x as double) as picture"]'))
    first = full_result()
    entry.click()
    contrast = full_result(first)
    before_bytes = fetch(contrast)
    command_before = browser.find_element(By.ID, "command").text

    slider = browser.find_element(By.CSS_SELECTOR, '#steps input[type=range][data-param="x"]')
    start_value = slider.get_attribute("value")
    slider.click()  # the middle of the track
    for _ in range(15):
        slider.send_keys(Keys.ARROW_RIGHT)
    # The full-size result of the slider's last value (not of one on the way there).
    final = slider.get_attribute("value")
    wait.until(lambda b: f"'ChangeContrastXKV({final})'" in b.find_element(By.ID, "command").text
               and after().get_attribute("data-kind") == "full"
               and after().get_attribute("data-state") == "ready")
    moved = after().get_attribute("data-serial")
    check(slider.get_attribute("value") != start_value,
          f"the slider moved ({start_value} -> {slider.get_attribute('value')})")
    after_bytes = fetch(moved)
    check(after_bytes != before_bytes, "the result picture changed with the slider")
    command = browser.find_element(By.ID, "command").text
    check(command != command_before, "the command follows the slider: " + command)
    check("ChangeContrastXKV" in browser.find_element(By.ID, "code").text,
          "the REALbasic code names the method")

    # The command the page shows, run where the files that it reads are, writes the same bytes.
    for link in browser.find_elements(By.CSS_SELECTOR, "#files a"):
        name = link.text
        with open(os.path.join(work, name), "wb") as f:
            f.write(fetch(link.get_attribute("href").replace(url, "")))
    check(os.path.exists(os.path.join(work, "chart.png")), "the page offers chart.png, which the command reads")
    tool_dir = os.path.dirname(os.path.abspath(args.tool))
    env = dict(os.environ, PATH=tool_dir + os.pathsep + os.environ["PATH"])
    run = subprocess.run(["bash", "-c", command], cwd=work, env=env, capture_output=True, text=True)
    check(run.returncode == 0, "the shown command runs: " + run.stderr.strip())
    written = os.path.join(work, "result.png")
    same = os.path.exists(written) and open(written, "rb").read() == after_bytes
    check(same, "the command writes the very picture that the page shows")
    download = browser.find_element(By.ID, "download").get_attribute("href")
    check(fetch(download.replace(url, "")) == after_bytes, "the download is the full-size result")

    # A step that raises shows the host's exception on the page, and the page goes on working.
    shown = after().get_attribute("data-serial")
    browser.find_element(
        By.CSS_SELECTOR,
        '[data-line="Picture ReplaceGreenChannelXKV(GreenChannel as picture) as picture"]').click()
    full_result(shown)
    Select(browser.find_elements(By.CSS_SELECTOR, "#steps .step select")[-1]).select_by_value("nil")
    wait.until(lambda b: "error" in b.find_element(By.ID, "status").get_attribute("class"))
    status = browser.find_element(By.ID, "status").text
    check("NilObjectException" in status, "the page shows the exception: " + status)
    browser.find_elements(By.CSS_SELECTOR, "#steps .step-head button[aria-label=remove]")[-1].click()
    full_result()
    check(fetch(after().get_attribute("data-serial")) == after_bytes,
          "with the step removed the result is as before")

    os.makedirs(args.screenshots, exist_ok=True)
    shown = after().get_attribute("data-serial")
    browser.find_element(By.CSS_SELECTOR, '[data-line="class PictureSepiaXKV"]').click()
    full_result(shown)

    def shot(name, width, height, scale=1, mobile=False, whole=False):
        browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                {"width": width, "height": height, "deviceScaleFactor": scale,
                                 "mobile": mobile})
        browser.execute_script("window.scrollTo(0, 0); document.getElementById('catalogue').scrollTop = 0")
        if whole:
            tall = browser.execute_script("return document.documentElement.scrollHeight")
            browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": tall, "deviceScaleFactor": scale,
                                     "mobile": mobile})
        # No hover highlight where the last click was.
        ActionChains(browser).move_to_element(browser.find_element(By.TAG_NAME, "h1")).perform()
        time.sleep(0.3)
        browser.save_screenshot(os.path.join(args.screenshots, name))

    shot("desktop.png", 1280, 900)
    shot("desktop-whole.png", 1280, 900, whole=True)
    browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                            {"width": 390, "height": 844, "deviceScaleFactor": 2, "mobile": True})
    browser.refresh()
    entry = wait.until(lambda b: b.find_element(
        By.CSS_SELECTOR, '[data-line="Picture ChangeContrastXKV(x as double) as picture"]'))
    first = full_result()
    browser.execute_script("arguments[0].click()", entry)
    full_result(first)
    shot("phone.png", 390, 844, 2, True)
    shot("phone-whole.png", 390, 844, 1, True, whole=True)
    width = browser.execute_script("return document.documentElement.scrollWidth")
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
