"""A program run under a pseudo-terminal, as a person at a console runs it."""

import os
import pty
import select
import signal
import termios
import time


class PtySession:
    def __init__(self, argv, env, cwd, ignored=(), held=False):
        """`ignored`: signals the program starts with ignored, as under nohup or
        `trap '' INT`; `held`: the program starts only on `release()`, so that
        the terminal can be seen as the program will find it."""
        self._hold = os.pipe() if held else None
        pid, fd = pty.fork()
        if pid == 0:
            try:
                if self._hold:
                    os.close(self._hold[1])
                    os.read(self._hold[0], 1)
                for signum in ignored:
                    signal.signal(signum, signal.SIG_IGN)
                os.chdir(cwd)
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        self.pid = pid
        self.fd = fd
        self.output = b""
        self.status = None
        if self._hold:
            os.close(self._hold[0])

    def release(self):
        """Starts a held program."""
        os.close(self._hold[1])
        self._hold = None

    def _read(self, timeout):
        if self.fd is None:  # the terminal was closed
            time.sleep(timeout)
            return None
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = os.read(self.fd, 4096)
        except OSError:
            return None
        if not chunk:
            return None
        self.output += chunk
        return True

    def read_until(self, marker: bytes, timeout=10.0):
        deadline = time.monotonic() + timeout
        while marker not in self.output:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"no {marker!r} in {self.output!r}")
            if self._read(remaining) is None:
                raise AssertionError(f"program ended without {marker!r}: {self.output!r}")
        return self.output

    def wait_until(self, condition, what: str, timeout=30.0):
        """Reads the output until `condition()` holds."""
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                raise AssertionError(f"no {what}: {self.output!r}")
            self._read(0.02)

    def send(self, data: bytes):
        os.write(self.fd, data)

    def interrupt(self, signum):
        """As a person does: Ctrl-C for SIGINT, Ctrl-\\ for SIGQUIT, closing the
        terminal for SIGHUP (the program leads the terminal's session), `kill`
        otherwise."""
        if signum == signal.SIGINT:
            self.send(b"\x03")
        elif signum == signal.SIGQUIT:
            self.send(b"\x1c")
        elif signum == signal.SIGHUP:
            os.close(self.fd)
            self.fd = None
        else:
            os.kill(self.pid, signum)

    def echo_enabled(self) -> bool:
        return bool(termios.tcgetattr(self.fd)[3] & termios.ECHO)

    def wait(self, timeout=10.0) -> int:
        deadline = time.monotonic() + timeout
        while self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status = os.waitstatus_to_exitcode(status)
                break
            if time.monotonic() > deadline:
                os.kill(self.pid, signal.SIGKILL)
                raise AssertionError(f"program did not end: {self.output!r}")
            self._read(0.05)
        while self._read(0.05):
            pass
        return self.status

    def close(self):
        if self._hold:
            self.release()
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except OSError:
                pass
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
