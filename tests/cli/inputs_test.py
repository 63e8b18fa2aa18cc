#!/usr/bin/env python3
"""kelmarin-cli never writes over what the user gave it, and keeps its word
when stopped or fed the wrong file: sources and the mapfile under every name
an output could take, a signal during the split's copy, mapfiles that are
none, standard output that fails or is asked for twice, and names that
share a stem or run long.

inputs_test.py CLI FAULT_LIB WORKDIR [unittest arguments]"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dvfixtures import FRAME_SIZE, content, frame, write  # noqa: E402

CLI = FAULT_LIB = WORK = None
F = FRAME_SIZE["625-50"]
# Each made once: three recordings, a second of each, recorded a minute apart.
DATES = ["2004-05-06T07:08:09", "2004-05-06T07:09:09", "2004-05-06T07:10:09"]
CLIPS = []
LONG = []  # four seconds of one recording: 14.4 MB, four chunks of a copy


def fresh(name):
    folder = os.path.join(WORK, re.sub("[^a-z0-9]+", "-", name.lower()))
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def snapshot(folder):
    return {name: content(os.path.join(folder, name)) for name in os.listdir(folder)
            if os.path.isfile(os.path.join(folder, name))}


def hidden(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith("."))


def run(args, cwd, **kwargs):
    if "stdout" not in kwargs:
        kwargs.setdefault("capture_output", True)
    return subprocess.run([CLI] + args, cwd=cwd, timeout=60, **kwargs)


def clip(name, seconds, timecode, created):
    path = os.path.join(WORK, name)
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                    "-i", "testsrc=size=720x576:rate=25", "-t", str(seconds), "-c:v", "dvvideo",
                    "-pix_fmt", "yuv420p", "-timecode", timecode,
                    "-metadata", f"creation_time={created}", "-f", "dv", path], check=True)
    return content(path)


def make_clips():
    for i, created in enumerate(DATES):
        CLIPS.append(clip(f"clip{i}.dv", 1, f"10:0{i}:00:00", created))
    LONG.append(clip("long.dv", 4, "11:00:00:00", DATES[0]))


def mapfile(size):
    return f"# Mapfile. Created by GNU ddrescue\n0x0 +\n0x0 {size:#x} +\n".encode()


class UsersFiles(unittest.TestCase):
    def test_no_source_nor_mapfile_is_ever_an_output(self):
        """Every file there before the run keeps its bytes, whatever it is
        called, linked or forced; nothing is read once a conflict is known."""
        tape = b"".join(CLIPS)

        def hard_link(d):
            os.link(os.path.join(d, "other.avi"), os.path.join(d, "tape.dv"))

        def hard_link_as_a_recording(d):
            os.link(os.path.join(d, "other.avi"), os.path.join(d, "tape.001-2.dv"))

        def symbolic_link(d):
            os.symlink("other.avi", os.path.join(d, "tape.dv"))

        # name, files, setup, arguments, what standard error says
        cases = [
            ("a source under another's output name",
             {"tape.avi": tape, "tape.dv": CLIPS[0]}, None, ["-f", "tape.avi", "tape.dv"],
             ["tape.avi: its output tape.dv would replace the source tape.dv",
              "tape.dv: it is its own output tape.dv"]),
            ("a source under a recording's name",
             {"tape.avi": tape, "tape.2004-05-06_07-08-09.dv": CLIPS[1]}, None,
             ["-f", "--split", "recording", "tape.avi", "tape.2004-05-06_07-08-09.dv"],
             ["tape.avi: its recordings could take the name tape.2004-05-06_07-08-09.dv of "
              "the source tape.2004-05-06_07-08-09.dv"]),
            ("a hard link to a source at a recording's name",
             {"tape.avi": tape, "other.avi": CLIPS[1]}, hard_link_as_a_recording,
             ["-f", "--split", "recording", "tape.avi", "other.avi"],
             ["tape.avi: its recordings could take the name tape.001-2.dv of the source "
              "other.avi"]),
            ("a hard link to a source at an output's name",
             {"tape.avi": tape, "other.avi": CLIPS[1]}, hard_link,
             ["-f", "tape.avi", "other.avi"],
             ["tape.avi: its output tape.dv would replace the source other.avi"]),
            ("a symbolic link to a source at an output's name",
             {"tape.avi": tape, "other.avi": CLIPS[1]}, symbolic_link,
             ["-f", "tape.avi", "other.avi"],
             ["tape.avi: its output tape.dv would replace the source other.avi"]),
            ("the mapfile as the report",
             {"disk.img": tape, "disk.map": mapfile(len(tape))}, None,
             ["--mapfile", "disk.map", "--report", "disk.map", "disk.img"],
             ["disk.map: the report would overwrite the mapfile disk.map"]),
            ("the mapfile at the output's name",
             {"disk.img": tape, "disk.dv": mapfile(len(tape))}, None,
             ["-f", "--mapfile", "disk.dv", "disk.img"],
             ["disk.img: its output disk.dv would replace the mapfile disk.dv"]),
            ("the mapfile at a recording's name",
             {"disk.img": tape, "disk.001.dv": mapfile(len(tape))}, None,
             ["-f", "--split", "recording", "--mapfile", "disk.001.dv", "disk.img"],
             ["disk.img: its recordings could take the name disk.001.dv of the mapfile "
              "disk.001.dv"]),
        ]
        for name, files, setup, args, messages in cases:
            with self.subTest(name):
                d = fresh(name)
                for file, data in files.items():
                    write(os.path.join(d, file), [data])
                if setup:
                    setup(d)
                before = snapshot(d)
                proc = run(args, d)
                stderr = proc.stderr.decode()
                self.assertEqual(proc.returncode, 1, stderr)
                for message in messages:
                    self.assertIn(f"kelmarin-cli: {message}\n", stderr)
                after = snapshot(d)
                self.assertEqual({k: after[k] for k in before}, before)
                self.assertEqual(hidden(d), [])
        # The one source that was not refused above was restored beside.
        self.assertEqual(content(os.path.join(
            WORK, "a-source-under-a-recording-s-name",
            "tape.2004-05-06_07-08-09.2004-05-06_07-09-09.dv")), CLIPS[1])

    def test_a_dry_run_refuses_no_output_it_does_not_write(self):
        d = fresh("dry run")
        write(os.path.join(d, "tape.dv"), CLIPS)
        proc = run(["-n", "-l", "tape.dv"], d)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        self.assertEqual(len(proc.stdout.decode().splitlines()), 3)
        self.assertEqual(os.listdir(d), ["tape.dv"])


class Signals(unittest.TestCase):
    def test_a_signal_during_the_split_leaves_whole_recordings_and_the_rest(self):
        """The first fsync is that of the first recording's copy: the signal
        comes while that copy is finished, before the next begins."""
        for how in ("interrupt", "terminate"):
            with self.subTest(how):
                d = fresh("split " + how)
                write(os.path.join(d, "tape.bin"), CLIPS)
                env = dict(os.environ, LD_PRELOAD=FAULT_LIB, KELMARIN_FAULT_FSYNC=how)
                proc = run(["--split", "recording", "--report", "r.jsonl", "tape.bin"], d,
                           env=env)
                stderr = proc.stderr.decode()
                self.assertEqual(proc.returncode, 130, stderr)
                [frames] = hidden(d)
                self.assertIn("tape.bin: interrupted; recording 1 is in its file; the frames of "
                              f"recording 2 and those after it are in {frames}\n", stderr)
                self.assertEqual(content(os.path.join(d, frames)), b"".join(CLIPS))
                self.assertEqual(content(os.path.join(d, "tape.2004-05-06_07-08-09.dv")),
                                 CLIPS[0])
                self.assertEqual(sorted(os.listdir(d)),
                                 sorted([frames, "r.jsonl", "tape.2004-05-06_07-08-09.dv",
                                         "tape.bin"]))
                [report] = [json.loads(line) for line in open(os.path.join(d, "r.jsonl"))]
                self.assertEqual(report["status"], "interrupted")
                self.assertEqual(report["output"], frames)
                self.assertEqual([r["output"] for r in report["recordings"]],
                                 ["tape.2004-05-06_07-08-09.dv", None, None])


    def test_a_signal_in_the_middle_of_a_recordings_copy_stops_it(self):
        """A recording of several 4 MiB chunks, copied with slowed reads: the
        signal comes once the first chunk is in the copy."""
        d = fresh("split mid-copy")
        write(os.path.join(d, "tape.bin"), LONG)
        env = dict(os.environ, LD_PRELOAD=FAULT_LIB, KELMARIN_SLOW_READ="100000")
        proc = subprocess.Popen([CLI, "--split", "recording", "tape.bin"], cwd=d, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def copying():
            copies = [n for n in hidden(d) if n.startswith(".tape.2004")]
            return copies and os.path.getsize(os.path.join(d, copies[0])) >= 4 << 20

        deadline = time.time() + 60
        while not copying() and time.time() < deadline and proc.poll() is None:
            time.sleep(0.01)
        proc.send_signal(signal.SIGINT)
        _, stderr = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 130, stderr.decode())
        [frames] = hidden(d)
        self.assertIn(f"tape.bin: interrupted; the frames of recording 1 and those after it are "
                      f"in {frames}\n", stderr.decode())
        self.assertEqual(sorted(os.listdir(d)), sorted([frames, "tape.bin"]))


class Mapfiles(unittest.TestCase):
    def test_what_is_no_mapfile_is_refused_early_and_leaves_nothing(self):
        def image(d):
            # 100 MB, written a frame at a time: the memory measured below
            # starts from this process's own.
            with open(os.path.join(d, "m"), "wb") as f:
                for i in range(700):
                    f.write(frame(i % 5))

        cases = [
            ("a mapfile that does not parse", lambda d: write(
                os.path.join(d, "m"), [b"0 +\n0 0x10 +\n0x10 12 what\n"]), "m",
             "m: not a ddrescue mapfile: line 3: not an area (position, size, one of ?*/-+)"),
            ("an image as the mapfile", image, "m",
             "m: not a ddrescue mapfile: line 1"),
            ("a device as the mapfile", lambda d: None, "/dev/zero",
             "/dev/zero: is a device, not a ddrescue mapfile"),
        ]
        for name, setup, path, message in cases:
            with self.subTest(name):
                d = fresh(name)
                write(os.path.join(d, "disk.img"), [frame(1)])
                setup(d)
                proc = subprocess.Popen([CLI, "--mapfile", path, "--report", "r.jsonl",
                                         "disk.img"], cwd=d, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
                stderr = proc.stderr.read().decode()
                _, status, usage = os.wait4(proc.pid, 0)
                self.assertEqual(os.waitstatus_to_exitcode(status), 1, stderr)
                self.assertIn(f"kelmarin-cli: {message}", stderr)
                # Read a line at a time, not whole: far below the image's size.
                self.assertLess(usage.ru_maxrss * 1024, 64 << 20)
                self.assertEqual(sorted(os.listdir(d)),
                                 sorted(["disk.img"] + (["m"] if path == "m" else [])))

    def test_a_signal_ends_the_wait_for_a_fifo_mapfile(self):
        d = fresh("fifo mapfile")
        write(os.path.join(d, "disk.img"), [frame(1)])
        os.mkfifo(os.path.join(d, "m"))
        proc = subprocess.Popen([CLI, "--mapfile", "m", "--report", "r.jsonl", "disk.img"],
                                cwd=d, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # Opened for writing once the program has it open for reading; a
        # line and no end keeps it reading.
        writer = os.open(os.path.join(d, "m"), os.O_WRONLY)
        os.write(writer, b"0 +\n")
        time.sleep(0.2)
        proc.send_signal(signal.SIGTERM)
        _, stderr = proc.communicate(timeout=30)
        os.close(writer)
        self.assertEqual(proc.returncode, 130, stderr.decode())
        self.assertIn(b"m: interrupted while the mapfile was read", stderr)
        self.assertEqual(sorted(os.listdir(d)), ["disk.img", "m"])


class Streams(unittest.TestCase):
    def test_standard_output_that_fails_or_is_asked_for_twice(self):
        d = fresh("streams")
        write(os.path.join(d, "tape.avi"), [frame(1)])
        if os.path.exists("/dev/full"):
            with open("/dev/full", "wb") as full:
                proc = subprocess.run([CLI, "-n", "-l", "tape.avi"], cwd=d, stdout=full,
                                      stderr=subprocess.PIPE)
            self.assertEqual(proc.returncode, 1)
            self.assertIn(b"kelmarin-cli: standard output: cannot write the listing: "
                          b"No space left on device\n", proc.stderr)
        proc = run(["-l", "--report", "-", "tape.avi"], d)
        self.assertEqual(proc.returncode, 2)
        self.assertIn(b"--list and --report - would both write standard output", proc.stderr)
        # Standard output under another name: a pipe as /dev/stdout, or the
        # file the shell sent it to, which the report would replace.
        proc = run(["-l", "--report", "/dev/stdout", "tape.avi"], d)
        self.assertEqual((proc.returncode, proc.stdout), (2, b""))
        self.assertIn(b"/dev/stdout: --list and the report would both write standard output",
                      proc.stderr)
        with open(os.path.join(d, "listed"), "wb") as listed:
            proc = run(["-l", "--report", "listed", "tape.avi"], d, stdout=listed,
                       stderr=subprocess.PIPE)
        self.assertEqual(proc.returncode, 2)
        self.assertEqual(sorted(os.listdir(d)), ["listed", "tape.avi"])


class Names(unittest.TestCase):
    def test_sources_that_share_a_stem_are_split_side_by_side(self):
        d = fresh("one stem")
        write(os.path.join(d, "tape.avi"), CLIPS[:1])
        write(os.path.join(d, "tape.mov"), CLIPS[:1])
        proc = run(["--split", "recording", "tape.avi", "tape.mov"], d)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        for name in ("tape.2004-05-06_07-08-09.dv", "tape.2004-05-06_07-08-09-2.dv"):
            self.assertEqual(content(os.path.join(d, name)), CLIPS[0])

    def test_a_stem_too_long_for_a_taken_name_is_refused_before_the_scan(self):
        # 232 + ".2004-05-06_07-08-09.dv" is 255 bytes; a second recording of
        # that second would need "-2".
        d = fresh("long stem")
        source = "x" * 232 + ".avi"
        write(os.path.join(d, source), [CLIPS[0], CLIPS[0]])
        proc = run(["--split", "recording", "--report", "-", source], d)
        self.assertEqual(proc.returncode, 1)
        self.assertIn(b": its output name would be longer than a file name may be\n", proc.stderr)
        [report] = [json.loads(line) for line in proc.stdout.splitlines()]
        self.assertEqual((report["status"], report["frames"]), ("failed", 0))
        self.assertEqual(os.listdir(d), [source])

    def test_the_longest_name_allows_for_a_number_per_frame(self):
        # Two frames: "-2" at most. 230 + ".2004-05-06_07-08-09" + "-2" + ".dv"
        # is 255 bytes, the most a name may have.
        d = fresh("stem that fits")
        source = "x" * 230 + ".avi"
        write(os.path.join(d, source), [frame(1), frame(2)])
        proc = run(["--split", "recording", source], d)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        self.assertEqual(os.listdir(d), [source, "x" * 230 + ".001.dv"])

    def test_no_dv_frame_is_not_said_of_frames_that_were_lost(self):
        d = fresh("lost frames")
        write(os.path.join(d, "tape.avi"), [frame(1), frame(2)])
        bad = ",".join(f"{at}-{at + 512}" for at in (F // 2, F + F // 2))
        env = dict(os.environ, LD_PRELOAD=FAULT_LIB,
                   KELMARIN_FAULT_FILE=os.path.realpath(os.path.join(d, "tape.avi")),
                   KELMARIN_FAULT_STRETCHES=bad)
        proc = run(["tape.avi"], d, env=env)
        self.assertEqual(proc.returncode, 1)
        self.assertIn(b"2 frames lost (--salvage writes them)", proc.stderr)
        self.assertNotIn(b"no DV frame", proc.stderr)


if __name__ == "__main__":
    CLI, FAULT_LIB, WORK = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(WORK, exist_ok=True)
    make_clips()
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:])
