"""Names that hold escape sequences (a window title, a clearing of the screen) and
line breaks never reach a terminal as they are: wavmend-safe shows their control
characters as \\xHH on each stream that is a terminal (standard output and standard
error each on their own) and keeps the names' bytes in a pipe and in --json. The
same commands run on pseudo-terminals, into pipes, and with one stream of each,
and every byte written is compared.

Usage: names_test.py WAVMEND-SAFE WAVMEND WAVGEN"""
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unicodedata

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pty_session import DEADLINE, set_size  # noqa: E402
from report import report  # noqa: E402

A = b"01 \x1b]0;title\x07 \x1b[2J \n\r end.wav"          # a good track
A_SHOWN = b"01 \\x1b]0;title\\x07 \\x1b[2J \\x0a\\x0d end.wav"
B = b"02 \x1b[2J\xc2\x9b2J no format.wav"               # refused by wavmend: a message names it
B_SHOWN = b"02 \\x1b[2J\\xc2\\x9b2J no format.wav"       # its C1 control (CSI) in UTF-8 too
C = "03 - Cafe\u0301 \u6771\u4eac.wav".encode()           # NFD and CJK: as they are everywhere
MISSING = b"missing \x1b]0;owned\x07.wav"
MISSING_SHOWN = b"missing \\x1b]0;owned\\x07.wav"
# What a name would do to a terminal were it written as it is (its line break
# arrives as CR LF on a terminal: "\r end" is the name's own carriage return).
RAW = [b"\x1b]", b"\x07", b"\x1b[2J", b"\xc2\x9b", b"\r end"]
REFUSED = b": wavmend: Input file must be in format Stereo/44100/16"
# The album's last line on standard error: /E:1 left the unsure pops of A and C.
UNSURE = b" (look first with --preview --report /E:2)\n"
LEFT = b"wavmend-safe: 2 unsure pops (clicks in one channel) left as they are: /E:1 repairs only pops in both " \
    b"channels; /E:2 repairs them too" + UNSURE
# In the table on the terminal (80 columns), the refused track's row cut at its end.
TERMINAL_FAILED = "failed: wavmend: Input file must\u2026".encode()


def make_album(wavgen, work):
    for seed, name in [(1, A), (2, C)]:
        subprocess.run([wavgen, os.fsdecode(os.path.join(os.fsencode(work), name)), "--seconds", "2", "--pops", "4",
                        "--seed", str(seed)], check=True, stdout=subprocess.DEVNULL)
    # RIFF/WAVE with a data chunk and no "fmt " chunk: wavmend's own format refusal.
    with open(os.path.join(os.fsencode(work), B), "wb") as f:
        f.write(b"RIFF\x0c\0\0\0WAVEdata\0\0\0\0")


def run(args, cwd, out_tty, err_tty):
    """Runs the command with standard output and standard error each on one
    pseudo-terminal (120 columns: the table's paths are not shortened) or a pipe of its own; returns the exit code, the
    terminal's bytes (CR LF as LF) and the two pipes' bytes."""
    master, slave = os.openpty()
    set_size(master, 24, 120)
    pipes = {}
    streams = []
    for tty in (out_tty, err_tty):
        if tty:
            streams.append(slave)
        else:
            read, write = os.pipe()
            pipes[read] = b""
            streams.append(write)
    child = subprocess.Popen(args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=streams[0], stderr=streams[1],
                             env=dict(os.environ, LANG="C.UTF-8"))
    for fd in set(streams + [slave]):
        os.close(fd)
    order = list(pipes)
    got, open_fds, end = {master: b""}, [master] + order, time.monotonic() + DEADLINE * 3
    while open_fds:
        ready, _, _ = select.select(open_fds, [], [], max(0, end - time.monotonic()))
        if not ready:
            child.kill()
            raise AssertionError("%r did not end within %g s" % (args, DEADLINE * 3))
        for fd in ready:
            try:
                data = os.read(fd, 65536)
            except OSError:  # the terminal's last writer has gone
                data = b""
            if data:
                got[fd] = got.get(fd, b"") + data
            else:
                open_fds.remove(fd)
                os.close(fd)
    code = child.wait()
    out = got.get(order[0], b"") if not out_tty else None
    err = got.get(order[-1], b"") if not err_tty else None
    return code, got[master].replace(b"\r\n", b"\n"), out, err


# Under the table on a terminal, on standard error: how long the album took (its
# figures are the machine's, so matched by their form).
ELAPSED = re.compile(rb"wavmend-safe: 3 tracks in \d+:\d\d \(\d+(\.\d)? tracks a minute\)\n")


def without_elapsed(text):
    """The text without the line of the time the album took at its end, and whether it was there."""
    found = ELAPSED.search(text)
    return (text[:found.start()], True) if found else (text, False)


def after_status(screen):
    """What stays on the screen after the status lines are taken away."""
    at = screen.rfind(b"\x1b[J")
    return screen if at < 0 else screen[at + 3:]


def width(name):
    """Columns a name takes: as the companion counts them (utf8proc), controls and
    combining marks none, wide characters two."""
    return sum(0 if unicodedata.combining(c) or unicodedata.category(c) == "Cc" else
               2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in name.decode("utf-8", "replace"))


def table(a, b, c, failed):
    """The album's table with its tracks' names as given, lined up by their widths;
    failed: the refused track's result as it is shown."""
    column = max(width(n) for n in [a, b, c, b"3 tracks"])

    def row(name, sure, unsure, repaired, result):
        return name + b" " * (column - width(name)) + b"  %6d  %6d  %11d  %9d  %s\n" % (sure, unsure, 0, repaired,
                                                                                        result)
    return b"\ntrack" + b" " * (column - 5) + b"    sure  unsure  unremovable   repaired  result\n" + \
        row(a, 3, 1, 3, b"repaired") + row(b, 0, 0, 0, failed) + row(c, 3, 1, 3, b"repaired") + \
        row(b"3 tracks", 6, 2, 6, b"1 not ok")


class Checks:
    def __init__(self):
        self.failures = []

    def same(self, what, got, expected):
        if got != expected:
            self.failures.append("%s:\n  got      %r\n  expected %r" % (what, got, expected))

    def nothing_raw(self, what, screen):
        for raw in RAW:
            if raw in screen:
                self.failures.append("%s: the terminal got %r raw: %r" % (what, raw, screen))


def album_run(checks, safe, wavmend, directory, out_tty, err_tty):
    """The album with each stream a terminal or a pipe: the terminal gets the names
    as shown, a pipe their bytes."""
    what = "standard output %s, standard error %s" % tuple("a terminal" if t else "a pipe" for t in (out_tty, err_tty))
    code, screen, out, err = run([safe, "--wavmend", wavmend, A, B, C], directory, out_tty, err_tty)
    checks.same(what + ": the exit", code, 1)
    checks.nothing_raw(what, screen)
    shown_message = b"wavmend-safe: " + B_SHOWN + REFUSED + b"\n"
    if out_tty:
        # The table after the status lines, lined up by the names as shown.
        shown, elapsed = without_elapsed(after_status(screen)) if err_tty else (after_status(screen), False)
        checks.same(what + ": the table", shown, table(A_SHOWN, B_SHOWN, C, TERMINAL_FAILED))
        checks.same(what + ": the time the album took after the table", elapsed, err_tty)
        checks.same(what + ": the note of unsure pops last on the screen", after_status(screen).endswith(LEFT), err_tty)
        if b"... " + A_SHOWN + b"\x1b[K" not in screen:
            checks.failures.append("%s: no status line of the track as shown: %r" % (what, screen))
    else:
        checks.same(what + ": standard output", out,
                    A + b": 3 sure, 1 unsure, 0 unremovable; 3 repaired; ok\n" + B + b": failed (1)\n" +
                    C + b": 3 sure, 1 unsure, 0 unremovable; 3 repaired; ok\n" + table(A, B, C, b"failed" + REFUSED))
    if err_tty:
        checks.same(what + ": the message", shown_message in screen, True)
        if not out_tty:
            checks.same(what + ": the terminal", screen, shown_message + LEFT)
    else:
        message, elapsed = without_elapsed(err)
        checks.same(what + ": standard error", message, b"wavmend-safe: " + B + REFUSED + b"\n" + (b"" if elapsed else LEFT))
        checks.same(what + ": the time the album took, on standard error", elapsed, out_tty)
        checks.same(what + ": the note of unsure pops last on standard error", err.endswith(LEFT), True)


def follow_ups(checks, safe, wavmend, directory, tty):
    """After the album's run: its undo (a track's line), a preview's files cleaned
    away (--clean's lines), a path of the command line that names nothing, and
    words taken for options (a file's name after a glob, say) that getopt quotes."""
    a, missing = (A_SHOWN, MISSING_SHOWN) if tty else (A, MISSING)
    option, letter = (b"--\\x1b]0;owned\\x07", b"\\x1b") if tty else (b"--\x1b]0;owned\x07", b"\x1b")
    removed = b"".join(b"removed " + a + r + b"\n" for r in [b".preview.log", b".preview.labels.txt"])
    steps = [([safe, "--undo", A], a + b": 3 frames put back; restored\n", b""),
             ([safe, "-q", "--preview", "--wavmend", wavmend, A], b"",
              b"wavmend-safe: 1 unsure pop (a click in one channel) would be left as it is: /E:1 repairs only pops in "
              b"both channels; /E:2 repairs it too" + UNSURE),
             ([safe, "--clean", A], removed, b""),
             ([safe, MISSING], missing + b": failed (17)\n", b"wavmend-safe: " + missing + b": no such file\n"),
             ([safe, b"--\x1b]0;owned\x07", A], b"", b"wavmend-safe: unrecognized option '" + option + b"'\n"),
             ([safe, b"-r\x1b", A], b"", b"wavmend-safe: invalid option -- '" + letter + b"'\n")]
    for args, out, err in steps:
        what = "%r %s" % (args[1], "on a terminal" if tty else "into pipes")
        _, screen, got_out, got_err = run(args, directory, tty, tty)
        if tty:
            checks.nothing_raw(what, screen)
            # A message comes before the status lines go; standard output's line after them.
            checks.same(what, (screen[:len(err)], after_status(screen[len(err):])), (err, out))
        else:
            checks.same(what, (got_out, got_err), (out, err))


def json_runs(checks, safe, wavmend, directory):
    """--json: the same bytes on a terminal as in a pipe, the names read back whole."""
    preview = [safe, "--json", "--preview", "--wavmend", wavmend, A, B, C]
    _, _, piped, _ = run(preview, directory, False, False)
    _, screen, _, _ = run(preview, directory, True, False)
    checks.same("--json on a terminal and in a pipe", screen, piped)
    paths = [os.fsencode(json.loads(line).get("path") or "") for line in piped.splitlines()]
    checks.same("--json's paths", paths, [A, B, C, b""])
    if b"\\u001b]0;title\\u0007" not in piped:
        checks.failures.append("--json does not escape as JSON does: %r" % piped)


def main():
    safe, wavmend, wavgen = (os.path.abspath(p) for p in sys.argv[1:4])
    checks = Checks()
    work = tempfile.mkdtemp(prefix="names-test.")
    try:
        def album(label):
            directory = os.path.join(work, label)
            os.mkdir(directory)
            make_album(wavgen, directory)
            return directory
        for label, out_tty, err_tty in [("terminal", True, True), ("pipes", False, False),
                                        ("stdout-pipe", False, True), ("stderr-pipe", True, False)]:
            directory = album(label)
            album_run(checks, safe, wavmend, directory, out_tty, err_tty)
            if out_tty == err_tty:
                follow_ups(checks, safe, wavmend, directory, out_tty)
        json_runs(checks, safe, wavmend, album("json"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return report(checks.failures)


if __name__ == "__main__":
    sys.exit(main())
