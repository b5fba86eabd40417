"""Prints each ratio line of a quiet run next to the same line of a busy run:
its name, both ratios and its goal, and whether each meets it.

Usage: bench/pair_ratios.py QUIET_OUTPUT BUSY_OUTPUT
"""
import operator
import re
import sys

LINE = re.compile(r"^\s*(?P<name>[^:]+):.*?ratio[^0-9]*(?P<ratio>[0-9.]+)\s*\(goal (?P<op>[<>]=) (?P<goal>[0-9.]+)\)")
MEETS = {">=": operator.ge, "<=": operator.le}


def ratios(path):
    with open(path) as f:
        return [m for m in map(LINE.match, f) if m]


def main():
    quiet, busy = ratios(sys.argv[1]), ratios(sys.argv[2])
    for q, b in zip(quiet, busy):
        goal = float(q["goal"])
        marks = ["met" if MEETS[q["op"]](float(m["ratio"]), goal) else "unmet" for m in (q, b)]
        print(f"  {q['name'].strip()}: quiet {q['ratio']} ({marks[0]})   busy {b['ratio']} ({marks[1]})   "
              f"goal {q['op']} {q['goal']}")
    if len(quiet) != len(busy):
        print(f"  ({len(quiet)} ratio lines quiet, {len(busy)} busy: a benchmark failed in one round)")


if __name__ == "__main__":
    main()
