#!/usr/bin/env python3
"""kelmarin-cli on real DV from ffmpeg: 625/50 in AVI, MOV and MKV and 525/60
raw and in AVI must give ffmpeg's raw stream byte for byte; damaged copies
must give what the reference scan gives; each system finds nothing in the
other's material.

ffmpeg_test.py CLI REFERENCE_CARVE WORKDIR"""
import json
import os
import random
import shutil
import subprocess
import sys
import unittest

CLI = REFERENCE = WORK = None
FRAME = {"625-50": 144000, "525-60": 120000}


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args], check=True,
                   cwd=WORK)


def content(name):
    with open(os.path.join(WORK, name), "rb") as f:
        return f.read()


class FromFfmpeg(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        sine = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-c:a", "pcm_s16le",
                "-ac", "2"]
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=720x576:rate=25", *sine, "-t", "2",
               "-c:v", "dvvideo", "-pix_fmt", "yuv420p", "-f", "dv", "pal.dv")
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=720x480:rate=30000/1001", *sine, "-t", "2",
               "-c:v", "dvvideo", "-pix_fmt", "yuv411p", "-f", "dv", "ntsc.dv")
        for container in ("avi", "mov", "mkv"):
            ffmpeg("-f", "dv", "-i", "pal.dv", "-c", "copy", f"pal.{container}")
        ffmpeg("-f", "dv", "-i", "ntsc.dv", "-c", "copy", "ntsc.avi")

    def restore(self, source, system, expected_status):
        os.makedirs(os.path.join(WORK, "out"), exist_ok=True)
        proc = subprocess.run([CLI, "-f", "-q", "-o", "out", "--system", system, "--report", "-",
                               source], cwd=WORK, capture_output=True)
        self.assertEqual(proc.returncode, expected_status, proc.stderr.decode())
        [report] = [json.loads(line) for line in proc.stdout.decode().splitlines()]
        if report["frames"] > 0:
            written = content(report["output"])
            data = content(source)
            for run in report["runs"]:
                n = run["frames"] * FRAME[system]
                self.assertEqual(data[run["source_offset"]:run["source_offset"] + n],
                                 written[run["output_offset"]:run["output_offset"] + n])
        return report

    def test_containers_give_the_raw_stream(self):
        cases = [("pal.avi", "625-50", "pal.dv"), ("pal.mov", "625-50", "pal.dv"),
                 ("pal.mkv", "625-50", "pal.dv"), ("ntsc.avi", "525-60", "ntsc.dv")]
        for source, system, raw in cases:
            with self.subTest(source):
                report = self.restore(source, system, 0)
                self.assertEqual(content(report["output"]), content(raw))
        with self.subTest("raw 525/60"):
            shutil.copy(os.path.join(WORK, "ntsc.dv"), os.path.join(WORK, "ntsc-raw.bin"))
            report = self.restore("ntsc-raw.bin", "525-60", 0)
            self.assertEqual(content(report["output"]), content("ntsc.dv"))
            self.assertEqual(len(report["runs"]), 1)

    def test_each_system_finds_nothing_in_the_others_material(self):
        for source, system, frames in [("ntsc.avi", "625-50", 59), ("ntsc.dv", "625-50", 59),
                                       ("pal.avi", "525-60", 50), ("pal.dv", "525-60", 50)]:
            with self.subTest(f"{source} as {system}"):
                report = self.restore(source, system, 3)
                self.assertEqual((report["frames"], report["other_system_frames"]), (0, frames))

    def test_damaged_copies_give_what_the_reference_gives(self):
        rng = random.Random(5)
        pal = bytearray(content("pal.avi"))
        cut = pal[:1_000_003] + pal[1_050_000:]
        flipped = bytearray(pal)
        for _ in range(20):
            flipped[rng.randrange(len(flipped))] ^= 1 << rng.randrange(8)
        zeroed = pal[:2_000_000] + bytes(100_000) + pal[2_100_000:]
        truncated = pal[:len(pal) * 2 // 3 + 11]
        ntsc = bytearray(content("ntsc.avi"))
        ntsc_cut = ntsc[:777_777] + ntsc[900_001:]
        for name, data, system in [("cut.avi", cut, "625-50"), ("flipped.avi", flipped, "625-50"),
                                   ("zeroed.avi", zeroed, "625-50"),
                                   ("truncated.avi", truncated, "625-50"),
                                   ("ntsc-cut.avi", ntsc_cut, "525-60")]:
            with self.subTest(name):
                with open(os.path.join(WORK, name), "wb") as f:
                    f.write(data)
                report = self.restore(name, system, 0)
                subprocess.run([REFERENCE, system, name, name + ".reference"], cwd=WORK,
                               check=True, capture_output=True)
                self.assertEqual(content(report["output"]), content(name + ".reference"))
                self.assertGreater(report["frames"], 0)


if __name__ == "__main__":
    CLI, REFERENCE, WORK = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:])
