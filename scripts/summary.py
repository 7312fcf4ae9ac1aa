#!/usr/bin/env python3
"""Prints the closing summary of scripts/test: one line a suite (passed,
failed, skipped) from the JUnit files that ctest wrote, with a line for the
tests run at each capped instruction-set level (named NAME@LEVEL), each
skipped test with the reason it gave, and the other steps' results.
Usage: summary.py DIR   (DIR holds SUITE.xml files and a steps.txt of
"NAME STATUS" lines, in the order they ran)"""
import os
import sys
import xml.etree.ElementTree as ET


def skip_reason(case):
    out = case.findtext("system-out") or ""
    lines = [l.rstrip("\r") for l in out.splitlines()]
    for i, line in enumerate(lines):
        if line.endswith(": Skipped") and i + 1 < len(lines):  # GoogleTest's GTEST_SKIP
            return lines[i + 1].strip()
    # A script that exits with the skip status says why on its last line.
    said = [l.strip() for l in lines if l.strip()]
    return said[-1] if said else "no reason given"


LEVELS = ["scalar", "sse2", "ssse3", "avx2", "avx512", "avx512vbmi"]


def level_order(level):
    return (LEVELS.index(level) if level in LEVELS else len(LEVELS), level)


def main(folder):
    steps = []
    with open(os.path.join(folder, "steps.txt")) as f:
        steps = [line.split(None, 1) for line in f if line.strip()]
    width = max([len(name) for name, _ in steps] + [10])
    print("== summary")
    totals = [0, 0, 0]
    for name, status in steps:
        status = status.strip()
        xml = os.path.join(folder, name + ".xml")
        verdict = "ok" if status == "0" else "FAILED (exit %s)" % status
        if not os.path.exists(xml):
            print("%-*s  %s" % (width, name, verdict))
            continue
        cases = ET.parse(xml).getroot().iter("testcase")
        passed = failed = 0
        skipped = []
        levels = {}  # tests run at a capped level (NAME@LEVEL): passed, failed, skipped
        for case in cases:
            state = case.get("status")
            test = case.get("name") or ""
            at = levels.setdefault(test.rsplit("@", 1)[1], [0, 0, 0]) if "@" in test else [0, 0, 0]
            if state == "run":
                passed += 1
                at[0] += 1
            elif state == "notrun" or case.find("skipped") is not None:
                skipped.append((test, skip_reason(case)))
                at[2] += 1
            else:
                failed += 1
                at[1] += 1
        print("%-*s  %s: %d passed, %d failed, %d skipped"
              % (width, name, verdict, passed, failed, len(skipped)))
        for level in sorted(levels, key=level_order):
            print("%-*s    at %s: %d passed, %d failed, %d skipped"
                  % ((width, "", level) + tuple(levels[level])))
        totals = [totals[0] + passed, totals[1] + failed, totals[2] + len(skipped)]
        for test, why in skipped:
            print("%-*s    skipped %s: %s" % (width, "", test, why))


    print("tests: %d passed, %d failed, %d skipped" % tuple(totals))


if __name__ == "__main__":
    main(sys.argv[1])
