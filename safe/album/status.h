// The status lines on a terminal: one for the album and one for each running
// track below it, never wider than the terminal, redrawn in place.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "album.h"

// What the lines say at one moment.
struct StatusState {
    size_t tracks = 0, begun = 0;  // of the album; begun counts the ended too
    double fraction = 0;           // of the album's audio done, 0..1
    uint64_t frames = 0;           // of the album's audio; 0 when unknown
    double elapsed = 0;            // seconds since the album began
    struct Running {
        std::string name;
        int hundredths = -1;  // -1: wavmend has not said yet (the track is copied, say)
    };
    std::vector<Running> running;
};

// "[5/16] 31 % of 2:14:07, 0:12 left, 3 running" and a line for each running
// track, each at most columns - 1 wide, at most rows - 1 lines. The lines are for a
// terminal: the names' control characters are shown as escapes (EscapeControls).
std::vector<std::string> StatusLines(const StatusState& state, size_t columns, size_t rows);

// "m:ss", or "h:mm:ss" from an hour on.
std::string Clock(double seconds);

// Draws the lines on standard output, a terminal. Between two draws the cursor
// waits at the start of the first line, so that "clear to the end of the screen"
// takes them away whole (a terminal that rewraps lines when it narrows included).
// Redraws every second (the time left moves on) and at once when the terminal
// changes its size (SIGWINCH, which SafeMain has blocked in every thread, is taken
// by the drawing thread).
class StatusBoard {
public:
    explicit StatusBoard(const std::vector<AlbumTrack>& album);
    ~StatusBoard();
    StatusBoard(const StatusBoard&) = delete;
    StatusBoard& operator=(const StatusBoard&) = delete;

    void Began(size_t track);
    void Progress(size_t track, int hundredths);
    void Ended(size_t track);
    // Takes the lines off the screen, runs print, and draws them again (not after Stop).
    void Around(const std::function<void()>& print);
    // Takes the lines off the screen for good.
    void Stop();

private:
    void Draw(bool force);  // with lock_ held
    void Clear();           // with lock_ held
    void Tick();
    void ReadSize();

    const std::vector<AlbumTrack>& album_;
    std::vector<int> hundredths_;  // per track: -1 not running or not said yet
    std::vector<bool> running_, ended_;
    size_t begun_ = 0;
    std::chrono::steady_clock::time_point start_;
    size_t columns_ = 80, rows_ = 24;
    std::vector<std::string> shown_;  // the lines on the screen now
    bool stopped_ = false;
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    std::thread ticker_;
};
