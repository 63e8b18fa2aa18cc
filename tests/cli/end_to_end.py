#!/usr/bin/env python3
"""kelmarin-cli end to end: exit statuses, outputs against the reference
scan, the report read back against the bytes written, interrupts, the status
line, block devices and a full disk. Tests that need root or a kernel
feature the machine lacks are skipped with a message.

end_to_end.py CLI REFERENCE_CARVE FAULT_LIB WORKDIR [unittest arguments]"""
import glob
import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import time
import unittest

import dvfixtures as dv
from dvfixtures import FRAME_SIZE, content, foreign, frame, write

CLI = REFERENCE = FAULT_LIB = WORK = None
F = FRAME_SIZE["625-50"]


def run(args, cwd, env=None, timeout=120):
    return subprocess.run([CLI] + args, cwd=cwd, env=env, capture_output=True, timeout=timeout)


def reports(text):
    return [json.loads(line) for line in text.decode("utf-8", "surrogateescape").splitlines()]


def check_runs(test, report, output_path, frame_size):
    """Every run of the report points at exactly the bytes written."""
    with open(report["source"], "rb") as source, open(output_path, "rb") as output:
        written = output.read()
        expected_at = 0
        for run_ in report["runs"]:
            test.assertEqual(run_["output_offset"], expected_at)
            length = run_["frames"] * frame_size
            source.seek(run_["source_offset"])
            test.assertEqual(source.read(length), written[expected_at:expected_at + length],
                             f"run at {run_['source_offset']}")
            expected_at += length
        test.assertEqual(expected_at, len(written))
        test.assertEqual(report["frames"] * frame_size, len(written))


def temporaries(folder):
    return glob.glob(os.path.join(glob.escape(folder), ".*.kelmarin-*"))


class Case:
    """A fresh folder for one case."""

    counter = 0

    def __init__(self, name):
        Case.counter += 1
        self.dir = os.path.join(WORK, f"{Case.counter:02d}-{re.sub('[^a-z0-9]+', '-', name.lower())}")
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)

    def path(self, *names):
        return os.path.join(self.dir, *names)


def can_mount_tmpfs(folder, size):
    os.makedirs(folder, exist_ok=True)
    return subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", folder],
                          capture_output=True).returncode == 0


class ExitStatus(unittest.TestCase):
    """The exit-status table, each case in a folder of its own."""

    def setUp(self):
        self.unmount = []

    def tearDown(self):
        for folder in self.unmount:
            subprocess.run(["umount", folder], capture_output=True)

    # Each setup returns the arguments and makes whatever the case checks.
    def all_restored(self, c):
        write(c.path("a.avi"), [foreign(1000, 1), frame(1), frame(2), foreign(7, 2), frame(3)])
        write(c.path("b.mov"), [frame(4)])
        return ["a.avi", "b.mov"]

    def one_without_frames(self, c):
        write(c.path("a.avi"), [frame(1)])
        write(c.path("noise.bin"), [foreign(700000, 3)])
        return ["a.avi", "noise.bin"]

    def ntsc_without_system(self, c):
        write(c.path("ntsc.avi"), [foreign(99, 1)] + [frame(i, "525-60") for i in range(4)])
        return ["ntsc.avi"]

    def missing_file(self, c):
        write(c.path("a.avi"), [frame(1)])
        return ["a.avi", "missing.avi"]

    def a_folder(self, c):
        os.makedirs(c.path("folder.avi"))
        return ["folder.avi"]

    def missing_and_no_frames(self, c):
        write(c.path("noise.bin"), [foreign(300000, 3)])
        return ["missing.avi", "noise.bin"]

    def unreadable_stretch(self, c):
        if not os.path.exists(FAULT_LIB):
            self.skipTest("no fault-injecting library")
        write(c.path("bad.avi"), [frame(1), foreign(900000, 4), frame(2), frame(3)])
        self.env = dict(os.environ, LD_PRELOAD=FAULT_LIB,
                        KELMARIN_FAULT=f"{os.path.realpath(c.path('bad.avi'))}:300000:300512")
        return ["bad.avi"]

    def failed_sync(self, c, fault="1"):
        if not os.path.exists(FAULT_LIB):
            self.skipTest("no fault-injecting library")
        write(c.path("a.avi"), [frame(1), frame(2)])
        self.env = dict(os.environ, LD_PRELOAD=FAULT_LIB, KELMARIN_FAULT_FSYNC=fault)
        return ["a.avi"]

    def late_interrupt(self, c):
        return self.failed_sync(c, "interrupt")

    def full_disk(self, c):
        if os.geteuid() != 0 or not can_mount_tmpfs(c.path("tiny"), "1m"):
            self.skipTest("a 1 MiB tmpfs needs root and mount")
        self.unmount.append(c.path("tiny"))
        write(c.path("many.avi"), [frame(i) for i in range(20)])
        write(c.path("tiny", "many.dv"), [b"the old output"])
        return ["-f", "-o", "tiny", "many.avi"]

    def merge_on_a_full_disk(self, c):
        # The frames merged so far are those the disk took whole.
        if os.geteuid() != 0 or not can_mount_tmpfs(c.path("tiny"), "1m"):
            self.skipTest("a 1 MiB tmpfs needs root and mount")
        self.unmount.append(c.path("tiny"))
        for name in ("t1.dv", "t2.dv"):
            write(c.path(name), [frame(i) for i in range(20)])
        return ["-f", "-o", "tiny", "--merge", "tape", "t1.dv", "t2.dv"]

    def existing_output(self, c):
        write(c.path("a.avi"), [frame(1)])
        write(c.path("a.dv"), [b"the old output"])
        return ["a.avi"]

    def shared_output_name(self, c):
        os.makedirs(c.path("x"))
        os.makedirs(c.path("y"))
        write(c.path("x", "clip.avi"), [frame(1)])
        write(c.path("y", "clip.mov"), [frame(2)])
        return ["x/clip.avi", "y/clip.mov"]

    def own_output(self, c):
        write(c.path("clip.dv"), [foreign(5, 1), frame(1), frame(2)])
        return ["-f", "clip.dv"]

    def report_over_a_source(self, c):
        # Another name for the file that the table's --report names.
        write(c.path("report.jsonl"), [b"precious", frame(1)])
        os.link(c.path("report.jsonl"), c.path("s.avi"))
        return ["s.avi"]

    def report_on_a_full_disk(self, c):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        write(c.path("a.avi"), [frame(1)])
        os.symlink("/dev/full", c.path("report.jsonl"))
        return ["a.avi"]

    def output_name_too_long(self, c):
        write(c.path("x" * 254), [frame(1)])
        return ["x" * 254]

    def wrong_usage(self, c):
        write(c.path("a.avi"), [frame(1)])
        return ["--system", "secam", "a.avi"]

    def interrupted(self, c):
        # Frames at the start of a long sparse source, to be stopped in the
        # middle of it.
        with open(c.path("long.bin"), "wb") as f:
            for i in range(5):
                f.write(frame(i))
            f.truncate(200 << 30)
        return ["long.bin"]

    CASES = [
        # name, setup, exit status, message on standard error
        ("all restored", all_restored, 0, r"a\.avi: 3 frames.*-> a\.dv"),
        ("one without frames", one_without_frames, 3, r"noise\.bin: no DV frame at all"),
        ("NTSC without --system", ntsc_without_system, 3,
         r"ntsc\.avi: no 625/50 DV frame, but 4 frames of 525/60 DV: use --system 525-60"),
        ("missing file", missing_file, 1, r"kelmarin-cli: missing\.avi: cannot open: No such file"),
        ("folder", a_folder, 1, r"kelmarin-cli: folder\.avi: is a folder"),
        ("failure beats no frames", missing_and_no_frames, 1, r"missing\.avi: cannot open"),
        ("unreadable stretch", unreadable_stretch, 1,
         r"bad\.avi: could not read 1 stretch \(0\.0 MB\): 1024 bytes at 299520"),
        ("frames not put on the disk", failed_sync, 1,
         r"a\.avi: cannot write \.a\.dv\.kelmarin-\w+: Input/output error; the 2 whole frames are "
         r"in \.a\.dv\.kelmarin-"),
        ("SIGINT after the scan", late_interrupt, 130, r"a\.avi: 2 frames.* -> a\.dv"),
        ("full disk", full_disk, 1,
         r"many\.avi: cannot write .*No space left on device; the 7 whole frames found so far are in "
         r"tiny/\.many\.dv\.kelmarin-"),
        ("merge on a full disk", merge_on_a_full_disk, 1,
         r"tape: cannot write .*No space left on device; the 7 frames merged so far are in "
         r"tiny/\.tape\.dv\.kelmarin-"),
        ("existing output without --force", existing_output, 1,
         r"a\.avi: a\.dv exists \(--force replaces it\)"),
        ("two sources sharing an output name", shared_output_name, 1,
         r"y/clip\.mov: its output clip\.dv would also be that of x/clip\.avi"),
        ("source as its own output", own_output, 1, r"clip\.dv: it is its own output clip\.dv"),
        ("report over a source", report_over_a_source, 1,
         r"^kelmarin-cli: report\.jsonl: the report would overwrite a source\n$"),
        ("report on a full disk", report_on_a_full_disk, 1,
         r"kelmarin-cli: report\.jsonl: cannot write the report: No space left on device"),
        ("output name too long", output_name_too_long, 1,
         r"x{254}: its output name would be longer than a file name may be\n"),
        ("wrong usage", wrong_usage, 2, r"--system takes 625-50 or 525-60"),
        ("SIGINT during a long scan", interrupted, 130,
         r"long\.bin: interrupted; the 5 whole frames found so far are in \.long\.dv\.kelmarin-"),
    ]

    def test_exit_statuses(self):
        for name, setup, status, message in self.CASES:
            with self.subTest(name):
                c = Case(name)
                self.env = None
                args = setup(self, c)
                before = {p: content(p) for p in glob.glob(c.path("**"), recursive=True)
                          if os.path.isfile(p) and os.path.getsize(p) < 10 << 20}
                if setup is ExitStatus.interrupted:
                    proc = self.interrupt(args, c)
                else:
                    proc = run(args + ["--report", "report.jsonl"], c.dir, self.env)
                stderr = proc.stderr.decode()
                self.assertEqual(proc.returncode, status, stderr)
                self.assertRegex(stderr, message)
                getattr(self, "check_" + setup.__name__, lambda *_: None)(c, proc, before)

    def interrupt(self, args, c):
        proc = subprocess.Popen([CLI, "--report", "report.jsonl"] + args, cwd=c.dir,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.time() + 20
        while time.time() < deadline:
            found = temporaries(c.dir)
            if found and os.path.getsize(found[0]) >= 5 * F:
                break
            time.sleep(0.01)
        time.sleep(0.2)
        proc.send_signal(signal.SIGINT)
        try:
            stdout, stderr = proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise
        return subprocess.CompletedProcess(proc.args, proc.returncode, stdout, stderr)

    def report(self, c):
        with open(c.path("report.jsonl"), "rb") as f:
            return reports(f.read())

    def check_all_restored(self, c, proc, before):
        for r, name in zip(self.report(c), ["a.dv", "b.dv"]):
            self.assertEqual(r["status"], "restored")
            check_runs(self, dict(r, source=c.path(r["source"])), c.path(name), F)
        self.assertEqual(temporaries(c.dir), [])

    def check_one_without_frames(self, c, proc, before):
        self.assertFalse(os.path.exists(c.path("noise.dv")))
        self.assertEqual(temporaries(c.dir), [])
        r = self.report(c)[1]
        self.assertEqual((r["status"], r["frames"], r["other_system_frames"], r["output"]),
                         ("no-frames", 0, 0, None))

    def check_ntsc_without_system(self, c, proc, before):
        self.assertEqual(self.report(c)[0]["other_system_frames"], 4)
        self.assertFalse(os.path.exists(c.path("ntsc.dv")))

    def check_missing_file(self, c, proc, before):
        a, missing = self.report(c)
        self.assertEqual(a["status"], "restored")
        self.assertEqual((missing["status"], missing["kind"]), ("failed", None))
        self.assertIn("No such file", missing["error"])

    def check_unreadable_stretch(self, c, proc, before):
        r = self.report(c)[0]
        self.assertEqual(r["status"], "failed")
        # The two sectors that the failing bytes touch, no more.
        self.assertEqual(r["unreadable"], [{"offset": 299520, "length": 1024}])
        # The scan went on past it, and the output took its name.
        self.assertEqual(content(c.path("bad.dv")), frame(1) + frame(2) + frame(3))
        check_runs(self, dict(r, source=c.path("bad.avi")), c.path("bad.dv"), F)

    def check_full_disk(self, c, proc, before):
        self.assertEqual(content(c.path("tiny", "many.dv")), b"the old output")
        [temporary] = temporaries(c.path("tiny"))
        self.assertEqual(content(temporary), b"".join(frame(i) for i in range(7)))
        r = self.report(c)[0]
        self.assertEqual((r["status"], r["frames"], r["output"]),
                         ("failed", 7, os.path.join("tiny", os.path.basename(temporary))))
        check_runs(self, dict(r, source=c.path("many.avi")), temporary, F)

    def check_failed_sync(self, c, proc, before):
        self.assertFalse(os.path.exists(c.path("a.dv")))
        [temporary] = temporaries(c.dir)
        self.assertEqual(content(temporary), frame(1) + frame(2))
        r = self.report(c)[0]
        self.assertEqual((r["status"], r["output"]), ("failed", os.path.basename(temporary)))

    def check_existing_output(self, c, proc, before):
        self.assertEqual(content(c.path("a.dv")), b"the old output")
        self.assertEqual(temporaries(c.dir), [])
        # With --force it is replaced.
        self.assertEqual(run(["-f", "a.avi"], c.dir).returncode, 0)
        self.assertEqual(content(c.path("a.dv")), frame(1))

    def check_shared_output_name(self, c, proc, before):
        self.assertEqual(content(c.path("clip.dv")), frame(1))
        first, second = self.report(c)
        self.assertEqual((first["status"], second["status"]), ("restored", "failed"))

    def check_own_output(self, c, proc, before):
        self.assertEqual(content(c.path("clip.dv")), before[c.path("clip.dv")])
        self.assertEqual(temporaries(c.dir), [])

    def check_report_over_a_source(self, c, proc, before):
        self.assertEqual(content(c.path("s.avi")), before[c.path("s.avi")])
        self.assertEqual(sorted(os.listdir(c.dir)), ["report.jsonl", "s.avi"])

    def check_report_on_a_full_disk(self, c, proc, before):
        self.assertEqual(content(c.path("a.dv")), frame(1))

    def check_output_name_too_long(self, c, proc, before):
        self.assertEqual(temporaries(c.dir), [])
        r = self.report(c)[0]
        self.assertEqual((r["status"], r["frames"], r["output"]), ("failed", 0, None))

    def check_wrong_usage(self, c, proc, before):
        self.assertEqual(sorted(os.listdir(c.dir)), ["a.avi"])
        self.assertIn(b"--help", proc.stderr)

    def check_interrupted(self, c, proc, before):
        self.assertFalse(os.path.exists(c.path("long.dv")))
        [temporary] = temporaries(c.dir)
        self.assertEqual(content(temporary), b"".join(frame(i) for i in range(5)))
        r = self.report(c)[0]
        self.assertEqual((r["status"], r["output"]), ("interrupted", os.path.basename(temporary)))


class Outputs(unittest.TestCase):
    """What is written, against the reference scan and the report."""

    def restore_and_compare(self, c, name, system="625-50", extra=()):
        proc = run(["--system", system, "--report", "-", *extra, name], c.dir)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        stem = os.path.splitext(name)[0]
        reference = subprocess.run([REFERENCE, system, c.path(name), c.path(stem + ".reference")],
                                   capture_output=True)
        self.assertEqual(reference.returncode, 0)
        self.assertEqual(content(c.path(stem + ".dv")),
                         content(c.path(stem + ".reference")))
        [r] = reports(proc.stdout)
        check_runs(self, dict(r, source=c.path(name)), c.path(stem + ".dv"), FRAME_SIZE[system])
        return r

    def test_frames_at_odd_offsets_in_random_data(self):
        for system in ("625-50", "525-60"):
            with self.subTest(system):
                c = Case("odd offsets " + system)
                other = "525-60" if system == "625-50" else "625-50"
                parts = []
                for i, gap in enumerate([1, 0, 0, 79, 143999, 7, 0, 200001, 3, 0, 0]):
                    parts += [foreign(gap, i), frame(i, system)]
                parts += [frame(1, other), frame(2, other), foreign(5000, 99)]
                write(c.path("mixed.bin"), parts)
                r = self.restore_and_compare(c, "mixed.bin", system)
                self.assertEqual(r["frames"], 11)
                # Back to back in the source: one run.
                self.assertEqual([run_["frames"] for run_ in r["runs"]], [3, 1, 1, 2, 1, 3])

    def test_five_gib_sparse_source_with_frames_around_4_gib(self):
        c = Case("sparse")
        frames = {(4 << 30) - 3 * F - 5: frame(1), (4 << 30) - F - 1: frame(2), (4 << 30) + 1: frame(3),
                  (4 << 30) + 1 + F: frame(4), (5 << 30) - F: frame(5), 77: frame(6)}
        with open(c.path("disk.img"), "wb") as f:
            f.truncate(5 << 30)
            for at, data in frames.items():
                f.seek(at)
                f.write(data)
        proc = run(["--report", "-", "disk.img"], c.dir)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        self.assertEqual(content(c.path("disk.dv")),
                         b"".join(frames[at] for at in sorted(frames)))
        [r] = reports(proc.stdout)
        self.assertEqual(r["size"], 5 << 30)
        self.assertEqual([(x["source_offset"], x["frames"]) for x in r["runs"]],
                         [(77, 1), ((4 << 30) - 3 * F - 5, 1), ((4 << 30) - F - 1, 1),
                          ((4 << 30) + 1, 2), ((5 << 30) - F, 1)])
        check_runs(self, dict(r, source=c.path("disk.img")), c.path("disk.dv"), F)

    def test_names_that_are_not_utf8_or_not_ascii(self):
        c = Case("names")
        names = [b"caf\xe9 \"quoted\"\\.avi", "видео 🎥.avi".encode(), b"tab\there.avi",
                 b"new\nline \x1b[31m\x7f.avi"]
        for i, name in enumerate(names):
            write(os.path.join(c.dir.encode(), name), [frame(i)])
        proc = run(["--report", "-"] + [os.fsdecode(n) for n in names], c.dir)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode(errors="replace"))
        for name, r in zip(names, reports(proc.stdout)):
            self.assertEqual(os.fsencode(r["source"]), name)
            self.assertEqual(os.fsencode(r["output"]), name[:name.rindex(b".")] + b".dv")
            self.assertTrue(os.path.exists(os.path.join(c.dir.encode(), os.fsencode(r["output"]))))
        # Messages write control characters out; the report has them as they are.
        self.assertIn(b"\nkelmarin-cli: new\\nline \\x1b[31m\\x7f.avi: 1 frame, ", proc.stderr)
        self.assertIn(b"kelmarin-cli: tab\\there.avi: 1 frame, ", proc.stderr)
        self.assertEqual(len(proc.stderr.splitlines()), len(names))

    def test_dry_run_writes_nothing(self):
        c = Case("dry run")
        write(c.path("a.avi"), [foreign(10, 1), frame(1), frame(2)])
        proc = run(["-n", "--report", "-", "a.avi"], c.dir)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(sorted(os.listdir(c.dir)), ["a.avi"])
        [r] = reports(proc.stdout)
        self.assertEqual((r["status"], r["frames"], r["output"], r["runs"]),
                         ("dry-run", 2, None, [{"source_offset": 10, "output_offset": 0, "frames": 2}]))
        # An old output stands in no dry run's way, and stays as it was.
        write(c.path("a.dv"), [b"the old output"])
        self.assertEqual(run(["-n", "a.avi"], c.dir).returncode, 0)
        self.assertEqual(content(c.path("a.dv")), b"the old output")

    def test_old_output_that_is_a_link_is_replaced_as_a_link(self):
        c = Case("link")
        write(c.path("a.avi"), [frame(1)])
        write(c.path("victim"), [b"not to be touched"])
        os.symlink("victim", c.path("a.dv"))
        self.assertEqual(run(["a.avi"], c.dir).returncode, 1)
        self.assertTrue(os.path.islink(c.path("a.dv")))
        self.assertEqual(run(["-f", "a.avi"], c.dir).returncode, 0)
        self.assertFalse(os.path.islink(c.path("a.dv")))
        self.assertEqual(content(c.path("a.dv")), frame(1))
        self.assertEqual(content(c.path("victim")), b"not to be touched")
        # A dangling link counts as an old output too.
        os.remove(c.path("a.dv"))
        os.symlink("nowhere", c.path("a.dv"))
        self.assertEqual(run(["a.avi"], c.dir).returncode, 1)
        self.assertEqual(os.readlink(c.path("a.dv")), "nowhere")
        self.assertFalse(os.path.exists(c.path("nowhere")))
        self.assertEqual(temporaries(c.dir), [])

    def test_output_folder_and_help(self):
        c = Case("folder")
        write(c.path("a.avi"), [frame(1)])
        os.makedirs(c.path("out"))
        self.assertEqual(run(["-q", "-o", "out", "a.avi"], c.dir).stderr, b"")
        self.assertEqual(content(c.path("out", "a.dv")), frame(1))
        self.assertEqual(run(["-o", "nowhere", "a.avi"], c.dir).returncode, 1)
        self.assertFalse(os.path.exists(c.path("nowhere")))
        proc = run(["--help"], c.dir)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertIn(b"Usage: kelmarin-cli", proc.stdout)
        self.assertRegex(run(["-V"], c.dir).stdout, rb"^kelmarin-cli \d+\.\d+")


class Terminal(unittest.TestCase):
    def test_status_line_on_a_terminal_and_not_on_a_pipe(self):
        c = Case("terminal")
        write(c.path("a.avi"), [frame(i) for i in range(40)])
        primary, secondary = pty.openpty()
        proc = subprocess.Popen([CLI, "-n", "a.avi"], cwd=c.dir, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=secondary)
        os.close(secondary)
        seen = b""
        while True:
            ready, _, _ = select.select([primary], [], [], 10)
            if not ready:
                break
            try:
                chunk = os.read(primary, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        proc.wait(timeout=10)
        os.close(primary)
        self.assertRegex(seen, rb"\ra\.avi +\d+%  \d+ frames")
        self.assertIn(b"40 frames", seen)
        piped = run(["-n", "a.avi"], c.dir)
        self.assertNotIn(b"\r", piped.stderr)
        self.assertNotIn(b"%", piped.stderr)
        forced = run(["-n", "--progress", "always", "a.avi"], c.dir)
        self.assertIn(b"\ra.avi", forced.stderr)


class Devices(unittest.TestCase):
    def test_loop_device_gives_all_its_frames(self):
        c = Case("loop")
        frames = [frame(i) for i in range(6)]
        write(c.path("image"), [foreign(512 * 3 + 17, 1)] + frames[:3] + [foreign(4096, 2)]
              + frames[3:] + [foreign(3000, 3)])
        with open(c.path("image"), "ab") as f:
            f.truncate((os.path.getsize(c.path("image")) + 511) // 512 * 512)
        attach = subprocess.run(["losetup", "-f", "--show", "-r", c.path("image")],
                                capture_output=True, text=True)
        if attach.returncode != 0:
            self.skipTest("no loop device here: " + attach.stderr.strip())
        device = attach.stdout.strip()
        try:
            proc = run(["--report", "-", device], c.dir)
        finally:
            subprocess.run(["losetup", "-d", device])
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        name = os.path.basename(device) + ".dv"
        self.assertEqual(content(c.path(name)), b"".join(frames))
        [r] = reports(proc.stdout)
        self.assertEqual((r["kind"], r["size"]), ("device", os.path.getsize(c.path("image"))))


def tearDownModule():
    # The sparse sources cost no disk, but some tools would read them whole.
    shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    CLI, REFERENCE, FAULT_LIB, WORK = (os.path.abspath(a) for a in sys.argv[1:5])
    os.makedirs(WORK, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[5:])
