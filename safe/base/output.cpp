// Checked writes to standard output.
#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
int firstError = 0;  // errno of the first failed write; written under the caller's lock

void Note(bool ok) {
    if (!ok && firstError == 0) firstError = errno != 0 ? errno : EIO;
}
}  // namespace

void WriteOut(const std::string& text) {
    errno = 0;
    Note(std::fwrite(text.data(), 1, text.size(), stdout) == text.size());
    Note(std::fflush(stdout) == 0);
}

int FinishOutput(int code) {
    errno = 0;
    Note(std::fflush(stdout) == 0 && !std::ferror(stdout));
    Note(std::fclose(stdout) == 0);
    if (firstError == 0) return code;
    std::fprintf(stderr, "wavmend-safe: cannot write standard output: %s\n", std::strerror(firstError));
    return code != 0 ? code : kSafeOutputFailed;
}
