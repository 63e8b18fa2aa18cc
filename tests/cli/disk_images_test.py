#!/usr/bin/env python3
"""Disk images whose DV files lie in fragments on a cluster grid: every frame
cut at a fragment's edge comes out joined with its rest, byte for byte, each
recording whole and in order, whether the fragments interleave with another
file's, lie out of order or hold an AVI; a rest on a sector that could not be
read joins nothing.

ffmpeg's DV muxer writes each clip once; the images are laid out here, byte
by byte, on the grid.

disk_images_test.py CLI WORKDIR"""
import json
import os
import random
import re
import shutil
import subprocess
import sys
import unittest

CLI = WORK = None
FRAME = 144000


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args], check=True,
                   cwd=WORK)


def read(name):
    with open(os.path.join(WORK, name), "rb") as f:
        return f.read()


def write(name, *parts):
    with open(os.path.join(WORK, name), "wb") as f:
        for part in parts:
            f.write(part)


def clip(name, timecode, created, seconds=3, pix="yuv420p", picture="testsrc",
         size="720x576", rate="25"):
    ffmpeg("-f", "lavfi", "-i", f"{picture}=size={size}:rate={rate}", "-f", "lavfi", "-i",
           "sine=frequency=440:sample_rate=48000", "-t", str(seconds), "-c:v", "dvvideo",
           "-pix_fmt", pix, "-c:a", "pcm_s16le", "-ac", "2", "-timecode", timecode,
           "-metadata", f"creation_time={created}", "-f", "dv", name)
    return read(name)


def fragments(data, cluster, rng, frame_offsets):
    """data cut into runs of whole clusters, two to four frames long; no cut
    falls where a frame begins, which would leave nothing to join, and the
    last run holds a whole frame behind its first."""
    cuts, at = [], 0
    least = -(-2 * FRAME // cluster)
    while at < len(data):
        step = cluster * rng.randint(least, 2 * least)
        while at + step < len(data) and at + step in frame_offsets:
            step += cluster
        cuts.append((at, data[at:at + step]))
        at += step
    start = cuts[-1][0]
    if not any(start < f and f + FRAME <= len(data) for f in frame_offsets):
        before = cuts.pop()
        cuts[-1] = (cuts[-1][0], cuts[-1][1] + before[1])
    cuts = [c for _, c in cuts]
    last = cuts[-1]
    cuts[-1] = last + rng.randbytes((cluster - len(last) % cluster) % cluster)
    return cuts


def junk(rng, cluster):
    return rng.randbytes(cluster * rng.randint(1, 3))


class DiskImages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        cls.a = clip("a.dv", "10:00:00:00", "2009-05-02T14:10:07")
        cls.b = clip("b.dv", "11:00:00:00", "2009-05-02T15:00:00")
        ffmpeg("-f", "dv", "-i", "a.dv", "-c", "copy", "-f", "avi", "a.avi")
        avi = read("a.avi")
        # Where a's frames lie in the AVI: its chunks hold them whole.
        cls.avi, cls.avi_frames = avi, {avi.find(cls.a[i:i + FRAME])
                                        for i in range(0, len(cls.a), FRAME)}

    def run_cli(self, image, *args, status=0):
        out = os.path.join(WORK, "out")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        proc = subprocess.run([CLI, "-o", out, "--report", os.path.join(WORK, "report.jsonl"),
                               *args, image], cwd=WORK, capture_output=True)
        self.assertEqual(proc.returncode, status, proc.stderr.decode())
        [report] = [json.loads(line) for line in read("report.jsonl").decode().splitlines()]
        return report, proc.stderr.decode()

    def image(self, name, cluster, layout, seed):
        """The files' fragments laid on the grid in layout's order, junk
        clusters between some; the grid begins at a partition's start."""
        rng = random.Random(seed)
        parts = [bytes(1 << 20)]
        for piece in layout(rng):
            parts.append(piece)
            if rng.random() < 0.5:
                parts.append(junk(rng, cluster))
        write(name, *parts)

    def check_clips(self, image, clips, frame=FRAME, *args):
        report, said = self.run_cli(image, "--split", "recording", *args)
        self.assertEqual(report["lost_frames"], [])
        self.assertGreater(len(report["rejoined"]), 0)
        self.assertIn(f"{len(report['rejoined'])} frames rejoined", said)
        self.assertEqual([r["frames"] for r in report["recordings"]],
                         [len(c) // frame for c in clips])
        for recording, data in zip(report["recordings"], clips):
            self.assertTrue(read(recording["output"]) == data, recording["output"])
        self.assertEqual(sum(r["rejoined_frames"] for r in report["recordings"]),
                         len(report["rejoined"]))
        # Without --split, NAME.dv holds them one after another; the picture
        # shows where each joined frame was cut and where its rest lay.
        report, _ = self.run_cli(image, "--picture", os.path.join(WORK, "page.html"), *args)
        self.assertTrue(read(report["output"]) == b"".join(clips))
        page = read("page.html").decode()
        cell = int(re.search(r"The source's bytes, (\d+) to a cell", page).group(1))
        states = dict(re.findall(r'<rect id="c(\d+)"[^>]* data-state="([^"]+)"', page))
        for joined in report["rejoined"]:
            for at in (joined["source_offset"], joined["rest_offset"]):
                self.assertEqual(states[str(at // cell)], "rejoined frame", (joined, at))
        return report

    def check_frames(self, image, clips, most_lost):
        """Every frame written is its clip's, in order, and every frame of a
        clip not written is counted lost; in NAME.dv too, each recording
        whole, one after another."""
        for split in (True, False):
            report, _ = self.run_cli(image, *(["--split", "recording"] if split else []))
            self.assertEqual(len(report["recordings"]), len(clips))
            missing = 0
            for recording, data in zip(report["recordings"], clips):
                frames = [data[i:i + FRAME] for i in range(0, len(data), FRAME)]
                written = read(recording["output"])
                if not split:
                    start = recording["output_offset"]
                    written = written[start:start + recording["frames"] * FRAME]
                at = [frames.index(written[i:i + FRAME]) for i in range(0, len(written), FRAME)]
                self.assertEqual(at, sorted(set(at)), recording["output"])
                missing += len(frames) - len(at)
            self.assertEqual(len(report["lost_frames"]), missing)
            self.assertLessEqual(missing, most_lost)

    def test_files_written_at_once_interleave(self):
        for cluster in (4096, 32768):
            with self.subTest(cluster=cluster):
                def layout(rng):
                    a = fragments(self.a, cluster, rng, set(range(0, len(self.a), FRAME)))
                    b = fragments(self.b, cluster, rng, set(range(0, len(self.b), FRAME)))
                    for i in range(max(len(a), len(b))):
                        yield from (a[i:i + 1] + b[i:i + 1])
                self.image("together.img", cluster, layout, cluster)
                self.check_clips("together.img", [self.a, self.b])

    def test_files_written_at_once_in_fragments_shorter_than_a_frame(self):
        # Two clips written at once a few clusters at a time, as on an exFAT
        # card with 128 KiB clusters or a drive with 4 KiB ones: most
        # fragments hold no whole frame, and many frames lie in three.
        other = clip("other.dv", "11:00:00:00", "2009-05-02T15:00:00", picture="testsrc2")
        for cluster, most in ((131072, 2), (4096, 12)):
            with self.subTest(cluster=cluster):
                def runs(data, rng):
                    cuts, at = [], 0
                    while at < len(data):
                        step = cluster * rng.randint(max(1, 8192 // cluster), most)
                        cuts.append(data[at:at + step])
                        at += step
                    cuts[-1] += rng.randbytes((cluster - len(cuts[-1]) % cluster) % cluster)
                    return cuts

                def layout(rng):
                    a, b = runs(self.a, rng), runs(other, rng)
                    for i in range(max(len(a), len(b))):
                        yield from (a[i:i + 1] + b[i:i + 1])
                self.image("short.img", cluster, layout, cluster + 1)
                self.check_frames("short.img", [self.a, other], most_lost=0)

    def test_fragments_out_of_order(self):
        def layout(rng):
            a = fragments(self.a, 4096, rng, set(range(0, len(self.a), FRAME)))
            rng.shuffle(a)
            yield from a
        self.image("shuffled.img", 4096, layout, 7)
        self.check_clips("shuffled.img", [self.a])

    def test_dvcpro50_in_fragments_out_of_order(self):
        # Frames of two channels, cut in either channel; 4:2:2 makes DVCPRO50.
        fifty = clip("fifty.dv", "12:00:00:00", "2009-05-02T16:00:00", 2, "yuv422p")
        size = 2 * FRAME

        def layout(rng):
            cuts, at = [], 0
            while at < len(fifty):
                step = 32768 * rng.randint(18, 36)
                while at + step < len(fifty) and (at + step) % size == 0:
                    step += 32768
                cuts.append(fifty[at:at + step])
                at += step
            if len(cuts[-1]) < 2 * size:
                cuts[-2:] = [cuts[-2] + cuts[-1]]
            cuts[-1] += bytes((32768 - len(cuts[-1]) % 32768) % 32768)
            rng.shuffle(cuts)
            yield from cuts
        self.image("fifty.img", 32768, layout, 11)
        report = self.check_clips("fifty.img", [fifty], size)
        self.assertEqual(report["recordings"][0]["format"], "DVCPRO50")

    def test_a_525_60_clip_in_fragments_out_of_order(self):
        ntsc = clip("ntsc.dv", "13:00:00:00", "2009-05-02T17:00:00", 2, "yuv411p",
                    size="720x480", rate="30000/1001")
        size = 120000

        def layout(rng):
            cuts = fragments(ntsc, 4096, rng, set(range(0, len(ntsc), size)))
            rng.shuffle(cuts)
            yield from cuts
        self.image("ntsc.img", 4096, layout, 5)
        self.check_clips("ntsc.img", [ntsc], size, "--system", "525-60")

    def test_an_avi_and_a_mov_in_fragments(self):
        ffmpeg("-f", "dv", "-i", "a.dv", "-c", "copy", "-f", "mov", "a.mov")
        mov = read("a.mov")
        mov_frames = {mov.find(self.a[i:i + FRAME]) for i in range(0, len(self.a), FRAME)}
        self.assertNotIn(-1, mov_frames)
        for name, data, frames in (("avi", self.avi, self.avi_frames), ("mov", mov, mov_frames)):
            with self.subTest(name):
                def layout(rng):
                    yield from fragments(data, 32768, rng, frames)
                self.image(f"{name}.img", 32768, layout, 9)
                self.check_clips(f"{name}.img", [self.a])

    def test_cards_formatted_after_files_were_deleted(self):
        # A card filled with photos, every other one deleted, the clips
        # written into the holes, then quick-formatted: the clusters keep
        # the clips in fragments, in order. Every frame comes out.
        if not shutil.which("mkfs.vfat") or not shutil.which("mcopy"):
            self.skipTest("dosfstools and mtools are needed")
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1")

        def tool(*args):
            subprocess.run(args, check=True, cwd=WORK, env=env, capture_output=True)

        def forget_next_free():
            # FAT32 keeps a hint where the next free cluster is, and mtools
            # follows it past the holes: as after a crash, it says nothing.
            with open(os.path.join(WORK, "card.img"), "r+b") as f:
                boot = f.read(512)
                f.seek(int.from_bytes(boot[48:50], "little") * 512 + 492)
                f.write(b"\xff" * 4)

        for name, size, fat, sectors in [("FAT16, 32 KiB clusters", "256M", "16", "64"),
                                         ("FAT32, 4 KiB clusters", "512M", "32", "8")]:
            with self.subTest(name):
                rng = random.Random(name)
                if os.path.exists(os.path.join(WORK, "card.img")):
                    os.remove(os.path.join(WORK, "card.img"))
                tool("truncate", "-s", size, "card.img")
                tool("mkfs.vfat", "-F", fat, "-s", sectors, "card.img")
                for i in range(24):
                    write(f"photo{i}.jpg", rng.randbytes(rng.randint(300_000, 1_500_000)))
                    tool("mcopy", "-i", "card.img", f"photo{i}.jpg", "::")
                for i in range(0, 24, 2):
                    tool("mdel", "-i", "card.img", f"::photo{i}.jpg")
                if fat == "32":
                    forget_next_free()
                tool("mcopy", "-i", "card.img", "a.dv", "b.dv", "::")
                tool("mkfs.vfat", "-F", fat, "-s", sectors, "card.img")
                self.check_frames("card.img", [self.a, self.b], most_lost=0)
                # The cuts are held to the clusters the boot sector tells; with
                # it gone, to those they keep themselves: the same joins.
                told, _ = self.run_cli("card.img")
                [grid] = told["cluster_grids"]
                cluster = int(sectors) * 512
                self.assertEqual((grid["found"], grid["bytes"]), ("boot sector", cluster))
                with open(os.path.join(WORK, "card.img"), "r+b") as f:
                    f.write(bytes(512))
                kept, _ = self.run_cli("card.img")
                [inferred] = kept["cluster_grids"]
                self.assertEqual((inferred["found"], inferred["bytes"]), ("cuts", cluster))
                self.assertEqual(inferred["source_offset"], grid["source_offset"] % cluster)
                self.assertEqual(kept["rejoined"], told["rejoined"])

    def test_an_exfat_card_with_two_clips_written_at_once(self):
        # A card that held other files, formatted exFAT with 128 KiB
        # clusters; two clips written at once, a few clusters of each in
        # turn; the card quick-formatted again. Every frame comes out.
        if not shutil.which("mkfs.exfat"):
            self.skipTest("exfatprogs is needed")
        cluster = 131072
        rng = random.Random("exfat")
        image = os.path.join(WORK, "exfat.img")
        write("exfat.img", rng.randbytes(64 << 20))

        def format_card():
            subprocess.run(["mkfs.exfat", "-c", "128K", image], check=True, capture_output=True)

        def runs(data):
            cuts, at = [], 0
            while at < len(data):
                step = cluster * rng.randint(1, 8)
                cuts.append(data[at:at + step])
                at += step
            cuts[-1] += rng.randbytes((cluster - len(cuts[-1]) % cluster) % cluster)
            return cuts

        format_card()
        with open(image, "r+b") as f:
            boot = f.read(512)
            sector = 1 << boot[108]
            self.assertEqual(sector << boot[109], cluster)
            # The allocation bitmap, the up-case table and the root folder
            # take the first clusters of the heap; the clips come behind.
            f.seek(int.from_bytes(boot[88:92], "little") * sector + 16 * cluster)
            a, b = runs(self.a), runs(self.b)
            for i in range(max(len(a), len(b))):
                for run in a[i:i + 1] + b[i:i + 1]:
                    f.write(run)
        format_card()
        self.check_frames("exfat.img", [self.a, self.b], most_lost=0)

    def test_a_frame_whose_last_bytes_are_another_file_s_is_mended(self):
        # On a card of 4 KiB clusters, a fragment of a resumes its frame 20
        # at the byte where a fragment of b stops in its frame 20, past the
        # last packs: the scan takes the two for b's frame. b's own rest and
        # a's first bytes of that frame lie elsewhere: both clips come out
        # whole, the frame mended where the scan wrote it.
        cluster, k = 4096, 11 * 12000 + 40 * 80 + 17
        boot = bytearray(512)
        boot[0:11] = b"\xeb\x3c\x90mkfs.fat"
        for at, value, size in ((11, 512, 2), (13, 8, 1), (14, 4, 2), (16, 2, 1), (17, 512, 2),
                                (22, 64, 2), (32, 1 << 20, 4), (510, 0xAA55, 2)):
            boot[at:at + size] = value.to_bytes(size, "little")
        data = (4 + 2 * 64 + 32) * 512  # where its clusters begin
        rng = random.Random(8)
        lead = (cluster - (20 * FRAME + k) % cluster) % cluster
        seam = lead + 20 * FRAME + k
        tail = -(-(3 * FRAME - k) // cluster) * cluster

        def padded(data):
            return data + rng.randbytes((cluster - len(data) % cluster) % cluster)
        a, b = rng.randbytes(lead) + self.a, rng.randbytes(lead) + self.b
        write("mended.img", bytes(boot), bytes(data - 512 + 2 * cluster), b[:seam],
              a[seam:seam + tail], junk(rng, cluster), a[:seam], junk(rng, cluster),
              padded(b[seam:]), junk(rng, cluster), padded(a[seam + tail:]))
        report = self.check_clips("mended.img", [self.b, self.a])
        self.assertEqual(report["cluster_grids"][0]["found"], "boot sector")

    def test_the_rest_of_a_clip_s_last_frame_alone_is_joined(self):
        # The rest of a's last frame fills a fragment of its own, with no
        # whole frame behind it: the piece goes to the frame's end.
        cut = (74 * FRAME // 512 + 40) * 512
        tail = self.a[cut:] + bytes(512 - (len(self.a) - cut) % 512)
        write("alone.img", bytes(1 << 20), self.a[:cut], random.Random(5).randbytes(8192), tail)
        report, said = self.run_cli("alone.img")
        self.assertEqual(report["lost_frames"], [])
        self.assertEqual([f["parts"] for f in report["rejoined"]],
                         [[{"source_offset": (1 << 20) + 74 * FRAME, "bytes": cut - 74 * FRAME},
                           {"source_offset": (1 << 20) + cut + 8192,
                            "bytes": len(self.a) - cut}]])
        self.assertTrue(read(report["output"]) == self.a)
        self.assertIn("1 frame rejoined", said)

    def test_a_rest_on_an_unreadable_sector_joins_nothing(self):
        # a in two fragments, the second first; the mapfile marks a sector in
        # the rest of the frame cut as unreadable: that frame is lost.
        cut = 20 * FRAME + 4096 * 3 + 512 * 5
        cut -= cut % 4096
        second = self.a[cut:] + bytes((4096 - (len(self.a) - cut) % 4096) % 4096)
        start = 1 << 20
        write("bad.img", bytes(start), second, bytes(8192), self.a[:cut])
        frame = cut // FRAME
        rest_ends = (frame + 1) * FRAME - cut  # in second, where the rest ends
        bad = start + rest_ends - 1024
        bad -= bad % 512
        size = len(read("bad.img"))
        write("bad.map", f"0x0 +\n0x0 0x{bad:x} +\n0x{bad:x} 0x200 -\n"
                         f"0x{bad + 512:x} 0x{size - bad - 512:x} +\n".encode())
        report, _ = self.run_cli("bad.img", "--mapfile", "bad.map", status=1)
        self.assertEqual(report["rejoined"], [])
        self.assertEqual(report["frames"], len(self.a) // FRAME - 1)
        self.assertIn(start + len(second) + 8192 + frame * FRAME,
                      [f["source_offset"] for f in report["lost_frames"]])
        # Readable, the same image gives every frame.
        report, _ = self.run_cli("bad.img")
        self.assertTrue(read(report["output"]) == self.a)


if __name__ == "__main__":
    CLI, WORK = (os.path.abspath(a) for a in sys.argv[1:3])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
