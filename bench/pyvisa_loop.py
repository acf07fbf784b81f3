#!/usr/bin/python3
"""The switching loop a user would otherwise write: pyvisa with its pure-Python backend
(pyvisa-py), building the same relay-state frames (QL712) and route texts (QL713B) in Python,
against KELVOR_OpMatrix called through ctypes in the same process, on the same instruments of
kelvor-sim (run under tests/e2e/with_sim.sh; scripts/bench.sh does).

The two variants run alternately (library first in one iteration, Python first in the next) so
that machine noise hits both. Each run gives the mean time per call of each variant; the result
is the median over the runs, and the ratio Python / library.

    pyvisa_loop.py --library build/libkelvor.so [--frames FILE] [--runs 5] [--seconds 1.0]

--frames names the QL712 frames the C++ benchmark wrote (KELVOR_BENCH_FRAMES): the frames built
here must be byte for byte the same, or the script stops with status 1. Prints one JSON object.
Exit status 77 when pyvisa is missing."""
import argparse
import ctypes
import json
import os
import statistics
import struct
import sys
import time

try:
    import pyvisa
except ImportError:
    print("pyvisa is not installed", file=sys.stderr)
    sys.exit(77)

QL712, QL713B = 0x043A, 0x044B


# ---- What the user writes: the QL712 relay maps and frames, the QL713B route text ----------

ROWS_712, BOARDS_712, COLUMNS_712, WORDS_712, GROUPS_712 = 16, 21, 96, 49, 4


def z8143_crosspoint(r, k):
    """(word, bit) of the crosspoint relay of row r (0-3 within its group), board column k."""
    even = k % 2 == 0
    quarter = k // 24
    if quarter == 0:
        stored = 8 - r if even else 1 + r
    elif quarter == 1:
        stored = 1 + 2 * r if even else 2 + 2 * r
    elif quarter == 2:
        stored = 2 + 2 * r if even else 1 + 2 * r
    else:
        stored = 4 - r if even else 5 + r
    return k // 2, stored - 1


CROSSPOINT_712 = [[z8143_crosspoint(r, k) for k in range(COLUMNS_712)] for r in range(4)]


def ql712_frames(words, slot_order):
    """The four relay-state frames (one per row group) of a crosspoint pattern."""
    width = BOARDS_712 * COLUMNS_712
    points = ROWS_712 * width
    grid = [[0] * (WORDS_712 * GROUPS_712) for _ in range(BOARDS_712)]
    for j, value in enumerate(words):
        while value:
            low = value & -value
            p = 32 * j + low.bit_length() - 1
            value ^= low
            if p >= points:
                break
            row, in_row = divmod(p, width)
            segment, column = divmod(in_row, COLUMNS_712)
            board = slot_order[segment]
            if board < 0:
                continue
            group, r = divmod(row, 4)
            base = group * WORDS_712
            word, bit = CROSSPOINT_712[r][column]
            grid[board][base + word] |= 1 << bit
            grid[board][base + 48] |= 1 << (4 + r)  # the row's shared relay
    frames = []
    for group in range(GROUPS_712):
        payload = []
        for board in range(BOARDS_712):
            block = grid[board][group * WORDS_712:(group + 1) * WORDS_712]
            payload.extend(reversed(block))
        header = struct.pack("<HH", 0x0013 | group << 8, 2 * len(payload))
        frames.append(header + struct.pack("<%dH" % len(payload), *payload))
    return frames


def ql713b_text(words, rows=10, columns=12):
    positions = []
    for j, value in enumerate(words[:4]):
        for k in range(32):
            p = 32 * j + k
            if value >> k & 1 and p < rows * columns:
                positions.append("%d!%d" % (p % columns + 1, p // columns + 1))
    if positions:
        text = ":ROUTe:CLOSe:RELAystate:Reset\n:ROUTe:CLOSe (@" + ",".join(positions) + ")\n"
    else:
        text = ":ROUTe:CLOSe:RELAystate:Reset\n:ROUTe:OPEN:ALL\n"
    return (text + "*OPC?\n:SYSTem:ERRor:COUNt?\n").encode()


def pattern(point_count, pattern_words, fill):
    words = [0] * pattern_words
    step = 1 if fill == "full" else max(point_count // 16, 1)
    for p in range(0, point_count, step):
        words[p // 32] |= 1 << (p % 32)
    return words


class PyvisaUser:
    def __init__(self, rm, resource):
        self.instrument = rm.open_resource(resource)
        self.instrument.timeout = 5000

    def frames(self, words, slot_order):
        for frame in ql712_frames(words, slot_order):
            self.instrument.write_raw(frame)
            self.instrument.read_raw()

    def route(self, words):
        self.instrument.write_raw(ql713b_text(words))
        reply = self.instrument.read_raw()
        if reply.count(b"\n") < 2:  # the error count came as a reply of its own
            self.instrument.read_raw()


# ---- The library through ctypes ---------------------------------------------------------------

class Entry(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("resourceName", ctypes.c_char * 64), ("modelCode", ctypes.c_uint16)]


class Library:
    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        entries = (Entry * 32)()
        count = ctypes.c_int32(0)
        status = self.lib.KELVOR_FindRsrc(entries, ctypes.byref(count))
        if status != 0 or count.value <= 0:
            sys.exit("search failed: status %d, %d instruments" % (status, count.value))
        self.found = {entries[i].modelCode: entries[i].resourceName.decode()
                      for i in range(count.value)}

    def ready(self, model):
        session = ctypes.c_uint32(0)
        if self.lib.KELVOR_Connect(self.found[model].encode(), ctypes.byref(session)) != 0:
            sys.exit("connect failed")
        opened = ctypes.c_int32(-1)
        self.lib.KELVOR_Init(session, 0)
        if self.lib.KELVOR_OpenSpecifiedCard(session, 0, ctypes.byref(opened)) != 0:
            sys.exit("card open failed")
        if self.lib.KELVOR_Init(session, 0) != 0:
            sys.exit("init failed")
        return session.value

    def op_matrix(self, session, words_array, count):
        status = self.lib.KELVOR_OpMatrix(ctypes.c_uint32(session), 0, words_array,
                                          ctypes.c_uint32(count))
        if status != 0:
            sys.exit("KELVOR_OpMatrix: %d" % status)


def measure(library_call, python_call, runs, seconds):
    """Per run: alternate the two variants until `seconds` have passed; mean time per call."""
    library_means, python_means = [], []
    for _ in range(runs):
        library_total = python_total = 0.0
        iterations = 0
        deadline = time.perf_counter() + seconds
        library_first = True
        while iterations < 3 or time.perf_counter() < deadline:
            for run_library in ((True, False) if library_first else (False, True)):
                start = time.perf_counter()
                (library_call if run_library else python_call)()
                elapsed = time.perf_counter() - start
                if run_library:
                    library_total += elapsed
                else:
                    python_total += elapsed
            library_first = not library_first
            iterations += 1
        library_means.append(library_total / iterations * 1e6)
        python_means.append(python_total / iterations * 1e6)
    library_us = statistics.median(library_means)
    python_us = statistics.median(python_means)
    return {"library_us": library_us, "pyvisa_us": python_us, "ratio": python_us / library_us,
            "runs": runs, "library_runs_us": library_means, "pyvisa_runs_us": python_means}


def check_frames(path, slot_order):
    expected = {}
    with open(path) as f:
        for line in f:
            fill, hexbytes = line.split()
            expected.setdefault(fill, []).append(bytes.fromhex(hexbytes))
    for fill, frames in expected.items():
        mine = ql712_frames(pattern(ROWS_712 * BOARDS_712 * COLUMNS_712, 1008, fill), slot_order)
        if mine != frames:
            sys.exit("the Python %s frames differ from the library's" % fill)
    return sorted(expected)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", required=True)
    parser.add_argument("--frames")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=1.0)
    args = parser.parse_args()

    slot_order = list(range(BOARDS_712))  # every slot of the default bench is fitted
    checked = check_frames(args.frames, slot_order) if args.frames else []

    library = Library(args.library)
    rm = pyvisa.ResourceManager("@py")
    result = {"pyvisa": pyvisa.__version__, "frames_checked": checked, "cases": {}}
    session712 = library.ready(QL712)
    user712 = PyvisaUser(rm, library.found[QL712])
    session713b = library.ready(QL713B)
    user713b = PyvisaUser(rm, library.found[QL713B])

    for fill in ("full", "sparse"):
        words = pattern(ROWS_712 * BOARDS_712 * COLUMNS_712, 1008, fill)
        array = (ctypes.c_uint32 * len(words))(*words)
        result["cases"]["QL712/" + fill] = measure(
            lambda: library.op_matrix(session712, array, len(words)),
            lambda: user712.frames(words, slot_order), args.runs, args.seconds)
    for fill in ("full", "sparse"):
        words = pattern(120, 4, fill)
        array = (ctypes.c_uint32 * len(words))(*words)
        result["cases"]["QL713B/" + fill] = measure(
            lambda: library.op_matrix(session713b, array, len(words)),
            lambda: user713b.route(words), args.runs, args.seconds)
    rm.close()
    print(json.dumps(result, indent=1))


if __name__ == "__main__":
    main()
