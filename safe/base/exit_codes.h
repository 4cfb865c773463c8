// The companion's own exit codes with their meaning and what to do, in one table: the
// enum below is made from it, and a test holds the man page's EXIT STATUS and the
// README's table of codes to it. wavmend's codes (1..9, and 255 for Ctrl-C,
// records.h) pass through as they are.
#pragma once
#include "records.h"

// X(name, code, text, help, advice): text is the first words of the code's entry in
// the man page; help is what --help says of it after the code (empty: said with
// wavmend's); advice is what to do next, word for word the "What to do:" of the man
// page's entry and the last column of the README's table of exit codes.
#define WAVMEND_SAFE_EXIT_CODES(X)                                                                                     \
    X(kSafeUsage, 10, "Bad command line of wavmend-safe", "usage", "correct the command line (wavmend-safe --help)")   \
    X(kSafeNoWavmend, 11, "wavmend cannot be found or run", "wavmend cannot be run",                                   \
      "put wavmend beside wavmend-safe or on PATH")                                                                    \
    X(kSafeSidecar, 12, "A sidecar (journal, log, labels, copy) cannot be written", "a sidecar cannot be written",     \
      "as the message's reason says: free space, or give --sidecars DIR for a folder that cannot be "                  \
      "written (for a file in TMPDIR, a TMPDIR that can be); run again")                                               \
    X(kSafeCheckFailed, 13, "The check after the run failed", "the check after the run failed",                        \
      "run again; if it fails again, report it")                                                                       \
    X(kSafeUndoMismatch, 14, "Undo or run refused: the track no longer holds what its journal says",                   \
      "the track does not hold what its journal says (undo or run refused)",                                           \
      "check the numbers of --frames against FILE.labels.txt; after a run that did not finish, --undo "                \
      "the whole track; to keep a track edited since as it is, --forget it (its undo is then lost)")                   \
    X(kSafeJournalDamaged, 15, "The journal is missing or damaged", "journal missing or damaged",                      \
      "--forget the track to keep it as it is (its undo is lost), or put back the journal from a backup")              \
    X(kSafeLocked, 16, "The track is in use by another run of wavmend-safe", "track in use",                           \
      "run again once the other run (the message names its PID when it can be found) has ended")                       \
    X(kSafeBadPath, 17, "A path cannot be used", "a path cannot be used",                                              \
      "name an existing track (a folder with -r), or choose another --output")                                         \
    X(kSafeChanged, 18, "Another program replaced, moved or wrote into the track during the run",                      \
      "another program replaced, moved or wrote into the track during the run", "run again when that program is done") \
    X(kSafeJournalUnfinished, 19, "The track is repaired, but its journal could not be finished",                      \
      "track repaired but its journal not finished (--undo it)", "--undo the track, then run again")                   \
    X(kSafeTrackNotSynced, 20, "The repaired samples could not be synced to the disk",                                 \
      "repair not synced to disk (--undo it)", "--undo the track")                                                     \
    X(kSafeScanCutShort, 21, "wavmend's scan stopped at its 64,000th finding",                                         \
      "scan stopped by the findings budget (64,000)", "a lower /T or a higher /D")                                     \
    X(kSafeLabelsStale, 22, "An undo put the track back, but its labels could not be rewritten",                       \
      "undo done but the labels not rewritten", "remove FILE.labels.txt")                                              \
    X(kSafeOutputFailed, 23, "Standard output cannot be written", "standard output cannot be written",                 \
      "free space, or read the whole output")                                                                          \
    X(kSafeInterrupted, kExitInterrupted, "Interrupted by Ctrl-C", "", "run the same command again to go on")

enum SafeExit : int {
#define WAVMEND_SAFE_EXIT_ENUM(name, code, text, help, advice) name = code,
    WAVMEND_SAFE_EXIT_CODES(WAVMEND_SAFE_EXIT_ENUM)
#undef WAVMEND_SAFE_EXIT_ENUM
};

struct SafeExitText {
    int code;
    const char* text;
    const char* help;
    const char* advice;
};
constexpr SafeExitText kSafeExitTexts[] = {
#define WAVMEND_SAFE_EXIT_TEXT(name, code, text, help, advice) {code, text, help, advice},
    WAVMEND_SAFE_EXIT_CODES(WAVMEND_SAFE_EXIT_TEXT)
#undef WAVMEND_SAFE_EXIT_TEXT
};
