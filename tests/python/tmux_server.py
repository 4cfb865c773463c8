"""A tmux server of a test's own, on a socket in the test's folder, for the tests
that read a terminal's screen back with capture-pane."""
import os
import shutil
import subprocess

from pty_session import DEADLINE


def missing():
    """None when tmux is installed; else the exit status that says so (a failure in CI)."""
    if shutil.which("tmux") is not None:
        return None
    print("tmux is not installed")
    return 1 if os.environ.get("CI") == "true" else 77


class Tmux:
    """As a context, its server is ended and the folder removed at the end."""

    def __init__(self, work):
        self.work = work
        self.socket = os.path.join(work, "tmux.socket")
        self.env = dict(os.environ, LANG="C.UTF-8")
        self.env.pop("TMUX", None)

    def __call__(self, *args):
        """A tmux command to the server; its standard output."""
        return subprocess.run(["tmux", "-u", "-f", "/dev/null", "-S", self.socket] + list(args), env=self.env,
                              check=True, stdout=subprocess.PIPE, timeout=DEADLINE).stdout.decode("utf-8", "replace")

    def kill_server(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], stderr=subprocess.DEVNULL)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.kill_server()
        shutil.rmtree(self.work, ignore_errors=True)
