#!/usr/bin/env python3
"""The report of scripts/bench: reads the JSON reports of the benchmark programs (every
repetition), prints the tables and goal lines, writes summary.json beside the reports and, when a
README path is given, replaces the README's generated performance section with the same text.

    bench-report.py JSON_DIR MACHINE_LINE [README]

Names are "<group>/<params...>/<side>": "lib" is the library, "memcpy" and "copyloop" copy the
same bytes, any other side is a peer. A program run as several processes leaves one report per
process ("zad_bench_ring.p2.json"): its rows give the median of the processes' medians, the spread
of those medians, and its goal lines the spread of the ratios within each process. Exit 1 when a
benchmark reported an error.
"""
import glob
import json
import os
import re
import statistics
import sys

UNIT = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
STANDARD = {"name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
            "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit",
            "bytes_per_second", "items_per_second", "label", "error_occurred", "error_message",
            "aggregate_name", "aggregate_unit"}
REFERENCES = ("memcpy", "copyloop")
BEGIN = "<!-- bench-results: written by scripts/bench --readme -->"
END = "<!-- /bench-results -->"

# (what, group, side, against, most): the goal is met when median(side) / median(against) <= most.
GOALS = []
for ch in (1, 8):
    for peer, label in (("boost_spsc", "boost spsc_queue"), ("jack", "JACK")):
        GOALS.append(("planar ring write+read, one thread, %d ch, at or below %s" % (ch, label),
                      "ring_write_read/ch:%d/planar" % ch, "lib", peer, 1.0))
        GOALS.append(("planar ring write+read, two threads, %d ch, at or below %s" % (ch, label),
                      "ring_threads/ch:%d" % ch, "lib", peer, 1.0))
for direction in ("interleave", "deinterleave"):
    for fmt in ("float", "int16"):
        GOALS.append(("%s of 8 channels, %s, within 1.5x memcpy" % (direction, fmt),
                      "%s/%s/ch:8" % (direction, fmt), "lib", "memcpy", 1.5))


def clean(run):
    # Google Benchmark appends these to the names of benchmarks with fixed iterations or own time.
    return re.sub(r"(/iterations:\d+|/manual_time|/real_time)+$", "", run)


def load(directory):
    runs = {}    # (group, side) -> list of entries
    order = []
    errors = []
    for path in sorted(glob.glob(os.path.join(directory, "zad_bench_*.json"))):
        match = re.search(r"\.p(\d+)\.json$", path)
        process = int(match.group(1)) if match else 0
        with open(path) as f:
            text = f.read()
        if not text.strip():
            continue
        for b in json.loads(text).get("benchmarks", []):
            run = b.get("run_name", b["name"])
            if b.get("error_occurred"):
                errors.append("%s: %s" % (clean(run), b.get("error_message", "error")))
                continue
            if b.get("run_type") == "aggregate":
                continue
            own_time = "manual_time" in run
            group, _, side = clean(run).rpartition("/")
            key = (group, side)
            if key not in runs:
                runs[key] = []
                order.append(key)
            unit = UNIT[b.get("time_unit", "ns")]
            entry = {"ns": (b["real_time"] if own_time else b["cpu_time"]) * unit, "process": process,
                     "counters": {k: v for k, v in b.items() if k not in STANDARD and isinstance(v, (int, float))}}
            runs[key].append(entry)
    return runs, order, errors


def natural(text):
    # "ch:8" before "ch:64": numbers compare as numbers.
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", text)]


def summarize(entries):
    times = sorted(e["ns"] for e in entries)
    counters = {}
    for name in entries[0]["counters"]:
        values = [e["counters"][name] for e in entries if name in e["counters"]]
        counters[name] = statistics.median(values)
    per_process = {}
    for e in entries:
        per_process.setdefault(e["process"], []).append(e["ns"])
    medians = {p: statistics.median(v) for p, v in per_process.items()}
    return {"median": statistics.median(medians.values()), "low": times[0], "high": times[-1],
            "repetitions": len(times), "process_medians": medians, "counters": counters}


def process_ratios(a, b):
    # lib/side within each process both ran in.
    common = sorted(set(a["process_medians"]) & set(b["process_medians"]))
    return [a["process_medians"][p] / b["process_medians"][p] for p in common]


def fmt_ns(v):
    if v >= 1e6:
        return "%.2f ms" % (v / 1e6)
    if v >= 1e4:
        return "%.1f us" % (v / 1e3)
    return "%.0f" % v if v >= 100 else "%.1f" % v


def fmt_value(v):
    if v == 0:
        return "0"
    if abs(v) >= 1e4 or abs(v) < 1e-3:
        return "%.3g" % v
    return "%.4g" % v


def report(directory, machine):
    runs, order, errors = load(directory)
    # Repetitions run in random order: the tables go by name.
    sides_seen = {}
    for group, side in order:
        sides_seen.setdefault(group, []).append(side)
    order = [(g, s) for g in sorted(sides_seen, key=natural) for s in sides_seen[g]]
    stats = {key: summarize(runs[key]) for key in order}
    groups = []
    sides = {}
    for group, side in order:
        if group not in sides:
            sides[group] = []
            groups.append(group)
        sides[group].append(side)

    lines = ["Machine: " + machine, ""]
    lines.append("| benchmark | side | ns | spread | processes | lib / side | % of period |")
    lines.append("| --- | --- | ---: | ---: | ---: | ---: | ---: |")
    for group in groups:
        lib = stats.get((group, "lib"))
        ordered = (["lib"] if "lib" in sides[group] else []) + \
            [s for s in sides[group] if s not in ("lib",) + REFERENCES] + \
            [s for s in REFERENCES if s in sides[group]]
        for side in ordered:
            st = stats[(group, side)]
            ratio = "" if side == "lib" or not lib else "%.2f" % (lib["median"] / st["median"])
            period = st["counters"].get("period_ns")
            share = "%.3f" % (100.0 * st["median"] / period) if period and side == "lib" else ""
            spread = "%s-%s" % (fmt_ns(st["low"]), fmt_ns(st["high"]))
            medians = sorted(st["process_medians"].values())
            processes = "" if len(medians) < 2 else "%d: %s-%s" % (len(medians), fmt_ns(medians[0]), fmt_ns(medians[-1]))
            lines.append("| %s | %s | %s | %s | %s | %s | %s |" % (group, side, fmt_ns(st["median"]), spread, processes,
                                                                 ratio, share))

    # Extra measurements, one table per family of groups that report the same counters.
    tables = {}
    for group in groups:
        for side in sides[group]:
            names = tuple(sorted(n for n in stats[(group, side)]["counters"] if n != "period_ns"))
            if not names:
                continue
            family = group.split("/")[0]
            tables.setdefault((family, names), []).append((group, side))
    for (family, names), rows in tables.items():
        lines.append("")
        lines.append("%s (medians over the repetitions):" % family)
        lines.append("")
        lines.append("| benchmark | side | " + " | ".join(names) + " |")
        lines.append("| --- | --- | " + " | ".join("---:" for _ in names) + " |")
        for group, side in rows:
            c = stats[(group, side)]["counters"]
            lines.append("| %s | %s | %s |" % (group, side, " | ".join(fmt_value(c[n]) if n in c else "" for n in names)))

    goal_lines = []
    goals = []
    for what, group, side, against, most in GOALS:
        a, b = stats.get((group, side)), stats.get((group, against))
        if not a or not b:
            continue
        ratio = a["median"] / b["median"]
        met = ratio <= most
        ratios = sorted(process_ratios(a, b))
        goals.append({"goal": what, "ratio": ratio, "most": most, "met": met, "process_ratios": ratios})
        within = "" if len(ratios) < 2 else ", %d processes %.2f-%.2f" % (len(ratios), ratios[0], ratios[-1])
        goal_lines.append("- goal: %s: %.2f (at most %.2f%s) %s" % (what, ratio, most, within,
                                                                    "met" if met else "not met"))
    if goal_lines:
        lines.append("")
        lines.append("Goals (ratios of medians):")
        lines.append("")
        lines.extend(goal_lines)

    summary = {"machine": machine,
               "benchmarks": [{"group": g, "side": s, **stats[(g, s)]} for g, s in order],
               "goals": goals,
               "errors": sorted(set(errors))}
    with open(os.path.join(directory, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1)
    return lines, sorted(set(errors))


def write_readme(path, lines):
    with open(path) as f:
        text = f.read()
    if BEGIN not in text or END not in text:
        print("bench: %s has no generated performance section (%s ... %s)" % (path, BEGIN, END), file=sys.stderr)
        return False
    head, rest = text.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    with open(path, "w") as f:
        f.write(head + BEGIN + "\n" + "\n".join(lines) + "\n" + END + tail)
    print("bench: wrote the results into %s" % path)
    return True


def main():
    directory, machine = sys.argv[1], sys.argv[2]
    readme = sys.argv[3] if len(sys.argv) > 3 and sys.argv[3] else None
    lines, errors = report(directory, machine)
    print("\n".join(lines))
    for e in errors:
        print("error: " + e, file=sys.stderr)
    ok = not errors
    if readme:
        if errors:
            print("bench: README.md left as it was: some benchmarks failed", file=sys.stderr)
        else:
            ok = write_readme(readme, lines) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
