"""A small terminal emulator for the terminal tests: the screen a terminal shows
for the bytes a program writes, with the few controls wavmend-safe uses (CR, LF,
ESC [ K, ESC [ J, ESC [ n A) and automatic wrapping at the last column. Widths by
Python's own Unicode tables: east-asian wide two columns, combining marks none.
Any other control fails the test, so the status lines cannot hide behind one."""
import codecs
import re
import unicodedata


class Screen:
    def __init__(self, rows, columns):
        self.rows, self.columns = rows, columns
        self.cells = [[" "] * columns for _ in range(rows)]
        self.row = self.col = 0
        self.wrap_pending = False
        self.decoder = codecs.getincrementaldecoder("utf-8")("replace")
        self.escape = None  # the escape sequence being read, else None
        self.on_control = None  # called with the screen and the control after each one
        self.on_wrap = None  # called with the row's text when a line wraps or fills its row

    def resize(self, rows, columns):
        # Lines are cut, not rewrapped (as xterm does); the cursor stays inside.
        self.cells = [(line + [" "] * columns)[:columns] for line in self.cells[:rows]]
        self.cells += [[" "] * columns for _ in range(rows - len(self.cells))]
        self.rows, self.columns = rows, columns
        self.row, self.col = min(self.row, rows - 1), min(self.col, columns - 1)
        self.wrap_pending = False

    def lines(self):
        return ["".join(c for c in line if c is not None).rstrip() for line in self.cells]

    def feed(self, data):
        for ch in self.decoder.decode(data):
            self._char(ch)

    def _scroll(self):
        self.cells.pop(0)
        self.cells.append([" "] * self.columns)

    def _linefeed(self):
        if self.row + 1 == self.rows:
            self._scroll()
        else:
            self.row += 1

    def _control_done(self, kind):
        if self.on_control:
            self.on_control(self, kind)

    def _char(self, ch):
        if self.escape is not None:
            self.escape += ch
            if self.escape == "\x1b[" or re.fullmatch(r"\x1b\[[0-9;]*", self.escape):
                return
            self._sequence(self.escape)
            kind, self.escape = self.escape, None
            self._control_done(kind)
            return
        if ch == "\x1b":
            self.escape = ch
        elif ch == "\r":
            self.col, self.wrap_pending = 0, False
            self._control_done(ch)
        elif ch == "\n":
            self._linefeed()
            self.wrap_pending = False
            self._control_done(ch)
        elif ch in "\x07":
            pass
        elif ord(ch) < 32 or ch == "\x7f":
            raise AssertionError("a control the status lines should not use: %r" % ch)
        else:
            self._print(ch)

    def _sequence(self, seq):
        m = re.fullmatch(r"\x1b\[([0-9]*)([A-Za-z])", seq)
        if not m:
            raise AssertionError("an escape sequence the emulator does not know: %r" % seq)
        n, final = int(m.group(1) or 0), m.group(2)
        if final == "K" and n == 0:
            if self.wrap_pending and self.on_wrap:
                # A line as wide as the screen: terminals differ on what this erases.
                self.on_wrap(self.lines()[self.row])
            for c in range(self.col, self.columns):
                self.cells[self.row][c] = " "
        elif final == "J" and n == 0:
            for c in range(self.col, self.columns):
                self.cells[self.row][c] = " "
            for r in range(self.row + 1, self.rows):
                self.cells[r] = [" "] * self.columns
        elif final == "A":
            self.row = max(0, self.row - max(n, 1))
        else:
            raise AssertionError("an escape sequence the emulator does not know: %r" % seq)
        self.wrap_pending = False

    def _print(self, ch):
        if unicodedata.combining(ch) or unicodedata.category(ch) in ("Mn", "Me"):
            # With the character before it (in the cell to the left).
            c = self.col - 1 if not self.wrap_pending else self.col
            while c > 0 and self.cells[self.row][c] is None:
                c -= 1
            if c >= 0:
                self.cells[self.row][c] += ch
            return
        width = 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1
        if self.wrap_pending or self.col + width > self.columns:
            if self.on_wrap:
                self.on_wrap(self.lines()[self.row])
            self.col = 0
            self._linefeed()
            self.wrap_pending = False
        self.cells[self.row][self.col] = ch
        if width == 2:
            self.cells[self.row][self.col + 1] = None  # the right half of a wide character
        self.col += width
        if self.col >= self.columns:
            self.col, self.wrap_pending = self.columns - 1, True
