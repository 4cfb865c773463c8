// bare_album: the wavmend runs wavmend-safe makes for an album, without the companion:
// for each track a survey (wavmend /E:0 /L TRACK), then the run (wavmend OPTIONS /L
// TRACK), N tracks at once, each track's two runs one after the other, output to
// /dev/null. The floor that wavmend-safe --jobs N is measured against (bench/safe.sh).
//
//   bare_album N WAVMEND OPTION... -- TRACK...
//
// Exits 0 when every run exited 0, else 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {
pid_t Start(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}
}  // namespace

int main(int argc, char** argv) {
    int split = 3;
    while (split < argc && std::strcmp(argv[split], "--") != 0) ++split;
    if (argc < 4 || split >= argc || std::atoi(argv[1]) < 1) {
        std::fprintf(stderr, "usage: bare_album N WAVMEND OPTION... -- TRACK...\n");
        return 2;
    }
    const size_t slots = static_cast<size_t>(std::atoi(argv[1]));
    const std::string wavmend = argv[2];
    const std::vector<std::string> options(argv + 3, argv + split);
    const std::vector<std::string> tracks(argv + split + 1, argv + argc);
    // Per running track: its pid and whether its survey (stage 0) or run (1) runs.
    struct Running {
        pid_t pid;
        size_t track;
        int stage;
    };
    std::vector<Running> running;
    size_t next = 0;
    bool failed = false;
    auto launch = [&](size_t track, int stage) {
        std::vector<std::string> args{wavmend};
        if (stage == 0) {
            args.push_back("/E:0");
        } else {
            args.insert(args.end(), options.begin(), options.end());
        }
        args.push_back("/L");
        args.push_back(tracks[track]);
        const pid_t pid = Start(args);
        if (pid < 0) failed = true;
        else running.push_back({pid, track, stage});
    };
    while (next < tracks.size() || !running.empty()) {
        while (running.size() < slots && next < tracks.size()) launch(next++, 0);
        if (running.empty()) break;
        int status = 0;
        const pid_t done = wait(&status);
        if (done < 0) break;
        for (size_t k = 0; k < running.size(); ++k) {
            if (running[k].pid != done) continue;
            const Running r = running[k];
            running.erase(running.begin() + static_cast<long>(k));
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = true;
            if (r.stage == 0) launch(r.track, 1);
            break;
        }
    }
    return failed ? 1 : 0;
}
