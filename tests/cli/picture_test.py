#!/usr/bin/env python3
"""--picture end to end: the page read back as text after real runs. Its
cells carry what lies at their bytes (whole, damaged, lost and salvaged
frames, unreadable bytes through a ddrescue mapfile, other bytes, two
recordings that take turns), its columns the damage of the frames in output
order; a merge shows its transfers; the page keeps its size from a small
source to a sparse 64 GiB image; and it is written, refused and named as the
report is.

picture_test.py CLI WORKDIR [unittest arguments]"""
import html
import os
import re
import shutil
import subprocess
import sys
import unittest

CLI = WORK = None
F = 144000
SEQ = 12000


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args], check=True,
                   cwd=WORK)


def clip(name, timecode, created, seconds=4):
    path = os.path.join(WORK, name)
    if not os.path.exists(path):
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=720x576:rate=25", "-f", "lavfi", "-i",
               "sine=frequency=440:sample_rate=48000", "-t", str(seconds), "-c:v", "dvvideo",
               "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le", "-ac", "2", "-timecode", timecode,
               "-metadata", f"creation_time={created}", "-f", "dv", name)
    with open(path, "rb") as f:
        data = f.read()
    return [bytearray(data[i:i + F]) for i in range(0, len(data), F)]


def mark_video(frame, sequences, blocks=20):
    """Video blocks marked in error (STA F) in each of the sequences."""
    for s in sequences:
        for k in range(blocks):
            at = s * SEQ + (7 + k + k // 15) * 80
            frame[at + 3] = 0xF0 | (frame[at + 3] & 0x0F)


def silence(frame, sequence, group=0):
    """One audio block of the error code."""
    at = sequence * SEQ + (6 + 16 * group) * 80
    frame[at + 8:at + 80] = bytes([0x80, 0x00]) * 36


def write(path, parts):
    with open(path, "wb") as f:
        for part in parts:
            f.write(part)


def folder(name):
    path = os.path.join(WORK, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


class Page:
    """What a page shows, read back: each section's cells and columns by
    their ids, each as its state, fill and tooltip."""
    ELEMENT = re.compile(r'<rect id="c(\d+)"[^>]* fill="([^"]+)" data-state="([^"]+)">'
                         r'<title>([^<]*)</title>')
    COLUMN = re.compile(r'<g id="f(\d+)"><title>([^<]*)</title>(.*?)</g>')

    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            self.text = f.read()
        self.sections = []
        for part in self.text.split("<section ")[1:]:
            heading = html.unescape(re.search(r"<h2>(.*?)</h2>", part).group(1))
            summary = html.unescape(re.search(r'<p class="summary">(.*?)</p>', part).group(1))
            error = re.search(r'<p class="error">(.*?)</p>', part)
            cell_bytes = re.search(r"The source's bytes, (\d+) to a cell", part)
            self.sections.append({
                "heading": heading, "summary": summary, "part": part,
                "error": html.unescape(error.group(1)) if error else None,
                "cell_bytes": int(cell_bytes.group(1)) if cell_bytes else None,
                "cells": {int(m[0]): (m[2], m[1], html.unescape(m[3]))
                          for m in self.ELEMENT.findall(part)},
                "columns": {int(m[0]): (html.unescape(m[1]), m[2])
                            for m in self.COLUMN.findall(part)},
                "rows": re.findall(r"<tr><td>(.*?)</td>", part)})

    def cell_at(self, section, offset):
        s = self.sections[section]
        return s["cells"][offset // s["cell_bytes"]]


def run(cwd, *args, code=None):
    proc = subprocess.run([CLI, *args], cwd=cwd, capture_output=True, timeout=900)
    if code is not None:
        assert proc.returncode == code, (proc.returncode, proc.stderr.decode())
    return proc


class Picture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(WORK, exist_ok=True)
        cls.tape = clip("a.dv", "10:00:00:00", "2003-07-19T21:04:00")
        cls.other = clip("b.dv", "15:30:00:00", "2004-01-02T08:00:00")

    def capture(self, c):
        """100 frame slots and a tail: frames, other bytes in slots 30-39,
        slot 70 damaged in odd sequences and in its audio, slot 50 behind an
        unreadable stretch smaller than a cell, that the mapfile tells of."""
        slots = []
        for slot in range(100):
            if 30 <= slot < 40:
                slots.append(bytes([0x5A]) * F)
                continue
            frame = bytearray(self.tape[slot - 10 if slot >= 40 else slot])
            if slot == 70:
                mark_video(frame, (1, 3, 5))
                silence(frame, 0)
            slots.append(bytes(frame))
        slots.append(bytes(57605))
        write(os.path.join(c, "tape.dv"), slots)
        size = 100 * F + 57605
        bad = (50 * F + 1000, 4096)
        write(os.path.join(c, "tape.map"), [
            f"# Mapfile\n0x0 +\n0x0 {hex(bad[0])} +\n{hex(bad[0])} {hex(bad[1])} -\n"
            f"{hex(bad[0] + bad[1])} {hex(size - bad[0] - bad[1])} +\n".encode()])
        return size

    def test_cells_and_columns_of_a_capture(self):
        c = folder("capture")
        size = self.capture(c)
        proc = run(c, "-n", "--mapfile", "tape.map", "--picture", "page.html", "tape.dv", code=1)
        page = Page(os.path.join(c, "page.html"))
        [s] = page.sections
        self.assertEqual(s["heading"], "tape.dv")
        self.assertEqual(len(s["cells"]), 1024)
        self.assertEqual(s["cell_bytes"], -(-size // 1024))
        cell = lambda offset: page.cell_at(0, offset)  # noqa: E731
        for offset, state in [(0, "whole frames"), (35 * F, "no DV"),
                              (50 * F + 1000, "unreadable"), (50 * F + 100000, "lost frame"),
                              (70 * F + 70000, "damaged frame"), (99 * F, "whole frames"),
                              (size - 1, "no DV")]:
            self.assertEqual(cell(offset)[0], state, (offset, cell(offset)))
        self.assertIn("4096 bytes unreadable", cell(50 * F + 1000)[2])
        self.assertIn("1 whole frame of recording 1", cell(0)[2])
        self.assertRegex(s["cells"][1023][2], rf"^bytes \d+\u2013{size - 1}: no DV$")
        # Written in order: slots 0-29, 40-49, then 51-99: slot 70 is frame 59 of 89.
        worst = s["columns"][59 * 720 // 89][0]
        self.assertIn("worst frame 59: 0 video blocks in even sequences, 60 in odd, "
                      "1 audio block", worst)
        self.assertIn("1 frame missing", s["columns"][40 * 720 // 89][0])
        self.assertIn("recording 1 begins", s["columns"][0][0])
        # What the run said of the source, and the recording as --list lists it.
        failure, summary = [line.split(": ", 2)[2] for line in proc.stderr.decode().splitlines()]
        self.assertEqual((s["summary"], s["error"]), ("failed: " + summary, failure))
        self.assertIn("1 frame missing by timecode", summary)
        self.assertEqual(s["rows"], ["1"])
        self.assertIn("<td>89</td><td>1</td><td>tape.dv</td>", s["part"])

    def test_salvaged_frames_and_recordings_that_take_turns(self):
        c = folder("turns")
        size = self.capture(c)
        run(c, "-n", "--salvage", "--mapfile", "tape.map", "--picture", "salvaged.html",
            "tape.dv", code=1)
        page = Page(os.path.join(c, "salvaged.html"))
        self.assertEqual(page.cell_at(0, 50 * F + 100000)[0], "salvaged frame")
        self.assertEqual(page.cell_at(0, size - 1)[0], "no DV")
        self.assertIn("1 frame salvaged", page.sections[0]["columns"][40 * 720 // 90][0])
        self.assertIn("<circle", page.sections[0]["columns"][40 * 720 // 90][1])

        # Two frames of one recording, two of the other, and so on.
        write(os.path.join(c, "turns.dv"),
              [bytes(self.tape[i // 4 * 2 + i % 2] if i % 4 < 2 else self.other[i // 4 * 2 + i % 2])
               for i in range(80)])
        proc = run(c, "-n", "--split", "recording", "--list", "--picture", "turns.html",
                   "turns.dv", code=0)
        page = Page(os.path.join(c, "turns.html"))
        fills = [page.cell_at(0, slot * F + F // 2) for slot in range(4)]
        self.assertEqual([f[0] for f in fills], ["whole frames"] * 4)
        self.assertEqual(fills[0][1], fills[1][1])
        self.assertNotEqual(fills[1][1], fills[2][1])
        self.assertIn("of recording 2", fills[2][2])
        s = page.sections[0]
        self.assertEqual(s["rows"], ["1", "2"])
        listed = [line.split("\t") for line in proc.stdout.decode().splitlines()]
        for line in listed:
            self.assertIn("".join(f"<td>{html.escape(v)}</td>" for v in line), s["part"])
        self.assertIn("recording 1 begins", s["columns"][0][0])
        self.assertIn("recording 2 begins", s["columns"][360][0])

    def test_a_merge_shows_its_transfers(self):
        c = folder("merge")
        first = [bytearray(f) for f in self.tape]
        second = [bytearray(f) for f in self.tape]
        mark_video(first[10], (0, 2))
        mark_video(second[60], (1,))
        write(os.path.join(c, "one.dv"), first)
        write(os.path.join(c, "two.dv"), second)
        run(c, "--merge", "tape", "--picture", "merge.html", "one.dv", "two.dv", code=0)
        page = Page(os.path.join(c, "merge.html"))
        self.assertEqual([s["heading"] for s in page.sections], ["one.dv", "two.dv", "merge tape"])
        merged = page.sections[2]
        self.assertEqual(merged["summary"], "restored: 100 frames, 0 damaged blocks left")
        self.assertEqual(merged["rows"][:2], ["one.dv", "two.dv"])
        self.assertEqual(page.cell_at(0, 10 * F)[0], "damaged frame")
        self.assertEqual(page.cell_at(1, 60 * F)[0], "damaged frame")

    def test_page_size_does_not_grow_with_the_source(self):
        """Printed: the page of 50 MB and of a sparse 64 GiB image, each
        with frames at its start and halfway."""
        c = folder("sizes")
        frames = b"".join(bytes(f) for f in self.tape[:40])
        sizes = {}
        for name, size in [("small.img", 50_000_000), ("big.img", 64 << 30)]:
            path = os.path.join(c, name)
            with open(path, "wb") as f:
                f.truncate(size)
                f.write(frames[:20 * F])
                f.seek(size // 2 // 512 * 512)
                f.write(frames[20 * F:])
            run(c, "-n", "-q", "--picture", name + ".html", name, code=0)
            os.remove(path)
            sizes[name] = os.path.getsize(os.path.join(c, name + ".html"))
            page = Page(os.path.join(c, name + ".html"))
            states = [page.cell_at(0, at)[0] for at in (0, size // 2 // 512 * 512, size // 4)]
            self.assertEqual(states, ["whole frames", "whole frames", "no DV"])
        print(f"page bytes: 50 MB image {sizes['small.img']}, 64 GiB image {sizes['big.img']}, "
              f"ratio {sizes['big.img'] / sizes['small.img']:.3f}", file=sys.stderr)
        self.assertAlmostEqual(sizes["big.img"] / sizes["small.img"], 1, delta=0.05)

    def test_written_and_refused_as_the_report_is(self):
        c = folder("refused")
        write(os.path.join(c, "tape.avi"), [bytes(f) for f in self.tape[:5]])
        write(os.path.join(c, "tape.map"), [f"0 +\n0 {5 * F} +\n".encode()])
        os.mkdir(os.path.join(c, "dir"))
        cases = [
            (["--picture", "tape.avi"], 1, "tape.avi: the picture would overwrite a source"),
            (["--picture", "r.json", "--report", "r.json"], 1,
             "r.json: the picture would overwrite the report"),
            (["--picture", "tape.dv"], 1,
             "tape.dv: the picture would take the name of the output of tape.avi"),
            (["--picture", "dir"], 1, "dir: the picture's name is a folder"),
            (["--picture", "tape.map", "--mapfile", "tape.map"], 1,
             "tape.map: the picture would overwrite the mapfile tape.map"),
            (["--picture", "-", "--list"], 2, "--list and --picture - would both write standard"),
            (["--picture", ""], 2, "the picture's file name is empty"),
        ]
        for args, code, message in cases:
            with self.subTest(args):
                proc = run(c, *args, "tape.avi", code=code)
                self.assertIn(message, proc.stderr.decode())
                self.assertEqual(sorted(os.listdir(c)), ["dir", "tape.avi", "tape.map"])
        # An old page is replaced whole, and nothing else is left.
        write(os.path.join(c, "page.html"), [b"old"])
        run(c, "-n", "--picture", "page.html", "tape.avi", code=0)
        self.assertEqual(sorted(os.listdir(c)), ["dir", "page.html", "tape.avi", "tape.map"])
        self.assertIn("<h2>tape.avi</h2>", Page(os.path.join(c, "page.html")).text)
        proc = run(c, "-n", "-q", "--picture", "-", "tape.avi", code=0)
        self.assertTrue(proc.stdout.startswith(b"<!DOCTYPE html>"))
        self.assertTrue(proc.stdout.endswith(b"</html>\n"))


if __name__ == "__main__":
    CLI, WORK = map(os.path.abspath, sys.argv[1:3])
    unittest.main(argv=sys.argv[:1] + sys.argv[3:])
