#!/usr/bin/python3
"""Drops a file on the running program by real X11 drag and drop (XDND), as a
Linux file manager does, and checks the frames it writes.

usage: xdnd_drop.py KELMARIN_EXE RAW_DV CONTAINER
Needs DISPLAY and WINEPREFIX of the test run.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

from Xlib import X, Xatom, display, protocol


def find_window(name, timeout=60):
    end = time.time() + timeout
    while time.time() < end:
        out = subprocess.run(["xdotool", "search", "--name", name], capture_output=True, text=True)
        ids = out.stdout.split()
        if ids:
            return int(ids[0])
        time.sleep(0.1)
    raise SystemExit("the window did not appear")


def client_message(d, target, source, type_name, data):
    event = protocol.event.ClientMessage(
        window=target, client_type=d.intern_atom(type_name), data=(32, (data + [0] * 5)[:5]))
    target.send_event(event, X.NoEventMask)
    d.flush()


def wait_for(d, source, uris, wanted, timeout=10):
    """Handles events until a client message of type `wanted` arrives."""
    end = time.time() + timeout
    uri_list = d.intern_atom("text/uri-list")
    while time.time() < end:
        while d.pending_events():
            e = d.next_event()
            if e.type == X.SelectionRequest:
                payload = "".join(u + "\r\n" for u in uris).encode()
                e.requestor.change_property(e.property, uri_list, 8, payload)
                notify = protocol.event.SelectionNotify(
                    time=e.time, requestor=e.requestor, selection=e.selection,
                    target=e.target, property=e.property)
                e.requestor.send_event(notify)
                d.flush()
            elif e.type == X.ClientMessage and e.client_type == d.intern_atom(wanted):
                return e
        time.sleep(0.01)
    raise SystemExit(f"no {wanted} from the program")


def main():
    exe, raw_dv, container = sys.argv[1:4]
    prefix = os.environ["WINEPREFIX"]
    work = tempfile.mkdtemp(prefix="kelmarin-xdnd-")
    source_path = os.path.join(work, "перетащено.avi")
    shutil.copyfile(container, source_path)
    output = os.path.join(prefix, "drive_c", "перетащено.dv")
    if os.path.exists(output):
        os.remove(output)

    program = subprocess.Popen(["wine", exe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        target_id = find_window("^Kelmarin 0\\.0\\.1\\.1$")
        time.sleep(0.5)
        d = display.Display()
        target = d.create_resource_object("window", target_id)
        source = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        source.set_selection_owner(d.intern_atom("XdndSelection"), X.CurrentTime)
        geometry = target.get_geometry()
        pos = target.translate_coords(d.screen().root, 0, 0)
        x, y = -pos.x + geometry.width // 2, -pos.y + geometry.height // 2

        uris = ["file://" + urllib.parse.quote(source_path)]
        client_message(d, target, source, "XdndEnter",
                       [source.id, 5 << 24, d.intern_atom("text/uri-list"), 0, 0])
        client_message(d, target, source, "XdndPosition",
                       [source.id, 0, (x << 16) | y, X.CurrentTime, d.intern_atom("XdndActionCopy")])
        status = wait_for(d, source, uris, "XdndStatus")
        if not status.data[1][1] & 1:
            raise SystemExit("the program did not accept the drop")
        client_message(d, target, source, "XdndDrop", [source.id, 0, X.CurrentTime])
        wait_for(d, source, uris, "XdndFinished")

        expected = open(raw_dv, "rb").read()
        end = time.time() + 60
        while time.time() < end:
            if os.path.exists(output) and os.path.getsize(output) == len(expected):
                break
            time.sleep(0.1)
        time.sleep(0.3)
        got = open(output, "rb").read() if os.path.exists(output) else b""
        if got != expected:
            raise SystemExit(f"output has {len(got)} bytes, expected the {len(expected)} of the raw stream")
        if open(source_path, "rb").read() != open(container, "rb").read():
            raise SystemExit("the source changed")
        print("1 passed, 0 failed")
    finally:
        program.terminate()
        subprocess.run(["wine", "cmd", "/c", "taskkill", "/f", "/im", "kelmarin.exe"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        program.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)
        if os.path.exists(output):
            os.remove(output)


if __name__ == "__main__":
    main()
