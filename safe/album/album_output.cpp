// What the album tells of its tracks as they end (album_output.h).
#include "album_output.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/api.h"
#include "json_out.h"
#include "status.h"
#include "table.h"
#include "wave_walk.h"

namespace {
// Frames of sample data by the tool's own header walk; 0 when it cannot be walked.
uint64_t TrackFrames(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO that has no writer.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    WaveLayout layout;
    uint64_t size = 0;
    const bool ok = WalkHeaderOf(fd, layout, size);
    if (fd >= 0) close(fd);
    // A frame is taken as 4 bytes, so 1764000 bytes of sample data give 441000 frames.
    return ok ? layout.dataSize / 4 : 0;
}

size_t TerminalColumns() {
    struct winsize size = {};
    return ioctl(1, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

// "wavmend-safe: 12 tracks in 3:05 (3.9 tracks a minute)": the tracks begun, the
// time since the album began.
std::string ElapsedLine(const std::vector<AlbumTrack>& album, std::chrono::steady_clock::time_point start) {
    // The floor of a millisecond keeps the division for the rate below from dividing by zero.
    const double seconds = std::max(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                                    0.001);
    size_t begun = 0;
    for (const AlbumTrack& t : album) begun += t.started ? 1 : 0;
    const double rate = static_cast<double>(begun) * 60 / seconds;
    char perMinute[32];
    // 12 tracks in 185 seconds are 3.89 a minute, printed as 3.9; from 10 a minute on, the
    // decimals go.
    std::snprintf(perMinute, sizeof perMinute, rate < 10 ? "%.1f" : "%.0f", rate);
    return Complaint(std::to_string(begun) + (begun == 1 ? " track" : " tracks") + " in " + Clock(seconds) + " (" +
                     perMinute + " tracks a minute)");
}
}  // namespace

Reporter::Reporter(const CommandLine& cl, std::vector<AlbumTrack>& album)
    : cl_(cl),
      album_(album),
      terminal_(cl.mode == OutputMode::kPeople && isatty(1) != 0),
      start_(std::chrono::steady_clock::now()) {
    // Without a terminal, or in a mode other than kPeople, board_ stays null, which is why each
    // use of it is tested first.
    if (!terminal_) return;
    for (AlbumTrack& t : album_)
        if (!t.done) t.frames = t.format.route == TrackRoute::kCopy ? t.format.frames : TrackFrames(t.job.source);
    board_ = std::make_unique<StatusBoard>(album_);
}

// Defined here because the header only declares StatusBoard, and unique_ptr needs the complete
// type to delete it.
Reporter::~Reporter() = default;

void Reporter::Began(size_t index) {
    if (board_) board_->Began(index);
}

void Reporter::Progress(size_t index, int hundredths) {
    if (board_) board_->Progress(index, hundredths);
}

void Reporter::Done(size_t index) {
    // Tracks end on several threads: the lock keeps their messages and lines whole and guards
    // printed_.
    std::lock_guard<std::mutex> hold(lock_);
    // Set before the loop below, which stops at the first track not done and would otherwise hold
    // back this one's line.
    album_[index].done = true;
    // wavmend refused the options: the album says that alone (RunAlbum).
    if (WavmendCheckFailed() != 0) {
        if (board_) board_->Ended(index);
        return;
    }
    const TrackOutcome& o = album_[index].outcome;
    std::string message;
    // An interrupted track gets no failure line of its own; a note, though, is said whatever the
    // code.
    if (o.code != 0 && o.code != kSafeInterrupted) message = Complaint(album_[index].job.source + ": " + o.problem);
    if (!o.note.empty()) message += Complaint(album_[index].job.source + ": " + o.note);
    if (!message.empty()) {
        auto say = [&] { std::fputs(message.c_str(), stderr); };
        if (board_) board_->Around(say);
        else say();
    }
    if (board_) board_->Ended(index);
    // Objects come out in the order tracks end, which with several jobs need not be album order.
    if (cl_.mode == OutputMode::kJson) WriteOut(TrackJson(album_[index], cl_.settings, cl_.undo));
    if (cl_.mode != OutputMode::kPeople || terminal_) return;
    std::string lines;
    // Lines keep album order: if track 2 ends first, nothing is printed; track 0 then prints its
    // own line, and track 1 prints its own and that of track 2.
    for (; printed_ < album_.size() && album_[printed_].done; ++printed_)
        lines += TrackLine(album_[printed_], cl_.settings.preview, cl_.undo) + "\n";
    if (!lines.empty()) WriteOut(lines);
}

int Reporter::WavmendRefused() {
    std::string message;
    const int code = WavmendCheckFailed(&message);
    if (code == 0) return 0;
    // RunAlbum returns right after a refusal, without Finish, so the board has to be stopped here.
    std::lock_guard<std::mutex> hold(lock_);
    if (board_) board_->Stop();
    Complain(message);
    return code;
}

void Reporter::Finish(int code) {
    std::lock_guard<std::mutex> hold(lock_);
    if (board_) board_->Stop();
    bool preview = cl_.settings.preview;
    switch (cl_.mode) {
        case OutputMode::kQuiet: return;
        case OutputMode::kJson: {
            std::string text;
            // Tracks that ended had their objects written by Done; only the rest are added, ahead
            // of the album's own object.
            for (const AlbumTrack& t : album_)
                if (!t.done) text += TrackJson(t, cl_.settings, cl_.undo);
            WriteOut(text + AlbumJson(album_, code));
            return;
        }
        case OutputMode::kPeople: break;
    }
    std::string text;
    if (!terminal_) {
        // Goes on from where Done stopped, so no track's line is printed twice.
        for (; printed_ < album_.size(); ++printed_) text += TrackLine(album_[printed_], preview, cl_.undo) + "\n";
    } else if (album_.size() == 1) {
        text = EscapeControls(TrackLine(album_[0], preview, cl_.undo)) + "\n";  // a table of one says no more
    }
    if (album_.size() > 1) text += TableText(album_, preview, cl_.undo, terminal_, terminal_ ? TerminalColumns() : 0);
    WriteOut(text);
    // On a terminal, under the table, how long the album took.
    if (terminal_ && album_.size() > 1) std::fputs(ElapsedLine(album_, start_).c_str(), stderr);
}
