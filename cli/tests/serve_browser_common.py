"""What the playground's browser tests share: finding Chromium and its driver
(the test is skipped without them), the checks and their failures, PNGs made
from a pixel function and the browser's options."""
import os
import shutil
import struct
import sys
import zlib

SKIP = 77

failures = []


def check(condition, what):
    print(("ok: " if condition else "FAILED: ") + what)
    if not condition:
        failures.append(what)


def chromium_or_skip():
    """Chromium and chromedriver's paths; exits with SKIP when either is missing."""
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver_path = shutil.which("chromedriver") or (
        "/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
    if not chromium or not driver_path:
        print("SKIPPED: chromium or chromium-driver is not installed (scripts/setup installs them)")
        sys.exit(SKIP)
    return chromium, driver_path


def chrome_options(chromium, *extra):
    """Headless Chromium at 1280 x 900, with the extra arguments."""
    from selenium import webdriver  # only needed where chromium is
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for a in ("--headless=new", "--disable-gpu", "--disable-dev-shm-usage",
              "--window-size=1280,900") + extra:
        options.add_argument(a)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return options


def png(width, height, pixel, level=1):
    """A PNG of 8-bit RGB or RGBA rows made by pixel(x, y) -> bytes, compressed at level."""
    channels = len(pixel(0, 0))
    raw = b"".join(b"\0" + b"".join(pixel(x, y) for x in range(width)) for y in range(height))
    chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data +  # noqa: E731
                                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    header = struct.pack(">IIBBBBB", width, height, 8, 6 if channels == 4 else 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, level)) + chunk(b"IEND", b""))


def full_result(browser, wait, previous=None):
    """Waits for the page's full-size result (not a preview) whose serial differs from previous,
    with no run under way or due; its serial."""
    after = lambda: browser.find_element("id", "after")  # noqa: E731
    wait.until(lambda b: after().get_attribute("data-kind") == "full"
               and after().get_attribute("data-state") == "ready"
               and after().get_attribute("data-serial") != previous
               and browser.execute_script(
                   "return !state.inflight && !state.want && !state.fullTimer"))
    return after().get_attribute("data-serial")
