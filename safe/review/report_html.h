// Pieces shared by the review pages of a track and of an album: escaping, numbers
// and clocks in words, the style sheet, the page head and the pictures of findings.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "report.h"

// Appends the pieces in order (texts or strings).
template <typename... Pieces>
void Put(std::string& out, const Pieces&... pieces) {
    (out.append(pieces), ...);
}

// Appends text for an HTML element or a quoted attribute: markup characters as
// references, control characters and bytes that are not UTF-8 as U+FFFD.
void AppendEscaped(std::string& out, std::string_view text);
// 1234567 as "1,234,567", for the reader; data attributes keep plain digits.
std::string Grouped(int64_t n);
// The length of a track, h:mm:ss, to the nearest second.
std::string TrackLength(int64_t frames, unsigned rate = 44100);
const char* ChannelWord(int channel);
const char* ClassWord(FindingKind kind);
const char* ClassCss(FindingKind kind);
// "repaired", "would be repaired", "kept" or "undone".
const char* ActionWord(const ReportFinding& f, bool preview);
// The same as the page's text says it: "repaired in run N" once the journal holds
// several runs, as the labels say it.
std::string ActionText(const ReportFinding& f, bool preview);
// The anchor of a finding: f<frame>, with l or r for a finding in one channel
// (a frame can hold a left and a right finding of different classes).
std::string Anchor(const ReportFinding& f);

// A word the shell reads back as it is: in single quotes, each ' written '\''.
std::string ShellQuoted(const std::string& word);
// undoPrefix + "wavmend-safe --undo --frames FRAMES " + undoTarget.
std::string UndoCommand(const std::string& undoPrefix, const std::string& frames, const std::string& undoTarget);

// A relative path as a URL path: each segment percent-encoded (uriparser).
std::string UrlOfPath(const std::string& path);
// The path of path (from the root) relative to directory (from the root): up with
// ".." to the folder both are in, then down.
std::string RelativePath(const std::string& path, const std::string& directory);

// <!DOCTYPE html> to <main>: the content policy lets in the inline style and
// audio from the page's own place (the track and its listen file), nothing else.
void AppendPageHead(std::string& out, std::string_view title);
// </main> to the end.
void AppendPageTail(std::string& out);

// How a picture is placed: on the track's own page, or on the album page with the
// track named and linked.
struct PictureContext {
    bool preview = false;
    int64_t frames = 0;                  // frames of the track
    std::string undoPrefix, undoTarget;  // the undo command's words around it (ReportInput)
    std::string pageUrl;                 // "" on the track's page, else the URL of its page
    std::string trackLabel;              // the track as the album page names it
    std::string idPrefix;                // before the picture's anchor: "" on the track's page, "t3-" on the album's
    unsigned rate = 44100;               // the track's frames a second
    std::string trackUrl, listenUrl;     // the players' files (ReportInput)
};

// One finding: its facts (with its reasons when suspect), both channels before and
// after, its stretch to listen to before and after (on the album page, a link to
// the players on the track's page), and for a repair the command that undoes it.
void AppendPicture(std::string& out, const ReportFinding& f, const PictureContext& context);

// The overview of the whole track (report_overview.cpp).
void AppendOverview(std::string& out, const ReportInput& in);

// Writes text to path through a temporary file beside it, so that a failed write
// leaves no half page; false (with a reason in error) when it cannot.
bool WritePageFile(const std::string& text, const std::string& path, std::string& error);
// The same with the page in pieces, written one after the other.
bool WritePageFile(std::initializer_list<std::string_view> pieces, const std::string& path, std::string& error);
