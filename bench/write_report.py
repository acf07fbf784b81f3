#!/usr/bin/python3
"""Writes docs/PERFORMANCE.md from the results scripts/bench.sh gathered in one folder:
switching.json and loopback.json (Google Benchmark, JSON with aggregates), pyvisa.json
(bench/pyvisa_loop.py), heap.tsv (kelvor_heap_check), search-trace.txt (KELVOR_TRACE of one
search) and machine.json (the machine, read at run time by scripts/bench.sh)."""
import argparse
import collections
import datetime
import json
import os
import statistics

OVERHEAD_TARGET_PCT = 5.0


def load_json(path):
    with open(path) as f:
        return json.load(f)


def medians(benchmark_json):
    """run_name -> the median aggregate entry (or the single run without repetitions)."""
    out = {}
    for b in benchmark_json["benchmarks"]:
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                out[name] = b
        elif name not in out:
            out[name] = b
    return out


def spread(benchmark_json, name, field):
    """min and max of a field over the repetitions of one benchmark."""
    values = [b[field] for b in benchmark_json["benchmarks"]
              if b.get("run_name", b["name"]) == name and b.get("run_type") != "aggregate"
              and field in b]
    return (min(values), max(values)) if values else (None, None)


def us(value, unit):
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[unit]
    return value * scale


def fmt(value, digits=1):
    return "-" if value is None else f"{value:,.{digits}f}"


def machine_section(machine, repetitions):
    lines = ["## Machine", "",
             "| | |", "|---|---|"]
    for key, label in (("cpu", "CPU"), ("cores", "Cores (online)"), ("memory", "Memory"),
                       ("kernel", "Kernel"), ("os", "System"), ("compiler", "Compiler"),
                       ("build_type", "Build type"), ("benchmark", "Google Benchmark"),
                       ("python", "Python / pyvisa / pyvisa-py"), ("commit", "Source"),
                       ("load_before", "Load average before"),
                       ("load_after", "Load average after"), ("date", "Run")):
        if machine.get(key):
            lines.append(f"| {label} | {machine[key]} |")
    lines.append(f"| Repetitions | {repetitions} (medians reported) |")
    return lines


def switching_section(data):
    m = medians(data)
    lines = ["## Frame building against a VISA that does nothing", "",
             "`kelvor_switching_bench`: the library with `KELVOR_VISA_LIBRARY` set to a VISA "
             "whose writes succeed at once and whose reads return two bytes "
             "(`bench/null_visa.cpp`), so the time is the library's own work: expanding the "
             "pattern through the relay maps, packing the driver words, building the frame (or "
             "the route text) and the calls into VISA. Full: every crosspoint of card 0 closed; "
             "sparse: 16 crosspoints evenly spaced. A QL712 call builds and sends four frames of "
             "2062 bytes (one per row group); a full QL710 pattern closes more than 400 relays "
             "and is refused before anything is sent.", "",
             "| Benchmark | Median time per call (µs) | Median CPU per call (µs) | Spread of time over runs (µs) |",
             "|---|---:|---:|---:|"]
    for name, b in m.items():
        unit = b["time_unit"]
        low, high = spread(data, name, "real_time")
        rng = "-" if low is None else f"{us(low, unit):,.2f} – {us(high, unit):,.2f}"
        lines.append(f"| {name} | {us(b['real_time'], unit):,.2f} | {us(b['cpu_time'], unit):,.2f} | {rng} |")
    return lines, m


def overhead_section(data, null_medians):
    m = medians(data)
    lines = ["## Library overhead over the raw VISA exchange (loopback to kelvor-sim)", "",
             "`kelvor_loopback_bench`, under `tests/e2e/with_sim.sh`: the library with its "
             "built-in VISA reaches `kelvor-sim` over VXI-11 on 127.0.0.1. Each iteration runs "
             "`KELVOR_OpMatrix` and the raw exchange it amounts to on the same session: "
             "`viWrite` of the very same bytes (built once, beforehand, by the library's own "
             "builders) and `viRead` of the replies, through the same VISA. The order alternates "
             "(library first, then raw first, ...) so that noise falls on both alike. Per run the "
             "mean time of each variant is taken, and the overhead = library / raw − 1 of those "
             "means; the table shows the medians over the runs. *Median of pairs* is the median, "
             "over the iterations, of each pair's own ratio (less moved by the odd interrupted "
             "iteration), again as the median over the runs. The target is judged on the first. QL712: four 2062-byte frames and four replies per "
             "call. QL713B: the route text with `*OPC?` and the error-count query in one write, "
             "then the reply.", "",
             "| Case | Library (µs) | Raw exchange (µs) | Overhead | Overhead range over runs | Overhead, median of pairs | Library CPU work, null VISA (µs) | Target ≤ 5 % |",
             "|---|---:|---:|---:|---:|---:|---:|---|"]
    verdicts = []
    null_names = {"OverheadQl712/full": "OpMatrix/QL712_full",
                  "OverheadQl712/sparse": "OpMatrix/QL712_sparse",
                  "OverheadQl713b/full": "OpMatrix/QL713B_full",
                  "OverheadQl713b/sparse": "OpMatrix/QL713B_sparse"}
    for name, b in m.items():
        if not name.startswith("Overhead"):
            continue
        if "overhead_pct" not in b:
            lines.append(f"| {name} | failed: {b.get('error_message', 'no result')} | | | | | | |")
            verdicts.append((name, None))
            continue
        low, high = spread(data, name, "overhead_pct")
        null = null_medians.get(null_names.get(name, ""))
        null_cpu = us(null["cpu_time"], null["time_unit"]) if null else None
        ok = b["overhead_pct"] <= OVERHEAD_TARGET_PCT
        verdicts.append((name, ok))
        rng = "-" if low is None else f"{low:+.1f} % … {high:+.1f} %"
        pair = f"{b['pair_overhead_pct']:+.1f} %" if "pair_overhead_pct" in b else "-"
        lines.append(f"| {name} {b.get('label', '')} | {b['library_us']:,.1f} | {b['raw_us']:,.1f} | "
                     f"{b['overhead_pct']:+.1f} % | {rng} | {pair} | {fmt(null_cpu, 2)} | "
                     f"{'met' if ok else 'NOT met'} |")
    lines += ["", "The column *Library CPU work* is the same call against the VISA that does "
              "nothing (previous table): the work the library does on top of the exchange. "
              "Where it is a sizeable part of the raw exchange, it is the overhead."]
    return lines, verdicts, m


def discovery_section(loopback_medians, trace_path):
    lines = ["## Discovery of the default bench", ""]
    b = loopback_medians.get("Discovery")
    calls = collections.Counter()
    times, names = [], []
    if os.path.exists(trace_path):
        with open(trace_path) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2:
                    calls[parts[1]] += 1
                    h, mnt, sec = parts[0].split(":")
                    times.append(int(h) * 3600 + int(mnt) * 60 + float(sec))
                    names.append(parts[1])
    # The pause ends with the read-buffer discard that follows it.
    pauses = sum(times[i] - times[i - 1] for i in range(1, len(times))
                 if names[i] == "viFlush" and times[i] - times[i - 1] >= 0.5)
    span = times[-1] - times[0] if len(times) > 1 else 0.0
    lines.append("`KELVOR_FindRsrc` over the simulator's default bench (eight instruments on "
                 "VXI-11: one of each matrix model and one SMU). The time is the median over the "
                 "runs of `kelvor_loopback_bench`'s Discovery benchmark; the VISA calls were "
                 "counted in a separate search with `KELVOR_TRACE=<file>` (one line per VISA "
                 "call), so that tracing does not slow the timed search.")
    lines.append("")
    if b is not None:
        unit = b["time_unit"]
        lines.append(f"- Time per search (median): **{us(b['real_time'], unit) / 1000:,.1f} ms**, "
                     f"{int(b.get('instruments', 0))} instruments found.")
    lines.append(f"- VISA calls per search: **{sum(calls.values())}** — "
                 + ", ".join(f"{name} {n}" for name, n in sorted(calls.items())) + ".")
    if pauses:
        lines.append(f"- Almost all of that time is the deliberate pause after identifying a QL711 "
                     f"({pauses * 1000:,.0f} ms in the traced search: a 1000 ms sleep, then a "
                     "read-buffer discard), which the identification rules prescribe on every "
                     "bus. The rest of the traced search, from its first VISA call to its last, "
                     f"took {(span - pauses) * 1000:,.1f} ms (tracing included).")
    return lines


def pyvisa_section(data):
    lines = ["## Against what a user would otherwise write: pyvisa with pyvisa-py", "",
             "`bench/pyvisa_loop.py`: the same switching loop written with pyvisa and its "
             "pure-Python backend, building the same QL712 relay-state frames (the script checks "
             "them byte for byte against the library's frames before it measures: "
             f"{', '.join(data.get('frames_checked', [])) or 'not checked'}) and the same QL713B "
             "route text in Python, against `KELVOR_OpMatrix` called through ctypes in the same "
             "process, on the same instruments of kelvor-sim, alternating the two per "
             f"iteration. pyvisa {data.get('pyvisa', '?')}. Medians over "
             f"{next(iter(data['cases'].values()))['runs'] if data.get('cases') else '?'} runs.",
             "", "| Case | Library via ctypes (µs) | pyvisa + pyvisa-py (µs) | pyvisa / library |",
             "|---|---:|---:|---:|"]
    for name, c in data.get("cases", {}).items():
        lines.append(f"| {name} | {c['library_us']:,.1f} | {c['pyvisa_us']:,.1f} | {c['ratio']:.2f}× |")
    return lines


def heap_section(path):
    rows = []
    with open(path) as f:
        header = f.readline()
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) >= 4:
                rows.append(parts)
    judged = [r for r in rows if "not judged" not in r[0]]
    allocating = [r for r in judged if int(r[3]) > 0]
    per_export = collections.OrderedDict()
    for r in judged:
        entry = per_export.setdefault(r[0], {"calls": 0, "allocations": 0, "models": []})
        entry["calls"] += 1
        entry["allocations"] += int(r[3])
        if r[1] != "-" and r[1] not in entry["models"]:
            entry["models"].append(r[1])
    search = [r for r in rows if "not judged" in r[0]]
    lines = ["## Heap allocations after discovery", "",
             "`kelvor_heap_check`, under `tests/e2e/with_sim.sh`: the program replaces malloc, "
             "calloc, realloc, the aligned allocators and operator new for the whole process "
             "(shared libraries included), searches once (not counted), then "
             "connects to every instrument of the bench and calls the exports one by one, "
             "counting the allocations made during each call and keeping the call stack of each, "
             "so that an allocation can be told to come from the library's own code or from "
             "another library. Setters that would change the bench are left out, apart from the relay "
             "counter resets; `KELVOR_OnlineUpdate` runs once, on the QL713B, with a 4 KiB image.",
             ""]
    if search:
        lines.append(f"- The search itself (not judged) made {search[0][3]} allocations "
                     "(RPC clients, portmapper look-ups, the VISA library choice).")
    lines.append(f"- Export calls checked: {len(judged)} ({len(per_export)} exports); calls that "
                 f"allocated: **{len(allocating)}**.")
    lines += ["", "| Export | Calls (models) | Allocations |", "|---|---|---:|"]
    for name, e in per_export.items():
        models = ", ".join(e["models"]) if e["models"] else "no session"
        lines.append(f"| {name} | {e['calls']} ({models}) | {e['allocations']} |")
    if allocating:
        lines += ["", "Calls that allocated, with the first allocation's call stack (innermost "
                  "first; `?` is a function without an exported name):", ""]
        for r in allocating:
            who = r[4].strip() if len(r) > 4 else "?"
            stack = r[5] if len(r) > 5 else ""
            lines.append(f"- `{r[0]}` on {r[1]}: {r[3]} allocation(s), from {who}: `{stack}`")
    return lines, allocating


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--results", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--repetitions", type=int, required=True)
    parser.add_argument("--noisy", action="store_true")
    parser.add_argument("--build-dir", default="build-perf")
    args = parser.parse_args()
    r = args.results
    machine = load_json(os.path.join(r, "machine.json"))

    out = ["# Performance", "",
           "Generated by `scripts/bench.sh` — do not edit by hand; rerun the script instead.", ""]
    out += machine_section(machine, args.repetitions)
    out += ["", "## Method", "",
            "- One command: `scripts/bench.sh` installs what is missing (`scripts/deps.sh`), "
            f"builds `{args.build_dir}` in the build type above, runs every benchmark "
            f"{args.repetitions} times (Google Benchmark `--benchmark_repetitions`) and reports "
            "medians; the benchmarks that need instruments run against a freshly started "
            "`kelvor-sim` (`tests/e2e/with_sim.sh`), one simulator per program.",
            "- Comparisons are made inside one process and one run, the two variants alternating "
            "iteration by iteration, so that a busy machine slows both alike; the ratios are "
            "therefore steadier than the absolute times.",
            "- Loopback numbers include the simulator, which runs on the same cores: they show "
            "the library's share of a fast exchange, which is a harder test than a real "
            "instrument, which answers more slowly than the simulator on loopback.",
            "- No time is asserted anywhere. ctest runs the null-VISA benchmark briefly, to show "
            "that it still works, and runs the heap check (firmware update included), which "
            "times nothing.",
            "- The Debian package of Google Benchmark calls itself a debug build; that concerns "
            "its own bookkeeping only. The loopback comparisons are timed with the standard "
            "steady clock around each call."]
    if args.noisy or machine.get("noisy"):
        out.append("- **These numbers were taken on a busy machine** (see the load averages "
                   "above: other builds were running at the same time). Absolute times are "
                   "inflated and spread widely; rerun on a quiet machine for figures to quote.")
    out.append("")

    sw_lines, null_medians = switching_section(load_json(os.path.join(r, "switching.json")))
    loop = load_json(os.path.join(r, "loopback.json"))
    ov_lines, verdicts, loop_medians = overhead_section(loop, null_medians)
    heap_lines, allocating = heap_section(os.path.join(r, "heap.tsv"))
    py_path = os.path.join(r, "pyvisa.json")
    py_lines = pyvisa_section(load_json(py_path)) if os.path.exists(py_path) else [
        "## Against what a user would otherwise write: pyvisa with pyvisa-py", "",
        "Not measured: pyvisa_loop.py did not run (see the script's output)."]

    out += ["## Verdicts", "", "| Target | Result |", "|---|---|"]
    for name, ok in verdicts:
        out.append(f"| Library overhead within 5 % of the raw exchange: {name} | "
                   f"{'met' if ok else ('NOT met' if ok is False else 'no result')} |")
    out.append(f"| No export allocates on the heap after discovery | "
               f"{'met' if not allocating else 'NOT met: ' + ', '.join(sorted({a[0] for a in allocating}))} |")
    out.append("")
    out += ov_lines + [""] + sw_lines + [""] + py_lines + [""]
    out += discovery_section(loop_medians, os.path.join(r, "search-trace.txt")) + [""]
    out += heap_lines + [""]
    notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "PERFORMANCE-notes.md")
    if os.path.exists(notes):
        with open(notes) as f:
            out += [f.read().rstrip(), ""]
    with open(args.out, "w") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
