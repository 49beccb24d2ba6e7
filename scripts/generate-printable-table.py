#!/usr/bin/env python3
"""Writes src/web_printable.h: the code points beyond ASCII that quoting
leaves as they are (general categories L, M, N, P and S), as sorted, disjoint,
inclusive ranges, from the Unicode Character Database of Python's unicodedata.

    python3 scripts/generate-printable-table.py > src/web_printable.h

The header names the Unicode version it was made from (Python 3.11 carries
Unicode 14.0.0); tests/web_printable_test.cpp checks the table against ICU.
Only the standard library is used.
"""

import sys
import unicodedata

PRINTABLE_CATEGORIES = ("L", "M", "N", "P", "S")
FIRST = 0x80          # ASCII is decided by the quoting code itself
LAST = 0x10FFFF
LINE_LIMIT = 100      # the column limit of the source files
INDENT = "    "


def printable(code_point):
    return unicodedata.category(chr(code_point))[0] in PRINTABLE_CATEGORIES


def ranges():
    start = None
    for code_point in range(FIRST, LAST + 2):
        inside = code_point <= LAST and printable(code_point)
        if inside and start is None:
            start = code_point
        elif not inside and start is not None:
            yield start, code_point - 1
            start = None


def table_lines(items):
    line = ""
    for item in items:
        candidate = f"{line} {item}" if line else INDENT + item
        if line and len(candidate) > LINE_LIMIT:
            yield line
            candidate = INDENT + item
        line = candidate
    if line:
        yield line


def header(version):
    items = [f"{{0x{first:04X}, 0x{last:04X}}}," for first, last in ranges()]
    head = f"""\
// The code points beyond ASCII that quoting leaves as they are: letters, marks,
// numbers, punctuation and symbols (general categories L, M, N, P and S) of
// Unicode {version}, as sorted, disjoint, inclusive ranges. Generated from the
// Unicode Character Database; every other code point is written as an escape.
// Made by scripts/generate-printable-table.py; do not edit by hand.
#pragma once

#include <cstdint>

namespace imgcollect::web {{

// The version of Unicode whose categories the table holds.
inline constexpr char kPrintableUnicodeVersion[] = "{version}";

struct CodePointRange {{
  std::uint32_t first;
  std::uint32_t last;
}};

inline constexpr CodePointRange kPrintableRanges[] = {{
"""
    tail = """\
};

}  // namespace imgcollect::web
"""
    return head + "\n".join(table_lines(items)) + "\n" + tail


def main():
    sys.stdout.write(header(unicodedata.unidata_version))
    return 0


if __name__ == "__main__":
    sys.exit(main())
