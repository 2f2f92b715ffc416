#!/usr/bin/env python3
"""The text of a database's statistics dump, made with Python % formatting.

Usage: stats_dump.py < counters.json > dump.txt

Input: one JSON object
----------------------
{
  "path":     the database path; the dump names the text after the last "/",
  "outside":  values that are not counters of the block (no growth column):
    "containers"        entries of the cached-object map
    "channels"          write channels of the database
    "opened_data", "opened_mean"   data / long-time mean part objects open
    "FlushTicketId", "QueuedFlushTicketId"   the flush tickets; the flush
                        state is 1 for each that is not 0
    "commands", "async", "infinite"   tickets in the Commands table,
                        asynchronous IO tickets in flight, tickets waiting
                        without limit
    "checks", "released"   self-wait check runs that found stuck tickets,
                        and the waits they released
  "counters": the statistics block at this dump,
  "previous": the block as it was at the previous dump (all 0 when absent:
              the first dump, whose growth columns equal the counters)
}
A missing key counts 0. The block ("counters" and "previous" alike):
  "StoredValueTotal"                                     (64-bit)
  "flush":        "flushes", "busy", "done"
  "frames":       "loads" (64-bit), "load_aborted", "load_fails",
                  "decode_errors", "stores" (64-bit), "store_retries",
                  "store_fails", "encode_errors"
  "config_frames": "added", "new", "writes", "loads", "fails"
  "config_log":   "added", "writes", "links", "written", "link_fails"
  "value_frames", "mean_frames": "writes", "loads", "fails"
  "value_containers", "mean_containers_0", "mean_containers_1":
                  "values" (64-bit), "fails", "unframed", "merged",
                  "unframed_deleted", "saves", "save_runs"
                  (printed: unframed missed = unframed - merged, saves
                  missed = saves - save_runs, both 32-bit)
  "marker":       "values", "fails"
  "long_files":   "values" (64-bit), "fails", "kept", "handled",
                  "kept_deleted", "LongMeanMissCount" (64-bit)
                  (printed: uncalculated missed = kept - handled)
  "value_manager", "mean_manager_0", "mean_manager_1":
                  frames: "frame_new", "frame_exists", "frame_update",
                  "frame_delete", "frame_destruct", "frame_incomplete";
                  directory frames: "dir_writes", "dir_add",
                  "dir_add_fails", "dir_update" (64-bit),
                  "dir_update_fails", "dir_delete", "dir_delete_fails";
                  containers: "write_exists", "write_create", "write_new",
                  "read_exists", "read_create", "search_exists",
                  "search_create", "container_delete", "container_destruct"
  "directory_value", "directory_mean": "new", "exists", "read", "delete",
                  "destruct"
  "deleted_parts": "data", "mean"   (counted, but not printed: the dump
                  keeps its 31 lines)
Counters are unsigned: 32-bit unless marked 64-bit; a value is taken
modulo 2^width. A growth column is counter - previous in the counter's
width, without sign.

Output: the dump's 31 lines separated by line feeds, no line feed after the
last. A 64-bit field is printed from the format's %Lu (written %llu in C++),
a 32-bit one from %u, the name from %s.
"""
import json
import sys

FORMATS = [
    "DataBase: %s; Values: %Lu; Containers: %u; Channels: %u; Opened data: %u, mean: %u",
    "Flush state: %u; Flushs: %u (busy: %u), done: %u (%u), Commands: %u, async: %u, infinite: %u",
    "Checks: %u (released: %u)",
    "Frames Loads : %Lu, aborted: %u, fails: %u, decodeErr: %u",
    "Frames Stores: %Lu (%Lu), retries: %u, fails: %u, encodeErr: %u",
    "Config Frames: configs added: %u; new: %u, writes: %u (%u), loads: %u, fails: %u",
    " Config Log  : configs added: %u; writes: %u (%u); Link: %u (written: %u, fails: %u)",
    "Value Frames : writes: %u (%u), loads: %u, fails: %u",
    " Containers  : values: %Lu (%Lu), fails: %u; unframed: missed: %u, deleted: %u; save: %u (%u), missed: %u",
    "Mean Frames  : writes: %u (%u), loads: %u, fails: %u",
    " Containers 0: values: %Lu (%Lu), fails: %u; unframed: missed: %u, deleted: %u; save: %u (%u), missed: %u",
    " Containers 1: values: %Lu (%Lu), fails: %u; unframed: missed: %u, deleted: %u; save: %u (%u), missed: %u",
    "Marker       : values: %u, fails: %u",
    "Long Files   : values: %Lu (%Lu), fails: %u; uncalculated: missed: %u, deleted: %u; noFile: %Lu",
    "ValueManager : frames: new: %u, exists: %u, update: %u, delete: %u, destruct: %u, incomplete: %u",
    " Frames      : writes: %u (%u); add: %u (fails: %u), update: %Lu (fails: %u), delete: %u (fails: %u)",
    " Containers  : write: exists: %u, create: %u, new: %u",
    "             : read : exists: %u, create: %u; search: exists: %u, create: %u",
    "             : delete: %u, destruct: %u",
    "MeanManager 0: frames: new: %u, exists: %u, update: %u, delete: %u, destruct: %u, incomplete: %u",
    " Frames      : writes: %u (%u); add: %u (fails: %u), update: %Lu (fails: %u), delete: %u (fails: %u)",
    " Containers  : write: exists: %u, create: %u, new: %u",
    "             : read : exists: %u, create: %u; search: exists: %u, create: %u",
    "             : delete: %u, destruct: %u",
    "MeanManager 1: frames: new: %u, exists: %u, update: %u, delete: %u, destruct: %u, incomplete: %u",
    " Frames      : writes: %u (%u); add: %u (fails: %u), update: %Lu (fails: %u), delete: %u (fails: %u)",
    " Containers  : write: exists: %u, create: %u, new: %u",
    "             : read : exists: %u, create: %u; search: exists: %u, create: %u",
    "             : delete: %u, destruct: %u",
    "Directory    : value: write: new: %u, exists: %u; read: %u; delete: %u, destruct: %u",
    "Directory    : mean : write: new: %u, exists: %u; read: %u; delete: %u, destruct: %u",
]


class Dump:
    def __init__(self, query):
        self.query = query
        self.now = query.get("counters", {})
        self.before = query.get("previous", {})
        self.outside = query.get("outside", {})

    @staticmethod
    def lookup(block, group, key):
        return (block.get(group, {}) if group else block).get(key, 0)

    def c(self, group, key, width=32):
        """A counter of the block."""
        return self.lookup(self.now, group, key) % (1 << width)

    def g(self, group, key, width=32):
        """A counter's growth since the previous dump."""
        return (self.lookup(self.now, group, key) - self.lookup(self.before, group, key)) % (1 << width)

    def d(self, group, key, less):
        """The 32-bit difference of two counters."""
        return (self.c(group, key) - self.c(group, less)) % (1 << 32)

    def o(self, key):
        return self.outside.get(key, 0) % (1 << 32)

    def containers(self, group):
        return [self.c(group, "values", 64), self.g(group, "values", 64), self.c(group, "fails"),
                self.d(group, "unframed", "merged"), self.c(group, "unframed_deleted"),
                self.c(group, "saves"), self.g(group, "saves"), self.d(group, "saves", "save_runs")]

    def frames(self, group):
        return [self.c(group, "writes"), self.g(group, "writes"), self.c(group, "loads"), self.c(group, "fails")]

    def manager(self, group):
        def counts(*keys):
            return [self.c(group, key) for key in keys]
        return [
            counts("frame_new", "frame_exists", "frame_update", "frame_delete", "frame_destruct",
                   "frame_incomplete"),
            [self.c(group, "dir_writes"), self.g(group, "dir_writes"), self.c(group, "dir_add"),
             self.c(group, "dir_add_fails"), self.c(group, "dir_update", 64), self.c(group, "dir_update_fails"),
             self.c(group, "dir_delete"), self.c(group, "dir_delete_fails")],
            counts("write_exists", "write_create", "write_new"),
            counts("read_exists", "read_create", "search_exists", "search_create"),
            counts("container_delete", "container_destruct"),
        ]

    def directory(self, group):
        return [self.c(group, key) for key in ("new", "exists", "read", "delete", "destruct")]

    def arguments(self):
        name = self.query.get("path", "").rsplit("/", 1)[-1]
        flush_state = int(self.outside.get("FlushTicketId", 0) != 0) + int(self.outside.get("QueuedFlushTicketId", 0) != 0)
        c, g = self.c, self.g
        return [
            [name, c(None, "StoredValueTotal", 64), self.o("containers"), self.o("channels"),
             self.o("opened_data"), self.o("opened_mean")],
            [flush_state, c("flush", "flushes"), c("flush", "busy"), c("flush", "done"), g("flush", "done"),
             self.o("commands"), self.o("async"), self.o("infinite")],
            [self.o("checks"), self.o("released")],
            [c("frames", "loads", 64), c("frames", "load_aborted"), c("frames", "load_fails"),
             c("frames", "decode_errors")],
            [c("frames", "stores", 64), g("frames", "stores", 64), c("frames", "store_retries"),
             c("frames", "store_fails"), c("frames", "encode_errors")],
            [c("config_frames", "added"), c("config_frames", "new"), c("config_frames", "writes"),
             g("config_frames", "writes"), c("config_frames", "loads"), c("config_frames", "fails")],
            [c("config_log", "added"), c("config_log", "writes"), g("config_log", "writes"),
             c("config_log", "links"), c("config_log", "written"), c("config_log", "link_fails")],
            self.frames("value_frames"),
            self.containers("value_containers"),
            self.frames("mean_frames"),
            self.containers("mean_containers_0"),
            self.containers("mean_containers_1"),
            [c("marker", "values"), c("marker", "fails")],
            [c("long_files", "values", 64), g("long_files", "values", 64), c("long_files", "fails"),
             self.d("long_files", "kept", "handled"), c("long_files", "kept_deleted"),
             c("long_files", "LongMeanMissCount", 64)],
            *self.manager("value_manager"),
            *self.manager("mean_manager_0"),
            *self.manager("mean_manager_1"),
            self.directory("directory_value"),
            self.directory("directory_mean"),
        ]

    def text(self):
        lines = []
        for form, args in zip(FORMATS, self.arguments(), strict=True):
            lines.append(form.replace("%Lu", "%d").replace("%u", "%d") % tuple(args))
        return "\n".join(lines)


def main():
    try:
        text = Dump(json.load(sys.stdin)).text()
    except (AttributeError, TypeError, ValueError) as error:
        print("stats_dump.py: %s" % (error,), file=sys.stderr)
        return 2
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
