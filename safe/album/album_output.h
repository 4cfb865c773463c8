// What the album tells of its tracks as they end, in the output mode the command
// line chose: status lines and the table on a terminal, a line per track in a pipe
// or a file, JSON Lines with --json, nothing with -q.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "album.h"
#include "cli/api.h"

class StatusBoard;

// Tells what became of each track as the output mode asks: on a terminal the
// status lines and at the end the table (and on standard error the time the album
// took); in a pipe or a file a line per track in album order and the table; with
// --json an object per track as it ends; with -q nothing. Failures go to standard
// error in every mode.
class Reporter {
public:
    Reporter(const CommandLine& cl, std::vector<AlbumTrack>& album);
    ~Reporter();
    void Began(size_t index);
    void Progress(size_t index, int hundredths);
    // The track at index ended (or was passed over): its failure said, its line or
    // object written when its turn has come.
    void Done(size_t index);
    // After the last track: the tracks never started, then the table or the album.
    void Finish(int code);
    // After the last track, when wavmend or its options were refused at the first
    // track that needed wavmend (no track was changed): clears the status lines and
    // says that alone, as when the check came first; its code, or 0.
    int WavmendRefused();

private:
    const CommandLine& cl_;
    std::vector<AlbumTrack>& album_;
    bool terminal_;
    std::chrono::steady_clock::time_point start_;  // when the album began
    std::unique_ptr<StatusBoard> board_;
    size_t printed_ = 0;
    std::mutex lock_;
};
