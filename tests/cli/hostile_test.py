#!/usr/bin/env python3
"""kelmarin-cli where the environment works against it: report paths that
name sources or outputs, closed standard descriptors, sources that shrink
under the scan, FIFOs and devices where files are expected, a thousand
sources under a low descriptor limit, signals, awkward messages and an
output folder renamed during the run. Cases that need root or a kernel
feature the machine lacks are skipped with a message.

hostile_test.py CLI FAULT_LIB WORKDIR [unittest arguments]"""
import contextlib
import json
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest

from dvfixtures import FRAME_SIZE, content, foreign, frame, write

CLI = FAULT_LIB = WORK = None
F = FRAME_SIZE["625-50"]


def run(args, cwd, timeout=60, **kwargs):
    kwargs.setdefault("capture_output", True)
    return subprocess.run([CLI] + args, cwd=cwd, timeout=timeout, **kwargs)


def reports(data):
    return [json.loads(line) for line in data.decode("utf-8", "surrogateescape").splitlines()]


def temporaries(folder):
    return sorted(n for n in os.listdir(folder) if ".kelmarin-" in n)


def wait_for(predicate, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return False


def fresh(name):
    folder = os.path.join(WORK, re.sub("[^a-z0-9]+", "-", name.lower()))
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


@contextlib.contextmanager
def loop_device(image, read_only=False):
    args = ["losetup", "-f", "--show"] + (["-r"] if read_only else []) + [image]
    attach = subprocess.run(args, capture_output=True, text=True)
    if attach.returncode != 0:
        raise unittest.SkipTest("no loop device here: " + attach.stderr.strip())
    device = attach.stdout.strip()
    try:
        yield device
    finally:
        subprocess.run(["losetup", "-d", device], capture_output=True)


def slowed(micros, mark=None):
    """Reads that wait micros first; the first read creates mark."""
    env = dict(os.environ, LD_PRELOAD=FAULT_LIB, KELMARIN_SLOW_READ=str(micros))
    if mark is not None:
        env["KELMARIN_READ_MARK"] = mark
    return env


class ReportTargets(unittest.TestCase):
    """The report replaces nothing but a report."""

    def test_report_paths_that_would_destroy_data_are_refused(self):
        # name, setup(dir) -> (arguments, files that must keep their bytes)
        def hard_link_to_source(d):
            write(os.path.join(d, "mix.avi"), [frame(1)])
            os.link(os.path.join(d, "mix.avi"), os.path.join(d, "r.jsonl"))
            return ["--report", "r.jsonl", "mix.avi"], ["mix.avi"]

        def output_of_the_run(d):
            write(os.path.join(d, "mix.avi"), [frame(1)])
            os.makedirs(os.path.join(d, "o3"))
            return ["-f", "-o", "o3", "--report", "o3/mix.dv", "mix.avi"], ["mix.avi"]

        def device_node_for_the_source(d):
            if os.geteuid() != 0:
                self.skipTest("mknod needs root")
            write(os.path.join(d, "rw.img"), [frame(1), frame(2)])
            stack = contextlib.ExitStack()
            device = stack.enter_context(loop_device(os.path.join(d, "rw.img")))
            self.addCleanup(stack.close)
            rdev = os.stat(device).st_rdev
            os.mknod(os.path.join(d, "alias"), stat.S_IFBLK | 0o600, rdev)
            return ["-o", "o", "--report", "alias", device], ["rw.img"]

        def backing_file_of_the_source(d):
            write(os.path.join(d, "rw.img"), [frame(1), frame(2)])
            stack = contextlib.ExitStack()
            device = stack.enter_context(loop_device(os.path.join(d, "rw.img")))
            self.addCleanup(stack.close)
            return ["-o", "o", "--report", "rw.img", device], ["rw.img"]

        cases = [
            ("hard link to a source", hard_link_to_source, "the report would overwrite a source"),
            ("output of the run", output_of_the_run,
             "the report would take the name of the output of mix.avi"),
            ("device node for the source", device_node_for_the_source,
             "the report would overwrite a source"),
            ("backing file of the source", backing_file_of_the_source,
             "the report would overwrite the file behind the source"),
        ]
        for name, setup, message in cases:
            with self.subTest(name):
                d = fresh("report " + name)
                os.makedirs(os.path.join(d, "o"), exist_ok=True)
                args, kept = setup(d)
                before = {k: content(os.path.join(d, k)) for k in kept}
                proc = run(args, d)
                self.assertEqual(proc.returncode, 1, proc.stderr.decode())
                self.assertIn(message, proc.stderr.decode())
                for k in kept:
                    self.assertEqual(content(os.path.join(d, k)), before[k], k)
                self.assertEqual(os.listdir(os.path.join(d, "o")), [])

    def test_report_is_renamed_into_place_never_truncated(self):
        d = fresh("report renamed")
        write(os.path.join(d, "a.avi"), [frame(1)])
        write(os.path.join(d, "old-report"), [b"another file's bytes"])
        os.link(os.path.join(d, "old-report"), os.path.join(d, "r.jsonl"))
        proc = run(["--report", "r.jsonl", "a.avi"], d)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        [r] = reports(content(os.path.join(d, "r.jsonl")))
        self.assertEqual(r["status"], "restored")
        # The other name still has its bytes; nothing temporary is left.
        self.assertEqual(content(os.path.join(d, "old-report")), b"another file's bytes")
        self.assertEqual(temporaries(d), [])
        # A link at the report's name stays, as /dev/stderr must: the file it
        # leads to is the one replaced.
        os.makedirs(os.path.join(d, "logs"))
        write(os.path.join(d, "logs", "run.log"), [b"old log"])
        os.symlink("logs/run.log", os.path.join(d, "link.jsonl"))
        proc = run(["-f", "--report", "link.jsonl", "a.avi"], d)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        self.assertEqual(os.readlink(os.path.join(d, "link.jsonl")), "logs/run.log")
        [r] = reports(content(os.path.join(d, "logs", "run.log")))
        self.assertEqual(r["status"], "restored")
        self.assertEqual(temporaries(os.path.join(d, "logs")), [])


class ClosedDescriptors(unittest.TestCase):
    def test_no_file_of_the_run_takes_a_closed_standard_descriptor(self):
        d = fresh("closed descriptors")
        write(os.path.join(d, "big.avi"), [foreign(99, 1)] + [frame(i) for i in range(3)])
        expected = b"".join(frame(i) for i in range(3))
        # name, shell redirections, extra arguments
        cases = [("stdin and stderr", "<&- 2>&-", []),
                 ("stderr with a report", "2>&-", ["--report", "r.jsonl"]),
                 ("all three", "<&- >&- 2>&-", ["--report", "r.jsonl"])]
        for name, redirections, extra in cases:
            with self.subTest(name):
                for n in os.listdir(d):
                    if n != "big.avi":
                        os.remove(os.path.join(d, n))
                args = " ".join(["--progress", "always", "-f"] + extra + ["big.avi"])
                proc = subprocess.run(["sh", "-c", f'exec "$0" {args} {redirections}', CLI],
                                      cwd=d, capture_output=True, timeout=60)
                self.assertEqual(proc.returncode, 0)
                self.assertEqual(content(os.path.join(d, "big.dv")), expected)
                if extra:
                    [r] = reports(content(os.path.join(d, "r.jsonl")))
                    self.assertEqual(r["frames"], 3)


class ShrinkingSources(unittest.TestCase):
    """A source that ends early under the scan was not read whole."""

    def test_source_truncated_during_the_scan_fails(self):
        d = fresh("truncated")
        frames = [frame(i) for i in range(4)]
        write(os.path.join(d, "s.avi"), frames + [foreign(40 << 20, 2)])
        size = os.path.getsize(os.path.join(d, "s.avi"))
        mark = os.path.join(d, "reading")
        proc = subprocess.Popen([CLI, "--report", "-", "s.avi"], cwd=d, env=slowed(300000, mark),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # The first read (4 MiB) is under way, the size taken before it; the
        # rest of the file goes.
        self.assertTrue(wait_for(lambda: os.path.exists(mark)))
        cut = 6 << 20
        os.truncate(os.path.join(d, "s.avi"), cut)
        stdout, stderr = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 1, stderr.decode())
        self.assertIn(f"the source ended at byte {cut} of {size} during the scan", stderr.decode())
        [r] = reports(stdout)
        self.assertEqual((r["status"], r["size"]), ("failed", size))
        self.assertEqual(r["unreadable"][-1], {"offset": cut, "length": size - cut})
        # The frames found keep the final name, as for any read failure.
        self.assertEqual(content(os.path.join(d, "s.dv")), b"".join(frames))

    def test_loop_device_shrunk_during_the_scan_fails(self):
        if os.geteuid() != 0:
            self.skipTest("a loop device needs root")
        d = fresh("loop shrunk")
        image = os.path.join(d, "img")
        write(image, [frame(i) for i in range(3)] + [foreign(40 << 20, 3)])
        with loop_device(image) as device:
            mark = os.path.join(d, "reading")
            proc = subprocess.Popen([CLI, "-n", "--report", "-", device], cwd=d,
                                    env=slowed(300000, mark), stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            self.assertTrue(wait_for(lambda: os.path.exists(mark)))
            os.truncate(image, 6 << 20)
            subprocess.run(["losetup", "-c", device], check=True)
            stdout, stderr = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 1, stderr.decode())
        [r] = reports(stdout)
        self.assertEqual((r["status"], r["kind"]), ("failed", "device"))
        self.assertEqual(r["unreadable"][-1]["offset"], 6 << 20)


class FifosAndDevices(unittest.TestCase):
    """Nothing waits on a FIFO or wakes a device by looking at it."""

    def test_no_hang_and_a_refusal_for_what_is_not_a_file(self):
        def fifo_output(d):
            os.mkfifo(os.path.join(d, "a.dv"))
            return ["a.avi"], 1, "its output a.dv is a FIFO, a device or a socket"

        def link_to_fifo_output(d):
            os.mkfifo(os.path.join(d, "pipe"))
            os.symlink("pipe", os.path.join(d, "a.dv"))
            return ["-n", "a.avi"], 0, "1 frame"

        def device_output(d):
            if os.geteuid() != 0:
                self.skipTest("mknod needs root")
            os.mknod(os.path.join(d, "a.dv"), stat.S_IFCHR | 0o600, os.makedev(1, 3))
            return ["-f", "a.avi"], 1, "its output a.dv is a FIFO, a device or a socket"

        def fifo_source_beside_a_report(d):
            os.mkfifo(os.path.join(d, "f.avi"))
            write(os.path.join(d, "r.jsonl"), [b"an old report\n"])
            return ["--report", "r.jsonl", "f.avi", "a.avi"], 1, \
                "f.avi: is neither a file nor a block device"

        cases = [("FIFO at the output name", fifo_output),
                 ("link to a FIFO at the output name", link_to_fifo_output),
                 ("device at the output name", device_output),
                 ("FIFO source beside a report", fifo_source_beside_a_report)]
        for name, setup in cases:
            with self.subTest(name):
                d = fresh("fifo " + name)
                write(os.path.join(d, "a.avi"), [frame(1)])
                args, status, message = setup(d)
                proc = run(args, d, timeout=10)
                self.assertEqual(proc.returncode, status, proc.stderr.decode())
                self.assertIn(message, proc.stderr.decode())


class DescriptorLimit(unittest.TestCase):
    def test_a_thousand_sources_under_a_low_limit(self):
        d = fresh("many sources")
        names = [f"s{i:04d}.avi" for i in range(1100)]
        one = frame(7)
        for n in names:
            write(os.path.join(d, n), [one])
        limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
        proc = run(["-q", "--report", "r.jsonl"] + names, d, timeout=300, preexec_fn=limit)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode()[-2000:])
        rs = reports(content(os.path.join(d, "r.jsonl")))
        self.assertEqual([r["status"] for r in rs], ["restored"] * len(names))
        self.assertEqual(content(os.path.join(d, "s1099.dv")), one)


class Signals(unittest.TestCase):
    def long_source(self, d):
        with open(os.path.join(d, "long.bin"), "wb") as f:
            for i in range(3):
                f.write(frame(i))
            f.truncate(200 << 30)
        write(os.path.join(d, "next.avi"), [frame(9)])

    def test_hangup_ends_the_run_as_sigterm_does(self):
        d = fresh("sighup")
        self.long_source(d)
        proc = subprocess.Popen([CLI, "--report", "r.jsonl", "long.bin", "next.avi"], cwd=d,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertTrue(wait_for(lambda: any(
            os.path.getsize(os.path.join(d, t)) >= 3 * F for t in temporaries(d)
            if t.startswith(".long"))))
        proc.send_signal(signal.SIGHUP)
        _, stderr = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 130, stderr.decode())
        self.assertIn("long.bin: interrupted; the 3 whole frames found so far are in .long.dv",
                      stderr.decode())
        self.assertIn("kelmarin-cli: interrupted in long.bin; not started: next.avi",
                      stderr.decode())
        [r] = reports(content(os.path.join(d, "r.jsonl")))
        self.assertEqual(r["status"], "interrupted")

    def test_file_size_limit_is_a_write_failure(self):
        d = fresh("sigxfsz")
        write(os.path.join(d, "a.avi"), [frame(i) for i in range(5)])
        # 2.5 frames: the third frame is cut short by the limit.
        limit = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (F * 5 // 2, F * 5 // 2))
        proc = run(["a.avi"], d, preexec_fn=limit)
        self.assertEqual(proc.returncode, 1, proc.stderr.decode())
        self.assertIn("File too large; the 2 whole frames found so far are in .a.dv.kelmarin-",
                      proc.stderr.decode())
        [temporary] = temporaries(d)
        self.assertEqual(content(os.path.join(d, temporary)), frame(0) + frame(1))

    def test_report_reader_gone_fails_but_every_source_is_restored(self):
        d = fresh("sigpipe")
        names = [f"s{i}.avi" for i in range(3)]
        for i, n in enumerate(names):
            write(os.path.join(d, n), [frame(i)])
        # The reader is gone before the first line.
        proc = subprocess.Popen([CLI, "--report", "-"] + names, cwd=d, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        proc.stdout.close()
        _, stderr = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 1, stderr.decode())
        self.assertIn(b"standard output: cannot write the report: Broken pipe", stderr)
        for i, n in enumerate(names):
            self.assertEqual(content(os.path.join(d, n[:-4] + ".dv")), frame(i))

    def test_interrupt_just_after_a_source_says_so(self):
        d = fresh("late sigint")
        write(os.path.join(d, "a.avi"), [frame(1)])
        write(os.path.join(d, "b.avi"), [frame(2)])
        env = dict(os.environ, LD_PRELOAD=FAULT_LIB, KELMARIN_FAULT_FSYNC="interrupt")
        proc = run(["a.avi", "b.avi"], d, env=env)
        self.assertEqual(proc.returncode, 130)
        self.assertIn("kelmarin-cli: interrupted after a.avi; not started: b.avi",
                      proc.stderr.decode())
        self.assertEqual(content(os.path.join(d, "a.dv")), frame(1))
        self.assertFalse(os.path.exists(os.path.join(d, "b.dv")))


class Messages(unittest.TestCase):
    def test_messages(self):
        d = fresh("messages")
        write(os.path.join(d, "a.avi"), [frame(1)])
        write(os.path.join(d, "a.dv"), [b"old"])
        write(os.path.join(d, "plain-file"), [b"x"])
        for name in [b"c1\x9b31m.avi", "u\u009b31m.avi".encode()]:
            write(os.path.join(d.encode(), name), [frame(2)])
        # name, arguments, status, what standard error must hold, and must not
        cases = [
            ("C1 control as a byte", [os.fsdecode(b"c1\x9b31m.avi")], 0,
             rb"kelmarin-cli: c1\\x9b31m\.avi: 1 frame", b"\x9b"),
            ("C1 control as a character", ["u\u009b31m.avi"], 0,
             rb"kelmarin-cli: u\\u009b31m\.avi: 1 frame", "\u009b".encode()),
            ("output folder that is a file", ["-o", "plain-file", "a.avi"], 1,
             rb"^kelmarin-cli: plain-file: is not a folder\n$", None),
            ("output folder that is missing", ["-o", "nowhere", "a.avi"], 1,
             rb"^kelmarin-cli: nowhere: no such folder\n$", None),
            ("report that cannot be created", ["--report", "nowhere/r.jsonl", "a.avi"], 1,
             rb"nowhere/r\.jsonl: cannot create the report: No such file or directory", None),
        ]
        for name, args, status, message, absent in cases:
            with self.subTest(name):
                proc = run(["-f"] + args, d)
                self.assertEqual(proc.returncode, status, proc.stderr)
                self.assertRegex(proc.stderr, message)
                if absent:
                    self.assertNotIn(absent, proc.stderr)

    def test_refused_sources_keep_kind_and_size(self):
        d = fresh("refused kind")
        write(os.path.join(d, "a.avi"), [frame(1)])
        write(os.path.join(d, "a.dv"), [b"old"])
        proc = run(["--report", "-", "a.avi"], d)
        [r] = reports(proc.stdout)
        self.assertEqual((r["status"], r["kind"], r["size"]), ("failed", "file", F))

    def test_help_and_version_that_cannot_be_written_fail(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        for option in ("--help", "--version"):
            with self.subTest(option), open("/dev/full", "wb") as full:
                proc = subprocess.run([CLI, option], stdout=full, stderr=subprocess.PIPE)
                self.assertEqual(proc.returncode, 1)
                self.assertIn(b"standard output: cannot write: No space left on device",
                              proc.stderr)


class OutputFolderByDescriptor(unittest.TestCase):
    def test_folder_renamed_during_the_run_cannot_redirect_the_output(self):
        d = fresh("folder swap")
        os.makedirs(os.path.join(d, "out"))
        os.makedirs(os.path.join(d, "elsewhere"))
        write(os.path.join(d, "elsewhere", "a.dv"), [b"must stay"])
        write(os.path.join(d, "a.avi"), [frame(1)] + [foreign(12 << 20, 1)])
        proc = subprocess.Popen([CLI, "-f", "-o", "out", "a.avi"], cwd=d, env=slowed(200000),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertTrue(wait_for(lambda: temporaries(os.path.join(d, "out"))))
        os.rename(os.path.join(d, "out"), os.path.join(d, "moved"))
        os.rename(os.path.join(d, "elsewhere"), os.path.join(d, "out"))
        _, stderr = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, stderr.decode())
        self.assertEqual(content(os.path.join(d, "out", "a.dv")), b"must stay")
        self.assertEqual(content(os.path.join(d, "moved", "a.dv")), frame(1))


if __name__ == "__main__":
    CLI, FAULT_LIB, WORK = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(WORK, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:])
