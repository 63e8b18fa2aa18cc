#!/usr/bin/env python3
"""kelmarin-cli on every member of the DV family as ffmpeg makes it:
DVCPRO25, DVCPRO50, DVCPRO HD 1080 and 720p, raw, after junk and in MOV, come
out as the clip's frames byte for byte and counted as ffprobe counts them; a
DVCPRO50 frame that lost a channel (a broken block ID, a channel cut out,
bad sectors) is lost whole and the rest plays; four kinds back to back split
into four files; a clip without a creation time is from 1970.

family_test.py CLI FAULT_LIBRARY WORKDIR"""
import json
import os
import random
import shutil
import subprocess
import sys
import unittest

CLI = FAULT = WORK = None
CHANNEL = {"625-50": 144000, "525-60": 120000}

# name: size, rate, pixel format, system, channels, format, picture, audio
KINDS = {
    "dvcpro25": ("720x576", "25", "yuv411p", "625-50", 1, "DVCPRO", "720x576", True),
    "dvcpro50": ("720x576", "25", "yuv422p", "625-50", 2, "DVCPRO50", "720x576", True),
    "dvcpro50-525": ("720x480", "30000/1001", "yuv422p", "525-60", 2, "DVCPRO50", "720x480", True),
    "hd1080": ("1440x1080", "25", "yuv422p", "625-50", 4, "DVCPRO HD", "1440x1080", True),
    "hd1080-525": ("1280x1080", "30000/1001", "yuv422p", "525-60", 4, "DVCPRO HD", "1280x1080",
                   True),
    "hd720": ("960x720", "50", "yuv422p", "625-50", 2, "DVCPRO HD", "960x720", False),
    "hd720-525": ("960x720", "60000/1001", "yuv422p", "525-60", 2, "DVCPRO HD", "960x720", False),
}


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args], check=True,
                   cwd=WORK)


def make(name, kind, seconds=1, timecode=None, created=None):
    size, rate, pix, _, _, _, _, audio = KINDS[kind]
    sound = (["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-c:a", "pcm_s16le",
              "-ac", "2"] if audio else [])
    extra = (["-timecode", timecode] if timecode else []) + (
        ["-metadata", f"creation_time={created}"] if created else [])
    ffmpeg("-f", "lavfi", "-i", f"testsrc=size={size}:rate={rate}", *sound, "-t", str(seconds),
           "-c:v", "dvvideo", "-pix_fmt", pix, *extra, "-f", "dv", name)


def read(name):
    with open(os.path.join(WORK, name), "rb") as f:
        return f.read()


def write(name, *parts):
    with open(os.path.join(WORK, name), "wb") as f:
        for part in parts:
            f.write(part)


def probe(name):
    """Frames of each stream that ffprobe decodes: video first."""
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                          "stream=codec_type,nb_read_frames", "-of", "csv=p=0", name],
                         cwd=WORK, capture_output=True, text=True, check=True).stdout
    return [(kind, int(n)) for kind, n in (line.split(",") for line in out.split())]


def audio_seconds(name):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                          "stream=duration", "-of", "csv=p=0", name], cwd=WORK,
                         capture_output=True, text=True, check=True).stdout
    return float(out)


class Family(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        for kind in KINDS:
            make(f"{kind}.dv", kind)
        make("fifty.dv", "dvcpro50", seconds=2)

    def run_cli(self, *args, status=0, env=None):
        out = os.path.join(WORK, "out")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        report = os.path.join(WORK, "report.jsonl")
        proc = subprocess.run([CLI, "-o", "out", "--report", report, *args], cwd=WORK,
                              capture_output=True, env=env)
        self.assertEqual(proc.returncode, status, proc.stderr.decode())
        with open(report, encoding="utf-8") as f:
            return [json.loads(line) for line in f], proc

    def test_every_kind_raw_after_junk_and_in_mov_gives_the_clip(self):
        rng = random.Random(24)
        for kind, (_, _, _, system, channels, form, picture, _) in KINDS.items():
            with self.subTest(kind=kind):
                clip = read(f"{kind}.dv")
                size = channels * CHANNEL[system]
                frames = len(clip) // size
                half = frames // 2 * size
                write(f"{kind}-junk.bin", rng.randbytes(4321), clip[:half], rng.randbytes(999),
                      clip[half:], rng.randbytes(77))
                ffmpeg("-f", "dv", "-i", f"{kind}.dv", "-c", "copy", "-f", "mov", f"{kind}.mov")
                for source in (f"{kind}.dv", f"{kind}-junk.bin", f"{kind}.mov"):
                    [report], _ = self.run_cli("--system", system, source)
                    self.assertEqual(report["frames"], frames, source)
                    self.assertEqual(read(report["output"]), clip, source)
                    self.assertEqual(report["lost_frames"], [])
                    [recording] = report["recordings"]
                    self.assertEqual((recording["format"], recording["picture"]), (form, picture))
                self.assertEqual(probe(report["output"])[0], ("video", frames))

    def test_a_dvcpro50_frame_that_lost_a_channel_is_lost_whole(self):
        clip = bytearray(read("fifty.dv"))
        frame = 2 * CHANNEL["625-50"]
        # A broken block ID in channel 1 of frame 10, and channel 0 of frame
        # 30 cut out.
        clip[10 * frame + CHANNEL["625-50"] + 3 * 12000 + 40 * 80 + 2] ^= 0x55
        damaged = clip[:30 * frame] + clip[30 * frame + CHANNEL["625-50"]:]
        write("fifty-damaged.dv", damaged)
        [report], proc = self.run_cli("fifty-damaged.dv")
        self.assertEqual(report["frames"], 48)
        self.assertEqual([f["source_offset"] for f in report["lost_frames"]],
                         [10 * frame, 30 * frame])
        self.assertIn(b"2 frames lost", proc.stderr)
        whole = read("fifty.dv")
        self.assertEqual(read(report["output"]),
                         whole[:10 * frame] + whole[11 * frame:30 * frame] + whole[31 * frame:])
        counts = probe(report["output"])
        self.assertEqual(counts[0], ("video", 48))
        self.assertTrue(all(n == 48 for _, n in counts), counts)
        self.assertAlmostEqual(audio_seconds(report["output"]), 48 / 25, places=2)

    def test_bad_sectors_in_a_channel_lose_the_frame_or_salvage_rebuilds_it(self):
        frame = 2 * CHANNEL["625-50"]
        bad = 12 * frame + CHANNEL["625-50"] + 5 * 12000
        env = dict(os.environ, LD_PRELOAD=FAULT,
                   KELMARIN_FAULT=f"{os.path.join(WORK, 'fifty.dv')}:{bad}:{bad + 1024}")
        [lost], _ = self.run_cli("fifty.dv", status=1, env=env)
        self.assertEqual(lost["frames"], 49)
        self.assertEqual(lost["lost_frames"], [{"source_offset": 12 * frame}])
        [salvaged], _ = self.run_cli("--salvage", "fifty.dv", status=1, env=env)
        self.assertEqual(salvaged["frames"], 50)
        self.assertEqual([s["frame"] for s in salvaged["salvaged"]], [12])
        self.assertEqual(probe(salvaged["output"])[0], ("video", 50))
        self.assertEqual(len(read(salvaged["output"])), 50 * frame)

    def test_four_kinds_back_to_back_split_into_four_files(self):
        parts = []
        for i, kind in enumerate(("dv25", "dvcpro25", "dvcpro50", "hd1080")):
            name = f"join{i}.dv"
            if kind == "dv25":
                ffmpeg("-f", "lavfi", "-i", "testsrc=size=720x576:rate=25", "-f", "lavfi", "-i",
                       "sine=sample_rate=48000", "-c:a", "pcm_s16le", "-ac", "2", "-t", "1",
                       "-c:v", "dvvideo", "-pix_fmt", "yuv420p", "-timecode", "10:00:00:00",
                       "-metadata", "creation_time=2003-07-19T21:04:00", "-f", "dv", name)
            else:
                make(name, kind, timecode=f"10:00:0{i}:00",
                     created=f"2003-07-19T21:04:0{i}")
            parts.append(read(name))
        write("four.dv", *parts)
        [report], proc = self.run_cli("-l", "--split", "recording", "four.dv")
        self.assertEqual([r["format"] for r in report["recordings"]],
                         ["DV", "DVCPRO", "DVCPRO50", "DVCPRO HD"])
        self.assertEqual([read(r["output"]) for r in report["recordings"]], parts)
        listed = [line.split("\t") for line in proc.stdout.decode().splitlines()]
        self.assertEqual([line[8:] for line in listed],
                         [["DV", "720x576"], ["DVCPRO", "720x576"], ["DVCPRO50", "720x576"],
                          ["DVCPRO HD", "1440x1080"]])

    def test_a_clip_without_a_creation_time_is_from_1970(self):
        [report], proc = self.run_cli("-n", "-l", "--split", "recording", "dvcpro50.dv")
        self.assertEqual(report["recordings"][0]["start"]["recorded"], "1970-01-01T00:00:00")
        self.assertIn(b"dvcpro50.1970-01-01_00-00-00.dv", proc.stdout)


if __name__ == "__main__":
    CLI, FAULT, WORK = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:])
