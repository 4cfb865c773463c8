"""wavmend-safe's status lines in tmux, a terminal that rewraps its lines when its
width changes: narrowed from 80 to 30 columns and widened to 100 while three tracks
are held running, the screen read back with capture-pane must show the album line
once and the three tracks below it, and at the end the table and no status line.

Usage: tmux_test.py WAVMEND-SAFE WAVMEND WAVGEN"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pty_session import DEADLINE  # noqa: E402
from report import report  # noqa: E402
from tmux_server import Tmux, missing  # noqa: E402
from status_test import ALBUM, MESSAGE, NAMES, TRACK, make_album, stand_in  # noqa: E402


def main():
    safe, wavmend, wavgen = (os.path.abspath(p) for p in sys.argv[1:4])
    if missing() is not None:
        return missing()
    work = tempfile.mkdtemp(prefix="tmux-test.")
    tmux = Tmux(work)

    def screen():
        return tmux("capture-pane", "-p", "-t", "t").split("\n")

    def await_screen(what, ok):
        end = time.monotonic() + DEADLINE
        while True:
            lines = screen()
            if ok(lines):
                return None
            if time.monotonic() > end:
                return "%s: not within %g s; the screen:\n%s" % (what, DEADLINE, "\n".join(lines))
            time.sleep(0.02)  # polling the screen for the state awaited, with a deadline

    def block(lines, columns):
        """The status lines are one album line and three tracks under it, each narrower than the screen."""
        albums = [k for k, l in enumerate(lines) if ALBUM.match(l)]
        tracks = [k for k, l in enumerate(lines) if TRACK.match(l)]
        return len(albums) == 1 and tracks == [albums[0] + 1, albums[0] + 2, albums[0] + 3] and \
            all(len(lines[k]) < columns for k in albums + tracks)

    failures = []
    try:
        make_album(wavgen, work)
        command = " ".join("'%s'" % a for a in [safe, "--jobs", "3", "--wavmend", stand_in(work, wavmend)] + NAMES)
        tmux("new-session", "-d", "-s", "t", "-x", "80", "-y", "24", "-c", work,
             "sh -c \"%s; echo exit \\$?; exec sleep 600\"" % command.replace('"', '\\"'))
        steps = [("three tracks running on 80 columns", 80), ("a redraw for 30 columns", 30),
                 ("a redraw for 100 columns", 100)]
        for what, columns in steps:
            if columns != 80:
                tmux("resize-window", "-t", "t", "-x", str(columns), "-y", "24")
            failure = await_screen(what, lambda lines: block(lines, columns) and (
                columns != 100 or "  ... Disc 1 - Track 05 - Marathon.wav" in lines))
            if failure:
                failures.append(failure)
                break
        open(os.path.join(work, "go"), "w").close()
        failure = await_screen("end", lambda lines: "exit 1" in lines)
        lines = screen()
        if failure:
            failures.append(failure)
        elif any(ALBUM.match(l) or TRACK.match(l) for l in lines):
            failures.append("status lines left at the end:\n" + "\n".join(lines))
        elif not any(l.startswith("6 tracks ") for l in lines) or MESSAGE not in lines:
            failures.append("no table, or no whole line for the refused track, at the end:\n" + "\n".join(lines))
    finally:
        tmux.kill_server()
        shutil.rmtree(work, ignore_errors=True)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
