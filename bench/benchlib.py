"""What the bench scripts share: their console lines, repetitions with tools taking turns,
medians, and their sections of RESULTS.md.

Every script of the bench (bench.py and the ones bench/run starts beside it) measures the same way:
repetitions of a scenario in which each tool runs once, the next repetition starting with the next
tool, so that none always goes first (a warm cache, a fresh server); medians over the runs that
did not fail; one section of RESULTS.md whose heading names the script.
"""

import os
import re
import statistics
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "RESULTS.md")


def say(text):
    print(text, flush=True)


# ---------------------------------------------------------------------------------------------
# Repetitions.

def taking_turns(items, rep):
    """`items` in the order repetition `rep` runs them: each repetition starts one further on."""
    items = list(items)
    if not items:
        return items
    shift = rep % len(items)
    return items[shift:] + items[:shift]


def repetitions(items, reps, deadline=None, name=""):
    """Yields (rep, items in that repetition's order) for `reps` repetitions. With `deadline` (a
    time.monotonic() value), stops before a repetition that would start after it and says so,
    so that the results show the cut through their run counts."""
    for rep in range(reps):
        if deadline is not None and time.monotonic() > deadline:
            say("    time is up: %s stops after %d repetitions" % (name, rep))
            return
        yield rep, taking_turns(items, rep)


def median(values):
    """The median of `values`; NaN, which the tables print as such, when there are none."""
    values = list(values)
    return statistics.median(values) if values else float("nan")


def middle_value(values):
    """The measured value in the middle (of two, the greater); NaN when there are none. Unlike
    median() it is always one run's own figure."""
    values = sorted(values)
    return values[len(values) // 2] if values else float("nan")


def medians_line(runs, tools, seconds=lambda run: run.seconds):
    """"tool 1.234 s, ..." with each tool's median over `runs` (whose .tool is one of `tools`);
    a tool without runs is left out."""
    parts = []
    for tool in tools:
        times = [seconds(r) for r in runs if r.tool is tool]
        if times:
            parts.append("%s %.3f s" % (tool.name, median(times)))
    return ", ".join(parts)


def verdict(ok):
    """How a target's row says whether it was met."""
    return "met" if ok else "**missed**"


# ---------------------------------------------------------------------------------------------
# RESULTS.md: bench.py writes the file's head; every other script writes one section, whose heading
# names it ("## ... (bench/signed_noop.py)"), and leaves the others as they are.

OTHER_SECTION = re.compile(r"^## .*\(bench/[A-Za-z0-9_]+\.py\)$")


def read_results():
    """The text of RESULTS.md, stripped; "" when there is none."""
    try:
        with open(RESULTS, errors="replace") as f:
            return f.read().strip()
    except OSError:
        return ""


def split_sections(text):
    """(the text before the other scripts' sections, [each such section]), every part without
    its trailing blank lines; a section runs to the next "## " heading."""
    own, others, current = [], [], None
    for line in text.splitlines():
        if line.startswith("## "):
            current = [] if OTHER_SECTION.match(line) else None
            if current is not None:
                others.append(current)
        (own if current is None else current).append(line)
    return "\n".join(own).rstrip(), ["\n".join(s).rstrip() for s in others]


def _write(parts):
    with open(RESULTS, "w") as f:
        f.write("\n\n".join([p for p in parts if p]) + "\n")


def write_head(lines):
    """Puts bench.py's own text (`lines`) at the top of RESULTS.md in place of the one before,
    keeping every other script's section after it. Returns the text."""
    text = "\n".join(lines) + "\n"
    _, others = split_sections(read_results())
    _write([text.rstrip()] + others)
    return text


def write_section(lines, key=None, before=None):
    """Puts a script's section (`lines`, its heading first) into RESULTS.md in the place of the
    section whose heading starts with `key` (by default, the whole heading); a section that has no
    place yet goes ahead of the first whose heading starts with `before`, else after the rest.
    Returns the section's text."""
    heading = lines[0]
    assert OTHER_SECTION.match(heading), heading
    key = heading if key is None else key
    own, others = split_sections(read_results())
    section = "\n".join(lines).rstrip()
    same = [s.splitlines()[0].startswith(key) for s in others]
    ahead = [i for i, s in enumerate(others) if before and s.splitlines()[0].startswith(before)]
    if any(same):
        others = [section if here else s for s, here in zip(others, same)]
    elif ahead:
        others.insert(ahead[0], section)
    else:
        others.append(section)
    _write([own] + others)
    return section
