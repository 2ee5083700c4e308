"""W10: how long Python's json.loads takes for the library's W1 page and for
the same page with rows as arrays.

Usage: peer_parse.py W1_FILE W10_FILE REPS. Prints "python <W1 ms> <W10 ms>",
each the median of REPS parses of the text already in memory.
"""
import json
import statistics
import sys
import time


def parse_ms(text, reps):
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        page = json.loads(text)
        times.append(time.perf_counter() - start)
        del page
    return statistics.median(times) * 1e3


def main():
    w1_file, w10_file, reps = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(w1_file, "rb") as f:
        w1 = f.read()
    with open(w10_file, "rb") as f:
        w10 = f.read()
    # Both pages hold the same values in the same order.
    a, b = json.loads(w1), json.loads(w10)
    if [list(r.values()) for r in a["rows"]] != b["rows"] or a["columns"] != b["columns"]:
        sys.exit("the two pages hold different values")
    del a, b
    print(f"python {parse_ms(w1, reps):.1f} {parse_ms(w10, reps):.1f}")


if __name__ == "__main__":
    main()
