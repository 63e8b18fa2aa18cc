#!/usr/bin/env python3
"""kelmarin-cli on failing media: bad sectors (through the fault library),
a long bad stretch, a loop device with 4 KiB sectors, ddrescue images with
their mapfiles, and --salvage, checked against where the frames are known to
lie. Tests that need root, losetup or ffmpeg are skipped with a message.

failing_media.py CLI FAULT_LIB WORKDIR [unittest arguments]"""
import json
import os
import shutil
import subprocess
import sys
import unittest

from dvfixtures import FRAME_SIZE, _IDS, content, foreign, frame, write

CLI = FAULT_LIB = WORK = None
F = FRAME_SIZE["625-50"]
IDS = _IDS["625-50"]


def folder(name):
    path = os.path.join(WORK, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def sectors(stretches, size, sector=512):
    """The stretches widened to whole sectors and merged, as [begin, end)."""
    merged = []
    for begin, end in sorted(stretches):
        begin, end = begin // sector * sector, min(-(-end // sector) * sector, size)
        if merged and begin <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], end)
        else:
            merged.append([begin, end])
    return [tuple(m) for m in merged]


def overlaps(at, length, stretches):
    return any(b < at + length and at < e for b, e in stretches)


def as_pairs(listed):
    return [(s["offset"], s["offset"] + s["length"]) for s in listed]


def restore(source, cwd, bad=(), extra=(), device=None):
    """Runs the program with reads that touch a bad stretch failing; returns
    the process, its report and the reads that the source took, failed."""
    counts = os.path.join(cwd, "reads")
    env = dict(os.environ)
    if bad:
        env.update(LD_PRELOAD=FAULT_LIB, KELMARIN_FAULT_FILE=os.path.realpath(device or os.path.join(cwd, source)),
                   KELMARIN_FAULT_STRETCHES=",".join(f"{b}-{e}" for b, e in bad),
                   KELMARIN_FAULT_COUNT=counts)
    proc = subprocess.run([CLI, "-f", "--report", "-", *extra, device or source], cwd=cwd,
                          env=env, capture_output=True, timeout=600)
    [report] = [json.loads(line) for line in proc.stdout.splitlines()]
    reads, failed = map(int, content(counts).split()) if bad else (0, 0)
    restore.reads = reads
    return proc, report, failed


def layout(parts):
    """parts: bytes, or an int for frame(int); returns the data and the
    offsets of the frames."""
    data, at = bytearray(), []
    for part in parts:
        if isinstance(part, int):
            at.append(len(data))
            part = frame(part)
        data += part
    return bytes(data), at


def check_salvaged(test, source, output, report, unreadable):
    """The output holds every frame of the source in order: whole ones as
    they are, damaged ones rebuilt where they lost bytes and as they are
    elsewhere. A lost video block is that of the frame before (STA 2) or, at
    a recording's first frame, after (STA 4), or what was read of it with
    STA F; a lost
    header, subcode or VAUX block, or an audio block's AAUX pack, is the
    frame's own from another sequence, or the whole frame's before it."""
    salvaged = {s["frame"]: s for s in report["salvaged"]}
    previous = whole = None
    frames = len(output) // F
    for i in range(frames):
        out = output[i * F:(i + 1) * F]
        for j, (sct, seq, dbn) in enumerate(IDS):
            block = out[j * 80:j * 80 + 3]
            test.assertEqual((block[0] >> 5, block[1] >> 4, block[2]), (sct, seq, dbn))
        if i not in salvaged:
            previous = whole = out
            continue
        at = salvaged[i]["source_offset"]
        src = source[at:at + F]
        after = output[(i + 1) * F:(i + 2) * F] if i + 1 < frames else None
        lost = 0
        for j, (sct, _, _) in enumerate(IDS):
            o, s = out[j * 80:j * 80 + 80], src[j * 80:j * 80 + 80]
            if not overlaps(at + j * 80, 80, unreadable):
                test.assertEqual(o, s, f"frame {i} block {j}")
                continue
            lost += 1
            if sct == 4:
                donors = [(frame[j * 80 + 4:j * 80 + 80], sta) for frame, sta in
                          ((previous, 2), (after, 4)) if frame is not None]
                if o[3] >> 4 != 0xF:
                    test.assertIn((o[4:], o[3] >> 4), donors, f"frame {i} block {j}")
                continue
            end = 8 if sct == 3 else 80
            own = [src[k * 80 + 3:k * 80 + end] for k in range(j % 150, F // 80, 150)
                   if not overlaps(at + k * 80, 80, unreadable)]
            if whole is not None:
                own.append(whole[j * 80 + 3:j * 80 + end])
            if own:
                test.assertIn(o[3:end], own, f"frame {i} block {j}")
            if sct == 3:
                test.assertEqual(o[8:], b"\x80\x00" * 36)
        test.assertEqual(lost, salvaged[i]["blocks"])
        previous = out


class BadSectors(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(FAULT_LIB):
            self.skipTest("no fault-injecting library")

    def check(self, source, offsets, bad, report, output, sector=512):
        unreadable = sectors(bad, len(source), sector)
        self.assertEqual(as_pairs(report["unreadable"]), unreadable)
        kept = [at for at in offsets if not overlaps(at, F, unreadable)]
        self.assertEqual(output, b"".join(source[at:at + F] for at in kept))
        return unreadable

    # name, stretches that fail to read (any bytes; sectors are what fail)
    SOURCE = [foreign(1000, 1)] + [i if i % 5 else foreign(5000, i) for i in range(1, 48)] + [
        foreign(3000, 99)]
    CASES = [
        ("inside a frame", [(1000 + 2 * F + 7000, 1000 + 2 * F + 7001)]),
        ("between frames", [(1000 + 4 * F + 2000, 1000 + 4 * F + 2600)]),
        ("across two frames back to back", [(1000 + F - 3, 1000 + F + 3)]),
        ("across the scan's first read", [(4482300, 4482310)]),
        ("the first and the last sector", [(0, 1), (5987000 - 1, 5987000)]),
        ("one in every window", [(x, x + 1) for x in range(100000, 5987000, 287999)]),
    ]

    def test_every_frame_that_overlaps_no_bad_sector(self):
        source, offsets = layout(self.SOURCE)
        source += foreign(5987000 - len(source), 7)
        c = folder("bad-sectors")
        write(os.path.join(c, "tape.avi"), [source])
        for name, bad in self.CASES:
            with self.subTest(name):
                proc, r, _ = restore("tape.avi", c, bad)
                self.assertEqual(proc.returncode, 1, proc.stderr.decode())
                self.assertEqual(r["status"], "failed")
                unreadable = self.check(source, offsets, bad, r,
                                        content(os.path.join(c, "tape.dv")))
                self.assertEqual(r["untried"], [])
                lost = [at for at in offsets if overlaps(at, F, unreadable)]
                self.assertEqual([x["source_offset"] for x in r["lost_frames"]], lost)
                proc, r, _ = restore("tape.avi", c, bad, ["--salvage"])
                self.assertEqual(proc.returncode, 1, proc.stderr.decode())
                output = content(os.path.join(c, "tape.dv"))
                self.assertEqual(len(output), len(offsets) * F)
                self.assertEqual([x["source_offset"] for x in r["salvaged"]], lost)
                self.assertEqual(r["lost_frames"], [])
                check_salvaged(self, source, output, r, unreadable)

    def test_64_mib_bad_stretch_is_skipped_in_few_reads(self):
        c = folder("long-stretch")
        path = os.path.join(c, "disk.img")
        starts = [(8 << 20) - 10 * F + i * F for i in range(20)] + [
            (72 << 20) - 10 * F + 3 + i * F for i in range(20)]
        with open(path, "wb") as f:
            f.truncate(80 << 20)
            for i, at in enumerate(starts):
                f.seek(at)
                f.write(frame(i))
        bad = [((8 << 20) + 3 * 512 + 7, (72 << 20) - 1234)]
        proc, r, failed = restore("disk.img", c, bad)
        self.assertEqual(proc.returncode, 1, proc.stderr.decode())
        unreadable = sectors(bad, 80 << 20)
        self.assertEqual(sectors(as_pairs(r["unreadable"]) + as_pairs(r["untried"]), 80 << 20),
                         unreadable)
        self.assertNotEqual(r["untried"], [])
        kept = [at for at in starts if not overlaps(at, F, unreadable)]
        with open(path, "rb") as f:
            expected = b""
            for at in kept:
                f.seek(at)
                expected += f.read(F)
        self.assertEqual(content(os.path.join(c, "disk.dv")), expected)
        self.assertLess(failed, 100)
        print(f"\n64 MiB bad stretch: {failed} failed reads of {restore.reads}", file=sys.stderr)


class LoopDevice(unittest.TestCase):
    def test_bad_sector_of_a_4_kib_sector_device(self):
        if not os.path.exists(FAULT_LIB):
            self.skipTest("no fault-injecting library")
        c = folder("loop")
        source, offsets = layout([foreign(4096 * 3 + 17, 1)] + list(range(12)) + [foreign(9000, 2)])
        source += bytes(-len(source) % 4096)
        write(os.path.join(c, "image"), [source])
        attach = subprocess.run(["losetup", "-f", "--show", "-r", "--sector-size", "4096",
                                 os.path.join(c, "image")], capture_output=True, text=True)
        if attach.returncode != 0:
            self.skipTest("no loop device here: " + attach.stderr.strip())
        device = attach.stdout.strip()
        bad = [(offsets[5] + 50000, offsets[5] + 50001)]
        try:
            proc, r, _ = restore(None, c, bad, device=device)
        finally:
            subprocess.run(["losetup", "-d", device])
        self.assertEqual(proc.returncode, 1, proc.stderr.decode())
        self.assertEqual(r["kind"], "device")
        self.assertEqual(as_pairs(r["unreadable"]), sectors(bad, len(source), 4096))
        BadSectors.check(self, source, offsets, bad, r,
                         content(os.path.join(c, os.path.basename(device) + ".dv")), 4096)


class Mapfiles(unittest.TestCase):
    def test_ddrescue_image_and_its_mapfile(self):
        c = folder("mapfile")
        source, offsets = layout([foreign(700, 1)] + list(range(20)) + [foreign(5000, 2)])
        image = bytearray(source)
        # (begin, end, status, what the image holds there)
        areas = [(offsets[3] + 51200, offsets[3] + 52224, "-", "zeros"),
                 (offsets[8] - 2048, offsets[8] + 2048, "?", "pattern"),
                 (offsets[12] + 100000, offsets[12] + 100512, "/", "pattern"),
                 (offsets[15] + 512, offsets[15] + 1024, "*", "as read")]
        lines = ["# Mapfile. Created by GNU ddrescue version 1.27", "# current_pos  current_status",
                 "0x00120000     +     1", "#      pos        size  status"]
        at = 0
        for begin, end, status, fill in areas:
            if fill == "zeros":
                image[begin:end] = bytes(end - begin)
            elif fill == "pattern":
                image[begin:end] = (b"BAD-SECTOR-" * 400)[:end - begin]
            lines.append(f"0x{at:08X}  0x{begin - at:08X}  +")
            lines.append(f"{begin}  0{end - begin:o}  {status}  # comment")
            at = end
        lines.append(f"0x{at:08x}  0x{len(image) - at:08x}  +")
        write(os.path.join(c, "disk.img"), [bytes(image)])
        write(os.path.join(c, "disk.map"), ["\n".join(lines).encode() + b"\n"])
        unreadable = [(b, e) for b, e, _, _ in areas]
        lost = [at for at in offsets if overlaps(at, F, unreadable)]

        proc, r, _ = restore("disk.img", c, extra=["--mapfile", "disk.map"])
        self.assertEqual(proc.returncode, 1, proc.stderr.decode())
        self.assertEqual(as_pairs(r["unreadable"]), unreadable)
        self.assertEqual([x["source_offset"] for x in r["lost_frames"]], lost)
        self.assertEqual(content(os.path.join(c, "disk.dv")),
                         b"".join(source[at:at + F] for at in offsets if at not in lost))

        proc, r, _ = restore("disk.img", c, extra=["--mapfile", "disk.map", "--salvage"])
        self.assertEqual(proc.returncode, 1, proc.stderr.decode())
        output = content(os.path.join(c, "disk.dv"))
        self.assertEqual(len(output), 20 * F)
        self.assertEqual([x["source_offset"] for x in r["salvaged"]], lost)
        check_salvaged(self, source, output, r, unreadable)

    def test_mapfile_that_does_not_fit_is_refused_before_any_scan(self):
        c = folder("bad-mapfile")
        write(os.path.join(c, "disk.img"), [frame(1), frame(2)])
        cases = [
            ("gap", "0 +\n0 1000 +\n2000 286000 +\n", r"line 3: the area begins at 2000"),
            ("status", "0 +\n0 288000 x\n", r"line 2: not an area"),
            ("number", "0 +\n0 0x4650G +\n", r"line 2: not an area"),
            ("no status line", "# nothing\n", r"no status line"),
            ("short", "0 +\n0 144000 +\n", r"covers 144000 of its 288000 bytes"),
        ]
        for name, text, message in cases:
            with self.subTest(name):
                write(os.path.join(c, "disk.map"), [text.encode()])
                proc = subprocess.run([CLI, "--mapfile", "disk.map", "disk.img"], cwd=c,
                                      capture_output=True)
                self.assertEqual(proc.returncode, 1)
                self.assertRegex(proc.stderr.decode(), message)
                self.assertEqual(sorted(os.listdir(c)), ["disk.img", "disk.map"])
        proc = subprocess.run([CLI, "--mapfile", "disk.map", "disk.img", "disk.img"], cwd=c,
                              capture_output=True)
        self.assertEqual(proc.returncode, 2)


class SalvageWithFfmpeg(unittest.TestCase):
    def test_salvaged_output_decodes_whole(self):
        if shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None:
            self.skipTest("no ffmpeg")
        if not os.path.exists(FAULT_LIB):
            self.skipTest("no fault-injecting library")
        c = folder("ffmpeg-salvage")
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=720x576:rate=25", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=48000", "-t", "2", "-c:v", "dvvideo",
                        "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le", "-ac", "2", "-f", "dv",
                        os.path.join(c, "clip.dv")], check=True)
        source = content(os.path.join(c, "clip.dv"))
        write(os.path.join(c, "clip.avi"), [foreign(333, 1), source])
        source = content(os.path.join(c, "clip.avi"))
        frames = (len(source) - 333) // F
        # The first frame (no whole frame before it), audio and video blocks
        # of others, and two frames back to back.
        bad = [(333 + 100, 333 + 700), (333 + 10 * F + 6 * 80, 333 + 10 * F + 6 * 80 + 1),
               (333 + 25 * F - 200, 333 + 25 * F + 5000), (333 + 40 * F + 60000, 333 + 40 * F + 66000)]
        proc, r, _ = restore("clip.avi", c, bad, ["--salvage"])
        self.assertEqual(proc.returncode, 1, proc.stderr.decode())
        self.assertEqual([x["frame"] for x in r["salvaged"]], [0, 10, 24, 25, 40])
        output = content(os.path.join(c, "clip.dv"))
        self.assertEqual(len(output), frames * F)
        check_salvaged(self, source, output, r, sectors(bad, len(source)))
        probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                                os.path.join(c, "clip.dv")], capture_output=True, text=True)
        self.assertEqual(int(probe.stdout.strip()), frames)
        audio = subprocess.run(["ffmpeg", "-v", "error", "-i", os.path.join(c, "clip.dv"), "-map",
                                "0:a", "-f", "s16le", "-"], capture_output=True).stdout
        self.assertEqual(len(audio) // 4, frames * 48000 // 25)


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    CLI, FAULT_LIB, WORK = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(WORK, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:])
