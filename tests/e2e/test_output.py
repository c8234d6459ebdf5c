"""Standard output that goes away or cannot be written: a reader that closes the pipe early stops
the log and nothing else; no standard output at all or a full disk stops it too, and one line on
the error stream says so. Either way the merge is saved and the status is that of the run."""

import os
import subprocess
import unittest

from support import BINARY, TempDirCase, save_line

ROWS = 400
LONG = "v" * 4000  # 400 debug lines of 4 kB: far more than any pipe holds


class ReaderGoesAwayTest(TempDirCase):
    def setUp(self):
        super().setUp()
        self.book("dest.xlsx", [["K", "A"]] + [[f"k{r}", None] for r in range(ROWS)])
        self.book("src.xlsx", [["K", "A"]] + [[f"k{r}", f"{LONG}{r}"] for r in range(ROWS)])

    def run_with_stdout(self, stdout, preexec_fn=None, after_start=None):
        process = subprocess.Popen([BINARY, "-ff", "dest.xlsx", "-sf", "src.xlsx", "-j", "K", "-m", "A", "--debug"],
                                   cwd=self.dir, stdout=stdout, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                   preexec_fn=preexec_fn)
        if after_start:
            after_start(process)
        _, stderr = process.communicate(timeout=120)
        return process.returncode, stderr.decode("utf-8", "replace")

    def closed_before_start(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            return self.run_with_stdout(write_end)
        finally:
            os.close(write_end)

    def first_line_then_closed(self):
        first = []

        def read_one_line(process):
            first.append(process.stdout.readline().decode())
            process.stdout.close()

        result = self.run_with_stdout(subprocess.PIPE, after_start=read_one_line)
        self.assertEqual(first, ["dest.xlsx\tFound join column \"K\" at position #1\n"])
        return result

    def no_standard_output(self):
        return self.run_with_stdout(None, preexec_fn=lambda: os.close(1))

    def full_disk(self):
        with open("/dev/full", "wb") as full:
            return self.run_with_stdout(full)

    def test_the_merge_is_saved_whatever_happens_to_standard_output(self):
        lost = "sheetmerge: the log could not be written to standard output: {}\n"
        for name, run, stderr_says in [
                ("reader closed before the run", self.closed_before_start, ""),
                ("reader reads one line, then closes", self.first_line_then_closed, ""),
                ("standard output closed", self.no_standard_output, lost.format("Bad file descriptor")),
                ("standard output on a full disk", self.full_disk, lost.format("No space left on device"))]:
            with self.subTest(name):
                self.book("dest.xlsx", [["K", "A"]] + [[f"k{r}", None] for r in range(ROWS)])
                status, stderr = run()
                self.assertEqual((status, stderr), (0, stderr_says))
                rows = self.rows("dest.xlsx")
                self.assertEqual(len(rows), ROWS + 1)
                self.assertEqual(rows[1:], [[f"k{r}", f"{LONG}{r}"] for r in range(ROWS)])

    def test_into_a_file_every_line_is_there_at_exit(self):
        with open(self.path("log.txt"), "wb") as log:
            status, stderr = self.run_with_stdout(log)
        self.assertEqual((status, stderr), (0, ""))
        with open(self.path("log.txt"), encoding="utf-8") as log:
            lines = log.read().splitlines()
        self.assertEqual(len(lines), 4 + ROWS + 10 + 1)  # found lines, exports (10 empty rows end it), save
        self.assertEqual(lines[-1], save_line("dest.xlsx", "dest.xlsx"))


if __name__ == "__main__":
    unittest.main()
