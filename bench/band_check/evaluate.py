#!/usr/bin/python3
"""Runs `korvel stats` over the evaluation set of make_set.py in one corpus run and tallies, per group
and rate, the files that drew the telephone-band warning (warned/files): hits and misses among the
telephone-band files, false alarms among the wideband ones. Prints a Markdown table, the totals and
the run's summary line.

    bench/band_check/evaluate.py SET_DIR [KORVEL]
"""

import collections
import csv
import subprocess
import sys
from pathlib import Path

WARNING = ": warning: telephone band:"


def main(folder, korvel):
    rows = list(csv.DictReader(open(folder / "manifest.tsv"), delimiter="\t"))
    files = [str(folder / r["name"]) for r in rows]
    run = subprocess.run([korvel, "stats", "-j", "4", *files], capture_output=True, text=True)
    warned = {line.split(": warning:")[0].removeprefix("korvel: ") for line in run.stderr.splitlines()
              if WARNING in line}
    tally = collections.defaultdict(lambda: [0, 0])  # (truth, group, rate) -> [files, warned]
    for r, path in zip(rows, files):
        key = (r["truth"], r["group"], int(r["rate"]))
        tally[key][0] += 1
        tally[key][1] += path in warned
    rates = sorted({rate for (_, _, rate) in tally})
    print("| files | made by | " + " | ".join(f"{rate / 1000:g} kHz" for rate in rates) + " |")
    print("|---|---|" + "---|" * len(rates))
    totals = collections.Counter()
    for truth, group in sorted({(t, g) for (t, g, _) in tally}, key=lambda k: (k[0] != "telephone", k[1])):
        cells = []
        for rate in rates:
            n, w = tally.get((truth, group, rate), (0, 0))
            cells.append(f"{w}/{n}" if n else "")
            totals[truth, "files"] += n
            totals[truth, "warned"] += w
        print(f"| {truth} | {group} | " + " | ".join(cells) + " |")
    t, wb = totals["telephone", "files"], totals["wideband", "files"]
    hits, alarms = totals["telephone", "warned"], totals["wideband", "warned"]
    print(f"\ntelephone band: {hits} of {t} warned ({t - hits} missed); "
          f"wideband: {alarms} of {wb} warned (false alarms)")
    print(run.stderr.splitlines()[-1])


if __name__ == "__main__":
    main(Path(sys.argv[1]), sys.argv[2] if len(sys.argv) > 2 else "korvel")
