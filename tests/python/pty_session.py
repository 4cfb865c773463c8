"""A program on a pseudo-terminal of a chosen size, for the terminal tests: the
keys are typed into it, its output is read with a deadline of its own."""
import fcntl
import os
import pty
import select
import struct
import termios
import time

DEADLINE = 10.0  # seconds for any one awaited event; about hangs, never about speed


def set_size(fd, rows, columns):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))


class Session:
    def __init__(self, argv, cwd, env, rows=24, columns=80):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(cwd)
                os.execvpe(argv[0], argv, env)
            finally:
                os._exit(127)
        set_size(self.fd, rows, columns)
        self.output = b""
        self.seen = 0  # where the next read_until looks from

    def resize(self, rows, columns):
        set_size(self.fd, rows, columns)  # the kernel sends SIGWINCH to the program

    def type(self, text):
        os.write(self.fd, text.encode())

    def read_some(self, timeout):
        """Reads what is there within timeout; returns it (b"" at the end)."""
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return None
        try:
            data = os.read(self.fd, 65536)
        except OSError:
            data = b""
        self.output += data
        return data

    def read_until(self, marker, what):
        """Reads until marker appears in the output after the last marker found;
        returns the text between. Fails naming the event awaited when it does not come."""
        start = self.seen
        end = time.monotonic() + DEADLINE
        while marker not in self.output[start:]:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no %s within %g s; the screen got: %r" % (what, DEADLINE, self.output[start:]))
            if self.read_some(left) == b"":
                raise AssertionError("the program ended before %s; it wrote: %r" % (what, self.output[start:]))
        at = self.output.index(marker, start)
        self.seen = at + len(marker)
        return self.output[start:at]

    def read_to_end(self, on_data=None):
        end = time.monotonic() + DEADLINE * 3
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("the program did not end within %g s" % (DEADLINE * 3))
            data = self.read_some(left)
            if data == b"":
                break
            if data and on_data:
                on_data(data)
        _, status = os.waitpid(self.pid, 0)
        return os.waitstatus_to_exitcode(status)

    def close(self):
        try:
            os.kill(self.pid, 9)
            os.waitpid(self.pid, 0)
        except OSError:
            pass
        os.close(self.fd)
