"""The bash completion of wavmend and wavmend-safe in a real interactive bash with
bash-completion loaded, on a pseudo-terminal: keys are typed, Tab pressed, and
the line is read back from readline itself (a key bound to print it).

Usage: completion_test.py COMPLETION-FILE"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pty_session import Session  # noqa: E402
from report import report  # noqa: E402

BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"

# (what is typed, the line after Tab): the names of the folder made below.
CASES = [
    # Blanks: the name typed so far stays the name completed (it was another track).
    (r"wavmend-safe a\ b\ 1", r"wavmend-safe a\ b\ 1.wav "),
    (r"wavmend-safe 'a b 2", r"wavmend-safe 'a b 2.wav' "),
    (r"wavmend-safe 1", r"wavmend-safe 1\ other.wav "),
    # Into a directory with parentheses and an accent; only tracks are offered.
    (r"wavmend-safe Côte\ Nord\ \(1998\)/", r"wavmend-safe Côte\ Nord\ \(1998\)/Côte\ Nord\ -\ 04\ -\ L\'été.flac "),
    (r"wavmend ./Côte\ Nord\ -", r"wavmend ./Côte\ Nord\ -\ 04\ -\ Marée.WAV "),
    (r"wavmend ./Côte\ N", r"wavmend ./Côte\ Nord\ "),
    (r"wavmend Say", r"wavmend Say\ \"Hi\"\ 東京の夜.wav "),
    (r"wavmend-safe -r Cô", r"wavmend-safe -r Côte\ Nord\ "),
    # wavmend's options, in the case they were typed in.
    (r"wavmend /e", r"wavmend /e:"),
    (r"wavmend /E", r"wavmend /E:"),
    (r"wavmend /e:2", r"wavmend /e:2 "),
    (r"wavmend /d", r"wavmend /d:"),
    (r"wavmend-safe /t", r"wavmend-safe /t:"),
    (r"wavmend-safe /E:1", r"wavmend-safe /E:1 "),
    # wavmend-safe's own options and their arguments.
    (r"wavmend-safe --ou", r"wavmend-safe --output "),
    (r"wavmend-safe --js", r"wavmend-safe --json "),
    (r"wavmend-safe --output Côte\ Nord\ \(", r"wavmend-safe --output Côte\ Nord\ \(1998\)/"),
    (r"wavmend-safe --undo a", r"wavmend-safe --undo a\ b\ 2.wav "),
    # A list of names may be any file, not only a track.
    (r"wavmend-safe --files-f", r"wavmend-safe --files-from "),
    (r"wavmend-safe --files-from Côte\ Nord\ \(1998\)/n", r"wavmend-safe --files-from Côte\ Nord\ \(1998\)/notes.txt "),
    (r"wavmend-safe --nu", r"wavmend-safe --null "),
]

# (what is typed, words the list shown after Tab Tab must hold, words it must not).
LISTS = [
    (r"wavmend /e:", ["/e:0", "/e:1", "/e:2"], ["/E:"]),
    (r"wavmend /E:", ["/E:0", "/E:1", "/E:2"], ["/e:"]),
    (r"wavmend-safe Côte\ Nord\ \(1998\)/", [], ["notes.txt"]),
    (r"wavmend-safe --jobs ", ["1"], ["a b 1.wav", "--json"]),  # numbers of jobs only
]


def make_folder(root):
    for name in ["a b 1.wav", "a b 2.wav", "a b 2.wav.undo", "1 other.wav", "Côte Nord - 04 - Marée.WAV",
                 'Say "Hi" 東京の夜.wav', "Côte Nord (1998)/Côte Nord - 04 - L'été.flac",
                 "Côte Nord (1998)/notes.txt"]:
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "w").close()


def main():
    completion = os.path.abspath(sys.argv[1])
    if not os.path.exists(BASH_COMPLETION):
        print("bash-completion is not installed")
        return 1 if os.environ.get("CI") == "true" else 77
    home = tempfile.mkdtemp(prefix="completion-test.")
    try:
        # Loaded by command name from the user's completion directory, as the
        # installed files are from the system's.
        completions = os.path.join(home, "share/bash-completion/completions")
        os.makedirs(completions)
        for command in ["wavmend", "wavmend-safe"]:
            shutil.copy(completion, os.path.join(completions, command))
        rc = os.path.join(home, "rc")
        with open(rc, "w") as f:
            f.write("PS1='$ '\n. %s\n" % BASH_COMPLETION)
            f.write("bind 'set bell-style none'\n")
            # C-x C-r prints the line as readline holds it, then empties it.
            f.write('bind -x \'"\\C-x\\C-r": printf "\\n[[%s]]\\n" "$READLINE_LINE"; READLINE_LINE=; READLINE_POINT=0\'\n')
            f.write("echo rc-done\n")
        album = os.path.join(home, "album")
        make_folder(album)
        env = {"HOME": home, "XDG_DATA_HOME": os.path.join(home, "share"), "LANG": "C.UTF-8",
               "TERM": "dumb", "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        bash = Session(["bash", "--noprofile", "--rcfile", rc, "-i"], album, env)
        failures = []
        try:
            # Keys typed before readline has the terminal would meet the line
            # discipline's own editing (^R reprints): wait for readline's prompt.
            bash.read_until(b"rc-done\r\n$ ", "the first prompt")
            for typed, expected in CASES:
                bash.type(typed + "\t\x18\x12")
                bash.read_until(b"\n[[", "the line after Tab for " + typed)
                line = bash.read_until(b"]]", "the end of the line printed").decode()
                if line != expected:
                    failures.append("%s<Tab>: %r, wanted %r" % (typed, line, expected))
            for typed, present, absent in LISTS:
                bash.type(typed + "\t\t\x18\x12")
                shown = bash.read_until(b"\n[[", "the list after Tab Tab for " + typed).decode()
                bash.read_until(b"]]", "the end of the line printed")
                words = shown.split()
                for word in present:
                    # The list shows what follows the last ":" of a word.
                    if word.split(":")[-1] not in words:
                        failures.append("%s<Tab><Tab> lists no %s: %r" % (typed, word, shown))
                for word in absent:
                    if word in shown:
                        failures.append("%s<Tab><Tab> lists %s: %r" % (typed, word, shown))
        finally:
            bash.close()
        total = len(CASES) + len(LISTS)
        return report(failures, "%d of %d cases as expected" % (total - len(failures), total))
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
