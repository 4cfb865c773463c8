// Console and activity-log sinks. Console text goes out at once on a terminal and
// in blocks when standard output is redirected; log text is written in blocks.
#include "console.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "run_record.h"

namespace {
constexpr size_t kBlockSize = kSinkBlockSize;

// Writes all of the bytes; false when a write failed or wrote nothing.
bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A failed write of console text is not reported and stops nothing.
void WriteStandardOutput(const char* data, size_t size) { WriteAll(1, data, size); }

// Where console text goes: set up by the process or a harness, kept across runs.
ConsoleWriter consoleWriter = WriteStandardOutput;
bool consoleTerminal = false;
bool consoleWriterInstalled = false;  // a harness's writer stays in place

TextSink& consoleSink = gRun.console;
LogSink& logSink = gRun.log;

// A failed write is noted; the driver checks the log at fixed points.
void WriteLogBytes(const char* data, size_t size) {
    if (!WriteAll(logSink.fd, data, size)) logSink.writeFailed = true;
}

using Writer = void (*)(const char* data, size_t size);

// Both sinks: text is held back in blocks and written out by `out` when a block is
// full; text larger than a block goes out at once. The count is cleared before the
// write, so that a signal handler writing out the sinks (a second Ctrl-C) never
// writes the same text twice.
void Drain(TextSink& sink, Writer out) {
    const size_t fill = sink.fill;
    if (fill == 0) return;
    sink.fill = 0;
    out(sink.buffer, fill);
}

void Put(TextSink& sink, Writer out, const char* data, size_t size) {
    if (sink.fill + size > kBlockSize) {
        Drain(sink, out);
        if (size > kBlockSize) {
            out(data, size);
            return;
        }
    }
    std::memcpy(sink.buffer + sink.fill, data, size);
    sink.fill += size;
}

void ConsoleWrite(const char* data, size_t size) {
    if (consoleTerminal) consoleWriter(data, size);
    else Put(consoleSink, consoleWriter, data, size);
}

void LogWrite(const char* data, size_t size) {
    if (logSink.fd >= 0) Put(logSink.text, WriteLogBytes, data, size);
}
}  // namespace

size_t FormatDecimal(int64_t value, char* buf) {
    char digits[20];
    size_t count = 0;
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    size_t length = 0;
    if (value < 0) buf[length++] = '-';
    while (count > 0) buf[length++] = digits[--count];
    return length;
}

void SetConsoleWriter(ConsoleWriter writer, bool isTerminal) {
    ConsoleFlush();
    consoleWriter = writer != nullptr ? writer : WriteStandardOutput;
    consoleTerminal = isTerminal;
    consoleWriterInstalled = writer != nullptr;
}

void InitConsole() {
    if (consoleWriterInstalled) return;
    consoleWriter = WriteStandardOutput;
    consoleTerminal = isatty(1) == 1;
}

bool ConsoleIsTerminal() { return consoleTerminal; }

void ConsoleText(std::string_view text) { ConsoleWrite(text.data(), text.size()); }

void ConsoleNumber(int64_t value) {
    char buf[24];
    ConsoleWrite(buf, FormatDecimal(value, buf));
}

void ConsoleLineEnd() { ConsoleWrite("\r\n", 2); }
void ConsoleCarriageReturn() { ConsoleWrite("\r", 1); }

void ConsoleLine(std::string_view text) {
    ConsoleText(text);
    ConsoleLineEnd();
}

void ConsoleFlush() { Drain(consoleSink, consoleWriter); }

void FlushForSignal() {
    // Only write() is used here; a block being filled at this moment is written as
    // far as it was counted.
    if (consoleSink.fill != 0) consoleWriter(consoleSink.buffer, consoleSink.fill);
    if (logSink.fd >= 0 && logSink.text.fill != 0) WriteAll(logSink.fd, logSink.text.buffer, logSink.text.fill);
}

void LogActivate(int fd) {
    logSink.fd = fd;
    logSink.text.fill = 0;
    logSink.writeFailed = false;
}

bool LogIsActive() { return logSink.fd >= 0; }

void LogText(std::string_view text) { LogWrite(text.data(), text.size()); }

void LogNumber(int64_t value) {
    if (logSink.fd < 0) return;
    char buf[24];
    LogWrite(buf, FormatDecimal(value, buf));
}

void LogLineEnd() { LogWrite("\r\n", 2); }

void LogLine(std::string_view text) {
    LogText(text);
    LogLineEnd();
}

void LogFlush() {
    if (logSink.fd >= 0) Drain(logSink.text, WriteLogBytes);
}

bool LogWriteThrough(bool toStorage) {
    if (logSink.fd < 0) return true;
    LogFlush();
    // A log that cannot be synced (a pipe, a terminal, a device) has its text once
    // the writes took it.
    if (toStorage && !logSink.writeFailed && fsync(logSink.fd) != 0 && errno != EINVAL && errno != EROFS)
        logSink.writeFailed = true;
    return !logSink.writeFailed;
}

void LogClose() {
    if (logSink.fd < 0) return;
    LogFlush();
    close(logSink.fd);
    logSink.fd = -1;
}
