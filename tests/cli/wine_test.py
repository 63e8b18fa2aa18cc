#!/usr/bin/env python3
"""kelmarin-cli.exe under Wine: a source whose name has Cyrillic letters and
one whose path is longer than 260 characters are restored, and the report
names them in UTF-8.

wine_test.py WINE_RUN KELMARIN_CLI_EXE WORKDIR"""
import json
import os
import shutil
import subprocess
import sys
import unittest

from dvfixtures import content, foreign, frame, write

WINE_RUN = EXE = WORK = None


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run(args):
    # Wine turns its Unix arguments into UTF-16 by the locale.
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    return subprocess.run([WINE_RUN, EXE] + args, capture_output=True, env=env, timeout=120)


class UnderWine(unittest.TestCase):
    def setUp(self):
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)

    def restore(self, source, folder, expected):
        proc = run(["-f", "-o", windows_path(folder), "--report", "-", windows_path(source)])
        self.assertEqual(proc.returncode, 0, proc.stderr.decode(errors="replace"))
        [report] = [json.loads(line) for line in proc.stdout.decode().splitlines()]
        self.assertEqual(report["source"], windows_path(source))
        self.assertEqual(report["status"], "restored")
        stem = os.path.splitext(os.path.basename(source))[0]
        output = os.path.join(folder, stem + ".dv")
        self.assertEqual(report["output"], windows_path(output))
        self.assertEqual(content(output), expected)
        self.assertEqual([n for n in os.listdir(folder) if ".kelmarin-" in n], [])

    def test_cyrillic_name(self):
        source = os.path.join(WORK, "видео с камеры.avi")
        write(source, [foreign(1001, 1), frame(1), frame(2)])
        self.restore(source, WORK, frame(1) + frame(2))

    def test_path_over_260_characters(self):
        folder = os.path.join(WORK, *(["каталог-" + "x" * 60] * 4))
        os.makedirs(folder)
        source = os.path.join(folder, "clip.avi")
        self.assertGreater(len(windows_path(source)), 260)
        write(source, [frame(3), foreign(5, 2), frame(4)])
        self.restore(source, folder, frame(3) + frame(4))

    def test_source_of_many_reads(self):
        """Reads long enough to go in parts at once, one of them ending with
        the file: positional reads on a handle that was opened for plain
        ones."""
        source = os.path.join(WORK, "long.avi")
        frames = [frame(10 + i) for i in range(40)]
        write(source, [foreign(3001, 3)] + frames + [foreign(70001, 4)])
        self.restore(source, WORK, b"".join(frames))

    def test_picture(self):
        """The page takes its name whole, in UTF-8, and never a source's."""
        source = os.path.join(WORK, "видео.avi")
        write(source, [foreign(1001, 1), frame(1), frame(2)])
        page = os.path.join(WORK, "картина.html")
        proc = run(["-n", "--picture", windows_path(page), windows_path(source)])
        self.assertEqual(proc.returncode, 0, proc.stderr.decode(errors="replace"))
        self.assertEqual(sorted(os.listdir(WORK)), ["видео.avi", "картина.html"])
        text = content(page).decode()
        self.assertIn("<h2>" + windows_path(source) + "</h2>", text)
        self.assertIn('<rect id="c0" ', text)
        self.assertRegex(text, r'<rect id="c0" [^>]*data-state="no DV"')
        self.assertRegex(text, r'<rect id="c4" [^>]*data-state="(whole frames|damaged frame)"')
        proc = run(["-n", "--picture", windows_path(source), windows_path(source)])
        self.assertEqual(proc.returncode, 1)
        self.assertIn(b"the picture would overwrite a source", proc.stderr)
        self.assertEqual(content(page), text.encode())

    def test_no_source_is_an_output_by_any_name(self):
        """The checks by file identity and the listing of the output folder,
        in their Windows forms."""
        path = {n: os.path.join(WORK, n) for n in ("tape.avi", "tape.dv", "disk.img",
                                                   "disk.001.dv")}
        for i, (name, p) in enumerate(path.items()):
            write(p, [frame(i)])
        cases = [
            (["tape.avi", "tape.dv"], "its output {} would replace the source {}",
             ("tape.dv", "tape.dv")),
            (["--split", "recording", "disk.img", "disk.001.dv"],
             "its recordings could take the name {} of the source {}",
             ("disk.001.dv", "disk.001.dv")),
        ]
        for names, message, (output, source) in cases:
            with self.subTest(names[-1]):
                args = [a if a.startswith("-") or a == "recording" else windows_path(path[a])
                        for a in names]
                proc = run(["-f", "-o", windows_path(WORK)] + args)
                self.assertEqual(proc.returncode, 1, proc.stderr.decode(errors="replace"))
                expected = message.format(windows_path(os.path.join(WORK, output)),
                                          windows_path(path[source]))
                self.assertIn(expected.encode(), proc.stderr)
        for i, p in enumerate(path.values()):
            self.assertEqual(content(p), frame(i))

    def test_usage_and_messages(self):
        proc = run(["--bogus"])
        self.assertEqual(proc.returncode, 2)
        self.assertIn(b"kelmarin-cli: unknown option '--bogus'\n", proc.stderr)
        missing = windows_path(os.path.join(WORK, "нет.avi"))
        proc = run([missing])
        self.assertEqual(proc.returncode, 1)
        self.assertIn(f"kelmarin-cli: {missing}: cannot open".encode(), proc.stderr)


if __name__ == "__main__":
    WINE_RUN, EXE, WORK = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:])
