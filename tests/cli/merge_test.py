#!/usr/bin/env python3
"""kelmarin-cli --merge on transfers of one ffmpeg-made tape, damaged as decks
damage them: blocks concealed or in error, audio of the error code, slots
damaged in every transfer, a late start with dropped and repeated frames, an
early stop with twenty frames that lost every pack and a misread timecode, an
unmarked byte error, different containers after junk. The merge must hold
every tape frame once and in order, every block some transfer held as the
tape's, exactly the damage of every transfer left and still marked; a
transfer of another tape is left out; --split recording gives the two
recordings.

merge_test.py CLI FAULT_LIBRARY WORKDIR"""
import json
import os
import random
import resource
import shutil
import signal
import subprocess
import sys
import time
import unittest

CLI = FAULT = WORK = None
FRAME = 144000
SEQ = 12000


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args], check=True,
                   cwd=WORK)


def clip(name, timecode, created, seconds, pattern="testsrc"):
    ffmpeg("-f", "lavfi", "-i", f"{pattern}=size=720x576:rate=25", "-f", "lavfi", "-i",
           "sine=frequency=440:sample_rate=48000", "-t", str(seconds), "-c:v", "dvvideo",
           "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le", "-ac", "2", "-timecode", timecode,
           "-metadata", f"creation_time={created}", "-f", "dv", name)
    data = read(name)
    return [bytearray(data[i:i + FRAME]) for i in range(0, len(data), FRAME)]


def read(name):
    with open(os.path.join(WORK, name), "rb") as f:
        return f.read()


def write(name, *parts):
    with open(os.path.join(WORK, name), "wb") as f:
        for part in parts:
            f.write(part)


def video_block(s, v):
    """Offset of video block v (0-134) of sequence s."""
    return s * SEQ + (6 + 16 * (v // 15) + 1 + v % 15) * 80


def audio_block(s, g):
    return s * SEQ + (6 + 16 * g) * 80


def mark(frame, at, sta):
    frame[at + 3] = (sta << 4) | (frame[at + 3] & 0x0F)


def silence(frame, at):
    frame[at + 8:at + 80] = bytes([0x80, 0x00]) * 36


def lose_packs(frame):
    for s in range(12):
        for b in (1, 2):
            for n in range(6):
                frame[s * SEQ + b * 80 + 6 + 8 * n:s * SEQ + b * 80 + 11 + 8 * n] = b"\xff" * 5
        for b in (3, 4, 5):
            frame[s * SEQ + b * 80 + 3:s * SEQ + b * 80 + 78] = b"\xff" * 75
        for g in range(9):
            frame[audio_block(s, g) + 3:audio_block(s, g) + 8] = b"\xff" * 5


def copy_timecode(frame, source):
    for s in range(12):
        for b in (1, 2):
            for n in range(6):
                at = s * SEQ + b * 80 + 6 + 8 * n
                if frame[at] == 0x13:
                    frame[at:at + 5] = source[at:at + 5]


def is_marked(block):
    return block[3] >> 4 != 0


class Merge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        cls.tape = (clip("a.dv", "10:00:00:00", "2003-07-19T21:04:00", 3) +
                    clip("b.dv", "10:00:03:00", "2003-07-19T21:30:00", 2))
        rng = random.Random(25)
        n = len(cls.tape)
        # Block slots damaged in every transfer: (frame, offset of the block).
        cls.everywhere = {(f, video_block(rng.randrange(12), rng.randrange(135)))
                          for f in rng.sample(range(20, n - 20), 6)}
        cls.transfers = []
        cls.holders = [[] for _ in range(n)]  # every transfer's copies of each tape frame
        # (frames of the tape each transfer holds, in its order)
        order1 = list(range(n))
        order2 = [f for f in range(9, n) if f not in (40, 41, 77)]
        order2.insert(order2.index(60) + 1, 60)  # a stutter
        order3 = list(range(0, n - 15))
        for t, order in enumerate((order1, order2, order3)):
            frames = []
            for i, f in enumerate(order):
                frame = bytearray(cls.tape[f])
                # Damage of this transfer only: a few blocks a frame.
                for _ in range(3):
                    s, v = rng.randrange(12), rng.randrange(135)
                    mark(frame, video_block(s, v), rng.choice((2, 0xA, 7, 0xF)))
                silence(frame, audio_block(rng.randrange(12), rng.randrange(9)))
                for (g, at) in cls.everywhere:
                    if g == f:
                        mark(frame, at, 0xF)
                if t == 1 and i > 0 and order[i - 1] == f:
                    mark(frame, video_block(2, 2), 2)  # the repeat, damaged differently
                frames.append(frame)
                cls.holders[f].append(frame)
            if t == 2:
                for f in range(50, 70):
                    lose_packs(frames[f])
                copy_timecode(frames[90], cls.tape[89])  # misread as its neighbour's
                frames[30][video_block(4, 40) + 20] ^= 0x40  # a byte error nobody marked
            cls.transfers.append(frames)
        write("t1.dv", *cls.transfers[0])
        write("t1-copy.dv", *cls.transfers[0])
        write("t2-raw.dv", *cls.transfers[1])
        ffmpeg("-f", "dv", "-i", "t2-raw.dv", "-c", "copy", "t2.avi")
        write("t3-raw.dv", *cls.transfers[2])
        ffmpeg("-f", "dv", "-i", "t3-raw.dv", "-c", "copy", "t3.mov")
        write("t3.bin", rng.randbytes(7777), read("t3.mov"))
        clip("other.dv", "05:00:00:00", "2011-01-01T10:00:00", 1, "smptebars")

    def merge(self, *args, status=0, env=None):
        out = os.path.join(WORK, "out")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        proc = subprocess.run([CLI, "-o", "out", "--report", "-", "--merge", "tape", *args],
                              cwd=WORK, capture_output=True, env=env)
        self.assertEqual(proc.returncode, status, proc.stderr.decode())
        lines = [json.loads(line) for line in proc.stdout.decode().splitlines()]
        return lines[:-1], lines[-1], proc.stderr.decode()

    def test_every_tape_frame_once_in_order_every_good_block_kept(self):
        sources, merged, stderr = self.merge("t1.dv", "t2.avi", "t3.bin")
        self.assertEqual([s["status"] for s in sources], ["scanned"] * 3)
        self.assertEqual(merged["frames"], len(self.tape))
        output = read(merged["output"])
        self.assertEqual(len(output), len(self.tape) * FRAME)
        left = 0
        for f, frame in enumerate(self.tape):
            got = output[f * FRAME:(f + 1) * FRAME]
            for at in range(0, FRAME, 80):
                tape = frame[at:at + 80]
                if any(h[at:at + 80] == tape for h in self.holders[f]):
                    self.assertEqual(got[at:at + 80], tape, (f, at))
                else:
                    # Damaged in every copy: a damaged copy stays, as it was.
                    self.assertIn(got[at:at + 80], [h[at:at + 80] for h in self.holders[f]])
                    left += 1
        self.assertGreaterEqual(left, len(self.everywhere))
        self.assertEqual(merged["damaged_blocks"], left)
        self.assertEqual([s["source"] for s in merged["sources"]], ["t1.dv", "t2.avi", "t3.bin"])
        self.assertEqual(sum(s["blocks_used"] for s in merged["sources"]),
                         len(self.tape) * 1800)
        self.assertRegex(stderr, f"merged 3 transfers: 125 frames, {left} damaged blocks "
                         r"\(t1.dv, the transfer with the most frames: 125 frames, [1-9][\d,]* "
                         r"damaged blocks; t2.avi: 114 frames; t3.bin: 110 frames\) -> ")
        self.assertEqual(len(merged["recordings"]), 2)

    def test_split_recording_gives_the_two_recordings(self):
        _, merged, _ = self.merge("--split", "recording", "t3.bin", "t1.dv", "t2.avi")
        names = [os.path.basename(r["output"]) for r in merged["recordings"]]
        self.assertEqual(names, ["tape.2003-07-19_21-04-00.dv", "tape.2003-07-19_21-30-00.dv"])
        self.assertEqual([r["frames"] for r in merged["recordings"]], [75, 50])

    def test_a_transfer_of_another_tape_is_left_out(self):
        sources, merged, stderr = self.merge("t1.dv", "other.dv", "t2.avi", status=1)
        self.assertEqual(sources[1]["status"], "failed")
        self.assertIn("other.dv: shares no frame with the transfers merged", stderr)
        self.assertEqual(merged["frames"], len(self.tape))
        self.assertEqual([s["frames"] for s in merged["sources"]], [125, 0, 113])

    def test_dvcpro50_transfers_merge_channel_by_channel(self):
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=720x576:rate=25", "-f", "lavfi", "-i",
               "sine=sample_rate=48000", "-t", "1", "-c:v", "dvvideo", "-pix_fmt", "yuv422p",
               "-c:a", "pcm_s16le", "-ac", "2", "-timecode", "01:00:00:00", "-f", "dv", "d50.dv")
        tape = read("d50.dv")
        rng = random.Random(50)
        copies = [bytearray(tape), bytearray(tape)]
        damaged = set()
        for copy in copies:
            for _ in range(60):
                f, channel = rng.randrange(25), rng.randrange(2)
                at = f * 2 * FRAME + channel * FRAME + video_block(rng.randrange(12),
                                                                   rng.randrange(135))
                mark(copy, at, 0xF)
                damaged.add(at)
        write("d50-1.dv", copies[0])
        write("d50-2.dv", rng.randbytes(3000), copies[1])
        _, merged, _ = self.merge("d50-1.dv", "d50-2.dv")
        self.assertEqual(merged["recordings"][0]["format"], "DVCPRO50")
        output = read(merged["output"])
        both = [at for at in damaged if copies[0][at:at + 80] != tape[at:at + 80] and
                copies[1][at:at + 80] != tape[at:at + 80]]
        expected = bytearray(tape)
        for at in both:
            expected[at:at + 80] = copies[0][at:at + 80]
        self.assertEqual(output, bytes(expected))
        self.assertEqual(merged["damaged_blocks"], len(both))

    def test_dvcpro50_frames_whose_packs_one_transfer_lost_are_whole_frames(self):
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=720x576:rate=25", "-f", "lavfi", "-i",
               "sine=sample_rate=48000", "-t", "1", "-c:v", "dvvideo", "-pix_fmt", "yuv422p",
               "-c:a", "pcm_s16le", "-ac", "2", "-timecode", "01:00:00:00", "-f", "dv", "d50.dv")
        tape = read("d50.dv")
        lost = bytearray(tape)
        for f in range(10, 15):
            for channel in range(2):
                at = f * 2 * FRAME + channel * FRAME
                frame = lost[at:at + FRAME]
                lose_packs(frame)
                lost[at:at + FRAME] = frame
        write("d50-lost.dv", lost)
        _, merged, _ = self.merge("d50-lost.dv", "d50.dv")
        self.assertEqual(merged["frames"], 25)
        self.assertEqual([r["frames"] for r in merged["recordings"]], [25])
        self.assertEqual(read(merged["output"]), tape)

    def test_bars_a_dropout_and_unmarked_errors_line_up_with_the_tape(self):
        # Bars and tone: every frame's video blocks alike, each its timecode.
        tape = clip("bars.dv", "10:00:00:00", "2003-07-19T21:04:00", 2, "smptebars")
        late = [bytearray(f) for f in tape[10:]]
        early = [bytearray(f) for f in tape[:30]]
        for f in early[20:25]:  # a dropout: every block concealed, every pack lost
            lose_packs(f)
            for s in range(12):
                for v in range(135):
                    mark(f, video_block(s, v), 0xF)
        for v in range(0, 135, 10):  # unmarked errors in 8 % of the blocks
            for s in range(12):
                early[15][video_block(s, v) + 30] ^= 0x10
        write("bars-late.dv", *late)
        write("bars-early.dv", *early)
        _, merged, _ = self.merge("bars-late.dv", "bars-early.dv")
        self.assertEqual(merged["frames"], len(tape))
        self.assertEqual(merged["damaged_blocks"], 0)
        self.assertEqual(read(merged["output"]), b"".join(tape))
        self.assertEqual([s["frames"] for s in merged["sources"]], [40, 30])

    def test_a_transfer_captured_in_sessions_out_of_order_gives_each_tape_frame_once(self):
        # The tape's second half first, then the first again, a little past
        # where the first session began.
        write("sessions.dv", *self.tape[60:], *self.tape[:70])
        _, merged, _ = self.merge("sessions.dv", "t1.dv")
        self.assertEqual(merged["frames"], len(self.tape))
        self.assertEqual(read(merged["output"]), b"".join(self.tape))
        self.assertEqual([s["frames"] for s in merged["sources"]], [125, 125])

    def test_a_transfer_read_through_bad_sectors_takes_part_with_what_was_read(self):
        bad = 20 * FRAME + 5 * SEQ
        env = dict(os.environ, LD_PRELOAD=FAULT,
                   KELMARIN_FAULT=f"{os.path.join(WORK, 't1.dv')}:{bad}:{bad + 4096}")
        sources, merged, _ = self.merge("t1.dv", "t3.bin", status=1, env=env)
        self.assertEqual(sources[0]["status"], "failed")
        self.assertEqual(merged["frames"], len(self.tape))
        output = read(merged["output"])
        # Frame 20 of the tape: what t1 could not read came from t3.
        for at in range(5 * SEQ, 5 * SEQ + 4096 - 80, 80):
            block = at - at % 80
            if self.holders[20][2][block:block + 80] == self.tape[20][block:block + 80]:
                self.assertEqual(output[20 * FRAME + block:20 * FRAME + block + 80],
                                 self.tape[20][block:block + 80])

    def test_slots_no_transfer_read_are_marked_and_the_merged_frame_is_a_frame(self):
        # Tape frame 115 is t1's alone (t3 stops at 110): a sector of it that
        # fails leaves its slots to be made anew.
        bad = (115 * FRAME + 3 * SEQ) // 512 * 512 + 512
        env = dict(os.environ, LD_PRELOAD=FAULT,
                   KELMARIN_FAULT=f"{os.path.join(WORK, 't1.dv')}:{bad}:{bad + 512}")
        _, merged, _ = self.merge("t1.dv", "t3.bin", status=1, env=env)
        self.assertEqual(merged["frames"], len(self.tape))
        output = read(merged["output"])
        frame = output[115 * FRAME:116 * FRAME]
        begin, end = bad - 115 * FRAME, bad + 512 - 115 * FRAME
        for at in range(0, FRAME, 80):
            block = frame[at:at + 80]
            if at + 80 <= begin or at >= end:
                self.assertEqual(block, self.holders[115][0][at:at + 80], at)
            elif block[0] >> 5 == 4:
                self.assertEqual(block[3] >> 4, 0xF, at)
            elif block[0] >> 5 == 3:
                self.assertEqual(block[8:], bytes([0x80, 0]) * 36, at)
        rescan = subprocess.run([CLI, "--dry-run", "--report", "-", merged["output"]],
                                capture_output=True, cwd=WORK)
        self.assertEqual(json.loads(rescan.stdout.decode().splitlines()[0])["frames"],
                         len(self.tape))

    def test_the_summary_measures_the_merge_against_the_transfer_with_the_most_frames(self):
        # A short transfer without damage is no measure of a whole one.
        write("short.dv", *self.tape[:5])
        _, merged, stderr = self.merge("short.dv", "t1.dv")
        self.assertEqual(merged["frames"], len(self.tape))
        self.assertRegex(stderr, r"\(t1.dv, the transfer with the most frames: 125 frames, "
                         r"[1-9][\d,]* damaged blocks; short.dv: 5 frames\)")

    def test_one_file_named_twice_is_refused_before_any_scan(self):
        link = os.path.join(WORK, "t1-link.dv")
        if not os.path.exists(link):
            os.link(os.path.join(WORK, "t1.dv"), link)
        for second in ("t1.dv", "./t1.dv", "t1-link.dv"):
            with self.subTest(second):
                proc = subprocess.run([CLI, "-o", "out", "--merge", "tape", "t1.dv", "t2.avi",
                                       second], cwd=WORK, capture_output=True)
                self.assertEqual(proc.returncode, 2, proc.stderr.decode())
                self.assertIn(f"{second}: is the file t1.dv again: name each transfer once",
                              proc.stderr.decode())
                self.assertNotIn("read for the merge", proc.stderr.decode())

    def test_the_report_is_checked_against_the_merge_s_own_outputs_before_any_scan(self):
        cases = [
            ("the merged file", [], "out/tape.dv", True),
            ("a recording of the merge", ["--split", "recording"],
             "out/tape.2003-07-19_21-04-00.dv", True),
            ("a transfer's own output name, which a merge never writes", [], "out/t2.dv", False),
        ]
        for name, options, report, refused in cases:
            with self.subTest(name):
                shutil.rmtree(os.path.join(WORK, "out"), ignore_errors=True)
                os.makedirs(os.path.join(WORK, "out"))
                proc = subprocess.run([CLI, "-o", "out", *options, "--report", report, "--merge",
                                       "tape", "t1.dv", "t2.avi"], cwd=WORK, capture_output=True)
                stderr = proc.stderr.decode()
                if refused:
                    self.assertEqual(proc.returncode, 1, stderr)
                    self.assertIn(f"{report}: the report would take the name of the merge's "
                                  "output", stderr)
                    self.assertNotIn("read for the merge", stderr)
                    self.assertEqual(os.listdir(os.path.join(WORK, "out")), [])
                else:
                    self.assertEqual(proc.returncode, 0, stderr)
                    with open(os.path.join(WORK, report)) as f:
                        self.assertEqual(json.loads(f.read().splitlines()[-1])["status"],
                                         "restored")

    def test_an_interrupt_in_the_scans_names_the_transfers_not_started(self):
        shutil.rmtree(os.path.join(WORK, "out"), ignore_errors=True)
        os.makedirs(os.path.join(WORK, "out"))
        mark = os.path.join(WORK, "reading")
        if os.path.exists(mark):
            os.remove(mark)
        env = dict(os.environ, LD_PRELOAD=FAULT, KELMARIN_SLOW_READ="20000",
                   KELMARIN_READ_MARK=mark)
        proc = subprocess.Popen([CLI, "-o", "out", "--report", "-", "--merge", "tape", "t1.dv",
                                 "t2.avi", "t3.bin"], cwd=WORK, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        while not os.path.exists(mark):
            time.sleep(0.01)
        proc.send_signal(signal.SIGINT)
        stdout, stderr = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 130, stderr.decode())
        self.assertIn("interrupted in t1.dv; not started: t2.avi, t3.bin", stderr.decode())
        lines = [json.loads(line) for line in stdout.decode().splitlines()]
        self.assertEqual([line.get("status") for line in lines], ["interrupted"] * 2)
        self.assertEqual(lines[-1]["merge"], "tape")

    def test_a_transfer_that_does_not_read_again_as_in_its_scan_fails_the_merge(self):
        t1 = os.path.join(WORK, "t1.dv")
        bad = (60 * FRAME + 7 * SEQ) // 512 * 512
        cases = [
            ("cut short after its scan",
             dict(KELMARIN_FAULT=f"{t1}:0:0", KELMARIN_CUT_AT_OPEN=f"2:{40 * FRAME}"),
             "t1.dv again: it ends before byte"),
            ("another file of the same size at its name after its scan",
             dict(KELMARIN_FAULT=f"{t1}:0:0", KELMARIN_REPLACE_AT_OPEN="1"),
             "t1.dv is another file than the one scanned"),
            ("sectors that fail the second time",
             dict(KELMARIN_FAULT=f"{t1}:{bad}:{bad + 4096}", KELMARIN_FAULT_FROM_OPEN="2"),
             f"t1.dv again: bytes that its scan read fail now: {bad}-{bad + 4095}"),
        ]
        for name, faults, error in cases:
            with self.subTest(name):
                shutil.copy(os.path.join(WORK, "t1-copy.dv"), t1)
                env = dict(os.environ, LD_PRELOAD=FAULT, **faults)
                sources, merged, stderr = self.merge("t1.dv", "t2.avi", status=1, env=env)
                self.assertEqual([s["status"] for s in sources], ["scanned"] * 2)
                self.assertEqual(merged["status"], "failed")
                self.assertIn(error, merged["error"])
                self.assertIn(error, stderr)
                self.assertFalse(os.path.exists(os.path.join(WORK, "out", "tape.dv")))
        shutil.copy(os.path.join(WORK, "t1-copy.dv"), t1)

    def test_more_transfers_than_files_may_be_open_fail_the_merge(self):
        names = []
        for i in range(40):
            names.append(f"many{i}.dv")
            write(names[-1], *self.transfers[0][:5])

        def few_files():
            resource.setrlimit(resource.RLIMIT_NOFILE, (30, 30))

        out = os.path.join(WORK, "out")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        proc = subprocess.run([CLI, "-o", "out", "--report", "-", "--merge", "tape", *names],
                              cwd=WORK, capture_output=True, preexec_fn=few_files)
        self.assertEqual(proc.returncode, 1, proc.stderr.decode())
        merged = [json.loads(line) for line in proc.stdout.decode().splitlines()][-1]
        self.assertEqual(merged["status"], "failed")
        self.assertIn("again: cannot open", merged["error"])
        self.assertEqual(os.listdir(out), [])


if __name__ == "__main__":
    CLI, FAULT, WORK = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:])
