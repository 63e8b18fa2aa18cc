#!/usr/bin/env python3
"""Recordings on ffmpeg-made DV: clips joined back to back (raw and in AVI)
split exactly at the joins; pauses, REC START and timecode split; lost and
garbled packs, a lone wrong frame and cut-out frames split nothing; damage
marks are counted; --list -n previews what --split recording writes;
interleaved clips each keep their own frames; foreign data between clips
loses no frames where unreadable bytes do; 525/60 timecode runs through
midnight.

ffmpeg's DV muxer rewrites every frame's packs, so each clip is made once and
joined and edited here, byte by byte.

recordings_test.py CLI WORKDIR"""
import json
import os
import random
import shutil
import subprocess
import sys
import unittest

CLI = WORK = None
SEQ = 12000
FRAME = {"625-50": 144000, "525-60": 120000}


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args], check=True,
                   cwd=WORK)


def clip(name, timecode, created, system="625-50", seconds=2):
    size, rate, pix = (("720x576", "25", "yuv420p") if system == "625-50"
                       else ("720x480", "30000/1001", "yuv411p"))
    ffmpeg("-f", "lavfi", "-i", f"testsrc=size={size}:rate={rate}", "-f", "lavfi", "-i",
           "sine=frequency=440:sample_rate=48000", "-t", str(seconds), "-c:v", "dvvideo",
           "-pix_fmt", pix, "-c:a", "pcm_s16le", "-ac", "2", "-timecode", timecode,
           "-metadata", f"creation_time={created}", "-f", "dv", name)
    data = read(name)
    n = FRAME[system]
    return [bytearray(data[i:i + n]) for i in range(0, len(data), n)]


def read(name):
    with open(os.path.join(WORK, name), "rb") as f:
        return f.read()


def write(name, *parts):
    with open(os.path.join(WORK, name), "wb") as f:
        for part in parts:
            f.write(part)


def pack_slots(frame, sequences=None):
    """Offsets of every pack of the frame: six in each subcode block, fifteen
    in each VAUX block, one in each audio block."""
    for s in sequences if sequences is not None else range(len(frame) // SEQ):
        base = s * SEQ
        for b in (1, 2):
            yield from (base + b * 80 + 6 + 8 * n for n in range(6))
        for b in (3, 4, 5):
            yield from (base + b * 80 + 3 + 5 * n for n in range(15))
        yield from (base + (6 + 16 * j) * 80 + 3 for j in range(9))


def edit_packs(frame, types, change, sequences=None):
    for at in pack_slots(frame, sequences):
        if frame[at] in types:
            frame[at:at + 5] = change(bytes(frame[at:at + 5]))


EMPTY = lambda _: b"\xff" * 5
DATES = (0x62, 0x63, 0x52, 0x53)


def rec_start(frame):
    edit_packs(frame, (0x51,), lambda p: p[:2] + bytes([p[2] & 0x7F]) + p[3:])


def video_block(frame, s, k):
    return s * SEQ + (7 + k + k // 15) * 80


def audio_block(frame, s, j):
    return s * SEQ + (6 + 16 * j) * 80


def joined(frames):
    return b"".join(frames)


class Recordings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        cls.a = clip("a.dv", "09:59:58:00", "2003-07-19T21:04:00")
        cls.b = clip("b.dv", "01:00:00:00", "2005-01-02T10:00:00")
        # Goes on from a's 25th frame by timecode, ten minutes later by the clock.
        cls.later = clip("later.dv", "09:59:59:00", "2003-07-19T21:14:01")
        cls.ntsc = clip("ntsc.dv", "00:00:59;28", "2004-05-06T07:08:09", "525-60")

    def run_cli(self, source, *args, system="625-50", status=0, keep=False):
        out = os.path.join(WORK, "out-" + source)
        if not keep:
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
        proc = subprocess.run([CLI, "-q", "-o", out, "--system", system, "--report",
                               os.path.join(WORK, "report.jsonl"), *args, source], cwd=WORK,
                              capture_output=True)
        self.assertEqual(proc.returncode, status, proc.stderr.decode())
        [report] = [json.loads(line) for line in read("report.jsonl").decode().splitlines()]
        return report, out, proc.stdout.decode()

    def split(self, source, expected, system="625-50"):
        """Splits source and checks that the files are the expected clips,
        in order, byte for byte, named after their first frame's date."""
        report, out, _ = self.run_cli(source, "--split", "recording", system=system)
        files = [r["output"] for r in report["recordings"]]
        self.assertEqual([r["frames"] for r in report["recordings"]],
                         [len(e) // FRAME[system] for e in expected])
        for path, data in zip(files, expected):
            with open(path, "rb") as f:
                self.assertTrue(f.read() == data, path)
        self.assertEqual(sorted(os.listdir(out)), sorted(os.path.basename(f) for f in files))
        return report

    def test_joined_clips_split_at_the_joins(self):
        a, b = joined(self.a), joined(self.b)
        junk = random.Random(1).randbytes(99_999)
        write("ab.dv", a, b)
        write("a-junk-b.bin", junk, a, junk, b, junk)
        ffmpeg("-f", "dv", "-i", "ab.dv", "-c", "copy", "ab.avi")
        for source in ("ab.dv", "a-junk-b.bin", "ab.avi"):
            with self.subTest(source):
                report = self.split(source, [a, b])
                self.assertEqual([os.path.basename(r["output"]) for r in report["recordings"]],
                                 [source.split(".")[0] + ".2003-07-19_21-04-00.dv",
                                  source.split(".")[0] + ".2005-01-02_10-00-00.dv"])
                first, second = report["recordings"]
                self.assertEqual((first["start"], first["end"]),
                                 ({"recorded": "2003-07-19T21:04:00", "timecode": "09:59:58:00"},
                                  {"recorded": "2003-07-19T21:04:01", "timecode": "09:59:59:24"}))
                self.assertEqual((second["output_offset"], second["rec_start"]), (7_200_000, False))

    def test_pauses_rec_start_and_lost_dates_split(self):
        a, b, later = self.a, self.b, self.later
        marked = [bytearray(f) for f in a]
        rec_start(marked[30])
        paused_marked = [bytearray(f) for f in later[:25]]
        rec_start(paused_marked[0])
        undated = [bytearray(f) for f in a + b]
        for f in undated:
            edit_packs(f, DATES, EMPTY)
        cases = [("pause", a[:25] + later[:25], [25]),
                 ("pause with REC START", a[:25] + paused_marked, [25]),
                 ("REC START alone", marked, [30]),
                 ("no dates: by timecode", undated, [50])]
        for name, frames, cuts in cases:
            with self.subTest(name):
                write("case.dv", *frames)
                bounds = [0] + cuts + [len(frames)]
                report = self.split("case.dv", [joined(frames[x:y])
                                                for x, y in zip(bounds, bounds[1:])])
                self.assertEqual([r["rec_start"] for r in report["recordings"]][1:],
                                 [name != "pause" and name != "no dates: by timecode"] * len(cuts))
        self.assertEqual([os.path.basename(r["output"]) for r in report["recordings"]],
                         ["case.001.dv", "case.002.dv"])

    def test_damage_to_packs_and_lost_frames_split_nothing(self):
        sparse = [bytearray(f) for f in self.a]
        for f in sparse:
            edit_packs(f, (0x13, 0x62, 0x63, 0x50, 0x51, 0x52, 0x53), EMPTY, range(11))
        blank = [bytearray(f) for f in self.a]
        edit_packs(blank[20], (0x13, 0x50, 0x51) + DATES, EMPTY)
        wrong = [bytearray(f) for f in self.a]
        edit_packs(wrong[20], (0x62, 0x52), lambda p: p[:4] + b"\x99")
        cut = self.a[:20] + self.a[30:]
        for name, frames in [("packs in one sequence of twelve", sparse),
                             ("a frame without packs", blank), ("a lone wrong date", wrong),
                             ("ten frames cut out", cut)]:
            with self.subTest(name):
                write("case.dv", *frames)
                report = self.split("case.dv", [joined(frames)])
                self.assertEqual(report["recordings"][0]["start"]["recorded"],
                                 "2003-07-19T21:04:00")
                # The frames its timecode spans and it does not hold.
                self.assertEqual(report["recordings"][0]["missing_frames"],
                                 10 if name == "ten frames cut out" else 0)
        # The clip's own frames against the packs of only its last sequence.
        write("sparse.dv", *sparse)
        self.assertEqual(self.run_cli("sparse.dv", "-n", "-l")[2],
                         self.run_cli("a.dv", "-n", "-l")[2].replace("a.dv", "sparse.dv"))

    def test_damage_marks_are_counted(self):
        frames = [bytearray(f) for f in self.a]
        expected = {}
        # Concealed: STA 2, 4, 6, A, C, E; errors: every other non-zero value.
        for n, (frame, stas) in enumerate([(5, [2, 4, 6, 0xA, 0xC, 0xE]), (9, [7, 0xF, 1, 8]),
                                           (33, [0xE, 3])]):
            for i, sta in enumerate(stas):
                at = video_block(frames[frame], i % 12, 10 * i) + 3
                frames[frame][at] = sta << 4 | frames[frame][at] & 0x0F
            concealed = sum(s in (2, 4, 6, 0xA, 0xC, 0xE) for s in stas)
            expected[frame] = [concealed, len(stas) - concealed, 0]
        for s, j in [(0, 0), (4, 8), (11, 3)]:
            at = audio_block(frames[20], s, j) + 8
            frames[20][at:at + 72] = b"\x80\x00" * 36
        expected[20] = [0, 0, 3]
        write("damaged.dv", *frames)
        ffmpeg("-f", "dv", "-i", "damaged.dv", "-c", "copy", "damaged.avi")
        for source in ("damaged.dv", "damaged.avi"):
            with self.subTest(source):
                report, _, _ = self.run_cli(source)
                self.assertEqual(read(report["output"]), joined(frames))
                self.assertEqual(
                    {d["frame"]: [d["video_concealed"], d["video_errors"], d["audio_errors"]]
                     for d in report["damage"]}, expected)
                self.assertEqual([(r["frames"], r["damaged_frames"]) for r in report["recordings"]],
                                 [(50, 4)])

    def test_525_60_drop_frame_timecode(self):
        undated = [bytearray(f) for f in self.ntsc]
        for f in undated:
            edit_packs(f, DATES, EMPTY)
        write("ntsc-undated.dv", *undated)
        for source in ("ntsc.dv", "ntsc-undated.dv"):
            with self.subTest(source):
                report = self.split(source, [joined(undated if "undated" in source
                                                    else self.ntsc)], system="525-60")
                [recording] = report["recordings"]
                # Frame k > 1 from 00:00:59;28 is number k of minute one, whose
                # numbers 0 and 1 are dropped.
                last = len(self.ntsc) - 1
                self.assertEqual((recording["start"]["timecode"], recording["end"]["timecode"]),
                                 ("00:00:59:28", f"00:01:{last // 30:02}:{last % 30:02}"))
        self.assertEqual(recording["start"]["recorded"], None)
        self.assertEqual(os.path.basename(recording["output"]), "ntsc-undated.001.dv")

    def test_interleaved_recordings_each_get_their_own_frames(self):
        a, b = self.a, self.b
        for run in (1, 7):
            with self.subTest(f"runs of {run}"):
                frames = [f for at in range(0, len(a), run) for f in a[at:at + run] + b[at:at + run]]
                write("interleaved.dv", *frames)
                report = self.split("interleaved.dv", [joined(a), joined(b)])
                self.assertEqual([r["start"]["timecode"] for r in report["recordings"]],
                                 ["09:59:58:00", "01:00:00:00"])
                self.assertEqual([r["output_offset"] for r in report["recordings"]],
                                 [0, len(joined(a))])
                # Without --split the file keeps the source's order, and each
                # stretch of a recording is listed as a recording of its own.
                report, _, _ = self.run_cli("interleaved.dv")
                self.assertEqual(read(report["output"]), joined(frames))
                pieces = report["recordings"]
                self.assertEqual(len(pieces), 2 * len(a) // run + (len(a) % run > 0) * 2)
                self.assertEqual([(r["frames"], r["output_offset"]) for r in pieces[:2]],
                                 [(run, 0), (run, run * FRAME["625-50"])])
                self.assertEqual({r["start"]["recorded"][:4] for r in pieces[::2]}, {"2003"})
                self.assertEqual({r["start"]["recorded"][:4] for r in pieces[1::2]}, {"2005"})

    def test_foreign_data_loses_no_frames(self):
        # Ten seconds after a ends, a second recording whose timecode starts
        # over: 40 MB of other files between them are no lost frames that
        # would let the clock run on.
        again = clip("again.dv", "09:59:58:00", "2003-07-19T21:04:12")
        write("apart.bin", joined(self.a), random.Random(2).randbytes(40_000_000), joined(again))
        report = self.split("apart.bin", [joined(self.a), joined(again)])
        self.assertEqual([r["start"]["recorded"] for r in report["recordings"]],
                         ["2003-07-19T21:04:00", "2003-07-19T21:04:12"])

    def test_frames_lost_are_unreadable_ones_only(self):
        # By timecode alone: ten frames' bytes that could not be read were
        # ten frames of the recording; ten frames' worth of other bytes
        # were no frames of it.
        undated = [bytearray(f) for f in self.a]
        for f in undated:
            edit_packs(f, DATES, EMPTY)
        size = FRAME["625-50"]
        write("holed.img", *undated)
        write("holed.map", f"0x0 +\n0x0 0x{20 * size:x} +\n0x{20 * size:x} 0x{10 * size:x} -\n"
                           f"0x{30 * size:x} 0x{20 * size:x} +\n".encode())
        report, _, _ = self.run_cli("holed.img", "--mapfile", "holed.map", status=1)
        self.assertEqual([r["frames"] for r in report["recordings"]], [40])
        write("foreign.bin", *undated[:20], random.Random(3).randbytes(10 * size), *undated[30:])
        report, _, _ = self.run_cli("foreign.bin")
        self.assertEqual([r["frames"] for r in report["recordings"]], [20, 20])

    def test_frames_cut_by_foreign_bytes_are_lost_and_split_nothing(self):
        # By timecode alone, as a capture without date packs: each frame cut
        # by a few bytes of junk is a frame lost, so the timecode's gap there
        # is explained and the recordings stay two.
        undated = [bytearray(f) for f in self.a + self.b]
        for f in undated:
            edit_packs(f, DATES, EMPTY)
        cut = {7: 31_000, 20: 100, 33: 143_921, 71: 60_001}
        junk = random.Random(4).randbytes(13)
        parts, lost, at = [], [], 0
        for i, f in enumerate(undated):
            if i in cut:
                lost.append(at)
                f = f[:cut[i]] + junk + f[cut[i]:]
            parts.append(f)
            at += len(f)
        write("cut.dv", *parts)
        kept = [f for i, f in enumerate(undated) if i not in cut]
        report = self.split("cut.dv", [joined(kept[:47]), joined(kept[47:])])
        self.assertEqual([x["source_offset"] for x in report["lost_frames"]], lost)
        proc = subprocess.run([CLI, "-n", "cut.dv"], cwd=WORK, capture_output=True)
        self.assertIn(b"96 frames", proc.stderr)
        self.assertIn(b"4 frames lost", proc.stderr)

    def test_the_parts_of_two_clips_are_no_frame(self):
        # A fragment of a ends and one of b resumes at the same byte of a
        # frame, inside sequence 3: every identification fits across the
        # cut, the packs on either side tell two clips.
        size, q = FRAME["625-50"], 3 * SEQ + 1000
        write("spliced.dv", joined(self.a)[:20 * size + q], joined(self.b)[30 * size + q:])
        report = self.split("spliced.dv", [joined(self.a[:20]), joined(self.b[31:])])
        self.assertEqual([x["source_offset"] for x in report["lost_frames"]], [20 * size])

    def test_one_wrong_value_at_either_end_splits_nothing(self):
        def year(p):
            return p[:4] + b"\x99"

        def second_ahead(p):
            seconds = (p[2] >> 4 & 7) * 10 + (p[2] & 15) + 1
            return p[:2] + bytes([p[2] & 0x80 | seconds // 10 << 4 | seconds % 10]) + p[3:]

        for name, types, change in [("a wrong year", (0x62, 0x52), year),
                                    ("a time a second ahead", (0x63, 0x53), second_ahead)]:
            for at in (0, 20, len(self.a) - 1):
                with self.subTest(f"{name} at frame {at}"):
                    frames = [bytearray(f) for f in self.a]
                    edit_packs(frames[at], types, change)
                    write("case.dv", *frames)
                    [recording] = self.split("case.dv", [joined(frames)])["recordings"]
                    # A last frame a second ahead may well be right.
                    self.assertEqual(recording["start"]["recorded"], "2003-07-19T21:04:00")
                    # The first frame's own timecode, where its timecode is right.
                    self.assertEqual(recording["start"]["timecode"], "09:59:58:00")
                    self.assertIn(recording["end"]["recorded"],
                                  ("2003-07-19T21:04:01", "2003-07-19T21:04:02"))

    def test_525_60_timecode_through_midnight(self):
        for name, timecode in [("drop-frame", "23:59:59;15"), ("non-drop-frame", "23:59:59:15")]:
            with self.subTest(name):
                frames = clip(f"midnight-{name}.dv", timecode, "2004-05-06T23:59:59", "525-60", 1)
                [recording] = self.split(f"midnight-{name}.dv", [joined(frames)],
                                         system="525-60")["recordings"]
                self.assertEqual(recording["end"]["timecode"][:8], "00:00:00")

    def test_list_previews_what_split_writes(self):
        write("abab.dv", *(self.a + self.b + self.a))
        preview, out, listed = self.run_cli("abab.dv", "-n", "-l", "--split", "recording")
        self.assertEqual(os.listdir(out), [])
        self.assertEqual(preview["status"], "dry-run")
        report, _, written = self.run_cli("abab.dv", "-l", "--split", "recording")
        self.assertEqual(listed, written)
        lines = [line.split("\t") for line in written.splitlines()]
        self.assertEqual([line[:7] for line in lines],
                         [["1", "2003-07-19 21:04:00", "09:59:58:00", "09:59:59:24", "00:00:02.00",
                           "50", "0"],
                          ["2", "2005-01-02 10:00:00", "01:00:00:00", "01:00:01:24", "00:00:02.00",
                           "50", "0"],
                          ["3", "2003-07-19 21:04:00", "09:59:58:00", "09:59:59:24", "00:00:02.00",
                           "50", "0"]])
        # The third takes the first's name with -2.
        self.assertEqual([line[7] for line in lines], [r["output"] for r in report["recordings"]])
        self.assertTrue(lines[2][7].endswith("abab.2003-07-19_21-04-00-2.dv"))
        # An existing recording file is refused without --force, kept with the frames.
        failed, out, _ = self.run_cli("abab.dv", "--split", "recording", status=1, keep=True)
        self.assertEqual(failed["status"], "failed")
        self.assertEqual(read(failed["output"]), joined(self.a + self.b + self.a))


if __name__ == "__main__":
    CLI, WORK = (os.path.abspath(a) for a in sys.argv[1:3])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
