// The companion command: its command line, the check of wavmend's options, the
// album run and standard output's end.
#include "safe_run.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <unistd.h>

#include "album/api.h"
#include "base/api.h"
#include "cli/api.h"
#include "command_words.h"

namespace {
// Runs wavmend once with the options on a tiny valid file: wavmend itself judges
// its options, and a bad one is reported before any track is touched. The code, and
// what to say when it is not 0.
int CheckWavmendOptions(const SafeSettings& settings, std::string& said) {
    std::string dir = MakePrivateDirectory(false);
    if (dir.empty()) {
        said = CannotWriteIn("make a private directory", errno) + "; no track was changed";
        return kSafeSidecar;
    }
    static const unsigned char kEmptyWave[44] = {'R', 'I', 'F',  'F',  36,  0,   0,    0,    'W', 'A', 'V',
                                                 'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,   1,   0,
                                                 2,   0,   0x44, 0xAC, 0,   0,   0x10, 0xB1, 2,   0,   4,
                                                 0,   16,  0,    'd',  'a', 't', 'a',  0,    0,   0,   0};
    std::string probe = dir + "/track.wav";
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool written = fd >= 0 && WriteAllAt(fd, kEmptyWave, sizeof kEmptyWave, -1);
    if (fd >= 0) written = close(fd) == 0 && written;
    if (!written) {
        // A full (or read-only) TMPDIR: say so, rather than blame wavmend.
        said = "cannot write in the private directory " + dir + ": " + std::strerror(errno) + "; no track was changed";
        RemoveTree(dir);
        return kSafeSidecar;
    }
    WavmendRun probeRun;
    probeRun.wavmend = settings.wavmend;
    probeRun.args = settings.options;
    probeRun.args.push_back("/L");
    probeRun.args.push_back("track.wav");
    probeRun.directory = dir;
    ChildResult child = RunWavmend(probeRun);
    RemoveTree(dir);
    // Ctrl-C before the probe or during it: no run starts after it, and the track
    // that asked says it was interrupted.
    if (child.exitCode == 0 || AlbumInterrupted()) return 0;
    if (child.exitCode == 7) {
        // wavmend's own message: the lines between its banner and its usage text.
        std::string text = child.output, message;
        size_t at = text.find("\r\n");
        at = at == std::string::npos ? text.size() : at + 2;
        size_t usage = text.find("Usage:", at);
        std::string middle = text.substr(at, usage == std::string::npos ? std::string::npos : usage - at);
        for (char ch : middle)
            if (ch != '\r' && ch != '\n') message += ch;
            else if (!message.empty() && message.back() != ' ') message += ' ';
        while (!message.empty() && message.back() == ' ') message.pop_back();
        said = "wavmend refused the options: " + (message.empty() ? "(no message)" : message);
        return 7;
    }
    said = settings.wavmend + " cannot be run (exit " + std::to_string(child.exitCode) + ")";
    return kSafeNoWavmend;
}

int ModeOf(const std::vector<std::string>& options) {
    int mode = 1;
    for (const std::string& o : options) {
        if (o.size() < 3 || (o[1] & ~0x20) != 'E') continue;
        const std::string upper = UpperCaseAscii(o);
        int32_t value = 0;
        if (ParseWholeNumber(upper.c_str() + 3, value)) mode = static_cast<int>(EliminateModeOf(value));
    }
    return mode;
}

int Run(int argc, char** argv) {
    CommandLine cl;
    int code = ParseArguments(argc, argv, cl);
    if (code >= 0) return code;
    cl.settings.hashThreads = HashThreads(cl.jobs);
    SetSidecarsRoot(cl.settings.sidecarsDir);
    std::vector<AlbumTrack> album = Album(cl);
    cl.settings.albumPage = cl.settings.report && !cl.undo && !cl.clean && !cl.forget && album.size() > 1;
    if (cl.clean) return CleanAlbum(album);
    if (cl.forget) return ForgetAlbum(album);
    if (!cl.undo) {
        cl.settings.wavmend = FromWorkingDirectory(FindWavmend(cl.wavmendOverride));
        if (cl.settings.wavmend.empty()) {
            Complain(cl.wavmendOverride.empty() ? "wavmend is neither beside wavmend-safe nor on PATH"
                                                : "cannot run " + cl.wavmendOverride);
            return kSafeNoWavmend;
        }
        // Checked when the first track needs wavmend (a skip needs none), but at once
        // when the run writes before that: an --output copy, --sidecars folders.
        const SafeSettings& settings = cl.settings;
        CheckWavmendFirst([&settings](std::string& said) { return CheckWavmendOptions(settings, said); });
        if (!cl.output.empty() || !cl.settings.sidecarsDir.empty()) {
            std::string said;
            if (int bad = WavmendChecked(); bad != 0 && WavmendCheckFailed(&said) != 0) {
                Complain(said);
                return bad;
            }
        }
        cl.settings.mode = ModeOf(cl.settings.options);
        if (!cl.output.empty() && !MakeDirectories(cl.output)) {
            Complain("cannot make the directory " + cl.output);
            return kSafeBadPath;
        }
    }
    return RunAlbum(cl, album);
}
// Started with standard input, output or error closed, the next file opened (a
// track) would take that number: a child's standard input or output, set up by
// number, would then replace the track, and messages written to standard error
// would go into it. /dev/null read-only takes each closed number, so that writes
// to it still fail as on a closed descriptor (standard output's failure stays 23).
void KeepStandardDescriptorsTaken() {
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDONLY) < 0) break;
}
}  // namespace

int SafeMain(int argc, char** argv) {
    KeepStandardDescriptorsTaken();
    // OpenSSL serves only its built-in digests and Base64 here: without the system's
    // configuration, which it would read and act on at its first use, that use costs
    // about 0.5 ms and 0.9 MiB less (no file is read now: it only says so).
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    // A change of the terminal's size is taken by the status lines' thread alone
    // (children start with no signal blocked).
    sigset_t winch;
    sigemptyset(&winch);
    sigaddset(&winch, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &winch, nullptr);
    InstallInterruptHandling();
    return FinishOutput(Run(argc, argv));
}
