"""wavmend-safe's table at the end of an album, in tmux at 80 and at 60 columns,
read back with capture-pane. The tracks of one folder share the folder's and the
album's name: on 80 columns the rows keep the start of each file name (the track's
number), the shared start giving way; on 60 columns, below the table's narrowest
width, each track gets one line that does not wrap. The first run repairs, the
second finds the tracks repaired already and says so with their journals' counts.
Under the table, the time the album took.

Usage: table_test.py WAVMEND-SAFE WAVMEND WAVGEN"""
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pty_session import DEADLINE  # noqa: E402
from report import report  # noqa: E402
from tmux_server import Tmux, missing  # noqa: E402

FOLDER = "Wesnoth Endless Knolls"
TRACKS = ["%s/0%d Wesnoth Endless Knolls.wav" % (FOLDER, k) for k in (1, 2, 3)]

# The screen after each run, from the table's first line to the exit status.
FIRST_RUN_80 = [
    "track                  sure  unsure  unremovable   repaired  result",
    "\u202601 Wesno\u2026nolls.wav       3       0            2          3  repaired",
    "\u202602 Wesno\u2026nolls.wav       3       1            2          3  repaired",
    "\u202603 Wesno\u2026nolls.wav       4       1            2          4  repaired",
    "\u2026Singles/\u2026derer.mp3       0       0            0          0  left alone: MP3",
    "4 tracks                 10       2            6         10  3 ok, 1 left alone",
]
# Under the table, on standard error: how long the album took (its figures are the
# machine's, so matched by their form).
# The note of the unsure pops /E:1 left, after the time (wrapped to the screen's width).
UNSURE_NOTE = re.compile(r"^wavmend-safe: \d+ unsure pops? \(clicks? in one channel\) left")
ELAPSED = re.compile(r"^wavmend-safe: 4 tracks in \d+:\d\d \(\d+(\.\d)? tracks a minute\)$")
SECOND_RUN_60 = [
    "\u202601 Wesnoth\u2026 Knolls.wav: repaired already (3 repaired; 3 s\u2026",
    "\u202602 Wesnoth\u2026 Knolls.wav: repaired already (3 repaired; 3 s\u2026",
    "\u202603 Wesnoth\u2026 Knolls.wav: repaired already (4 repaired; 4 s\u2026",
    "Wesnoth En\u2026ess Knolls/Singles/wanderer.mp3: left alone: MP3",
    "4 tracks: 3 ok, 1 left alone (10 repaired; 10 sure, 2 unsu\u2026",
]


def check(safe, wavmend, wavgen, tmux):
    """The failures of both runs, in tmux's folder."""
    work = tmux.work

    def run_in_tmux(columns):
        """The screen's lines once the album has ended, at that width."""
        command = " ".join("'%s'" % a for a in [safe, "--wavmend", wavmend, "-r", FOLDER])
        tmux("new-session", "-d", "-s", "t", "-x", str(columns), "-y", "30", "-c", work,
             "sh -c \"%s; echo exit \\$?; exec sleep 600\"" % command)
        try:
            end = time.monotonic() + DEADLINE
            while True:
                lines = tmux("capture-pane", "-p", "-t", "t").split("\n")
                if any(line.startswith("exit ") for line in lines) or time.monotonic() > end:
                    return lines
                time.sleep(0.02)  # polling the screen for the end, with a deadline
        finally:
            tmux("kill-session", "-t", "t")

    failures = []
    os.makedirs(os.path.join(work, FOLDER, "Singles"))
    for k, track in enumerate(TRACKS):
        subprocess.run([wavgen, track, "--seconds", "1", "--pops", str(3 + k), "--seed", str(40 + k), "--demo"],
                       cwd=work, check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(work, FOLDER, "Singles", "wanderer.mp3"), "w") as f:
        f.write("left alone by its name\n")
    for what, columns, expected in [("the first run on 80 columns", 80, FIRST_RUN_80),
                                    ("the second run on 60 columns", 60, SECOND_RUN_60)]:
        lines = run_in_tmux(columns)
        got = table(lines)
        note = next((k for k, line in enumerate(got or []) if UNSURE_NOTE.match(line)), None)
        if (note is not None) != (columns == 80):
            failures.append("%s: the note of unsure pops left %s:\n%s"
                            % (what, "is missing" if note is None else "came again", "\n".join(lines)))
        if note is not None:
            got = got[:note]
        if got and ELAPSED.match(got[-1]):
            got.pop()
        else:
            failures.append("%s: no time the album took under the table:\n%s" % (what, "\n".join(lines)))
        if got != expected:
            failures.append("%s: the screen:\n%s\nexpected:\n%s" % (what, "\n".join(lines), "\n".join(expected)))
        elif any(len(line) >= columns for line in got):
            failures.append("%s: a line fills the screen's width:\n%s" % (what, "\n".join(got)))
    return failures


def table(lines):
    """From the line after the blank one before the table to the exit status."""
    if not any(line.startswith("exit ") for line in lines):
        return None
    end = next(k for k, line in enumerate(lines) if line.startswith("exit "))
    start = max(k for k in range(end) if lines[k] == "") + 1
    return lines[start:end]


def main():
    safe, wavmend, wavgen = (os.path.abspath(p) for p in sys.argv[1:4])
    if missing() is not None:
        return missing()
    with Tmux(tempfile.mkdtemp(prefix="table-test.")) as tmux:
        return report(check(safe, wavmend, wavgen, tmux))


if __name__ == "__main__":
    sys.exit(main())
