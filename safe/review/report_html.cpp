// Shared pieces of the review pages: text, numbers, the page's head, its file.
#include "report_html.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <uriparser/Uri.h>
#include <vector>

#include "base/api.h"

namespace {

// Length of the UTF-8 sequence at text[at], or 0 when it is not a valid one
// (overlong, surrogate, beyond U+10FFFF, cut short).
size_t Utf8Length(std::string_view text, size_t at) {
    // Bytes are read as unsigned because a plain char may be signed, which would make every byte
    // from 0x80 up negative and break the range tests below.
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(at);
    // The lead byte alone gives the length here; whether that lead is allowed at all is settled on
    // the next line.
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // Leads below 0xC2 are ASCII, continuation bytes, or C0 and C1, which could only start
    // overlong forms. ASCII gets 0 too, so the caller must handle it before asking. The size test
    // comes before any further byte is read.
    if (lead < 0xC2 || lead > 0xF4 || at + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k)
        if ((byte(at + k) & 0xC0) != 0x80) return 0;
    // Only the second byte has limits that depend on the lead. E0 9F BF would spell U+07FF, which
    // fits in two bytes; ED A0 80 would be the surrogate U+D800; F4 90 80 80 would be U+110000.
    unsigned char second = byte(at + 1);
    if (lead == 0xE0 && second < 0xA0) return 0;  // overlong
    if (lead == 0xED && second > 0x9F) return 0;  // surrogate
    if (lead == 0xF0 && second < 0x90) return 0;  // overlong
    if (lead == 0xF4 && second > 0x8F) return 0;  // beyond U+10FFFF
    return length;
}

// The label rows of .ov .lab add up to 214 pixels (30+10+6+80+8+80), the height of .ov svg and of
// the viewBox that AppendOverview writes. That keeps the labels level with the lanes and with the
// channel middles at 86 and 174, so change them together. The classes s, u and x are the ones
// ClassCss returns.
constexpr const char* kStyle = R"(<style>
:root{--s:#0b6bcb;--u:#d98a00;--x:#c23b22;--q:#a3229a;--ink:#1d232b;--dim:#5f6b7a;--line:#d8dee6;--bg:#f6f8fa}
*{box-sizing:border-box}
html{scroll-padding-top:32px}
body{margin:0;font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;color:var(--ink);background:#fff}
main{max-width:1280px;margin:0 auto;padding:20px 24px 48px}
h1{font-size:22px;margin:0 0 12px;overflow-wrap:anywhere}
h2{font-size:18px;margin:32px 0 8px;padding-bottom:4px;border-bottom:1px solid var(--line)}
h3{font-size:16px;margin:22px 0 8px}
code,.t{font-family:ui-monospace,"DejaVu Sans Mono",Menlo,Consolas,monospace;font-size:13px}
code{background:var(--bg);border:1px solid var(--line);border-radius:4px;padding:1px 5px;overflow-wrap:anywhere}
var{font-style:normal;font-weight:700;color:var(--x)}
.facts{display:grid;grid-template-columns:max-content 1fr;gap:4px 16px;margin:0 0 12px}
.facts dt{color:var(--dim)}.facts dd{margin:0;overflow-wrap:anywhere}
.note{background:var(--bg);border-left:4px solid var(--s);padding:8px 12px;margin:12px 0}
.k{display:inline-block;padding:0 7px;border-radius:9px;color:#fff;font-size:12px;font-weight:600;line-height:18px}
.k.s{background:var(--s)}.k.u{background:var(--u)}.k.x{background:var(--x)}
.legend{display:flex;flex-wrap:wrap;gap:6px 18px;margin:6px 0;color:var(--dim);font-size:13px;align-items:center}
.sw{display:inline-block;width:12px;height:12px;border-radius:2px;vertical-align:-1px;margin-right:5px}
.sw.s{background:var(--s)}.sw.u{background:var(--u)}.sw.x{background:var(--x)}
.sw.b{background:#c3cad4;height:4px;vertical-align:3px;width:18px}.sw.a{background:var(--ink);height:2px;vertical-align:4px;width:18px}
.sw.o{background:#e0312b;height:2px;vertical-align:4px;width:18px}.sw.d{background:#e0312b;border-radius:6px}.sw.r{background:#1a9e55;border-radius:6px}
.ov{display:grid;grid-template-columns:44px 1fr;gap:0 6px;align-items:stretch}
.ov .lab{display:grid;grid-template-rows:30px 10px 6px 80px 8px 80px;font-size:12px;color:var(--dim);text-align:right}
.ov .lab span{align-self:center}
.ov svg{width:100%;height:214px;display:block;background:#fbfcfd;border:1px solid var(--line)}
.axis{display:flex;justify-content:space-between;margin-left:50px;font-size:12px;color:var(--dim)}
svg .s{fill:var(--s)}svg .u{fill:var(--u)}svg .x{fill:var(--x)}
svg .env{fill:#8796a8}svg .mid{stroke:#c9d1db;stroke-width:1;vector-effect:non-scaling-stroke}
svg a:hover rect{fill:var(--ink)}
.grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(290px,1fr));gap:12px}
figure{margin:0;border:1px solid var(--line);border-radius:6px;padding:8px 10px 6px;background:#fff}
figure:target{outline:3px solid var(--s);outline-offset:1px;background:#eef5fd}
figcaption{font-size:13px;color:var(--dim);margin-bottom:4px}
figcaption a{color:var(--ink);font-weight:600;text-decoration:none}
figure svg{width:100%;height:auto;display:block}
figure .b{fill:none;stroke:#c3cad4;stroke-width:3;stroke-linejoin:round}
figure .o{fill:none;stroke:#e0312b;stroke-width:1.6;stroke-linejoin:round}
figure .a{fill:none;stroke:var(--ink);stroke-width:1.2;stroke-linejoin:round}
figure .c{stroke:#9aa5b4;stroke-dasharray:2 2}
figure .zero{stroke:#e3e8ee}figure .bg{fill:#f8fafc}
figure .d{fill:#e0312b}figure .r{fill:#1a9e55}
figure text{font-size:10px;fill:#8a95a3;font-family:ui-monospace,"DejaVu Sans Mono",monospace}
figure text.on{fill:var(--ink);font-weight:700}
#table pre{margin:0;font:13px/20px ui-monospace,"DejaVu Sans Mono",Menlo,Consolas,monospace;tab-size:12}
#table .th{position:sticky;top:0;z-index:1;background:#fff;color:var(--dim);font-weight:600;border-bottom:1px solid var(--line)}
.th span,.blk b{padding-left:6px;border-left:4px solid transparent}
.blk{content-visibility:auto;contain-intrinsic-size:auto 20000px}
.blk b{font-weight:400;border-color:var(--s)}.blk .u{border-color:var(--u)}.blk .x{border-color:var(--x)}
.blk b:target{background:#dbe9fb;outline:2px solid var(--s)}
a{color:var(--s)}
.note.warn{border-color:var(--x)}
.note summary{cursor:pointer}.note details code{display:block;margin-top:6px}
.sw.q{background:var(--q)}
svg rect.q{fill:var(--q)}
.ov .lab .ql{font-size:10px;color:var(--q);line-height:10px}
figure.sus{border-left:5px solid var(--q)}
.why{color:var(--q);font-size:13px;margin:0 0 4px}
.listen{display:grid;grid-template-columns:max-content 1fr;gap:2px 8px;align-items:center;font-size:12px;color:var(--dim);margin-top:4px}
.listen>span:first-child{grid-column:1/3}
.listen audio{height:30px;width:100%;min-width:0}
figure .undo{font-size:11px;margin-top:4px;color:var(--dim)}
table.tracks{border-collapse:collapse;width:100%;font-size:14px}
table.tracks th,table.tracks td{padding:4px 8px;border-bottom:1px solid var(--line);text-align:right}
table.tracks th:first-child,table.tracks td:first-child,table.tracks td.w{text-align:left;overflow-wrap:anywhere}
table.tracks tfoot td{font-weight:600}
table.tracks .n{color:var(--dim);display:inline-block;min-width:1.6em}
</style>
)";
}  // namespace

// Walks the text once, copying valid multi-byte sequences whole and handling ASCII byte by byte.
// Both kinds of quote are escaped, so the result fits inside an attribute whichever quote encloses
// it.
void AppendEscaped(std::string& out, std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            size_t length = Utf8Length(text, at);
            if (length == 0) {
                // One U+FFFD stands for one bad byte, and the scan resumes at the very next byte.
                // A cut sequence such as E2 followed by "A" thus gives U+FFFD and then the "A", so
                // no readable text or markup character is swallowed.
                out += "\xEF\xBF\xBD";
                ++at;
            } else {
                out.append(text, at, length);
                at += length;
            }
            continue;
        }
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default:
                // Tab is the one control character kept; line breaks become U+FFFD as well.
                if ((c < 0x20 && c != '\t') || c == 0x7F) out += "\xEF\xBF\xBD";
                else out += static_cast<char>(c);
        }
        ++at;
    }
}

std::string Grouped(int64_t n) {
    // The sign is set aside and put back at the end, so that it doesn't count as a digit when the
    // commas are placed.
    std::string digits = std::to_string(n < 0 ? -n : n), out;
    for (size_t k = 0; k < digits.size(); ++k) {
        // A comma goes in wherever the digits still to come make whole groups of three: in 1234567
        // before index 1 (6 left) and index 4 (3 left). The k > 0 test prevents a leading comma in
        // 123456.
        if (k > 0 && (digits.size() - k) % 3 == 0) out += ',';
        out += digits[k];
    }
    return n < 0 ? "-" + out : out;
}

std::string TrackLength(int64_t frames, unsigned rate) {
    const int64_t r = rate;
    // Adding half a second's frames before dividing rounds to nearest: at 44100, 22050 frames give
    // 1 second and 22049 give 0. The rate must not be zero.
    int64_t seconds = (frames + r / 2) / r;
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

// Any value other than 0 and 1 reads as "both"; the pictures treat -1 as a finding in both
// channels.
const char* ChannelWord(int channel) { return channel == 0 ? "left" : channel == 1 ? "right" : "both"; }

const char* ClassWord(FindingKind kind) {
    // Indexed by the numeric value of FindingKind, so the order here must follow the enum, as must
    // kCss below and the lanes of AppendClassMarks.
    static constexpr const char* kWord[] = {"sure", "unsure", "unremovable"};
    return kWord[static_cast<int>(kind)];
}

const char* ClassCss(FindingKind kind) {
    static constexpr const char* kCss[] = {"s", "u", "x"};
    return kCss[static_cast<int>(kind)];
}

const char* ActionWord(const ReportFinding& f, bool preview) {
    // Undone is tested first, so it wins even when the finding is also marked repaired.
    if (f.undone) return "undone";
    if (!f.repaired) return "kept";
    return preview ? "would be repaired" : "repaired";
}

std::string ActionText(const ReportFinding& f, bool preview) {
    std::string text = ActionWord(f, preview);
    // The run is named only for a repair that stands, outside a preview, and with a run number
    // above 0.
    if (f.repaired && !f.undone && !preview && f.run > 0) text += " in run " + std::to_string(f.run);
    return text;
}

// Links and figure ids are both built from this, on the track's page and from the album's, so a
// change of form must reach all of them. Frame 500 gives f500l, f500r, or f500 when the channel is
// neither 0 nor 1.
std::string Anchor(const ReportFinding& f) {
    std::string id = "f";
    id += std::to_string(f.frame);
    if (f.channel == 0) id += 'l';
    if (f.channel == 1) id += 'r';
    return id;
}

std::string ShellQuoted(const std::string& word) {
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so each one closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'. An empty word still yields '' and so stays
    // a word.
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The parts are joined as given, without quoting: undoPrefix must bring its own trailing space,
// and undoTarget must already be in the form the shell needs. Escaping for HTML is left to
// AppendPicture.
std::string UndoCommand(const std::string& undoPrefix, const std::string& frames, const std::string& undoTarget) {
    return undoPrefix + "wavmend-safe --undo --frames " + frames + " " + undoTarget;
}

std::string UrlOfPath(const std::string& path) {
    std::string url;
    // Splitting at slashes keeps them as separators, since escaping the whole path would encode
    // them too. The last segment ends at path.size(), which moves at one past it and ends the
    // loop; "a/b c" becomes "a/b%20c".
    for (size_t at = 0; at <= path.size();) {
        size_t slash = std::min(path.find('/', at), path.size());
        std::string segment = path.substr(at, slash - at);
        // Escaping turns a byte into at most three characters here, so this leaves ample room, and
        // the extra one holds the terminating zero even for an empty segment.
        std::vector<char> escaped(segment.size() * 6 + 1);
        uriEscapeExA(segment.data(), segment.data() + segment.size(), escaped.data(), URI_FALSE, URI_FALSE);
        url += escaped.data();
        if (slash < path.size()) url += '/';
        at = slash + 1;
    }
    return url;
}

std::string RelativePath(const std::string& path, const std::string& directory) {
    // The longest run of whole folders the two begin with.
    const std::string folder = directory == "/" ? "/" : directory + "/";
    size_t common = 0;
    // common moves only at a matching slash, so a partly equal name doesn't count: /a/b and /a/bc
    // share just /a/.
    for (size_t k = 0; k < folder.size() && k < path.size() && folder[k] == path[k]; ++k)
        if (folder[k] == '/') common = k + 1;
    std::string relative;
    // Each folder of directory below the shared one costs one step up. From /a/b to /a/c/x.wav the
    // shared part is /a/, b/ remains, and the result is ../c/x.wav.
    for (size_t k = common; k < folder.size(); ++k)
        if (folder[k] == '/') relative += "../";
    return relative + path.substr(common);
}

// Leaves main, body and html open for the page's content; AppendPageTail closes them and must come
// last. The policy blocks scripts and images, so a page that needs either has to change it here.
void AppendPageHead(std::string& out, std::string_view title) {
    out +=
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
        "media-src 'self'\">\n<title>";
    AppendEscaped(out, title);
    out += "</title>\n";
    out += kStyle;
    out += "</head>\n<body>\n<main>\n";
}

void AppendPageTail(std::string& out) { out += "</main>\n</body>\n</html>\n"; }

bool WritePageFile(const std::string& page, const std::string& path, std::string& error) {
    // Passes the page on as a single view, without copying its text.
    return WritePageFile({std::string_view(page)}, path, error);
}

bool WritePageFile(std::initializer_list<std::string_view> pieces, const std::string& path, std::string& error) {
    NewFile file;
    bool ok = MakeNewFile(path, 0644, file);
    // After the first failure ok stays false, so the remaining pieces are skipped.
    for (std::string_view page : pieces) ok = ok && WriteAllAt(file.fd, page.data(), page.size(), -1);
    // errno is read straight after the failed step, before another call can overwrite it, and
    // serves only when file.error holds no cause.
    int cause = ok ? 0 : file.error != 0 ? file.error : errno;
    // The file is put in place only once every piece has been written. A failure here takes its
    // cause from file.error.
    if (ok && !PlaceNewFile(file, false)) {
        ok = false;
        cause = file.error;
    }
    // Without a known cause the message ends after the path, instead of adding the system's text
    // for error 0.
    if (!ok) error = "cannot write " + path + (cause != 0 ? std::string(": ") + std::strerror(cause) : "");
    return ok;
}
