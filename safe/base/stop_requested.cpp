// Whether a long step of the companion's own should stop (child.h).
#include <csignal>

#include "child.h"

bool StopRequested() {
    if (AlbumInterrupted()) return true;
    // Sent, but not yet taken by the thread that notes it.
    sigset_t pending;
    const bool sent = sigpending(&pending) == 0 &&
                      (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1 ||
                       sigismember(&pending, SIGHUP) == 1);
    if (sent) NoteInterrupt();
    return sent;
}
