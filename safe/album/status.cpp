// The status lines: what they say (StatusLines) and how they are drawn (StatusBoard).
#include "status.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/api.h"

std::string Clock(double seconds) {
    long s = seconds < 0 ? 0 : static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600) std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

std::vector<std::string> StatusLines(const StatusState& state, size_t columns, size_t rows) {
    size_t width = columns > 1 ? columns - 1 : 1;
    std::string count = std::to_string(state.begun) + "/" + std::to_string(state.tracks) + "]";
    count.insert(count.begin(), '[');
    std::string percent = std::to_string(static_cast<int>(state.fraction * 100)) + " %";
    std::string of = state.frames > 0 ? " of " + Clock(static_cast<double>(state.frames) / 44100) : "";
    // The time left once there is something to tell it by.
    std::string left = state.fraction >= 0.01 && state.fraction < 1
                           ? ", " + Clock(state.elapsed * (1 - state.fraction) / state.fraction) + " left"
                           : "";
    std::string running = ", " + std::to_string(state.running.size()) + " running";
    // The most the width holds, the last part given up first.
    std::string album;
    for (const std::string& candidate : {count + " " + percent + of + left + running, count + " " + percent + of + left,
                                         count + " " + percent + left, count + " " + percent}) {
        album = candidate;
        if (candidate.size() <= width) break;
    }
    std::vector<std::string> lines{ShortenMiddle(album, width)};
    size_t room = rows > 1 ? rows - 1 : 1;
    for (size_t k = 0; k < state.running.size() && lines.size() < room; ++k) {
        const StatusState::Running& r = state.running[k];
        if (lines.size() + 1 == room && k + 1 < state.running.size()) {
            lines.push_back(ShortenMiddle("  and " + std::to_string(state.running.size() - k) + " more", width));
            break;
        }
        char head[16];
        if (r.hundredths < 0) std::snprintf(head, sizeof head, "  ... ");
        else std::snprintf(head, sizeof head, "%4d %% ", r.hundredths / 100);
        std::string text = head;
        // Measured and shortened as shown: its controls as the escapes that stand for them.
        lines.push_back(width > text.size() ? text + ShortenMiddle(EscapeControls(r.name), width - text.size())
                                            : ShortenMiddle(text, width));
    }
    return lines;
}

StatusBoard::StatusBoard(const std::vector<AlbumTrack>& album)
    : album_(album),
      hundredths_(album.size(), -1),
      running_(album.size(), false),
      ended_(album.size(), false),
      start_(std::chrono::steady_clock::now()) {
    ReadSize();
    ticker_ = std::thread([this] { Tick(); });
}

StatusBoard::~StatusBoard() { Stop(); }

void StatusBoard::ReadSize() {
    struct winsize size = {};
    if (ioctl(1, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        columns_ = size.ws_col;
        rows_ = size.ws_row > 0 ? size.ws_row : 24;
    }
}

void StatusBoard::Tick() {
    sigset_t winch;
    sigemptyset(&winch);
    sigaddset(&winch, SIGWINCH);
    const struct timespec second = {1, 0};
    while (!stopping_) {
        int got = sigtimedwait(&winch, nullptr, &second);
        std::lock_guard<std::mutex> hold(lock_);
        if (stopping_ || stopped_) break;
        if (got == SIGWINCH) {
            // The old lines are taken away whole before the new ones are drawn: a
            // terminal that rewraps its lines when it narrows has made rows of them
            // that overwriting alone would leave joined.
            ReadSize();
            Clear();
        }
        Draw(got == SIGWINCH);
    }
}

void StatusBoard::Began(size_t track) {
    std::lock_guard<std::mutex> hold(lock_);
    running_[track] = true;
    ++begun_;
    Draw(false);
}

void StatusBoard::Progress(size_t track, int hundredths) {
    std::lock_guard<std::mutex> hold(lock_);
    hundredths_[track] = hundredths;
    Draw(false);
}

void StatusBoard::Ended(size_t track) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!running_[track]) ++begun_;  // a track refused before it began
    running_[track] = false;
    ended_[track] = true;
    Draw(false);
}

void StatusBoard::Around(const std::function<void()>& print) {
    std::lock_guard<std::mutex> hold(lock_);
    Clear();
    print();
    Draw(true);
}

void StatusBoard::Stop() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!stopped_) Clear();
        stopped_ = true;
        stopping_ = true;
    }
    if (ticker_.joinable()) {
        pthread_kill(ticker_.native_handle(), SIGWINCH);
        ticker_.join();
    }
}

void StatusBoard::Clear() {
    if (shown_.empty()) return;
    WriteOut("\r\033[J");
    shown_.clear();
}

void StatusBoard::Draw(bool force) {
    if (stopped_) return;
    StatusState state;
    state.tracks = album_.size();
    state.begun = begun_;
    state.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // Tracks weigh by their length; one whose length is unknown (not a WAVE file
    // the header walk reads) weighs as much as the known ones on average, and then
    // the album's length is not told.
    uint64_t known = 0, sum = 0;
    for (const AlbumTrack& t : album_)
        if (t.frames > 0) ++known, sum += t.frames;
    double mean = known > 0 ? static_cast<double>(sum) / static_cast<double>(known) : 1;
    state.frames = known == album_.size() ? sum : 0;
    double done = 0, all = 0;
    for (size_t k = 0; k < album_.size(); ++k) {
        double weight = album_[k].frames > 0 ? static_cast<double>(album_[k].frames) : mean;
        all += weight;
        if (ended_[k]) done += weight;
        else if (running_[k] && hundredths_[k] > 0) done += weight * hundredths_[k] / 10000;
        if (running_[k]) state.running.push_back({album_[k].job.target, hundredths_[k]});
    }
    state.fraction = all > 0 ? done / all : 0;
    std::vector<std::string> lines = StatusLines(state, columns_, rows_);
    if (!force && lines == shown_) return;
    // Each line cleared to its end as it is written, the rest of the screen after
    // the last one, then back to the start of the first.
    std::string text = "\r";
    for (size_t k = 0; k < lines.size(); ++k) text += lines[k] + "\033[K" + (k + 1 < lines.size() ? "\r\n" : "");
    text += "\033[J";
    if (lines.size() > 1) text += "\033[" + std::to_string(lines.size() - 1) + "A";
    text += "\r";
    WriteOut(text);
    shown_ = lines;
}
