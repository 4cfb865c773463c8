// The companion's own exit codes with their meaning, in one table: the enum below
// is made from it, and a test holds the man page's EXIT STATUS to it. wavmend's
// codes (1..9, and 255 for Ctrl-C, records.h) pass through as they are.
#pragma once
#include "records.h"

// X(name, code, text, help): text is the first words of the code's entry in the man
// page; help is what --help says of it after the code (empty: said with wavmend's).
#define WAVMEND_SAFE_EXIT_CODES(X)                                                                        \
    X(kSafeUsage, 10, "Bad command line of wavmend-safe", "usage")                                          \
    X(kSafeNoWavmend, 11, "wavmend cannot be found or run", "wavmend cannot be run")                        \
    X(kSafeSidecar, 12, "A sidecar (journal, log, labels, copy) cannot be written", "a sidecar cannot be written") \
    X(kSafeCheckFailed, 13, "The check after the run failed", "the check after the run failed")              \
    X(kSafeUndoMismatch, 14, "Undo or run refused: the track no longer holds what its journal says",         \
      "the track does not hold what its journal says (undo or run refused)")                                 \
    X(kSafeJournalDamaged, 15, "The journal is missing or damaged", "journal missing or damaged")            \
    X(kSafeLocked, 16, "The track is in use by another run of wavmend-safe", "track in use")                 \
    X(kSafeBadPath, 17, "A path cannot be used", "a path cannot be used")                                    \
    X(kSafeChanged, 18, "Another program replaced, moved or wrote into the track during the run",           \
      "another program replaced, moved or wrote into the track during the run")                              \
    X(kSafeJournalUnfinished, 19, "The track is repaired, but its journal could not be finished",           \
      "track repaired but its journal not finished (--undo it)")                                             \
    X(kSafeTrackNotSynced, 20, "The repaired samples could not be synced to the disk",                      \
      "repair not synced to disk (--undo it)")                                                               \
    X(kSafeScanCutShort, 21, "wavmend's scan stopped at its 64,000th finding",                              \
      "scan stopped by the findings budget (64,000)")                                                        \
    X(kSafeLabelsStale, 22, "An undo put the track back, but its labels could not be rewritten",            \
      "undo done but the labels not rewritten")                                                              \
    X(kSafeOutputFailed, 23, "Standard output cannot be written", "standard output cannot be written")       \
    X(kSafeInterrupted, kExitInterrupted, "Interrupted by Ctrl-C", "")

enum SafeExit : int {
#define WAVMEND_SAFE_EXIT_ENUM(name, code, text, help) name = code,
    WAVMEND_SAFE_EXIT_CODES(WAVMEND_SAFE_EXIT_ENUM)
#undef WAVMEND_SAFE_EXIT_ENUM
};

struct SafeExitText {
    int code;
    const char* text;
    const char* help;
};
constexpr SafeExitText kSafeExitTexts[] = {
#define WAVMEND_SAFE_EXIT_TEXT(name, code, text, help) {code, text, help},
    WAVMEND_SAFE_EXIT_CODES(WAVMEND_SAFE_EXIT_TEXT)
#undef WAVMEND_SAFE_EXIT_TEXT
};
