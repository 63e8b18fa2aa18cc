"""DV material for the end-to-end tests, laid out from the DIF block order
of the format (header, 2 subcode, 3 VAUX, then 9 groups of one audio and 15
video blocks in every sequence), not from the program's own tables."""
import random

FRAME_SIZE = {"625-50": 144000, "525-60": 120000}
SEQUENCES = {"625-50": 12, "525-60": 10}


def block_ids(sequences):
    ids = []
    for s in range(sequences):
        ids.append((0, s, 0))
        ids += [(1, s, i) for i in range(2)]
        ids += [(2, s, i) for i in range(3)]
        video = 0
        for group in range(9):
            ids.append((3, s, group))
            for _ in range(15):
                ids.append((4, s, video))
                video += 1
    return ids


_IDS = {system: block_ids(n) for system, n in SEQUENCES.items()}


def frame(seed, system="625-50"):
    """A frame over random payload and random untested bits, its header
    blocks flagged for its system (DSF bit: 1 for 625/50, 0 for 525/60)."""
    data = bytearray(random.Random(f"{system}/{seed}").randbytes(FRAME_SIZE[system]))
    for j, (sct, seq, dbn) in enumerate(_IDS[system]):
        at = j * 80
        data[at] = (sct << 5) | (data[at] & 0x1F)
        data[at + 1] = (seq << 4) | (data[at + 1] & 0x0F)
        data[at + 2] = dbn
        if sct == 0:
            data[at + 3] = data[at + 3] | 0x80 if system == "625-50" else data[at + 3] & 0x7F
    return bytes(data)


def foreign(n, seed):
    return random.Random(f"foreign/{seed}").randbytes(n)


def write(path, parts):
    with open(path, "wb") as f:
        for part in parts:
            f.write(part)


def content(path):
    with open(path, "rb") as f:
        return f.read()
