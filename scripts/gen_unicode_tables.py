#!/usr/bin/env python3
"""Writes base/unicode_tables.cpp from the Unicode Character Database files.

Usage: scripts/gen_unicode_tables.py [--ucd DIR] [--out FILE] [--check]

DIR defaults to /usr/share/unicode (Debian's unicode-data package); FILE defaults
to base/unicode_tables.cpp next to this script. The output is committed, so a
build never needs Python. Only the standard library is used. With --check
nothing is written: the exit status says whether FILE is up to date.

The properties follow Python's str methods (the program's tests compare against
them over every code point):

  white space  Python's str.isspace(): General_Category Zs, or Bidi_Class WS, B
               or S (UnicodeData.txt fields 2 and 4). This is the White_Space
               property (PropList.txt) plus U+001C..U+001F, the information
               separators, which have Bidi_Class B/S but are not White_Space.
  alphabetic   Python's str.isalpha(): General_Category Lu, Ll, Lt, Lm or Lo.
               Unlike the Alphabetic property (DerivedCoreProperties.txt) it
               leaves out letter numbers (Nl) and the Other_Alphabetic marks.
  numeric      Python's str.isnumeric(): Numeric_Type Decimal, Digit or Numeric
               (extracted/DerivedNumericType.txt, which includes the Unihan
               numeric values; falls back to UnicodeData.txt field 8).
  lower case   Python's str.lower() of one code point: the unconditional
               SpecialCasing.txt lower mapping if there is one, else the simple
               mapping of UnicodeData.txt field 13. Conditional (language or
               context dependent) SpecialCasing rules are not applied.
"""

import argparse
import os
import re
import sys

MAX_CP = 0x10FFFF


def data_lines(path):
    """Yields the fields of every non-comment line of a UCD file."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [x.strip() for x in line.split(";")]


def parse_range(text):
    first, _, last = text.partition("..")
    return int(first, 16), int(last or first, 16)


def file_version(path):
    with open(path, encoding="utf-8") as f:
        m = re.match(r"#\s*\S+-(\d+\.\d+\.\d+)\.txt", f.readline())
    return m.group(1) if m else None


def read_unicode_data(ucd):
    """Returns {code point: fields} with the First/Last ranges expanded."""
    records = {}
    pending = None
    for fields in data_lines(os.path.join(ucd, "UnicodeData.txt")):
        cp = int(fields[0], 16)
        name = fields[1]
        if name.endswith(", First>"):
            pending = cp
            continue
        if name.endswith(", Last>"):
            for c in range(pending, cp + 1):
                records[c] = fields
            pending = None
            continue
        records[cp] = fields
    return records


def read_property(path, wanted):
    cps = set()
    for fields in data_lines(path):
        if fields[1] in wanted:
            first, last = parse_range(fields[0])
            cps.update(range(first, last + 1))
    return cps


def to_ranges(cps):
    ranges = []
    for c in sorted(cps):
        if ranges and ranges[-1][1] == c - 1:
            ranges[-1][1] = c
        else:
            ranges.append([c, c])
    return ranges


def lower_runs(single):
    """Groups {cp: lower cp} into runs (first, last, delta, stride).

    A run covers first, first+stride, ... last, all mapping by the same delta.
    Stride 2 covers the alternating upper/lower pairs; the code points it skips
    must have no mapping, so the runs never overlap.
    """
    runs = []
    for c in sorted(single):
        delta = single[c] - c
        if runs:
            first, last, d, stride = runs[-1]
            if d == delta:
                if stride == 1 and c == last + 1:
                    runs[-1][1] = c
                    continue
                if first == last and c == last + 2 and last + 1 not in single:
                    runs[-1][1] = c
                    runs[-1][3] = 2
                    continue
                if stride == 2 and first != last and c == last + 2 and last + 1 not in single:
                    runs[-1][1] = c
                    continue
        runs.append([c, c, delta, 1])
    return runs


def emit_rows(items, per_line, indent="    "):
    lines = []
    for i in range(0, len(items), per_line):
        lines.append(indent + " ".join(items[i : i + per_line]))
    return "\n".join(lines)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--ucd", default="/usr/share/unicode")
    parser.add_argument("--out", default=os.path.join(here, "..", "app", "unicode_tables.cpp"))
    parser.add_argument("--check", action="store_true", help="only compare with the existing file")
    args = parser.parse_args()
    ucd = args.ucd

    version = file_version(os.path.join(ucd, "DerivedCoreProperties.txt"))
    if not version:
        sys.exit("gen_unicode_tables: cannot read the Unicode version of " + ucd)
    records = read_unicode_data(ucd)

    space = set()
    alpha = set()
    numeric_field = set()
    simple_lower = {}
    for cp, f in records.items():
        category, bidi = f[2], f[4]
        if category == "Zs" or bidi in ("WS", "B", "S"):
            space.add(cp)
        if category in ("Lu", "Ll", "Lt", "Lm", "Lo"):
            alpha.add(cp)
        if f[8]:
            numeric_field.add(cp)
        if f[13]:
            simple_lower[cp] = int(f[13], 16)

    numeric_path = os.path.join(ucd, "extracted", "DerivedNumericType.txt")
    if os.path.exists(numeric_path):
        numeric = read_property(numeric_path, {"Decimal", "Digit", "Numeric"})
        missing = numeric_field - numeric
        if missing:
            sys.exit("gen_unicode_tables: numeric values missing from DerivedNumericType.txt: %s"
                     % ", ".join("U+%04X" % c for c in sorted(missing)[:10]))
    else:
        numeric = numeric_field

    white_space = read_property(os.path.join(ucd, "PropList.txt"), {"White_Space"})
    alphabetic = read_property(os.path.join(ucd, "DerivedCoreProperties.txt"), {"Alphabetic"})

    full_lower = {cp: [lc] for cp, lc in simple_lower.items()}
    for fields in data_lines(os.path.join(ucd, "SpecialCasing.txt")):
        # code; lower; title; upper; (condition_list;) -- the trailing ';' gives an empty field.
        conditions = fields[4] if len(fields) > 4 else ""
        if conditions:
            continue
        cp = int(fields[0], 16)
        full_lower[cp] = [int(x, 16) for x in fields[1].split()]
    full_lower = {cp: m for cp, m in full_lower.items() if m != [cp]}
    single = {cp: m[0] for cp, m in full_lower.items() if len(m) == 1}
    multi = {cp: m for cp, m in full_lower.items() if len(m) > 1}
    if any(len(m) > 3 for m in multi.values()):
        sys.exit("gen_unicode_tables: a lower-case mapping is longer than 3 code points")

    runs = lower_runs(single)
    # Self-check: the runs reproduce the mapping exactly.
    rebuilt = {}
    for first, last, delta, stride in runs:
        for c in range(first, last + 1, stride):
            rebuilt[c] = c + delta
    if rebuilt != single:
        sys.exit("gen_unicode_tables: lower-case runs do not reproduce the mapping")

    def range_table(name, cps):
        items = ["{0x%04X, 0x%04X}," % (a, b) for a, b in to_ranges(cps)]
        return "constexpr Range %s[] = {\n%s\n};\n" % (name, emit_rows(items, 6))

    run_items = ["{0x%04X, 0x%04X, %d, %d}," % (a, b, d, s) for a, b, d, s in runs]
    multi_items = []
    for cp in sorted(multi):
        m = multi[cp] + [0] * (3 - len(multi[cp]))
        multi_items.append("{0x%04X, {0x%04X, 0x%04X, 0x%04X}}," % (cp, m[0], m[1], m[2]))

    extra_space = sorted(space - white_space)
    out = f"""// Generated by scripts/gen_unicode_tables.py from the Unicode {version} data files
// (Debian's unicode-data package). Do not edit; run the script again instead.
//
// White space = General_Category Zs or Bidi_Class WS/B/S, the rule of Python's
// str.isspace(): the White_Space property plus {", ".join("U+%04X" % c for c in extra_space) or "nothing"}.
// Alphabetic = General_Category L* (Python's str.isalpha()). Numeric = Numeric_Type
// Decimal, Digit or Numeric (Python's str.isnumeric()). Lower case = unconditional
// full mapping (SpecialCasing.txt, then UnicodeData.txt), as Python's str.lower()
// gives for a single code point.
#include "base/unicode_tables.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "base/text.hpp"

namespace ml::text::unicode {{
namespace {{

struct Range {{
    char32_t first;
    char32_t last;
}};

// A run of code points first, first + stride, ... last that lower-case to c + delta.
struct LowerRun {{
    char32_t first;
    char32_t last;
    std::int32_t delta;
    std::int32_t stride;
}};

struct LowerMulti {{
    char32_t code;
    char32_t lower[3];  // Unused places hold 0.
}};

// clang-format off
{range_table("kSpace", space)}
{range_table("kAlpha", alpha)}
{range_table("kNumeric", numeric)}
constexpr LowerRun kLower[] = {{
{emit_rows(run_items, 4)}
}};

constexpr LowerMulti kLowerMulti[] = {{
{emit_rows(multi_items, 2)}
}};
// clang-format on

template <std::size_t N>
bool in_ranges(const Range (&table)[N], char32_t c) {{
    const auto it = std::upper_bound(std::begin(table), std::end(table), c,
                                     [](char32_t value, const Range& r) {{ return value < r.first; }});
    return it != std::begin(table) && c <= std::prev(it)->last;
}}

}}  // namespace

const char* unicode_version() {{ return "{version}"; }}

bool is_white_space(char32_t c) {{ return in_ranges(kSpace, c); }}
bool is_alphabetic(char32_t c) {{ return in_ranges(kAlpha, c); }}
bool is_numeric(char32_t c) {{ return in_ranges(kNumeric, c); }}

void append_lower(std::string& out, char32_t c) {{
    const auto multi = std::lower_bound(std::begin(kLowerMulti), std::end(kLowerMulti), c,
                                        [](const LowerMulti& m, char32_t value) {{ return m.code < value; }});
    if (multi != std::end(kLowerMulti) && multi->code == c) {{
        for (const char32_t l : multi->lower) {{
            if (l != 0) append_utf8(out, l);
        }}
        return;
    }}
    const auto it = std::upper_bound(std::begin(kLower), std::end(kLower), c,
                                     [](char32_t value, const LowerRun& r) {{ return value < r.first; }});
    if (it != std::begin(kLower)) {{
        const LowerRun& run = *std::prev(it);
        if (c <= run.last && (c - run.first) % static_cast<char32_t>(run.stride) == 0) {{
            c = static_cast<char32_t>(static_cast<std::int32_t>(c) + run.delta);
        }}
    }}
    append_utf8(out, c);
}}

}}  // namespace ml::text::unicode
"""
    if args.check:
        try:
            with open(args.out, encoding="utf-8", newline="") as f:
                current = f.read()
        except OSError:
            current = None
        if current != out:
            sys.exit("gen_unicode_tables: %s is out of date (Unicode %s data)" % (args.out, version))
        print("%s is up to date (Unicode %s)" % (args.out, version))
        return
    with open(args.out, "w", encoding="utf-8", newline="\n") as f:
        f.write(out)

    print("Unicode %s: %d space, %d alphabetic, %d numeric ranges; %d lower-case runs, %d multi-code-point"
          % (version, len(to_ranges(space)), len(to_ranges(alpha)), len(to_ranges(numeric)), len(runs),
             len(multi)))
    print("isspace() rule vs White_Space: +%s -%s" % (
        ["U+%04X" % c for c in extra_space], ["U+%04X" % c for c in sorted(white_space - space)]))
    print("isalpha() rule vs Alphabetic: %d only letters by category, %d only Alphabetic"
          % (len(alpha - alphabetic), len(alphabetic - alpha)))


if __name__ == "__main__":
    main()
