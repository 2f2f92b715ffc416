#!/usr/bin/env python3
"""Independent checker of an HDB file (docs/hdb-file-format.md).

Usage: hdbcheck.py FILE [--format N] [--unclean] [--compressed] [--values] [--raised-from N]
                      [--whole-part | --index-only] [--mean-code N] [--crash STEP]
                      [--pending-release POS[,POS...]]
       hdbcheck.py --database PATH.hdd [--allow-unlisted] [--crash STEP] [--format N]
                      [--compressed] [--mean-code N]

The second form checks a multi-part database: its directory file and every part it lists (see
"Database mode" at the end). The first form checks one file:

FILE is one HDB file or the index file of a three-file part:

- .hds (single-file database), .hdp (one-file part) and files of any other
  name: one file, walked as an HDB file: the 32-byte signature, the header
  frame at offset 32 and every frame behind it, each at the end of its
  predecessor rounded up to 16, the last one ending exactly at the end of
  the file. A new part has its header frame at 32-351 and its first store
  frame at 352.
- .hdi: the index file of a three-file part, walked as above, with the part's
  value file (.hdv) and mean file (.hdm) beside it (found as partfiles.py
  says: the index file's name with the extension .hdv or .hdm, else one file
  of that name in another case). Each of them is a signature followed by
  frames from offset 32 (no header frame), each at the end of its
  predecessor rounded up to 16, the last one ending the file; a file of only
  its signature holds no frames. Their signatures are checked like the index
  file's (--format applies to each); the value blocks and mean frames in
  them are read by the index file's format version. The header's positions
  of frames kept there are followed in them (below). The output gives each
  file's lines after a line "file index|value|mean <path>", or "file
  value|mean missing" for one that is not there: positions kept in it are
  not followed (a read-only part may lack it). With --whole-part a missing
  .hdv or .hdm is an error. An index file without either file beside it,
  or any index file with --index-only, is checked alone: positions kept in
  the other files are not followed, and no "file" lines are printed.
- .hdv or .hdm given alone: that file, walked as the value or mean file of a
  part (no header, so no pointers, chains or counts).

Frame types each file may hold (type 255, the align frame, anywhere):

  .hds    1 (at 32 only), 3, 4, 5, 6, 7, 8, 9
  .hdp    1 (at 32 only), 3, 4, 5, 6, 7, 8
  .hdi    1 (at 32 only), 4, 5, 7
  .hdv    3
  .hdm    6, 8
  .hdd    1 (at 32 only), 2
  .hdl    1 (at 32 only), 6, 7, 8
  other   1 (at 32 only), 2 to 9

--mean-code N: the part was made with mean precision code N (a time-base
code; 0 keeps no means). Its header holds N at payload byte 131
(MeanPrecision0) and at 135 (MeanPrecision1) the code of its second mean
class by the table: 2 -> 5, 19 -> 2, 20 -> 3, 21 -> 4, any other -> 0. A
byte above 48 counts as 0 (no class). A class whose code counts as 0 has no
mean directory (position and count 0); a class of another code has one (the
part's open saves its first directory frame), unless --unclean or --crash.
Prints "meanclass <class> code <code> interval <ns>|none" per class.

--crash STEP: the file or part a writer left when it was killed; STEP is the
growth step of the file stream (bytes; the physical size of a file it grew
is a multiple of it). The closing state may be 0 or 1 (1 unless --unclean is
given too), and the header and chain rules of --unclean apply. Where a frame
should begin, the file may hold zero bytes up to a multiple of STEP (room
the stream grew ahead of its data, which a reopened stream writes behind):
the walk goes on at that multiple, or ends there when it is the end of the
file. The last frame may reach past the end of the file when its used size
does not and the file ends at a multiple of STEP. Bytes behind a frame's
used size are never read, whatever the options.

--pending-release POS[,POS...] (may be repeated): places of frames that a
move left behind and that are still to be released (overwritten by an
align frame at the next completed flush). POS is a position in FILE, or
hdv:POS or hdm:POS in the value or mean file of a three-file part (in a
one-file part every form names the one file). A frame must begin at each;
it is checked as a frame of its type (an align frame, when released
meanwhile, passes too), and in a cleanly closed part the rules below that
ask every value, mean value or mean directory frame to be named, and the
old place of a moved mean frame to be an align frame, pass it. Prints
"pending <POS as given> type <t>" for each.

The header frame's closing state (payload bytes 130 and 134):
- CleanlyClosed (130) is 0 or 1. Without --unclean the file must say 1
  (closed cleanly: a new header has 0 and every completed flush sets it);
  with --unclean (a file a test left open or killed) it must say 0 (a file
  made and not yet flushed, or cleared and written at once by the first
  change after a flush).
- CleanlyClosedCompanion (134) is 0: a new header has it 0 and it is only
  ever cleared, together with CleanlyClosed.
- With --unclean the bytes behind the last frame may be zero instead of
  ending the file: room the file stream grew ahead and nobody cut back (in
  a value or mean file also all bytes behind the signature).
- The header frame is the index file's (.hds, .hdp, .hdi); a value or mean
  file has none. Byte 226 of the file is CleanlyClosed.

The header frame's positions: each is 0 (none) or the position of a frame
that the walk found, of the type given below; from there the chain runs
through the frames' next fields (no loop), the frames numbered as given,
each frame + 1 (int16), and the byte at frame offset 40 as given:

  FirstValueDirPosition     type 4, numbers from 0
  FirstMeanDirPosition0     type 7, numbers from 0, byte 40 (mean class) 0
  FirstMeanDirPosition1     type 7, numbers from 0, byte 40 (mean class) 1
  FirstConfigLogPosition    type 5, numbers from 0
  FirstDataDirPosition      type 2, numbers from 0, byte 40 (kind) 1
  FirstMeanFileDirPosition  type 2, numbers from 0, byte 40 (kind) 2
  FirstNoMeanPosition       type 8, numbers from 1
  UserConfigPosition        type 9 (one frame, not a chain)

Each chain lies in the index file, but FirstNoMeanPosition's, which lies in
the mean file (the same file in a one-file part); a .hdi without its mean
file at hand has FirstNoMeanPosition not checked.

Counts, in a cleanly closed file only (an open file's header may lag):
ValueDirCount, MeanDirCount0 and MeanDirCount1 equal the number of frames
in the chain of FirstValueDirPosition, FirstMeanDirPosition0 and
FirstMeanDirPosition1 (0 without a chain).

Frame-directory frames (type 4) on the chain of FirstValueDirPosition:
variant 0; capacity (frame offset 32, int32) in 1..2^20-1 and count (36,
int32) in 0..capacity; byte 40 (packed) 0; the other type-specific bytes 0;
full flag 1 exactly when count equals capacity; used size 64 + capacity x 40;
payload CRC (offset 56) that of the payload. The payload is capacity entries
of 40 bytes {int64 channel, int64 slice begin, int64 slice end, int64 value
frame position, int16 frame number, uint8 open end, 5 bytes 0}; entries past
the count are all 0; an entry in use has end > begin, frame number >= 0, open
end 0 or 1 and 0 unless its frame number is 0, and its last 5 bytes 0.
In a file whose header names a value directory, walked along its chain: each
entry's position is a value frame (type 3) of the entry's channel and frame
number, no frame is named twice, and in a cleanly closed file every value
frame is named. The value frames are those of the value file: the .hdv of a
three-file part (without it at hand the positions are not followed).

Configuration-log frames (type 5) on the chain of FirstConfigLogPosition:
variant 0; byte 32 (texts are UTF-8) and byte 33 (payload packed) 0 or 1;
the other type-specific bytes 0; payload CRC 0 (none). The payload up to the
used size is channel records back to back (config_record.py), with byte 33
one zlib section (hdbpack.py) of them. Each record: size at least its
34-byte head and within what is left, CRC-16 right, record version not 0,
its fields readable (texts UTF-8 with byte 32, else Windows-1252 through
cp1252.py; ValueFormat and DataTypeNames always Windows-1252) and, up to
version 13, ending exactly at its size.

No-mean frames (type 8) on the chain of FirstNoMeanPosition, as
nomeancheck.py says in full: the header read as <BBhB3xIiq8xqqB3xIII with
its CRC right, number 1, 2, ... by place, variant 0 (one run of flag-byte
value records) or 1 (blocks {uint32 CRC, uint32 length, records} with
CRC-32 from 0xFFFFFFFF over the block with its CRC field 0, ending at the
used size), payload CRC 0; the records decode from the working value that
runs on across the frame's blocks (value_records.py; marker texts UTF-8 when
byte 48 is 1, else Windows-1252), the first one complete, every value a
marker or of type 253; earliest and latest time as the frame's values set
them; the maximum size as the first record fixes it (minimum 8,192 bytes in
a .hds file, 65,536 in .hdp, .hdl and .hdm); every frame but the last full
or with byte 48 set.

Frames of type 4, 5 or 8 off those chains are checked as frames only.

Mean directory frames (type 7) on the chains of FirstMeanDirPosition0 and 1
(meancheck.py): at most 2,048 frames a chain; variant 0; capacity (frame
offset 32, int32) in 1..2^20-1 and count (36, int32) in 0..capacity; byte 40
the class; byte 41 (packed) 0; the other type-specific bytes 0; full flag 1
exactly when count equals capacity; used size 64 + capacity x 40, maximum
size that rounded up to 16; payload CRC right. Entries {int64 channel, int64
slice begin, int64 slice end (inclusive), int64 mean frame position, int16
frame number, uint16 open end, 4 bytes 0}; entries past the count all 0; an
entry in use has channel not 0, begin <= end, begin not the lowest int64 and
on the grid of the class's interval (header MeanPrecision0 or 1, codes as
timebase.py), end not the highest int64, frame number >= 0, position >= 352
(>= 32 in the mean file of a three-file part), open end 0 or 1 and 0 unless its frame number is 0. Entries apply in chain
order per slice (channel, begin): the first entry of a slice names its frame
0 and gives its end; a later entry of a frame n > 0 replaces the one before
it (the frame moved: in a cleanly closed file the old position is an align
frame), a second entry of frame 0 is an error; entries of frames n > 0 end
at or before the slice end; slices of a channel do not overlap. Each frame a
slice names is a mean value frame of the entry's channel and frame number,
of the class (byte 50) and the class's code (byte 48), named once; its
records' intervals are distinct within the slice and lie inside it. In a
cleanly closed file every mean value frame is named and every type-7 frame
lies on a chain. The mean value frames are those of the mean file: the .hdm
of a three-file part, where entries' positions are 32 or more (without it
at hand the positions are not followed).

Mean value frames (type 6), every one in the file: variant (byte 0) 0 or 1;
number 0..4095; bytes 24-31, byte 49 and the next position 0; channel id
(32, int64) not 0; capacity (40, uint32) in 1..65,536 and count (44, uint32)
at most the capacity; full flag 1 exactly when count equals capacity; code
(48) 0..48; class (50) 0 or 1; packing marker (51) 0, 1 or 2; maximum size a
multiple of 16, at most 64 + capacity x 64; payload CRC (56) that of the
payload up to the used size. At format version 20 the used size is the
maximum size (zero padding after the payload), else the payload ends at the
used size. Marker 0: count x 64 bytes of records. Marker 1 or 2: one zlib
section (hdbpack.py) that unpacks to count x 64 bytes and is smaller than
them. A packed frame whose plain records fit its maximum size was written by
the move to its place (packing is chosen against the old maximum size): then
marker 1 and a maximum size at least min(S x 10 x capacity / (9 x count),
64 + capacity x 64), S = 64 + the zlib section's bytes.
Records (mean_record.py, variant 0: count at 2 and the 80-bit sum at 6;
variant 1: 0 at 2, count at 4, the sum x 2^-52 as a double at 8): code that
of the frame, the slot (60, uint32) frame number x 2^20 + index.

Value frames (type 3): the channel id at frame offset 32 is not 0, the open
byte at 40 is 0 or 1, the other type-specific bytes are 0. The payload up to
the used size is value blocks one behind the other, ending exactly there.
Each block:
- header {CRC-16, flags, byte 3, uint32 L}, or the short form {CRC-16,
  flags, L} when byte 3 is not 0; the data of L bytes lies within the used
  size; the CRC (crc.py crc16 from 0xFFFF over the header with its CRC field
  0, then the data) matches;
- as this system writes them: L is not 0; the short form is used exactly
  when the format version is 23 and L <= 255; flags only of VB_LZO 0x01,
  VB_PACKED 0x02, VB_CONTINUED 0x04, VB_ZLIB 0x08; never VB_LZO; VB_ZLIB only
  with --compressed (a database that packs its value blocks), and then the
  zlib section (hdbpack.py) unpacks, holds 40 bytes or more and is smaller
  than what it holds; VB_PACKED exactly from format version 21 on;
  VB_CONTINUED never at version 20 nor on the frame's first block;
- the records (value_records.py: packed records with VB_PACKED from version
  21 on, else flag-byte records) decode and end exactly at the data's end,
  starting from the default reference value of the frame's channel, or, for
  a continued packed block, from the last value of the block before.
With --raised-from N (a file whose format was raised from N to the format of
its signature after value blocks had been written), a frame's blocks may
follow the writer's rules of format N instead, up to its first block that
follows only those of the signature's format; every block behind that one
must follow the signature's format.
Records whose payload is a serialised object (channels, markers, blocks,
spectra, block-bools, characteristics, counters, raw device blocks) are not
read here: their block and each continued block behind it are reported as
"values skipped", their framing and CRC still checked.

Prints one line per finding:

  signature <format> <32-character text>
  frame <position> type <t> number <n> full <f> max <m> used <u> next <p>
  header <field> <value>          (the header frame's payload, by name)
  cleanly-closed yes|no
  tail <position> zero            (--unclean, --crash: zero bytes from there on)
  zero <position> <resume>        (--crash: zero bytes up to <resume>, a
                                   multiple of STEP, where the frames go on)
  cut <position> max <m> file <size>   (--crash: the last frame reaches past
                                   the end of the file)
  file index|value|mean <path>    (a three-file part: the lines of that file follow)
  file value|mean missing         (a three-file part without that file)
  pending <POS> type <t>          (--pending-release)
  meanclass <class> code <code> interval <ns>|none   (--mean-code)
  pointer <field> <position> type <t> chain <frames>
  pointer <field> <position> elsewhere    (kept in another file)
  count <field> <value>
  block <frame> <index> offset <o> short|long flags <f> length <L> data <n> values <count>|skipped: <why>
  value <frame> <index> <value>   (--values: each value the block hands on,
                                   as value_records.py prints it)
  valueframe <frame> channel <id> open <b> blocks <n> values <count>
  dirframe <frame> number <n> capacity <c> count <k>
  configframe <frame> number <n> utf8 <b> packed <b> records <k>
  direntry <frame> <index> channel <id> number <n> position <p> begin <b> end <e> open <o>
  config <frame> <index> <name=value ...>
  meanframe <frame> channel <id> number <n> variant <v> count <k>
  mean <frame> <index> <fields>   (--values: each record, as
                                   "mean_record.py --variant <v>" prints it)
  meandirframe <frame> class <c> number <n> capacity <k> count <m>
  meandirentry <frame> <index> channel <id> begin <b> end <e> position <p> number <n>
  nomeanframe <frame> number <n> variant <v> utf8 <b> values <k> earliest <t> latest <t>
  nomeanblock <frame> <index> offset <o> length <L> values <k> first complete|delta
  nomean <frame> <index> <value>  (--values: each value of the frame, <index>
                                   counted in the frame, as value_records.py
                                   prints it; a marker's payload as
                                   payload_records.Marker.line() prints it)
  ok

The frame, block and valueframe lines come in file order; nomeanframe,
nomeanblock (variant 1: one per block, <o> its frame offset, "first" the
form of its first record: complete, or a delta against the block before)
and nomean lines follow the pointer lines right away, frame by frame in
chain order; dirframe, configframe and direntry lines follow them, in chain
order (entries in use of each frame); then meandirframe lines of class 0,
then class 1, in chain order, each followed by the meandirentry lines of its
entries in use; then the meanframe and mean lines, in file order; last the
config lines, in chain order (records of each frame, <index> counted within
the frame). A config line holds the fields as
"config_record.py parse-channel" prints them, one line, space-separated.

with <frame> the frame's position, <o> the block's frame offset, <f> its
flags in hex and <n> the bytes of its records (unpacked).

or "error: <why>" and exits with 1; for a value block <why> begins with
"frame at <position> block <index> (offset <o>)", for a directory entry with
"frame at <position> entry <index>", for a configuration record with
"frame at <position> record <index> (offset <o>)" (<o> counted in the
unpacked records of a packed frame); for a mean directory entry with "frame
at <position> entry <index>", for a mean record with "frame at <position>
record <index>"; for a no-mean frame it begins with "frame at <position>",
for a block of one with "frame at <position> block <index> (offset <o>)",
for a value record with "frame at <position> record <index> (offset <o>)"
(<index> counted in the frame, <o> its frame offset).

Database mode (--database PATH.hdd): the directory file PATH.hdd is walked
as an HDB file (signature, header frame, frames of types 1, 2 and 255, as
above; --format and --crash STEP apply) and its header's positions followed
(the positions of part-file chains must be 0). Then:

- Header: SingleFileParts (136) 0 or 1 and its set-marker (137) 1. With
  single-file parts FileTimeRange (88) and MeanFileTimeRange (112) are 0;
  else each is 0 (read as 1 day and 28 days) or at least 1 s.
  FirstDataDirPosition (40) names the data-part chain; 0 only with --crash
  (a writer killed before it named the chain: no data parts listed).
  FirstMeanFileDirPosition (48) names the long-time-mean-part chain or is 0.
- Each chain: frames of type 2, numbered 0, 1, 2, ... (int16), byte 40 the
  chain's kind (1 data, 2 long-time mean), no loop, each next position a
  frame of the file; variant 0; bytes 24-31 and 42-51 0; capacity (32,
  int32) 2046 with single-file parts, else 254; count (36, int32) in
  0..capacity; packed (41) 0 or 1; maximum size 64 + capacity x 32; payload
  CRC 0 or the CRC of the payload (bytes 64 to the used size); unpacked: used
  size 64 + capacity x 32; packed: the payload is one zlib section that
  unpacks to capacity x 32 bytes. Full flag 1 when count equals capacity,
  and 1 with a lower count only with single-file parts (an entry removed);
  every frame but the last holds capacity entries. Entries {int64 begin,
  int64 end (inclusive), 16 bytes 0} with begin <= end; slots behind the
  count 0. Without --crash every type-2 frame lies on one of the chains.
- Entries of a chain: no begin twice; ordered by begin no two overlap.
  Three-file parts: a data entry begins on a multiple of FileTimeRange and
  ends range - 1 ns later (at the highest time at most), a long-time entry
  the same with MeanFileTimeRange. Single-file parts: a data entry begins
  on a whole minute and ends 1 ns before one (or at the highest time); a
  long-time entry only keeps order and no overlap.
- Part files are named PATH without ".hdd", ".", the begin as dirfiles.py
  time_text gives it, and .hdp (data, single-file parts), .hdi, .hdv, .hdm
  (data, three-file parts) or .hdl (long-time means): under that spelling,
  else one file whose extension differs only in case (two are an error).
  A listed part without its .hdp, .hdi or .hdl is missing (the limits
  deleted it, or it never got files): nothing more to check. Otherwise its
  file is checked as in the first form (the index file with its .hdv and
  .hdm, both required unless --crash; --format, --compressed, --crash apply
  to every part, --mean-code to data parts), and the time of every value
  read from its value blocks and its no-mean frames lies inside its entry
  (entries whose names coincide, begins within one second: inside their
  joint range); with --crash and single-file parts, up to 1 ns before the
  next listed begin of its chain, any later time for the last part.
  Values of skipped blocks (payload records) and mean records are not
  compared.
- --crash: a directory file that is empty, zeros, or its signature and
  zeros (a creation cut short) passes with "tail <position> zero" and lists
  no parts; part files beside it are printed as unlisted.
- Unlisted part files (regular files named like a part of the database: PATH without
  ".hdd", ".", a 19-character time text, a part extension in any case, but
  of no listed part of that kind) are an error when the header says cleanly
  closed, unless --allow-unlisted; else they are printed.

Lines of the database mode, after the directory file's own lines:

  database single-file <0|1> range <ns> mean-range <ns>
  partdir <position> kind data|mean number <n> capacity <c> count <k> packed <p> crc yes|none
  chain data|mean none             (no such chain)
  entry data|mean <begin> <end> <time text>     (by begin)
  part data|mean <begin> <end> <file> times <first> <last>|none
  part data|mean <begin> <end> missing
  unlisted <file>
  ok

or "error: <why>" and exit 1; a part's own finding reads "part <file>:
<why>". Exit 2 on a usage error.
"""
import collections
import contextlib
import io
import os
import re
import struct
import sys
import zlib

import config_record
import crc
import dirfiles
import hdbpack
import meancheck
import nomeancheck
import partfiles
import value_records
from hdbpack import MIN_PACKED
from partfiles import FORMATS, SIGNATURE_HEAD
from timebase import INTERVALS
from valueblocks import SHORT_FORM_VERSION, SHORT_MAX, VB_CONTINUED, VB_LZO, VB_PACKED, VB_ZLIB, packed_codec

FRAME_HEADER = struct.Struct("<BBhB3xIiq28sIII")
FRAME_MARKER = 0x96696996
FRAME_TYPES = {1, 2, 3, 4, 5, 6, 7, 8, 9, 255}
HEADER_TYPE = 1
ALIGN_TYPE = 255
HEADER_POSITION = 32
# Where the frames of a value or mean file (no header) begin.
STORE_FIRST = 32
# Frame types a file holds, by its extension; a file of another name may hold any.
TYPES_BY_EXTENSION = {
    ".hds": {1, 3, 4, 5, 6, 7, 8, 9, ALIGN_TYPE},
    ".hdp": {1, 3, 4, 5, 6, 7, 8, ALIGN_TYPE},
    ".hdi": {1, 4, 5, 7, ALIGN_TYPE},
    ".hdv": {3, ALIGN_TYPE},
    ".hdm": {6, 8, ALIGN_TYPE},
    ".hdd": {1, 2, ALIGN_TYPE},
    ".hdl": {1, 6, 7, 8, ALIGN_TYPE},
}
# Files without a header frame (the value and mean files of a three-file part), by extension: their role.
HEADERLESS = {".hdv": "value", ".hdm": "mean"}
# --pending-release prefixes: the file of the part they name.
PENDING_PREFIXES = {"hdv": "value", "hdm": "mean", "hdi": "index", "hds": "index", "hdp": "index"}
# The second mean class's code by the first's; any other code has none.
SECOND_CLASS = {2: 5, 19: 2, 20: 3, 21: 4}
HIGHEST_CODE = len(INTERVALS) - 1
NONZERO = re.compile(b"[^\x00]")
HEADER_FRAME_SIZE = 320
HEADER_PAYLOAD = 256
PLACEMENT = 16
SPECIFIC_OFFSET = 24

# The header frame's payload: (offset, struct code, name).
HEADER_FIELDS = [
    (0, "q", "ValueCount"),
    (8, "i", "ValueDirCount"),
    (12, "i", "MeanDirCount0"),
    (16, "q", "FirstValueDirPosition"),
    (24, "q", "FirstMeanDirPosition0"),
    (32, "q", "FirstConfigLogPosition"),
    (40, "q", "FirstDataDirPosition"),
    (48, "q", "FirstMeanFileDirPosition"),
    (56, "q", "FirstTime"),
    (64, "q", "LastTime"),
    (72, "q", "FirstNoMeanPosition"),
    (80, "q", "UserConfigPosition"),
    (88, "q", "FileTimeRange"),
    (96, "i", "MeanDirCount1"),
    (104, "q", "FirstMeanDirPosition1"),
    (112, "q", "MeanFileTimeRange"),
    (128, "B", "StoreMeanMinMaxValues"),
    (129, "B", "StoreMeanMinMaxValuesSet"),
    (130, "B", "CleanlyClosed"),
    (131, "B", "MeanPrecision0"),
    (132, "B", "StoreLongtimeMeanValues"),
    (133, "B", "StoreLongtimeMeanValuesSet"),
    (134, "B", "CleanlyClosedCompanion"),
    (135, "B", "MeanPrecision1"),
    (136, "B", "SingleFileParts"),
    (137, "B", "SingleFilePartsSet"),
]
HEADER_RESERVED = [(100, 4), (120, 8), (138, 118)]

# A header position: its frame type, the number of the chain's first frame
# (None: a single frame), the frame byte 40 (None: any), the count field.
Pointer = collections.namedtuple("Pointer", "field type first byte40 count")
POINTERS = [
    Pointer("FirstValueDirPosition", 4, 0, None, "ValueDirCount"),
    Pointer("FirstMeanDirPosition0", 7, 0, 0, "MeanDirCount0"),
    Pointer("FirstMeanDirPosition1", 7, 0, 1, "MeanDirCount1"),
    Pointer("FirstConfigLogPosition", 5, 0, None, None),
    Pointer("FirstDataDirPosition", 2, 0, 1, None),
    Pointer("FirstMeanFileDirPosition", 2, 0, 2, None),
    Pointer("FirstNoMeanPosition", 8, 1, None, None),
    Pointer("UserConfigPosition", 9, None, None, None),
]
# Header positions of frames that the mean file keeps; all others lie in the index file.
IN_MEAN_FILE = {"FirstNoMeanPosition"}

VALUE_TYPE = 3
VALUE_CHANNEL = 32 - SPECIFIC_OFFSET
VALUE_OPEN = 40 - SPECIFIC_OFFSET
VB_FLAGS = VB_LZO | VB_PACKED | VB_CONTINUED | VB_ZLIB
LONG_HEADER = struct.Struct("<HBBI")
SHORT_HEADER = struct.Struct("<HBB")

DIR_TYPE = 4
DIR_CAPACITY = 32 - SPECIFIC_OFFSET
DIR_COUNT = 36 - SPECIFIC_OFFSET
DIR_PACKED = 40 - SPECIFIC_OFFSET
DIR_CAPACITY_LIMIT = 1 << 20
DIR_ENTRY = struct.Struct("<qqqqhB5s")
CONFIG_TYPE = 5
CONFIG_UTF8 = 32 - SPECIFIC_OFFSET
CONFIG_PACKED = 33 - SPECIFIC_OFFSET
CHANNEL_VERSION = config_record.CHANNEL_VERSION
# Type-specific bytes a frame type uses: {type: {offset in the 28 bytes}}.
SPECIFIC_USED = {
    DIR_TYPE: set(range(DIR_CAPACITY, DIR_COUNT + 4)) | {DIR_PACKED},
    CONFIG_TYPE: {CONFIG_UTF8, CONFIG_PACKED},
}
Options = collections.namedtuple("Options", "wanted unclean compressed values raised_from index_only whole_part "
                                             "mean_code crash pending")
# One file of a part: its frames by position and the places still pending release in it.
Store = collections.namedtuple("Store", "path data frames pending")
# Set to a list, receives the time of the earliest and the latest value of each value block read.
VALUE_TIMES = None
Frame = collections.namedtuple("Frame", "type number full maxsize used next specific payload_crc variant")
DirEntry = collections.namedtuple("DirEntry", "channel begin end position number open")


class Bad(Exception):
    pass


def stored_crc(data):
    """The format's CRC: CRC-32 from 0xFFFFFFFF without the final inversion."""
    return zlib.crc32(data) ^ 0xFFFFFFFF


def check_signature(data, wanted):
    if len(data) < 32:
        raise Bad("file shorter than its 32-byte signature")
    text = data[:32].decode("latin-1")
    found = None
    for version, digit in FORMATS.items():
        if text[:24] == SIGNATURE_HEAD + digit:
            found = version
    if found is None:
        raise Bad("no known signature: %r" % text)
    if text[24:27] != " DS" or text[27] not in "RB" or not re.fullmatch(r" *[0-9]{1,4}", text[28:32]):
        raise Bad("signature tail malformed: %r" % text)
    if wanted is not None and found != wanted:
        raise Bad("format %d, expected %d" % (found, wanted))
    print("signature %d %s" % (found, text))
    return found


def check_frame(data, position, step=None):
    """The frame header at position; with a growth step (--crash) the frame may reach past the end of
    a file that ends at a multiple of it, as long as its used size does not."""
    if len(data) - position < 64:
        raise Bad("frame header at %d cut short" % position)
    header = data[position:position + 64]
    variant, ftype, number, full, maxsize, used, nxt, specific, marker, payload_crc, header_crc = \
        FRAME_HEADER.unpack(header)
    where = "frame at %d" % position
    if marker != FRAME_MARKER:
        raise Bad("%s: marker %08x" % (where, marker))
    if header[5:8] != b"\0\0\0":
        raise Bad("%s: reserved bytes not 0" % where)
    if header_crc != 0 and header_crc != stored_crc(header[:60] + b"\0" * 4):
        raise Bad("%s: header CRC %08x does not match" % (where, header_crc))
    if ftype not in FRAME_TYPES:
        raise Bad("%s: unknown type %d" % (where, ftype))
    if ftype == ALIGN_TYPE:
        if used != 0 or maxsize < 64:
            raise Bad("%s: align frame with used %d, max %d" % (where, used, maxsize))
    elif used < 64 or used > maxsize:
        raise Bad("%s: used size %d, max %d" % (where, used, maxsize))
    if position + maxsize > len(data) and not (step and position + max(used, 64) <= len(data) and
                                               len(data) % step == 0):
        raise Bad("%s: max size %d reaches past the end %d" % (where, maxsize, len(data)))
    if ftype in (HEADER_TYPE, ALIGN_TYPE) and (specific != b"\0" * 28 or variant != 0 or nxt != 0):
        raise Bad("%s: type %d with type-specific bytes, variant or link" % (where, ftype))
    print("frame %d type %d number %d full %d max %d used %d next %d" %
          (position, ftype, number, full, maxsize, used, nxt))
    return Frame(ftype, number, full, maxsize, used, nxt, specific, payload_crc, variant)


def check_closing_state(fields, unclean, crash=False):
    """Without --unclean a cleanly closed file says 1, with it 0; after a crash (and no --unclean) either."""
    closed = fields["CleanlyClosed"]
    companion = fields["CleanlyClosedCompanion"]
    if closed not in (0, 1):
        raise Bad("header CleanlyClosed %d is neither 0 nor 1" % closed)
    if companion != 0:
        raise Bad("header CleanlyClosedCompanion %d, expected 0" % companion)
    print("cleanly-closed %s" % ("yes" if closed else "no"))
    if unclean and closed:
        raise Bad("header CleanlyClosed 1: the file says closed cleanly, expected not (--unclean)")
    if not unclean and not crash and not closed:
        raise Bad("header CleanlyClosed 0: the file was not closed cleanly")


def check_header_frame(data, frame, unclean, crash=False):
    if frame.type != HEADER_TYPE or frame.maxsize != HEADER_FRAME_SIZE or frame.used != HEADER_FRAME_SIZE:
        raise Bad("first frame is not a header frame of 320 bytes")
    payload = data[HEADER_POSITION + 64:HEADER_POSITION + 64 + HEADER_PAYLOAD]
    if frame.payload_crc != stored_crc(payload):
        raise Bad("header frame payload CRC %08x does not match" % frame.payload_crc)
    for offset, size in HEADER_RESERVED:
        if payload[offset:offset + size] != b"\0" * size:
            raise Bad("header payload reserved bytes at %d not 0" % offset)
    fields = {}
    for offset, code, name in HEADER_FIELDS:
        fields[name] = struct.unpack_from("<" + code, payload, offset)[0]
        print("header %s %d" % (name, fields[name]))
    check_closing_state(fields, unclean, crash)
    return fields


def next_number(number):
    """The following frame number of a chain (int16, wrapping)."""
    return (number + 1 + 0x8000) % 0x10000 - 0x8000


def follow_chain(pointer, start, frames, size):
    """The positions of the frames in the chain that the header position starts, in chain order."""
    where = "header %s %d" % (pointer.field, start)
    if start < 0 or start >= size:
        raise Bad("%s: outside the file of %d bytes" % (where, size))
    if start not in frames:
        raise Bad("%s: no frame starts there" % where)
    if frames[start].type != pointer.type:
        raise Bad("%s: frame of type %d, expected type %d" % (where, frames[start].type, pointer.type))
    number = pointer.first
    position = start
    chain = []
    while position != 0:
        if position in chain:
            raise Bad("%s: the chain loops back to %d" % (where, position))
        chain.append(position)
        frame = frames[position]
        if number is not None and frame.number != number:
            raise Bad("%s: chain frame at %d has number %d, expected %d" %
                      (where, position, frame.number, number))
        byte40 = frame.specific[40 - SPECIFIC_OFFSET]
        if pointer.byte40 is not None and byte40 != pointer.byte40:
            raise Bad("%s: chain frame at %d has byte 40 = %d, expected %d" %
                      (where, position, byte40, pointer.byte40))
        if number is None:
            break
        number = next_number(number)
        position = frame.next
    return chain


def check_pointers(fields, stores, unclean):
    """The frame positions of each header position's chain, by field; stores: the part's files by role
    (None: not at hand, its positions are not followed)."""
    chains = {}
    for pointer in POINTERS:
        start = fields[pointer.field]
        chain = chains[pointer.field] = []
        store = stores["mean" if pointer.field in IN_MEAN_FILE else "index"]
        if start != 0 and store is None:
            print("pointer %s %d elsewhere" % (pointer.field, start))
            continue
        if start != 0:
            chain += follow_chain(pointer, start, store.frames, len(store.data))
            print("pointer %s %d type %d chain %d" % (pointer.field, start, pointer.type, len(chain)))
        if pointer.count is not None and not unclean:
            if fields[pointer.count] != len(chain):
                raise Bad("header %s %d, but the chain of %s holds %d frames" %
                          (pointer.count, fields[pointer.count], pointer.field, len(chain)))
            print("count %s %d" % (pointer.count, len(chain)))
    return chains


def counted_code(code):
    """A mean precision code as the part reads it from its header: above the table, no class."""
    return code if code <= HIGHEST_CODE else 0


def check_mean_code(fields, code, unclean):
    """The header's mean precision codes of a part made with the mean code given (--mean-code)."""
    expected = (code, SECOND_CLASS.get(counted_code(code), 0))
    found = (fields["MeanPrecision0"], fields["MeanPrecision1"])
    if found != expected:
        raise Bad("header MeanPrecision0 %d and MeanPrecision1 %d, a part of mean code %d has %d and %d" %
                  (found + (code,) + expected))
    for mclass, byte in enumerate(found):
        counted = counted_code(byte)
        position = fields["FirstMeanDirPosition%d" % mclass]
        count = fields["MeanDirCount%d" % mclass]
        print("meanclass %d code %d interval %s" % (mclass, counted, INTERVALS[counted] if counted else "none"))
        if not counted and (position or count):
            raise Bad("header FirstMeanDirPosition%d %d, MeanDirCount%d %d: mean class %d has no code, so no "
                      "directory" % (mclass, position, mclass, count, mclass))
        if counted and not position and not unclean:
            raise Bad("header FirstMeanDirPosition%d 0: mean class %d of code %d has no directory frame" %
                      (mclass, mclass, counted))


def block_header(payload, offset):
    """(form, flags, header size, L) of the block at offset; Bad when cut short."""
    if len(payload) - offset < SHORT_HEADER.size:
        raise Bad("block header cut short by the used size")
    _, flags, short = SHORT_HEADER.unpack_from(payload, offset)
    if short:
        return "short", flags, SHORT_HEADER.size, short
    if len(payload) - offset < LONG_HEADER.size:
        raise Bad("block header cut short by the used size")
    return "long", flags, LONG_HEADER.size, LONG_HEADER.unpack_from(payload, offset)[3]


def check_block_rules(flags, form, length, index, version, compressed):
    """The rules by which this system writes blocks."""
    if flags & ~VB_FLAGS:
        raise Bad("unknown flags %02x" % (flags & ~VB_FLAGS))
    if flags & VB_LZO:
        raise Bad("VB_LZO set: LZO blocks are never written")
    if flags & VB_ZLIB and not compressed:
        raise Bad("VB_ZLIB set in a database that does not pack value blocks (no --compressed)")
    if version == 20 and flags & VB_PACKED:
        raise Bad("VB_PACKED at format version 20")
    if version > 20 and not flags & VB_PACKED:
        raise Bad("VB_PACKED missing at format version %d" % version)
    if version == 20 and flags & VB_CONTINUED:
        raise Bad("VB_CONTINUED at format version 20")
    if index == 0 and flags & VB_CONTINUED:
        raise Bad("VB_CONTINUED on the frame's first block")
    if length == 0:
        raise Bad("empty block")
    if form == "short" and version < SHORT_FORM_VERSION:
        raise Bad("short form at format version %d" % version)
    if form == "long" and version >= SHORT_FORM_VERSION and length <= SHORT_MAX:
        raise Bad("long form for %d bytes at format version %d" % (length, version))


def block_records(data, flags):
    """The records that a block's data holds (zlib sections unpacked)."""
    if not flags & VB_ZLIB:
        return data
    plain = hdbpack.unpack(data, 0, len(data))
    if plain is None:
        raise Bad("zlib section of %d bytes does not unpack" % len(data))
    if len(plain) < MIN_PACKED or len(data) >= len(plain):
        raise Bad("zlib section of %d bytes for %d bytes of records: packing keeps only sections smaller "
                  "than their data, from %d bytes" % (len(data), len(plain), MIN_PACKED))
    return plain


def writing_format(flags, form, length, index, versions, compressed):
    """The index of the first of the formats (oldest first) by whose rules the block was
    written; Bad with the reason of the last one when it follows none."""
    for number, version in enumerate(versions):
        try:
            check_block_rules(flags, form, length, index, version, compressed)
            return number
        except Bad:
            if number + 1 == len(versions):
                raise
    raise Bad("no format")


def check_block(payload, offset, index, versions, options, chain):
    """Checks one block against the formats it may have been written in (oldest first);
    returns (end offset, values or None when skipped, line, index of its format)."""
    if payload.count(0, offset) == len(payload) - offset:
        raise Bad("the blocks end here, %d zero bytes before the used size" % (len(payload) - offset))
    form, flags, size, length = block_header(payload, offset)
    end = offset + size + length
    if end > len(payload):
        raise Bad("data of %d bytes runs past the used size by %d" % (length, end - len(payload)))
    block = bytearray(payload[offset:end])
    stored = struct.unpack_from("<H", block)[0]
    block[0:2] = b"\0\0"
    if crc.crc16(block) != stored:
        raise Bad("CRC %04x, computed %04x" % (stored, crc.crc16(block)))
    written = writing_format(flags, form, length, index, versions, options.compressed)
    records = block_records(bytes(block[size:]), flags)
    try:
        values = chain.decode(records, packed_codec(versions[written], flags), bool(flags & VB_CONTINUED))
        found = "values %d" % len(values)
    except value_records.PayloadRecord as why:
        values, found = None, "values skipped: %s" % why
    except value_records.Bad as why:
        raise Bad("records do not decode: %s" % why)
    return end, values, "offset %d %s flags %02x length %d data %d %s" % (
        FRAME_HEADER.size + offset, form, flags, length, len(records), found), written


def check_value_frame(data, position, frame, version, options):
    where = "frame at %d" % position
    channel = struct.unpack_from("<q", frame.specific, VALUE_CHANNEL)[0]
    open_byte = frame.specific[VALUE_OPEN]
    if channel == 0:
        raise Bad("%s: value frame with channel id 0" % where)
    if open_byte not in (0, 1):
        raise Bad("%s: value frame with open byte %d" % (where, open_byte))
    if any(frame.specific[:VALUE_CHANNEL] + frame.specific[VALUE_OPEN + 1:]):
        raise Bad("%s: value frame with type-specific bytes beside channel id and open byte" % where)
    payload = data[position + FRAME_HEADER.size:position + frame.used]
    chain = value_records.BlockChain(channel)
    versions = [version] if options.raised_from is None else [options.raised_from, version]
    offset = index = count = 0
    while offset < len(payload):
        try:
            offset, values, line, written = check_block(payload, offset, index, versions, options, chain)
            versions = versions[written:]
        except Bad as why:
            raise Bad("%s block %d (offset %d): %s" % (where, index, FRAME_HEADER.size + offset, why))
        print("block %d %d %s" % (position, index, line))
        values = values or []
        if options.values:
            sys.stdout.write("".join("value %d %d %s\n" % (position, index, v.line()) for v in values))
        count += len(values)
        if VALUE_TIMES is not None and values:
            VALUE_TIMES.extend((min(v.time[0] for v in values), max(v.time[0] for v in values)))
        index += 1
    print("valueframe %d channel %d open %d blocks %d values %d" % (position, channel, open_byte, index, count))


def check_type_bytes(position, frame):
    """Variant 0, and 0 in the type-specific bytes that the frame type does not use."""
    where = "frame at %d" % position
    if frame.variant != 0:
        raise Bad("%s: variant %d, expected 0" % (where, frame.variant))
    for offset, byte in enumerate(frame.specific):
        if byte and offset not in SPECIFIC_USED[frame.type]:
            raise Bad("%s: type-specific byte %d is %d, expected 0" % (where, SPECIFIC_OFFSET + offset, byte))


def check_dir_entry(where, raw):
    entry = DirEntry(*DIR_ENTRY.unpack(raw)[:6])
    if entry.end <= entry.begin:
        raise Bad("%s: slice end %d not after its begin %d" % (where, entry.end, entry.begin))
    if entry.number < 0:
        raise Bad("%s: frame number %d" % (where, entry.number))
    if entry.open not in (0, 1) or (entry.open and entry.number != 0):
        raise Bad("%s: open end %d with frame number %d (1 only on frame 0)" % (where, entry.open, entry.number))
    if any(raw[35:]):
        raise Bad("%s: bytes 35-39 not 0" % where)
    return entry


def check_dir_frame(data, position, frame):
    """The entries in use of a frame-directory frame."""
    where = "frame at %d" % position
    check_type_bytes(position, frame)
    capacity, count = struct.unpack_from("<ii", frame.specific, DIR_CAPACITY)
    if not 0 < capacity < DIR_CAPACITY_LIMIT:
        raise Bad("%s: directory capacity %d outside 1..%d" % (where, capacity, DIR_CAPACITY_LIMIT - 1))
    if not 0 <= count <= capacity:
        raise Bad("%s: directory count %d outside 0..capacity %d" % (where, count, capacity))
    if frame.specific[DIR_PACKED]:
        raise Bad("%s: directory byte 40 (packed) %d, expected 0" % (where, frame.specific[DIR_PACKED]))
    if frame.full != (count == capacity):
        raise Bad("%s: full flag %d with count %d of capacity %d" % (where, frame.full, count, capacity))
    if frame.used != FRAME_HEADER.size + capacity * DIR_ENTRY.size:
        raise Bad("%s: used size %d, expected 64 + capacity %d x 40 = %d" %
                  (where, frame.used, capacity, FRAME_HEADER.size + capacity * DIR_ENTRY.size))
    payload = data[position + FRAME_HEADER.size:position + frame.used]
    if frame.payload_crc != stored_crc(payload):
        raise Bad("%s: payload CRC %08x, computed %08x" % (where, frame.payload_crc, stored_crc(payload)))
    entries = []
    for index in range(capacity):
        raw = payload[index * DIR_ENTRY.size:(index + 1) * DIR_ENTRY.size]
        if index < count:
            entries.append(check_dir_entry("%s entry %d" % (where, index), raw))
        elif any(raw):
            raise Bad("%s entry %d: past the count %d, not 0" % (where, index, count))
    print("dirframe %d number %d capacity %d count %d" % (position, frame.number, capacity, count))
    return entries


def check_config_record(records, utf8):
    """The fields of the record at the start of records, as parse-channel prints them."""
    try:
        lines = config_record.parse_channel(records, utf8)
    except config_record.RecordError as why:
        raise Bad(str(why))
    fields = dict(line.split("=", 1) for line in lines)
    size, consumed, version = int(fields["size"]), int(fields["consumed"]), int(fields["version"])
    if fields["crc"] != "ok":
        raise Bad("CRC-16 does not match")
    if version == 0:
        raise Bad("record version 0")
    if version <= CHANNEL_VERSION and consumed != size:
        raise Bad("the fields of version %d end at %d, the record's size is %d" % (version, consumed, size))
    return size, lines


def check_config_frame(data, position, frame):
    """The records of a configuration-log frame, each as the list of its field lines."""
    where = "frame at %d" % position
    check_type_bytes(position, frame)
    utf8, packed = frame.specific[CONFIG_UTF8], frame.specific[CONFIG_PACKED]
    if utf8 not in (0, 1):
        raise Bad("%s: byte 32 (UTF-8 texts) %d, expected 0 or 1" % (where, utf8))
    if packed not in (0, 1):
        raise Bad("%s: byte 33 (packed) %d, expected 0 or 1" % (where, packed))
    if frame.payload_crc != 0:
        raise Bad("%s: payload CRC %08x, expected 0 (none)" % (where, frame.payload_crc))
    records = data[position + FRAME_HEADER.size:position + frame.used]
    base = FRAME_HEADER.size
    if packed:
        records = hdbpack.unpack(records, 0, len(records))
        if records is None:
            raise Bad("%s: packed payload of %d bytes is no zlib section that unpacks" %
                      (where, frame.used - FRAME_HEADER.size))
        base = 0
    found = []
    offset = 0
    while offset < len(records):
        try:
            size, lines = check_config_record(records[offset:], bool(utf8))
        except Bad as why:
            raise Bad("%s record %d (offset %d): %s" % (where, len(found), base + offset, why))
        found.append(lines)
        offset += size
    print("configframe %d number %d utf8 %d packed %d records %d" % (position, frame.number, utf8, packed, len(found)))
    return found


def check_named(where, entry, frames, named):
    """The entry names a value frame of its channel and number that no entry named before."""
    target = frames.get(entry.position)
    if target is None or target.type != VALUE_TYPE:
        raise Bad("%s: position %d is no value frame" % (where, entry.position))
    channel = struct.unpack_from("<q", target.specific, VALUE_CHANNEL)[0]
    if channel != entry.channel:
        raise Bad("%s: channel %d, the value frame at %d holds channel %d" %
                  (where, entry.channel, entry.position, channel))
    if target.number != entry.number:
        raise Bad("%s: frame number %d, the value frame at %d has number %d" %
                  (where, entry.number, entry.position, target.number))
    if entry.position in named:
        raise Bad("%s: position %d, the value frame is named twice (also by %s)" %
                  (where, entry.position, named[entry.position]))
    named[entry.position] = where


def check_directory(chain, dirframes, values, unclean):
    """Prints the directory entries along the chain and checks the value frames they name in the value
    file (values; None when it is not at hand)."""
    follow = bool(chain) and values is not None
    named = {}
    for position in chain:
        for index, entry in enumerate(dirframes[position]):
            print("direntry %d %d channel %d number %d position %d begin %d end %d open %d" %
                  (position, index, entry.channel, entry.number, entry.position, entry.begin, entry.end, entry.open))
            if follow:
                check_named("frame at %d entry %d" % (position, index), entry, values.frames, named)
    if follow and not unclean:
        for position, frame in sorted(values.frames.items()):
            if frame.type == VALUE_TYPE and position not in named and position not in values.pending:
                raise Bad("frame at %d: value frame named by no directory entry" % position)


def check_no_mean_chain(path, data, chain, options):
    """The frames of the no-mean chain (nomeancheck.py)."""
    try:
        nomeancheck.check_chain(data, chain, nomeancheck.minimum_sizes(path), options.values)
    except nomeancheck.Bad as why:
        raise Bad(str(why))


def zero_from(data, position):
    return data.count(0, position) == len(data) - position


def zero_stretch(data, position, step):
    """Where the frames go on behind zero bytes at position (room a killed writer's stream grew ahead),
    None when the zeros end the file."""
    found = NONZERO.search(data, position)
    if found is None:
        if len(data) % step:
            raise Bad("zero bytes from %d to the end of the file at %d, which is no multiple of the growth step %d"
                      % (position, len(data), step))
        print("tail %d zero" % position)
        return None
    resume = found.start() // step * step
    # A frame header has its type, never 0, in its second byte.
    if resume < position or found.start() > resume + 1:
        raise Bad("zero bytes from %d to %d where a frame should begin, not up to a multiple of the growth step %d"
                  % (position, found.start(), step))
    print("zero %d %d" % (position, resume))
    return resume


def walk(path, data, first, version, options):
    """The frames of the file from first on, by position, and the header frame's fields (first at the
    header's place) or None (a value or mean file); checks each frame and the value frames' blocks."""
    allowed = TYPES_BY_EXTENSION.get(partfiles.extension(path), FRAME_TYPES)
    header = first == HEADER_POSITION and partfiles.extension(path) not in HEADERLESS
    step = options.crash
    frames = {}
    links = []
    fields = None
    position = first
    while header or position < len(data):
        if position == first and not header and options.unclean and not step and zero_from(data, position):
            print("tail %d zero" % position)
            break
        if step and not (header and position == HEADER_POSITION) and not any(data[position:position + 16]):
            position = zero_stretch(data, position, step)
            if position is None:
                break
        frame = check_frame(data, position, step)
        if frame.type not in allowed:
            raise Bad("frame at %d: type %d in a %s file, which holds types %s" %
                      (position, frame.type, partfiles.extension(path), ", ".join(map(str, sorted(allowed)))))
        if header and position == HEADER_POSITION:
            fields = check_header_frame(data, frame, options.unclean, step is not None)
        elif frame.type == HEADER_TYPE:
            raise Bad("second header frame at %d" % position)
        if frame.type == VALUE_TYPE:
            check_value_frame(data, position, frame, version, options)
        frames[position] = frame
        if frame.next != 0:
            links.append((position, frame.type, frame.next))
        end = position + frame.maxsize
        if end > len(data):
            print("cut %d max %d file %d" % (position, frame.maxsize, len(data)))
            break
        following = (end + PLACEMENT - 1) // PLACEMENT * PLACEMENT
        if following >= len(data):
            if end != len(data) and not (step and len(data) % step == 0):
                raise Bad("last frame ends at %d, the file at %d" % (end, len(data)))
            break
        if options.unclean and not step and zero_from(data, end):
            print("tail %d zero" % end)
            break
        position = following
        header = False
    for source, ftype, target in links:
        if target not in frames or frames[target].type != ftype:
            raise Bad("frame at %d links to %d, which is no frame of type %d" % (source, target, ftype))
    return frames, fields


def read_file(path, wanted):
    """The file's bytes and the format version of its signature."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as why:
        raise Bad("cannot read %s: %s" % (path, why))
    return data, check_signature(data, wanted)


def mark_pending(options, path, stores):
    """Enters the places given as pending release into their files' stores (stores: by role, the file
    on the command line playing "index" unless it is a value or mean file) and prints the frame at each."""
    given = HEADERLESS.get(partfiles.extension(path), "index")
    for text in options.pending:
        prefix, _, number = text.rpartition(":")
        if prefix and prefix.lower() not in PENDING_PREFIXES:
            raise Bad("--pending-release %s: unknown file kind %s (hdv or hdm)" % (text, prefix))
        store = stores.get(PENDING_PREFIXES[prefix.lower()] if prefix else given)
        if store is None:
            raise Bad("--pending-release %s: names a file that is not checked here" % text)
        try:
            position = int(number)
        except ValueError:
            raise Bad("--pending-release %s: no position" % text)
        frame = store.frames.get(position)
        if frame is None:
            raise Bad("--pending-release %s: no frame begins at %d in %s" % (text, position, store.path))
        store.pending.add(position)
        print("pending %s type %d" % (text, frame.type))


def load_store(role, path, version, options):
    """A value or mean file of a three-file part, walked with the part's format version."""
    print("file %s %s" % (role, path))
    data, _ = read_file(path, options.wanted)
    frames, _ = walk(path, data, STORE_FIRST, version, options)
    return Store(path, data, frames, set())


def companions_of(path, options):
    """[(role, path or None)] of the value and mean files checked with the index file at path; [] when it
    is checked alone."""
    if partfiles.extension(path) != partfiles.THREE_FILE_INDEX or options.index_only:
        return []
    try:
        found = partfiles.companions(path)
    except partfiles.Bad as why:
        raise Bad(str(why))
    missing = [role for role, companion in found if companion is None]
    if missing and options.whole_part:
        raise Bad("the %s file of the part %s is missing (--whole-part)" % (missing[0], path))
    return [] if len(missing) == len(found) else found


def companion_stores(companions, version, options):
    """{role: Store, or None when the file is missing} of the value and mean files."""
    stores = {"value": None, "mean": None}
    for role, companion in companions:
        if companion is None:
            print("file %s missing" % role)
        else:
            stores[role] = load_store(role, companion, version, options)
    return stores


def check(path, options):
    unclean = options.unclean or options.crash is not None
    role = HEADERLESS.get(partfiles.extension(path))
    if role is not None:
        data, version = read_file(path, options.wanted)
        frames, _ = walk(path, data, STORE_FIRST, version, options)
        mark_pending(options, path, {role: Store(path, data, frames, set())})
        print("ok")
        return
    companions = companions_of(path, options)
    if companions:
        print("file index %s" % path)
    data, version = read_file(path, options.wanted)
    frames, fields = walk(path, data, HEADER_POSITION, version, options)
    index_file = Store(path, data, frames, set())
    if partfiles.extension(path) == partfiles.THREE_FILE_INDEX:
        stores = companion_stores(companions, version, options)
    else:
        stores = {"value": index_file, "mean": index_file}
    stores["index"] = index_file
    mark_pending(options, path, stores)
    values, means = stores["value"], stores["mean"]
    chains = check_pointers(fields, stores, unclean)
    if options.mean_code is not None:
        check_mean_code(fields, options.mean_code, unclean)
    if means is not None:
        check_no_mean_chain(means.path, means.data, chains["FirstNoMeanPosition"], options)
    dirframes = {p: check_dir_frame(data, p, frames[p]) for p in chains["FirstValueDirPosition"]}
    configframes = {p: check_config_frame(data, p, frames[p]) for p in chains["FirstConfigLogPosition"]}
    check_directory(chains["FirstValueDirPosition"], dirframes, values, unclean)
    first_mean = HEADER_POSITION + HEADER_FRAME_SIZE if means is index_file else STORE_FIRST
    try:
        meancheck.check(version, fields, chains, index_file, means, first_mean, unclean, options.values)
    except meancheck.Bad as why:
        raise Bad(str(why))
    for position in chains["FirstConfigLogPosition"]:
        for index, lines in enumerate(configframes[position]):
            print("config %d %d %s" % (position, index, " ".join(lines)))
    print("ok")


# Database mode: the directory file of a multi-part database and the parts it lists.
PART_KINDS = ("data", "mean")
KIND_BYTES = {"data": 1, "mean": 2}
PART_CAPACITY = {0: 254, 1: 2046}
PART_DIR_FIELDS = struct.Struct("<8siiBB10s")
PART_ENTRY = struct.Struct("<qq16s")
PART_DIR_TYPE = 2
NS = 10**9
MINUTE = 60 * NS
INT64_MAX = (1 << 63) - 1
DEFAULT_RANGES = {"data": dirfiles.DEFAULT_RANGE, "mean": dirfiles.DEFAULT_MEAN_RANGE}
CHAIN_FIELDS = {"data": "FirstDataDirPosition", "mean": "FirstMeanFileDirPosition"}
RANGE_FIELDS = {"data": "FileTimeRange", "mean": "MeanFileTimeRange"}
PART_EXTENSIONS = (".hdp", ".hdi", ".hdv", ".hdm", ".hdl")
DbOptions = collections.namedtuple("DbOptions", "allow_unlisted crash wanted compressed mean_code")
PartEntry = collections.namedtuple("PartEntry", "begin end")
# A part-like file of the database's folder: its time text and its extension in lower case.
PartFile = collections.namedtuple("PartFile", "text ext")


def check_part_dir_frame(data, position, frame, kind, capacity, single):
    """(entries in use as (begin, end), count) of a file-directory frame of the chain of that kind."""
    where = "frame at %d" % position
    if frame.variant != 0:
        raise Bad("%s: variant %d, expected 0" % (where, frame.variant))
    before, found, count, kind_byte, packed, after = PART_DIR_FIELDS.unpack(frame.specific)
    if any(before) or any(after):
        raise Bad("%s: reserved type-specific bytes (24-31, 42-51) not 0" % where)
    if kind_byte != KIND_BYTES[kind]:
        raise Bad("%s: kind %d on the %s chain, expected %d" % (where, kind_byte, kind, KIND_BYTES[kind]))
    if found != capacity:
        raise Bad("%s: capacity %d, expected %d with SingleFileParts %d" % (where, found, capacity, single))
    if not 0 <= count <= capacity:
        raise Bad("%s: count %d outside 0..capacity %d" % (where, count, capacity))
    if packed not in (0, 1):
        raise Bad("%s: packed %d, expected 0 or 1" % (where, packed))
    size = FRAME_HEADER.size + capacity * dirfiles.ENTRY.size
    if frame.maxsize != size:
        raise Bad("%s: max size %d, expected 64 + capacity %d x 32 = %d" % (where, frame.maxsize, capacity, size))
    payload = data[position + FRAME_HEADER.size:position + frame.used]
    if frame.payload_crc != 0 and frame.payload_crc != stored_crc(payload):
        raise Bad("%s: payload CRC %08x, computed %08x" % (where, frame.payload_crc, stored_crc(payload)))
    if packed:
        plain = hdbpack.unpack(payload, 0, len(payload))
        if plain is None or len(plain) != size - FRAME_HEADER.size:
            raise Bad("%s: packed payload of %d bytes does not unpack to %d bytes" %
                      (where, len(payload), size - FRAME_HEADER.size))
    elif frame.used != size:
        raise Bad("%s: used size %d, expected %d" % (where, frame.used, size))
    else:
        plain = payload
    if frame.full not in (0, 1) or (count == capacity and not frame.full) or \
            (count < capacity and frame.full and not single):
        raise Bad("%s: full flag %d with count %d of capacity %d" % (where, frame.full, count, capacity))
    entries = []
    for index in range(capacity):
        begin, end, reserved = PART_ENTRY.unpack_from(plain, index * PART_ENTRY.size)
        if index >= count:
            if begin or end or any(reserved):
                raise Bad("%s entry %d: past the count %d, not 0" % (where, index, count))
            continue
        if any(reserved):
            raise Bad("%s entry %d: bytes 16-31 not 0" % (where, index))
        if end < begin:
            raise Bad("%s entry %d: end %d before its begin %d" % (where, index, end, begin))
        entries.append((begin, end))
    print("partdir %d kind %s number %d capacity %d count %d packed %d crc %s" %
          (position, kind, frame.number, capacity, count, packed, "yes" if frame.payload_crc else "none"))
    return entries, count


def check_part_entries(kind, entries, single, length):
    """The listed parts of a chain in begin order: no begin twice, no overlap, each on its grid."""
    ends = {}
    for begin, end in entries:
        if begin in ends:
            raise Bad("%s entries: begin %d listed twice (ends %d and %d)" % (kind, begin, ends[begin], end))
        ends[begin] = end
    listed = [PartEntry(begin, end) for begin, end in sorted(ends.items())]
    for place, entry in enumerate(listed):
        where = "%s entry %d to %d" % (kind, entry.begin, entry.end)
        if place and entry.begin <= listed[place - 1].end:
            raise Bad("%s: overlaps the entry before it, which ends at %d" % (where, listed[place - 1].end))
        if not single and (entry.begin % length or entry.end != min(entry.begin + length - 1, INT64_MAX)):
            raise Bad("%s: not a part of the range %d on its grid" % (where, length))
        if single and kind == "data" and (entry.begin % MINUTE or ((entry.end + 1) % MINUTE and entry.end != INT64_MAX)):
            raise Bad("%s: not on whole minutes" % where)
        print("entry %s %d %d %s" % (kind, entry.begin, entry.end, dirfiles.time_text(entry.begin)))
    return listed


def database_ranges(fields):
    """{kind: part length} from the header (0 with single-file parts)."""
    single = fields["SingleFileParts"]
    if single not in (0, 1) or fields["SingleFilePartsSet"] != 1:
        raise Bad("header SingleFileParts %d, SingleFilePartsSet %d: expected 0 or 1, and 1" %
                  (single, fields["SingleFilePartsSet"]))
    ranges = {}
    for kind in PART_KINDS:
        value = fields[RANGE_FIELDS[kind]]
        if single and value != 0:
            raise Bad("header %s %d with single-file parts, expected 0" % (RANGE_FIELDS[kind], value))
        if not single and value == 0:
            value = DEFAULT_RANGES[kind]
        elif not single and value < NS:
            raise Bad("header %s %d: below 1 s" % (RANGE_FIELDS[kind], value))
        ranges[kind] = value
    print("database single-file %d range %d mean-range %d" % (single, ranges["data"], ranges["mean"]))
    return ranges


def folder_part_files(path):
    """{file name: PartFile} of the regular files in the folder of the directory file at path that are
    named like its parts: its name without ".hdd", ".", a time text, a part extension in any case."""
    folder, name = os.path.split(path)
    stem = os.path.splitext(name)[0] + "."
    found = {}
    for entry in sorted(os.listdir(folder or ".")):
        rest = entry[len(stem):]
        if not entry.startswith(stem) or len(rest) != dirfiles.TEXT_SIZE + 4:
            continue
        part = PartFile(rest[:dirfiles.TEXT_SIZE], rest[dirfiles.TEXT_SIZE:].lower())
        if part.ext not in PART_EXTENSIONS or not os.path.isfile(os.path.join(folder, entry)):
            continue
        try:
            dirfiles.begin_of(part.text)
        except dirfiles.Bad:
            continue
        found[entry] = part
    return found


def find_part_file(path, text, ext, files):
    """The path of a part's file: under the extension's own spelling, else the one file whose extension
    differs only in case; None when there is none."""
    folder, name = os.path.split(path)
    exact = "%s.%s%s" % (os.path.splitext(name)[0], text, ext)
    if exact in files:
        return os.path.join(folder, exact)
    found = sorted(entry for entry, part in files.items() if part == PartFile(text, ext))
    if len(found) > 1:
        raise Bad("part file %s is ambiguous: %s" % (exact, ", ".join(found)))
    return os.path.join(folder, found[0]) if found else None


def part_times(path, kind, opts):
    """(first, last) of the value times the part file's value blocks and no-mean frames hold, None when it
    holds none; checks the part file as the first form does."""
    global VALUE_TIMES
    options = Options(opts.wanted, False, opts.compressed, False, None, False, opts.crash is None,
                      opts.mean_code if kind == "data" else None, opts.crash, [])
    out = io.StringIO()
    VALUE_TIMES = []
    try:
        with contextlib.redirect_stdout(out):
            check(path, options)
    except Bad as why:
        raise Bad("part %s: %s" % (path, why))
    finally:
        times, VALUE_TIMES = VALUE_TIMES, None
    for line in out.getvalue().splitlines():
        words = line.split()
        if words[0] == "nomeanframe" and int(words[9]) > 0:
            times += [int(words[11]), int(words[13])]
    return (min(times), max(times)) if times else None


def check_listed_parts(path, kind, listed, single, files, opts):
    """Checks the files of the listed parts of a kind; returns the names of the files they own."""
    extensions = (".hdl",) if kind == "mean" else (".hdp",) if single else (".hdi", ".hdv", ".hdm")
    groups = collections.OrderedDict()
    for place, entry in enumerate(listed):
        groups.setdefault(dirfiles.time_text(entry.begin), []).append(place)
    owned = {entry for entry, part in files.items() if part.text in groups and part.ext in extensions}
    for text, places in groups.items():
        begin, end = listed[places[0]].begin, max(listed[place].end for place in places)
        last = end
        if opts.crash is not None and single:
            after = places[-1] + 1
            last = listed[after].begin - 1 if after < len(listed) else INT64_MAX
        found = find_part_file(path, text, extensions[0], files)
        if found is None:
            print("part %s %d %d missing" % (kind, begin, end))
            continue
        times = part_times(found, kind, opts)
        if times is not None and (times[0] < begin or times[1] > last):
            raise Bad("part %s: value times %d to %d outside %d to %d" % (found, times[0], times[1], begin, last))
        print("part %s %d %d %s times %s" % (kind, begin, end, found, "%d %d" % times if times else "none"))
    return owned


def cut_short(data):
    """Whether the directory file is what a creation cut short leaves: empty, zeros, or its signature and
    zeros."""
    return not any(data) or (len(data) >= 32 and partfiles.signature_version(data[:32]) and not any(data[32:]))


def check_database(path, opts):
    if partfiles.extension(path) != ".hdd":
        raise Bad("%s is no directory file (.hdd)" % path)
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as why:
        raise Bad("cannot read %s: %s" % (path, why))
    files = folder_part_files(path)
    if opts.crash is not None and cut_short(data):
        print("tail %d zero" % min(len(data), 32 if any(data) else 0))
        for entry in files:
            print("unlisted %s" % os.path.join(os.path.dirname(path), entry))
        print("ok")
        return
    version = check_signature(data, opts.wanted)
    walk_options = Options(opts.wanted, False, False, False, None, False, False, None, opts.crash, [])
    frames, fields = walk(path, data, HEADER_POSITION, version, walk_options)
    store = Store(path, data, frames, set())
    chains = check_pointers(fields, {"index": store, "mean": store}, opts.crash is not None)
    ranges = database_ranges(fields)
    single = fields["SingleFileParts"]
    if not fields["FirstDataDirPosition"] and opts.crash is None:
        raise Bad("header FirstDataDirPosition 0: no data-part chain")
    on_chain = set()
    owned = set()
    for kind in PART_KINDS:
        chain = chains[CHAIN_FIELDS[kind]]
        if not chain:
            print("chain %s none" % kind)
        entries = []
        for place, position in enumerate(chain):
            found, count = check_part_dir_frame(data, position, frames[position], kind, PART_CAPACITY[single],
                                                single)
            if place + 1 < len(chain) and count != PART_CAPACITY[single]:
                raise Bad("frame at %d: %d entries of %d, but the %s chain goes on at %d" %
                          (position, count, PART_CAPACITY[single], kind, chain[place + 1]))
            entries += found
        on_chain |= set(chain)
        listed = check_part_entries(kind, entries, single, ranges[kind])
        owned |= check_listed_parts(path, kind, listed, single, files, opts)
    if opts.crash is None:
        for position, frame in sorted(frames.items()):
            if frame.type == PART_DIR_TYPE and position not in on_chain:
                raise Bad("frame at %d: directory frame on neither chain" % position)
    for entry in sorted(set(files) - owned):
        if fields["CleanlyClosed"] == 1 and not opts.allow_unlisted:
            raise Bad("unlisted part file %s in a database closed cleanly" % entry)
        print("unlisted %s" % os.path.join(os.path.dirname(path), entry))
    print("ok")


def database_main(args):
    """hdbcheck.py --database PATH.hdd [--allow-unlisted] [--crash STEP] [--format N] [--compressed]
    [--mean-code N]"""
    values = {"--database": None, "--crash": None, "--format": None, "--mean-code": None}
    flags = {"--allow-unlisted": False, "--compressed": False}
    while args:
        option = args.pop(0)
        if option in values and args:
            values[option] = args.pop(0)
        elif option in flags:
            flags[option] = True
        else:
            print("usage: %s" % database_main.__doc__, file=sys.stderr)
            sys.exit(2)
    try:
        numbers = {key: None if value is None else int(value) for key, value in values.items() if key != "--database"}
    except ValueError:
        print("usage: %s" % database_main.__doc__, file=sys.stderr)
        sys.exit(2)
    if values["--database"] is None or (numbers["--crash"] is not None and numbers["--crash"] <= 0):
        print("usage: %s (STEP a positive number of bytes)" % database_main.__doc__, file=sys.stderr)
        sys.exit(2)
    try:
        check_database(values["--database"], DbOptions(flags["--allow-unlisted"], numbers["--crash"],
                                                       numbers["--format"], flags["--compressed"],
                                                       numbers["--mean-code"]))
    except Bad as why:
        print("error: %s" % why)
        sys.exit(1)


def main():
    args = sys.argv[1:]
    if "--database" in args:
        database_main(args)
        return
    numbers = {}
    for option in ("--format", "--raised-from", "--mean-code", "--crash"):
        numbers[option] = None
        if option in args:
            i = args.index(option)
            numbers[option] = int(args[i + 1])
            del args[i:i + 2]
    pending = []
    while "--pending-release" in args:
        i = args.index("--pending-release")
        pending += [text for text in args[i + 1].split(",") if text]
        del args[i:i + 2]
    flags = {}
    for option in ("--unclean", "--compressed", "--values", "--index-only", "--whole-part"):
        flags[option] = option in args
        if flags[option]:
            args.remove(option)
    if numbers["--crash"] is not None and numbers["--crash"] <= 0:
        sys.exit("--crash needs the growth step, a positive number of bytes")
    try:
        check(args[0], Options(numbers["--format"], flags["--unclean"], flags["--compressed"], flags["--values"],
                               numbers["--raised-from"], flags["--index-only"], flags["--whole-part"],
                               numbers["--mean-code"], numbers["--crash"], pending))
    except Bad as why:
        print("error: %s" % why)
        sys.exit(1)


if __name__ == "__main__":
    main()
