#!/usr/bin/env python3
"""Prints the README's scaling tables from a benchmark run's JSON output.

    taskset -c 14 build/rel/bench/lumipic_bench --benchmark_out=run.json \\
        --benchmark_out_format=json --benchmark_filter='Decompress|Path|Deliver|Tick|Preview'
    bench/scaling_table.py run.json
"""
import json
import sys

SIZES = ["160x120", "640x480", "1280x720", "1920x1080", "3840x2160", "4096x2160"]
FORMATS = ["RGB24", "RGB32", "YUY2", "UYVY", "MJPEG"]


def load(path):
    runs = {}
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") == "aggregate" or b.get("error_occurred"):
            continue
        name = b["name"].split("/min_time")[0].split("/iterations")[0].replace("/manual_time", "")
        runs[name] = b
    return runs


def cell(b, ratio="ratio", faults="faults"):
    if not b:
        return "-"
    text = "%.0f µs, %.2fx" % (b["real_time"], b.get(ratio, 0))
    if faults in b:
        text += ", %.1f pf" % b[faults]
    return text


def table(runs, title, key, note):
    print("\n%s (%s)\n" % (title, note))
    print("| format | " + " | ".join(SIZES) + " |")
    print("|---" * (len(SIZES) + 1) + "|")
    for f in FORMATS:
        print("| %s | " % f + " | ".join(cell(runs.get(key(f, s))) for s in SIZES) + " |")


def main():
    runs = load(sys.argv[1])
    table(runs, "Decompressor, hot cache", lambda f, s: "Decompress/%s/%s/hot" % (f, s),
          "µs per frame, ratio to the fastest library call, page faults per frame")
    table(runs, "Decompressor, cold cache", lambda f, s: "Decompress/%s/%s/cold" % (f, s),
          "same, caches evicted before each frame")
    table(runs, "Frame handed over at once (callback, decompressor, OnFrame)",
          lambda f, s: "Deliver/%s/%s" % (f, s), "ratio to the decompressor alone")
    print("\nWhole timer-driven path (tick, driver, callback, decompressor, OnFrame) (thread CPU;"
          " ratio to the decompressor alone back to back, then to the decompressor run straight"
          " after the same 1 ms sleep, and the same with the bare wake-up left out; page faults)\n")
    print("| format | " + " | ".join(SIZES) + " |")
    print("|---" * (len(SIZES) + 1) + "|")
    for f in FORMATS:
        cells = []
        for s in SIZES:
            b = runs.get("Path/%s/%s" % (f, s))
            cells.append("%.0f µs, %.2fx / %.2fx / %.2fx, %.1f pf" % (
                b["real_time"], b["ratio"], b["ratio_paced"], b["ratio_paced_over_wake"],
                b["faults"]) if b else "-")
        print("| %s | " % f + " | ".join(cells) + " |")
    tick = runs.get("BM_EmptyTimerTick")
    if tick:
        print("\nAn empty 1 ms timer tick in a running event loop: %.1f µs of thread CPU; a bare"
              " wake-up from a 1 ms sleep: %.1f µs." % (tick["real_time"], tick["wake_us"]))
    print("\nPreview into a 160x120 scaled window (ratio to decoding the frame)\n")
    print("| format | " + " | ".join(SIZES[1:]) + " |")
    print("|---" * len(SIZES) + "|")
    for f in FORMATS:
        cells = []
        for s in SIZES[1:]:
            b = runs.get("Preview/%s/%s/into160x120" % (f, s))
            cells.append("%.0f µs, %.2fx" % (b["real_time"], b["ratio"]) if b else "-")
        print("| %s | " % f + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
