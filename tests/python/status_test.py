"""wavmend-safe's status lines on pseudo-terminals of 30 and 80 columns, with long,
wide (CJK) and NFD names and --jobs 3: every byte it writes goes through a terminal
emulator (screen.py), and after each control the screen must hold at most one
album line and no more track lines than tracks run at once, none of them wrapped.
A stand-in wavmend holds each of the first three tracks until the test lets them
go, so that three run at once whatever the machine's speed; a change of the
terminal's size meanwhile must be redrawn to fit. In a preview, a shim
(hold_copy.so) holds the private copies of the tracks the same way: the lines are
on the screen while the tracks are copied.

Usage: status_test.py WAVMEND-SAFE WAVMEND WAVGEN HOLD-COPY-SHIM"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unicodedata
import struct

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pty_session import DEADLINE, Session  # noqa: E402
from report import report  # noqa: E402
from screen import Screen  # noqa: E402

NAMES = [
    "The Long Artist Name Orchestra - Collected Live Recordings Vol. 2 (Remastered) - 01 - Marathon.wav",
    "Disc 1 - Track 05 - Marathon.wav",
    "02 - 東京の夜と長い長い名前の曲名ですね.wav",
    unicodedata.normalize("NFD", "03 - Café Élégie à la française, prise unique.wav"),
    "04 - short.wav",
    "05 - no format.wav",  # refused by wavmend (no "fmt " chunk): its message comes while the others run
]
MESSAGE = "wavmend-safe: 05 - no format.wav: wavmend: Input file must be in format Stereo/44100/16"
ALBUM = re.compile(r"^\[\d+/\d+\] \d+ %")
TRACK = re.compile(r"^ {1,2}(\d+ %|\.\.\.) ")


def stand_in(directory, wavmend):
    """A wavmend that waits for the file "go" before it becomes the real one, except
    for the companion's check of the options (on its own track.wav)."""
    path = os.path.join(directory, "stand-in-wavmend")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n"
                "for last; do :; done\n"
                "if [ \"$last\" != track.wav ]; then\n"
                "  n=0\n"
                "  while [ ! -e '%s/go' ]; do\n"
                "    n=$((n + 1)); [ $n -gt %d ] && { echo 'stand-in: no go within %g s' >&2; exit 99; }\n"
                "    sleep 0.01\n"
                "  done\n"
                "fi\n"
                "exec '%s' \"$@\"\n" % (directory, DEADLINE * 100, DEADLINE, wavmend))
    os.chmod(path, 0o755)
    return path


class Watch:
    """Checks the screen after every control the program writes."""

    def __init__(self, jobs):
        self.jobs, self.most, self.failures, self.redraws = jobs, 0, [], 0
        self.narrowed = False  # the terminal cut the lines: wider ones wait for a redraw

    def control(self, screen, kind):
        if kind == "\x1b[J":
            self.redraws += 1
            self.narrowed = False
        lines = screen.lines()
        albums = [l for l in lines if ALBUM.match(l)]
        tracks = [l for l in lines if TRACK.match(l)]
        if len(albums) > 1 or len(tracks) > self.jobs:
            self.fail("stale status lines", lines)
        if albums and (kind == "\x1b[J" or kind.endswith("A")):
            # A redraw has ended: below the album line its running tracks, no others.
            top = lines.index(albums[0])
            running = re.search(r", (\d+) running", albums[0])
            below = [k for k, l in enumerate(lines) if TRACK.match(l)]
            if below != list(range(top + 1, top + 1 + len(below))) or \
                    (running and len(below) != int(running.group(1))):
                self.fail("a stale track line", lines)
        for line in albums + tracks:
            width = sum(0 if unicodedata.combining(c) else 2 if unicodedata.east_asian_width(c) in "WF" else 1
                        for c in line)
            if width >= screen.columns and not self.narrowed:
                self.fail("a status line of %d columns" % width, lines)
        self.most = max(self.most, len(albums) + len(tracks))

    def wrap(self, text):
        if ALBUM.match(text) or TRACK.match(text):
            self.failures.append("a status line wrapped: %r" % text)

    def fail(self, what, lines):
        if len(self.failures) < 5:
            self.failures.append("%s on the screen:\n%s" % (what, "\n".join(lines)))


def make_album(wavgen, work):
    for k, name in enumerate(NAMES[:-1]):
        # No unsure pops, so that the table is the last thing written (/E:1 would say
        # how many it left after it).
        subprocess.run([wavgen, os.path.join(work, name), "--seconds", str(2 + k % 2), "--pops", "4",
                        "--unsure-every", "0", "--seed", str(k + 1)], check=True, stdout=subprocess.DEVNULL)
    # RIFF/WAVE with a data chunk and no "fmt " chunk: wavmend's own format refusal
    # (a mono track the companion takes through a copy).
    data = b"\0\0" * 44100
    with open(os.path.join(work, NAMES[-1]), "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 12 + len(data)) + b"WAVEdata" + struct.pack("<I", len(data)) + data)


def run(safe, wavmend, wavgen, columns, resize_to=None, preview=False, hold_copy=None):
    """One album run; returns a list of failures."""
    work = tempfile.mkdtemp(prefix="status-test.")
    try:
        make_album(wavgen, work)
        args = [safe, "--jobs", "3", "--wavmend", stand_in(work, wavmend)] + (["--preview"] if preview else []) + NAMES
        screen = Screen(24, columns)
        watch = Watch(3)
        screen.on_control, screen.on_wrap = watch.control, watch.wrap
        env = dict(os.environ, LANG="C.UTF-8")
        if hold_copy:
            # Under the sanitizers their runtime need not come first for the shim.
            asan = env.get("ASAN_OPTIONS", "")
            env.update(LD_PRELOAD=hold_copy, WAVMEND_HOLD_COPY_DIR=work,
                       ASAN_OPTIONS=asan + (":" if asan else "") + "verify_asan_link_order=0")
        session = Session(args, work, env, 24, columns)
        try:
            # Three tracks begun and held: their lines on the screen, with the album's.
            start = time.monotonic()
            while watch.most < 4:
                data = session.read_some(DEADLINE)
                if not data:
                    return ["never 4 status lines at once; it wrote: %r" % session.output[-2000:]]
                screen.feed(data)
            if any(TRACK.match(l) and not l.startswith("  ... ") for l in screen.lines()):
                return ["a held track shows a percentage:\n" + "\n".join(screen.lines())]
            # With the shim: the lines are up while all three copies are held.
            held = lambda: len([n for n in os.listdir(work) if n.startswith("held.")])
            while hold_copy and held() < 3:
                data = session.read_some(0.01)
                if data == b"":
                    return ["the run ended with %d copies held" % held()]
                if data:
                    screen.feed(data)
                if time.monotonic() > start + DEADLINE:
                    return ["%d of 3 copies held within %g s" % (held(), DEADLINE)]
            shown = [l for l in screen.lines() if ALBUM.match(l) or TRACK.match(l)]
            if hold_copy and len(shown) != 4:
                return ["not 4 status lines while the copies were held:\n" + "\n".join(screen.lines())]
            if resize_to:
                screen.resize(24, resize_to)
                session.resize(24, resize_to)
                watch.redraws, watch.narrowed = 0, True
                # Redrawn at once, to the new width.
                while watch.redraws < 1:
                    data = session.read_some(DEADLINE)
                    if not data:
                        return ["no redraw after the terminal narrowed"]
                    screen.feed(data)
            open(os.path.join(work, "go"), "w").close()
            code = session.read_to_end(screen.feed)
        finally:
            session.close()
        failures = list(watch.failures)
        if code != 1:
            failures.append("exit %d, not the refused track's 1" % code)
        lines = screen.lines()
        if any(ALBUM.match(l) or TRACK.match(l) for l in lines):
            failures.append("status lines left at the end:\n" + "\n".join(lines))
        text = session.output.decode("utf-8", "replace")
        table = text[text.rfind("\x1b[J") + 3:].replace("\r\n", "\n")
        # Under the table, how long the album took (figures matched by their form).
        elapsed = re.search(r"wavmend-safe: 6 tracks in \d+:\d\d \(\d+(\.\d)? tracks a minute\)\n$", table)
        if not elapsed:
            failures.append("no time the album took under the table: %r" % table)
        table = table[:elapsed.start()] if elapsed else table
        if (resize_to or columns) >= 80:
            if not re.match(r"\ntrack +sure  unsure  unremovable  +(repaired|to repair)  result\n", table) or \
                    not table.endswith(" 1 not ok\n") or table.count("\n") != 9:
                failures.append("not the table alone at the end: %r" % table)
        # Too narrow for the table: a line for each track and one for the album, none wrapped.
        elif not re.search(r"\n6 tracks: 1 not ok \([^\n]*\n$", table) or table.count("\n") != 8 or \
                any(len(line) >= (resize_to or columns) for line in table.split("\n")):
            failures.append("not a line for each track alone at the end: %r" % table)
        if "\r\x1b[J" + MESSAGE + "\r\n" not in text:
            failures.append("the refused track's message not on lines cleared of the status")
        if "; ok" in text or "; preview" in text:
            failures.append("track lines on a terminal:\n" + "\n".join(lines))
        return failures
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    safe, wavmend, wavgen, shim = (os.path.abspath(p) for p in sys.argv[1:5])
    failures = []
    for label, kwargs in [("80 columns", dict(columns=80)), ("30 columns", dict(columns=30)),
                          ("80 columns, then 30", dict(columns=80, resize_to=30)),
                          ("30 columns, a preview", dict(columns=30, preview=True)),
                          ("80 columns, a preview held in its copies", dict(columns=80, preview=True, hold_copy=shim))]:
        for failure in run(safe, wavmend, wavgen, **kwargs):
            failures.append("%s: %s" % (label, failure))
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
