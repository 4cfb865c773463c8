// A format of track the private-copy route takes, as one row of a table: how its copy
// is made and its repaired samples go back, what its journal keeps of its frames for an
// undo, what a run leaves beside it, and the words that differ. A new format is one
// file that fills a Codec and one row in codec.cpp.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "flac_frames.h"
#include "journal/api.h"
#include "private_copy.h"
#include "track_format.h"
#include "write_back.h"

struct Codec {
    const char* name;  // the format's word, as --json says it: "wav", "flac"
    // Whether the row is this track's (the table's rows are asked in order).
    bool (*Takes)(const TrackFormat& f);
    // The samples sit in place in the track's own file (WAVE): the write-back writes
    // them there, so the track opens for writing, and a journal may be one of the
    // track's own bytes. Otherwise the write-back makes a new file in the workspace
    // and renames it over the track, which is then another file.
    bool inPlace;
    // The copy is decoded from the track, and the track encoded from it again: each
    // takes a share of the status line.
    bool decodes;
    // Fills the copy, open and as long as the track, with the track's samples (and
    // its pieces' prints, when request asks for them).
    bool (*FillCopy)(int trackFd, const TrackFormat& f, const CopyRequest& request, TrackCopy& copy, std::string& why);
    // Puts values into the track, which is still the file opened (WriteBack).
    WriteBackResult (*PutBack)(const CopyTarget& target, const std::vector<FrameValue>& values,
                               const std::map<int64_t, FrameValue>& held, const std::string& md5);
    // What a run's section keeps of the track before it is written, besides the old
    // samples of values (the samples its write-back changes, or may change). A FLAC
    // track whose frames its copy found is written back frame by frame (unless
    // --flac-level asks for the whole track encoded anew at that level): the bytes of
    // every frame that holds one of values, and of the blocks that will change
    // (SaveFlacFrames). False when the track cannot be read.
    bool (*KeepFrames)(int flacLevel, int trackFd, const TrackCopy& copy, const std::vector<FrameValue>& values,
                       JournalSection& section);
    // Whether an undo of journal's runs (whole: every one) puts frames back byte for
    // byte, as by says; false: it writes the track as a whole track's write-back does.
    bool (*UndoFrames)(const Journal& journal, const TrackCopy& copy, bool whole, FlacByFrame& by);
    // Whether a journaled run can go without a survey: the copy tells what the run
    // needs of it (its pieces hashed as it was made, its frames known).
    bool (*KnowsCopy)(const TrackCopy& copy);
    // Removes what a crashed write-back left beside the track; the names removed.
    std::vector<std::string> (*RemoveLeftovers)(const std::string& track);
    // Why nothing was written when the track's file changed during a run.
    const char* changedDuringRun;

    // Whether the workspace holds files of its own (the new file is made there).
    bool WorkspaceHoldsFiles() const { return !inPlace; }
};

// The row of the table that takes the track.
const Codec& CodecFor(const TrackFormat& f);
