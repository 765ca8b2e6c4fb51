"""Lists the C++ tests that ctest skipped, each with its reason, as pytest's -rs lists its own:
ctest shows a skipped test as "(Skipped)" alone, and the reason (GTEST_SKIP's message) is in the
test's output, which the JUnit file ctest writes (--output-junit) keeps.

    ctest_skips.py <junit file>
"""

import re
import sys
import xml.etree.ElementTree as ElementTree


def skipped(junit):
    """(test name, reason) of each skipped test of the JUnit file, in its order. The reason is what
    GoogleTest printed between "<file>:<line>: Skipped" and "[  SKIPPED ]", with that place."""
    found = []
    for case in ElementTree.parse(junit).getroot().iter("testcase"):
        if case.find("skipped") is None:
            continue
        out = case.findtext("system-out") or ""
        match = re.search(r"^(\S+:\d+): Skipped\n(.*?)^\[  SKIPPED \]", out, re.MULTILINE | re.DOTALL)
        reason = f"{' '.join(match.group(2).split())} ({match.group(1)})" if match else "no reason given"
        found.append((case.get("name"), reason))
    return found


def main(argv):
    found = skipped(argv[1])
    if found:
        print(f"ctest skipped {len(found)} test{'s' if len(found) > 1 else ''}:")
        for name, reason in found:
            print(f"  {name}: {reason}")


if __name__ == "__main__":
    main(sys.argv)
