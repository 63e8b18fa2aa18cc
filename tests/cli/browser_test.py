#!/usr/bin/env python3
"""A picture's page as a real browser draws it: headless Chromium takes a
screenshot, which must not be blank and must show known cells of the grid in
their colours. Skipped (status 77) where chromium or ImageMagick is missing.

browser_test.py CLI SCREENSHOT_TOOL WORKDIR"""
import os
import shutil
import subprocess
import sys

F = 144000
SEQ = 12000
SKIPPED = 77
# The page's colours for what a cell holds.
WHOLE, NO_DV, UNREADABLE, DAMAGED = (0x2e, 0x9e, 0x44), (0xdc, 0xdc, 0xdc), (0xc0, 0, 0), \
    (0xe0, 0x40, 0xb0)
WHITE = (255, 255, 255)


def pixels(png):
    """The screenshot as rows of (r, g, b), through ImageMagick's PPM."""
    ppm = subprocess.run(["convert", png, "-depth", "8", "ppm:-"], check=True,
                         capture_output=True).stdout
    fields, at = [], 0
    while len(fields) < 4:
        while ppm[at:at + 1].isspace():
            at += 1
        end = at
        while not ppm[end:end + 1].isspace():
            end += 1
        fields.append(ppm[at:end])
        at = end
    assert fields[0] == b"P6" and fields[3] == b"255", fields
    width, height = int(fields[1]), int(fields[2])
    data = ppm[at + 1:]
    return [[tuple(data[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x in range(width)]
            for y in range(height)]


def grid_origin(image):
    """The top left pixel of cell 0: the first of 64 squares of 10 pixels,
    one pixel apart, in a row."""
    for y, row in enumerate(image):
        for x in range(len(row) - 11 * 64):
            if row[x] != WHITE and row[x + 9] == row[x] and row[x + 10] == WHITE \
                    and all(row[x + 11 * k] != WHITE for k in range(64)) \
                    and image[y + 9][x] == row[x] and image[y + 10][x] == WHITE:
                return x, y
    return None


def main():
    cli, tool, work = map(os.path.abspath, sys.argv[1:4])
    for program in ("chromium", "convert", "ffmpeg"):
        if shutil.which(program) is None:
            print(f"{program} is not installed: skipped")
            return SKIPPED
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc=size=720x576:rate=25", "-t", "4", "-c:v", "dvvideo", "-pix_fmt",
                    "yuv420p", "-f", "dv", "clip.dv"], cwd=work, check=True)
    with open(os.path.join(work, "clip.dv"), "rb") as f:
        clip = f.read()
    # 1024 cells of 14,400 bytes, ten to a frame: frames, other bytes in
    # slots 30-39, slot 50 unreadable, slot 70 damaged, zeros at the end.
    slots = []
    for slot in range(100):
        if 30 <= slot < 40:
            slots.append(bytes([0x5A]) * F)
            continue
        frame = bytearray(clip[slot % 100 * F:slot % 100 * F + F])
        if slot == 70:
            for s in range(12):
                for k in range(40):
                    at = s * SEQ + (7 + k + k // 15) * 80
                    frame[at + 3] = 0xF0 | (frame[at + 3] & 0x0F)
        slots.append(bytes(frame))
    slots.append(bytes(1024 * 14400 - 100 * F))
    with open(os.path.join(work, "tape.dv"), "wb") as f:
        f.write(b"".join(slots))
    size = 1024 * 14400
    with open(os.path.join(work, "tape.map"), "w") as f:
        f.write(f"0 +\n0 {50 * F} +\n{50 * F} {F} -\n{51 * F} {size - 51 * F} +\n")
    subprocess.run([cli, "-n", "-q", "--mapfile", "tape.map", "--picture", "page.html",
                    "tape.dv"], cwd=work)
    png = os.path.join(work, "page.png")
    subprocess.run([tool, os.path.join(work, "page.html"), png, "800,700"], check=True)

    image = pixels(png)
    colours = {p for row in image for p in row}
    if len(colours) < 8:
        print(f"the screenshot is blank: {len(colours)} colours")
        return 1
    origin = grid_origin(image)
    if origin is None:
        print("no grid of cells in the screenshot")
        return 1
    failures = 0
    for cell, expected in [(0, WHOLE), (299, WHOLE), (300, NO_DV), (399, NO_DV),
                           (400, WHOLE), (505, UNREADABLE), (705, DAMAGED), (1023, NO_DV)]:
        x = origin[0] + cell % 64 * 11 + 5
        y = origin[1] + cell // 64 * 11 + 5
        if image[y][x] != expected:
            print(f"cell {cell} at {x},{y} is {image[y][x]}, not {expected}")
            failures += 1
    print(f"grid at {origin}, {len(colours)} colours, {failures} cells wrong")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
