#!/usr/bin/env python3
"""Prints the test script's last line: each suite's passed, failed and
skipped counts, and why each group of skipped tests was skipped.

    test-summary.py NAME=RESULT ...

RESULT is a JUnit file that ctest wrote (--output-junit), or, for a fuzz
corpus replay, "fuzz:<files>:<status>".
"""
import collections
import re
import sys
import xml.etree.ElementTree as ET


def skip_reason(case):
    """GoogleTest's own words after "Skipped", else ctest's."""
    out = case.findtext("system-out") or ""
    m = re.search(r"Skipped\s*\n(.+)", out)
    if m and m.group(1).strip() and not m.group(1).startswith("["):
        return m.group(1).strip()
    skipped = case.find("skipped")
    if skipped is not None and skipped.get("message"):
        return skipped.get("message").strip()
    return "no reason given"


def ctest_counts(path):
    counts = collections.Counter()
    reasons = collections.Counter()
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError):
        return None, reasons
    for case in root.iter("testcase"):
        status = case.get("status", "")
        if case.find("skipped") is not None or status in ("notrun", "disabled"):
            counts["skipped"] += 1
            reasons[skip_reason(case)] += 1
        elif case.find("failure") is not None or status == "fail":
            counts["failed"] += 1
        else:
            counts["passed"] += 1
    return counts, reasons


def main():
    parts = []
    for arg in sys.argv[1:]:
        name, result = arg.split("=", 1)
        if result.startswith("fuzz:"):
            _, files, status = result.split(":")
            ok = status == "0"
            parts.append(f"{name} {files if ok else 0} passed, {0 if ok else 1} failed, 0 skipped")
            continue
        counts, reasons = ctest_counts(result)
        if counts is None:
            parts.append(f"{name} did not run")
            continue
        text = f"{name} {counts['passed']} passed, {counts['failed']} failed, {counts['skipped']} skipped"
        if reasons:
            text += " (" + "; ".join(f"{n}: {why}" for why, n in sorted(reasons.items())) + ")"
        parts.append(text)
    print("summary: " + " | ".join(parts))


if __name__ == "__main__":
    main()
