"""wavmend-safe --json: every line read back by Python's JSON parser and compared
with the files beside the tracks (the labels' findings, which sidecars exist), a
path that is not UTF-8 read back to its exact bytes, and the album's line.

Usage: json_test.py WAVMEND-SAFE WAVGEN"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import struct

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report import report  # noqa: E402

TRACK_FIELDS = ["path", "format", "rate", "channels", "sure", "unsure", "unremovable", "repaired", "result",
                "code", "message", "sidecars", "reason"]
SIDECAR_FIELDS = ["log", "labels", "journal", "page", "listen"]
failures = []


def expect(condition, what):
    if not condition:
        failures.append(what)


def counts_from_labels(path):
    """(sure, unsure, unremovable, repaired) as the label track tells them."""
    titles = [line.split("\t")[2].rstrip("\n") for line in open(path, encoding="utf-8")]
    return (sum(t.startswith("sure ") for t in titles), sum(t.startswith("unsure ") for t in titles),
            sum(t.startswith("unremovable ") for t in titles), sum(t.endswith("repaired") for t in titles))


def run(safe, cwd, args):
    r = subprocess.run([safe] + args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return r.returncode, r.stdout, r.stderr


def check_track(obj, cwd, result, code, preview=False, report=False):
    name = os.fsencode(obj["path"])  # the surrogate escapes give the bytes back
    where = "%r" % name
    expect(list(obj) == TRACK_FIELDS, "%s: fields %s" % (where, list(obj)))
    expect(list(obj["sidecars"]) == SIDECAR_FIELDS, "%s: sidecars %s" % (where, list(obj["sidecars"])))
    expect(obj["result"] == result and obj["code"] == code, "%s: %s %s" % (where, obj["result"], obj["code"]))
    expect(obj["format"] == "wav", "%s: format %s" % (where, obj["format"]))
    track = os.path.join(cwd, os.fsdecode(name))
    if not os.path.exists(track):
        failures.append("%s: no such track" % where)
        return
    # A preview's log, labels and page are its own: FILE.preview.log and so on.
    own = ".preview" if preview else ""
    for kind, suffix in [("log", own + ".log"), ("labels", own + ".labels.txt"), ("journal", ".undo"),
                         ("page", own + ".html"), ("listen", own + ".listen.wav")]:
        # A preview names no journal, even beside one: it wrote none and changed nothing.
        beside = os.path.exists(track + suffix) and (kind not in ("page", "listen") or report) and \
            not (kind == "journal" and preview)
        named = obj["sidecars"][kind]
        expect((named is not None) == beside, "%s: %s is %r, on disk %s" % (where, kind, named, beside))
        if named is not None:
            expect(os.fsencode(named) == name + os.fsencode(suffix), "%s: %s named %r" % (where, kind, named))
    if code == 0:
        expect((obj["rate"], obj["channels"], obj["message"], obj["reason"]) == (44100, 2, None, None),
               "%s: %r" % (where, obj))
        labels = counts_from_labels(track + own + ".labels.txt")
        expect((obj["sure"], obj["unsure"], obj["unremovable"], obj["repaired"]) == labels,
               "%s: counts %r, labels %r" % (where, obj, labels))
    else:
        expect(isinstance(obj["message"], str) and obj["message"], "%s: no message" % where)
        expect(obj["reason"] == obj["message"], "%s: reason %r" % (where, obj["reason"]))


def main():
    safe, wavgen = (os.path.abspath(p) for p in sys.argv[1:3])
    work = tempfile.mkdtemp(prefix="json-test.")
    try:
        names = [b"01 - Intro.wav", b"caf\xe9 \xff - 02.wav", "03 - 東京の夜 \"live\".wav".encode(), b"04 no format.wav"]
        for k, name in enumerate(names[:3]):
            subprocess.run([wavgen, name, "--seconds", "2", "--pops", str(3 + 2 * k), "--seed", str(k + 5)]
                           + (["--demo"] if k == 0 else []), cwd=work, check=True, stdout=subprocess.DEVNULL)
        # No "fmt " chunk: wavmend's own format refusal.
        data = b"\0\0" * 1000
        with open(os.path.join(work, "04 no format.wav"), "wb") as f:
            f.write(b"RIFF" + struct.pack("<I", 12 + len(data)) + b"WAVEdata" + struct.pack("<I", len(data)) + data)
        code, out, err = run(safe, work, ["--json", "--report"] + names)
        expect(code == 1, "exit %d" % code)
        expect(err.startswith(b"wavmend-safe: 04 no format.wav: "), "standard error %r" % err)
        lines = out.decode("utf-8").splitlines()  # all of it valid UTF-8
        objects = [json.loads(line) for line in lines]
        expect(len(objects) == 5, "%d lines" % len(objects))
        for obj in objects[:4]:
            refused = obj.get("path") == "04 no format.wav"
            check_track(obj, work, "failed" if refused else "ok", 1 if refused else 0, report=True)
        expect(sorted(os.fsencode(o["path"]) for o in objects[:4]) == sorted(names), "paths %r" % objects[:4])
        expect(lines[4] == '{"album":{"tracks":4,"ok":3,"failed":1,"skipped":0,"code":1}}', "album %r" % lines[4])
        # The undo of the repaired tracks: the journal is gone from the files and the line.
        code, out, err = run(safe, work, ["--json", "--undo"] + names[:3])
        objects = [json.loads(line) for line in out.decode().splitlines()]
        expect(code == 0 and len(objects) == 4, "undo: exit %d, %r, %r" % (code, out, err))
        for obj in objects[:3]:
            expect(obj["result"] == "restored" and obj["sidecars"]["journal"] is None, "undo: %r" % obj)
        expect(objects[3] == {"album": {"tracks": 3, "ok": 3, "failed": 0, "skipped": 0, "code": 0}}, "undo album")
        # A preview writes no journal; its counts are the labels' too.
        code, out, err = run(safe, work, ["--json", "--preview", names[0]])
        objects = [json.loads(line) for line in out.decode().splitlines()]
        expect(code == 0 and len(objects) == 2, "preview: exit %d, %r" % (code, out))
        check_track(objects[0], work, "preview", 0, preview=True)
        # A survey (/E:0) beside a journal writes a preview's files, the run's being the
        # journal's view: its line names those it wrote.
        code, out, err = run(safe, work, ["/E:2", names[1]])
        expect(code == 0, "run before the survey: exit %d, %r" % (code, err))
        code, out, err = run(safe, work, ["--json", "/E:0", names[1]])
        obj = json.loads(out.decode().splitlines()[0])
        for kind, suffix in [("log", b".preview.log"), ("labels", b".preview.labels.txt")]:
            named = obj["sidecars"][kind]
            expect(code == 0 and named is not None and os.fsencode(named) == names[1] + suffix,
                   "survey beside a journal: %s %r" % (kind, named))
            expect(os.path.exists(os.path.join(os.fsencode(work), names[1] + suffix)), "survey: no %r" % suffix)
        # A preview beside a journal: its log and labels its own, the journal the track's.
        code, out, err = run(safe, work, ["--json", "--preview", names[1]])
        objects = [json.loads(line) for line in out.decode().splitlines()]
        expect(code == 0 and len(objects) == 2, "preview beside a journal: exit %d, %r" % (code, out))
        check_track(objects[0], work, "preview", 0, preview=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
