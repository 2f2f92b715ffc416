#!/usr/bin/env python3
"""Times aligned to time-base codes: for each stdin line "time code" prints the
largest multiple of the code's interval that is not above the time (Python's
floor modulo: t - t % interval), or the time itself for a code outside 0-48.
"""
import sys

NS, US, MS, S = 1, 1_000, 1_000_000, 1_000_000_000
MIN, HOUR, DAY = 60 * S, 3600 * S, 86400 * S
INTERVALS = [
    NS, NS, S, 5 * S, 15 * S, MIN, 5 * MIN, 15 * MIN, HOUR, 4 * HOUR, DAY, 7 * DAY, 28 * DAY,
    US, 5 * US, 20 * US, 100 * US, 500 * US, 2 * MS, 10 * MS, 50 * MS, 200 * MS,
    10 * NS, 50 * NS, 200 * NS, 20 * NS, 100 * NS, 400 * NS, 2 * US, 10 * US, 40 * US, 200 * US,
    MS, 4 * MS, 20 * MS, 100 * MS, 400 * MS, 2 * S, 10 * S, 30 * S, 2 * MIN, 10 * MIN, 30 * MIN,
    2 * HOUR, 8 * HOUR, 12 * HOUR, 2 * DAY, 4 * DAY, 14 * DAY,
]


def main():
    out = []
    for line in sys.stdin:
        time, code = (int(x) for x in line.split())
        if 0 <= code < len(INTERVALS):
            interval = INTERVALS[code]
            time -= time % interval
        out.append(str(time))
    print('\n'.join(out))


if __name__ == '__main__':
    main()
