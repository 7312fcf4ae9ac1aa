#!/usr/bin/env python3
"""The Windows playground under Wine in headless Chromium: `xkvpic.exe serve`
with xkvpic.dll beside it, a PNG loaded through the page, two steps chained,
and the command that the page shows (for cmd.exe, in double quotes) run by
cmd.exe and xkvpic.exe under Wine, which must write the very PNG that the page
shows. Prints the page's timings (the load, a preview after a slider move, the
full-size result after it), and the native server's in the same run with --native. Exits 77 (skipped) without chromium or wine.

  serve_browser_wine.py --exe XKVPIC_EXE [--native XKVPIC] [--timings FILE] EMULATOR...

EMULATOR is the command that runs a Windows program (the build's
`env WINEDEBUG=-all WINEPREFIX=... wine`)."""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import serve_browser_common as common
from serve_browser_common import SKIP, check, chrome_options, chromium_or_skip, failures, png

parser = argparse.ArgumentParser()
parser.add_argument("--exe", required=True)
parser.add_argument("--timings", help="a file for the page's timings")
parser.add_argument("--native", help="the native xkvpic, timed on the same page in the same run")
parser.add_argument("emulator", nargs="+")
args = parser.parse_args()

chromium, driver_path = chromium_or_skip()
wine = [a for a in args.emulator]
if not shutil.which(next((a for a in wine if "=" not in a and a != "env"), "wine")):
    print("SKIPPED: wine is not installed (scripts/setup installs it)")
    sys.exit(SKIP)

from selenium import webdriver  # noqa: E402  (only needed where chromium is)
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

exe = os.path.abspath(args.exe)
work = tempfile.mkdtemp(prefix="xkvpic-serve-wine-")
# The server's folder: the program and the plugin as the zip holds them.
shutil.copy(exe, work)
shutil.copy(os.path.join(os.path.dirname(exe), "xkvpic.dll"), work)
picture = os.path.join(work, "photo.png")
with open(picture, "wb") as f:
    f.write(png(800, 600, lambda x, y: bytes(((x * 7) & 255, (y * 5) & 255, (x * y) & 255)), 9))


def start(command, what):
    """Starts a server and returns it with its address."""
    began = time.monotonic()
    server = subprocess.Popen(command, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, start_new_session=True)
    line = [None]
    reader = threading.Thread(target=lambda: line.__setitem__(0, server.stdout.readline()),
                              daemon=True)
    reader.start()
    reader.join(120)
    match = re.search(r"http://127\.0\.0\.1:\d+/", line[0] or "")
    if not match:
        os.killpg(server.pid, signal.SIGKILL)
        print(f"FAILED: {what} printed no address within 120 s: {line[0]!r}")
        sys.exit(1)
    print(f"{what}: {match.group(0)} after {time.monotonic() - began:.1f} s")
    return server, match.group(0)


def stop(server, url, what):
    """Ctrl-C as Wine passes it on (SIGINT), then the server's whole group if it is still there.
    A connection that waits for the rest of its request is cut at once, not left to its
    deadline."""
    waiting = socket.create_connection(("127.0.0.1", int(url.rstrip("/").rsplit(":", 1)[1])))
    waiting.sendall(b"GET / HTTP/1.1\r\n")
    time.sleep(0.5)
    began = time.monotonic()
    server.send_signal(signal.SIGINT)
    try:
        code = server.wait(timeout=20)
    except subprocess.TimeoutExpired:
        os.killpg(server.pid, signal.SIGKILL)
        code = None
    took = time.monotonic() - began
    waiting.close()
    check(code == 0 and took < 5, f"{what} stops on Ctrl-C (exit status {code}, {took:.1f} s)")


options = chrome_options(chromium, "--no-proxy-server")
CONTRAST = "Picture ChangeContrastXKV(x as double) as picture"
INVERT_RECT = ("Picture InvertXKV(left as integer,top as integer,width as integer,height as integer)"
               " as picture")


def work_the_page(browser, url):
    """Loads the page, the PNG and two steps, moves the slider: the timings, the command shown,
    the REALbasic code and the full-size picture's bytes."""
    wait = WebDriverWait(browser, 120)
    by_id = lambda name: browser.find_element(By.ID, name)  # noqa: E731
    after = lambda: by_id("after")  # noqa: E731
    entry_of = lambda line: browser.find_element(By.CSS_SELECTOR, f'[data-line="{line}"]')  # noqa: E731

    def full_result(previous=None):
        return common.full_result(browser, wait, previous)

    timings = {}
    # The load: from the navigation to the chart's full-size picture on the page.
    t0 = time.monotonic()
    browser.get(url)
    shown = full_result()
    timings["load"] = time.monotonic() - t0
    by_id("open").send_keys(picture)
    wait.until(lambda b: by_id("input").get_attribute("value") == "photo.png")
    shown = full_result(shown)
    entry_of(CONTRAST).click()
    shown = full_result(shown)
    entry_of(INVERT_RECT).click()
    full_result(shown)
    chained = len(browser.find_elements(By.CSS_SELECTOR, "#steps > .step"))
    # A slider move: the preview that follows it, then the full-size picture.
    slider = browser.find_element(By.CSS_SELECTOR, '#steps input[type=range][data-param="x"]')
    moved = browser.execute_async_script("""
      const slider = arguments[0], done = arguments[1], after = document.getElementById('after');
      const t0 = performance.now();
      let preview = null;
      const seen = new MutationObserver(() => {
        if (preview === null && after.dataset.kind === 'preview' && after.dataset.state === 'ready')
          preview = performance.now() - t0;
        if (after.dataset.kind === 'full' && after.dataset.state === 'ready' &&
            !state.inflight && !state.want && !state.fullTimer) {
          seen.disconnect();
          done([preview, performance.now() - t0]);
        }
      });
      seen.observe(after, {attributes: true});
      slider.stepUp(3);
      slider.dispatchEvent(new Event('input', {bubbles: true}));""", slider)
    timings["preview"] = None if moved[0] is None else moved[0] / 1000
    timings["full"] = moved[1] / 1000
    full_result()
    files = {}
    for link in browser.find_elements(By.CSS_SELECTOR, "#files a"):
        files[link.text] = link.get_attribute("href").replace(url, "")
    result = after().get_attribute("data-serial")
    return timings, chained, by_id("command").text, by_id("code").text, result, files


def fetch(url, path):
    with urllib.request.urlopen(url + path.lstrip("/"), timeout=60) as r:
        return r.read()


def report(timings):
    return ", ".join(f"{k} {v * 1000:.0f} ms" if v is not None else f"{k} -"
                     for k, v in timings.items())


browser = webdriver.Chrome(service=Service(driver_path), options=options)
lines = []
try:
    server, url = start(wine + [os.path.join(work, "xkvpic.exe"), "serve", "--port", "0"],
                        "xkvpic.exe serve under Wine")
    try:
        timings, chained, command, code, result, files = work_the_page(browser, url)
        result_bytes = fetch(url, result)
        check(chained == 2, f"a PNG is loaded and two steps are chained ({chained})")
        check(command.startswith('xkvpic run photo.png "ChangeContrastXKV(') and "'" not in command
              and '"InvertXKV(' in command, "the command is written for cmd.exe: " + command)
        check("Dim p3 As Picture = p2.InvertXKV(" in code,
              "the REALbasic code chains the steps: " + code.replace("\n", " | "))
        # The shown command in cmd.exe, in a folder of its own with the files that the page
        # offers, and xkvpic.exe (with its DLL) on the PATH.
        run_dir = os.path.join(work, "run")
        os.makedirs(run_dir)
        for name, path in files.items():
            with open(os.path.join(run_dir, name), "wb") as f:
                f.write(fetch(url, path))
    finally:
        stop(server, url, "xkvpic.exe serve")
    with open(os.path.join(run_dir, "run.bat"), "w", newline="\r\n") as f:
        f.write("@echo off\n" + command + "\n")
    env = dict(os.environ, WINEPATH="Z:" + work.replace("/", "\\"))
    ran = subprocess.run(wine + ["cmd", "/c", "run.bat"], cwd=run_dir, env=env,
                         capture_output=True, text=True, timeout=300)
    written = os.path.join(run_dir, "result.png")
    check(ran.returncode == 0 and os.path.exists(written),
          f"cmd.exe runs the shown command (status {ran.returncode}) {ran.stderr.strip()}")
    check(os.path.exists(written) and open(written, "rb").read() == result_bytes,
          "the command writes the very picture that the page shows")
    lines.append("under Wine: " + report(timings))
    # The native server in the same run, for its timings beside Wine's.
    if args.native and os.access(args.native, os.X_OK):
        server, url = start([args.native, "serve", "--port", "0"], "native xkvpic serve")
        try:
            native, chained, command, code, result, files = work_the_page(browser, url)
            check(chained == 2, "the native page chains the same two steps")
        finally:
            stop(server, url, "native xkvpic serve")
        lines.append("native: " + report(native))
finally:
    browser.quit()
    shutil.rmtree(work, ignore_errors=True)

print("the page's timings (load; after a slider move: its preview, its full-size picture)")
for line in lines:
    print("  " + line)
if args.timings:
    with open(args.timings, "w") as f:
        f.write("\n".join(lines) + "\n")
if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
