#!/usr/bin/env python3
"""Self-test of stats_dump.py.

Run: python3 tests/oracles/test_stats_dump.py
"""
import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import stats_dump  # noqa: E402

BIG = 5 * (1 << 32) + 7  # needs 64 bits


def dump(query):
    return stats_dump.Dump(query).text().split("\n")


class Layout(unittest.TestCase):
    def test_31_lines_with_the_colon_in_column_14(self):
        lines = dump({})
        self.assertEqual(len(lines), 31)
        for number, line in enumerate(lines[3:], start=4):
            with self.subTest(line=number):
                self.assertEqual(line[13], ":")
        indented = [n for n, line in enumerate(lines, start=1) if line.startswith(" ") and line[1] != " "]
        self.assertEqual(indented, [7, 9, 11, 12, 16, 17, 21, 22, 26, 27])
        blank = [n for n, line in enumerate(lines, start=1) if line.startswith(" " * 13)]
        self.assertEqual(blank, [18, 19, 23, 24, 28, 29])

    def test_no_line_feed_at_the_end(self):
        done = subprocess.run([sys.executable, os.path.join(HERE, "stats_dump.py")], input="{}",
                              capture_output=True, text=True, check=True)
        self.assertEqual(done.stdout.count("\n"), 30)
        self.assertFalse(done.stdout.endswith("\n"))


class Fields(unittest.TestCase):
    QUERY = {
        "path": "/data/run.7/Plant.hdd",
        "outside": {"containers": 12, "channels": 4, "opened_data": 2, "opened_mean": 1,
                    "FlushTicketId": 91, "QueuedFlushTicketId": 95, "commands": 6, "async": 1,
                    "infinite": 3, "checks": 2, "released": 1},
        "counters": {
            "StoredValueTotal": BIG,
            "flush": {"flushes": 10, "busy": 2, "done": 9},
            "frames": {"loads": BIG, "load_aborted": 1, "load_fails": 2, "decode_errors": 3, "stores": 40,
                       "store_retries": 4, "store_fails": 5, "encode_errors": 6},
            "config_frames": {"added": 7, "new": 1, "writes": 5, "loads": 3, "fails": 0},
            "config_log": {"added": 8, "writes": 4, "links": 2, "written": 1, "link_fails": 1},
            "value_frames": {"writes": 30, "loads": 20, "fails": 1},
            "value_containers": {"values": 1000, "fails": 3, "unframed": 50, "merged": 45,
                                 "unframed_deleted": 2, "saves": 11, "save_runs": 9},
            "mean_containers_1": {"unframed": 1, "merged": 2},
            "long_files": {"values": 77, "fails": 1, "kept": 10, "handled": 4, "kept_deleted": 3,
                           "LongMeanMissCount": BIG},
            "mean_manager_0": {"frame_new": 1, "frame_exists": 2, "frame_update": 3, "frame_delete": 4,
                               "frame_destruct": 5, "frame_incomplete": 6,
                               "dir_writes": 8, "dir_add": 9, "dir_add_fails": 10, "dir_update": BIG,
                               "dir_update_fails": 11, "write_exists": 12, "write_create": 13, "write_new": 14,
                               "read_exists": 15, "read_create": 16, "search_exists": 17, "search_create": 18,
                               "container_delete": 19, "container_destruct": 20},
            "directory_mean": {"new": 1, "exists": 2, "read": 3, "delete": 4, "destruct": 5},
            "deleted_parts": {"data": 3, "mean": 1},
        },
    }

    def test_first_dump(self):
        lines = dump(self.QUERY)
        expected = {
            1: "DataBase: Plant.hdd; Values: %d; Containers: 12; Channels: 4; Opened data: 2, mean: 1" % BIG,
            2: "Flush state: 2; Flushs: 10 (busy: 2), done: 9 (9), Commands: 6, async: 1, infinite: 3",
            3: "Checks: 2 (released: 1)",
            4: "Frames Loads : %d, aborted: 1, fails: 2, decodeErr: 3" % BIG,
            5: "Frames Stores: 40 (40), retries: 4, fails: 5, encodeErr: 6",
            6: "Config Frames: configs added: 7; new: 1, writes: 5 (5), loads: 3, fails: 0",
            7: " Config Log  : configs added: 8; writes: 4 (4); Link: 2 (written: 1, fails: 1)",
            8: "Value Frames : writes: 30 (30), loads: 20, fails: 1",
            9: " Containers  : values: 1000 (1000), fails: 3; unframed: missed: 5, deleted: 2; save: 11 (11), missed: 2",
            12: " Containers 1: values: 0 (0), fails: 0; unframed: missed: 4294967295, deleted: 0; save: 0 (0), missed: 0",
            13: "Marker       : values: 0, fails: 0",
            14: "Long Files   : values: 77 (77), fails: 1; uncalculated: missed: 6, deleted: 3; noFile: %d" % BIG,
            20: "MeanManager 0: frames: new: 1, exists: 2, update: 3, delete: 4, destruct: 5, incomplete: 6",
            21: " Frames      : writes: 8 (8); add: 9 (fails: 10), update: %d (fails: 11), delete: 0 (fails: 0)" % BIG,
            22: " Containers  : write: exists: 12, create: 13, new: 14",
            23: "             : read : exists: 15, create: 16; search: exists: 17, create: 18",
            24: "             : delete: 19, destruct: 20",
            30: "Directory    : value: write: new: 0, exists: 0; read: 0; delete: 0, destruct: 0",
            31: "Directory    : mean : write: new: 1, exists: 2; read: 3; delete: 4, destruct: 5",
        }
        for number, line in expected.items():
            with self.subTest(line=number):
                self.assertEqual(lines[number - 1], line)

    def test_second_dump_prints_growth(self):
        query = dict(self.QUERY, previous={"flush": {"done": 4}, "frames": {"stores": 45},
                                         "value_containers": {"values": 400, "saves": 11},
                                         "config_log": {"writes": 4}, "long_files": {"values": 70},
                                         "mean_manager_0": {"dir_writes": 8, "frame_new": 1}})
        lines = dump(query)
        self.assertIn("done: 9 (5)", lines[1])
        # The growth is taken in the counter's width without sign: 40 - 45 wraps in 64 bits.
        self.assertIn("Stores: 40 (%d)" % ((1 << 64) - 5), lines[4])
        self.assertIn("values: 1000 (600)", lines[8])
        self.assertIn("save: 11 (0)", lines[8])
        self.assertIn("writes: 4 (0)", lines[6])
        self.assertIn("values: 77 (7)", lines[13])
        self.assertIn("writes: 8 (0)", lines[20])
        self.assertIn("new: 1,", lines[19])  # not a growth column

    def test_32_bit_counters_wrap_and_flush_state_counts_tickets(self):
        rows = [({"FlushTicketId": 0, "QueuedFlushTicketId": 0}, 0), ({"FlushTicketId": 3}, 1),
                ({"QueuedFlushTicketId": 3}, 1), ({"FlushTicketId": 3, "QueuedFlushTicketId": 4}, 2)]
        for outside, state in rows:
            with self.subTest(outside=outside):
                self.assertTrue(dump({"outside": outside})[1].startswith("Flush state: %d;" % state))
        lines = dump({"counters": {"marker": {"values": (1 << 32) + 3}}, "path": "plain"})
        self.assertEqual(lines[12], "Marker       : values: 3, fails: 0")
        self.assertTrue(lines[0].startswith("DataBase: plain;"))

    def test_deleted_part_counters_are_not_printed(self):
        query = json.loads(json.dumps(self.QUERY))
        query["counters"]["deleted_parts"] = {"data": 99, "mean": 98}
        self.assertEqual(dump(query), dump(self.QUERY))


if __name__ == "__main__":
    unittest.main()
