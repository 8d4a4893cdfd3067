#!/usr/bin/env python3
"""Self time per operator of a trace written by `vorlen bench train --profile FILE`.

usage: profile_summary.py TRACE.json [TOP]
"""
import collections
import json
import sys


def main():
    events = [e for e in json.load(open(sys.argv[1])) if e.get("ph") == "X"]
    top = int(sys.argv[2]) if len(sys.argv) > 2 else 25
    self_time = collections.Counter()
    calls = collections.Counter()
    by_thread = collections.defaultdict(list)
    for e in events:
        by_thread[e["tid"]].append(e)
    total = 0.0
    for evs in by_thread.values():
        evs.sort(key=lambda e: (e["ts"], -e["dur"]))
        stack = []  # [end, name, child time]
        def close(until):
            while stack and stack[-1][0] <= until:
                end, name, child, dur = stack.pop()
                self_time[name] += dur - child
                if stack:
                    stack[-1][2] += dur
        for e in evs:
            close(e["ts"])
            if not stack:
                total += e["dur"]
            stack.append([e["ts"] + e["dur"], e["name"], 0.0, e["dur"]])
            calls[e["name"]] += 1
        close(float("inf"))
    print(f"{'operator':48s} {'self ms':>10s} {'share':>7s} {'calls':>7s}")
    for name, t in self_time.most_common(top):
        print(f"{name[:48]:48s} {t / 1e3:10.1f} {t / total:7.3f} {calls[name]:7d}")
    print(f"{'(top-level total)':48s} {total / 1e3:10.1f}")


if __name__ == "__main__":
    main()
