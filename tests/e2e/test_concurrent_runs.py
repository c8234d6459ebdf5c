"""Runs that write the same workbook at the same time take turns: each reads what the one before
it saved, so no run's merge is lost, and every run succeeds. A run that waits for its turn says so
on a terminal."""
import errno
import fcntl
import glob
import os
import pty
import select
import subprocess
import time
import unittest

import support
from support import TempDirCase

RUNS = 8
ROWS = 3000


def column_name(run):
    return f"Col{run}"


def column_value(run, row):
    return run * 100000 + row


class ConcurrentRunsTest(TempDirCase):
    def setUp(self):
        super().setUp()
        header = ["Key"] + [column_name(run) for run in range(RUNS)]
        self.book("dest.xlsx", [header] + [[row] for row in range(2, ROWS + 2)])
        for run in range(RUNS):
            self.book(f"src{run}.xlsx", [["Key", column_name(run)]] +
                      [[row, column_value(run, row)] for row in range(2, ROWS + 2)])

    def start(self, run, target_words):
        return subprocess.Popen([support.BINARY, *target_words, "-sf", f"src{run}.xlsx", "-j", "Key",
                                 "-m", column_name(run)], cwd=self.dir, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)

    def run_all_at_once(self, target_words):
        processes = [self.start(run, target_words) for run in range(RUNS)]
        for run, process in enumerate(processes):
            stdout, stderr = process.communicate(timeout=300)
            self.assertEqual(process.returncode, 0, f"run {run}: {stderr.decode()}")
            self.assertEqual(stdout.decode().splitlines(), [support.save_line(target_words[1], target_words[1])])

    def assert_every_column_merged(self, name):
        rows = self.rows(name)
        self.assertEqual(len(rows), ROWS + 1)
        for run in range(RUNS):
            missing = [row for row in range(2, ROWS + 2) if rows[row - 1][run + 1] != column_value(run, row)]
            self.assertEqual(missing[:5], [], f"column {column_name(run)} lost its merge")

    def assert_nothing_left_beside(self):
        self.assertEqual(sorted(os.listdir(self.dir)),
                         sorted(["dest.xlsx"] + [f"src{run}.xlsx" for run in range(RUNS)] +
                                glob.glob("link*.xlsx", root_dir=self.dir)))

    def test_runs_into_one_destination_all_end_up_in_it(self):
        self.run_all_at_once(["-ff", "dest.xlsx"])
        self.assert_every_column_merged("dest.xlsx")
        self.assert_nothing_left_beside()

    def test_two_spellings_of_one_file_take_the_same_turns(self):
        os.symlink("dest.xlsx", self.path("link.xlsx"))
        os.mkdir(self.path("sub"))
        spellings = ["dest.xlsx", "link.xlsx", os.path.join(self.dir, "dest.xlsx"), "sub/../dest.xlsx"]
        processes = [self.start(run, ["-ff", spellings[run % len(spellings)]]) for run in range(RUNS)]
        for run, process in enumerate(processes):
            _, stderr = process.communicate(timeout=300)
            self.assertEqual(process.returncode, 0, f"run {run}: {stderr.decode()}")
        os.rmdir(self.path("sub"))
        self.assert_every_column_merged("dest.xlsx")
        self.assertTrue(os.path.islink(self.path("link.xlsx")))
        self.assert_nothing_left_beside()


class WaitShownTest(TempDirCase):
    """Another run's turn is held here by taking the lock on the target's lock file directly."""

    def setUp(self):
        super().setUp()
        self.book("dest.xlsx", [["K", "A"], ["x", None]])
        self.book("src.xlsx", [["K", "A"], ["x", "new"]])

    def hold_turn(self, target):
        """Takes the turn on `target` as a run does; returns what gives it back."""
        lock = self.path(f".{target}.sheetmerge-lock")
        fd = os.open(lock, os.O_RDONLY | os.O_CREAT, 0o644)
        fcntl.flock(fd, fcntl.LOCK_EX)

        def release():
            os.unlink(lock)  # removed before the unlock, as a run does
            os.close(fd)
        return release

    def start(self, extra, stderr):
        return subprocess.Popen([support.BINARY, "-ff", "dest.xlsx", "-sf", "src.xlsx", "-j", "K", "-m", "A", *extra],
                                cwd=self.dir, stdout=subprocess.PIPE, stderr=stderr, stdin=subprocess.DEVNULL)

    CASES = [
        # the extra words, the target as the run was given it, the file whose turn is held
        ([], "dest.xlsx", "dest.xlsx"),
        (["--save-as", "./out.xlsx"], "./out.xlsx", "out.xlsx"),
    ]

    def finish(self, process, release, target):
        """Gives the turn back and checks the run then saved; returns what it wrote on a stderr pipe."""
        release()
        stdout, stderr = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 0)
        self.assertEqual(stdout.decode().splitlines(), [support.save_line("dest.xlsx", target)],
                         "nothing but the log on standard output")
        self.assertEqual(self.rows(target.removeprefix("./")), [["K", "A"], ["x", "new"]])
        self.assertFalse(glob.glob(".*.sheetmerge-*", root_dir=self.dir), "no lock file or temporary left")
        return stderr

    @staticmethod
    def read_terminal(main, until, size=None):
        """What arrives on the terminal's main side until `size` bytes are there or the time `until`."""
        got = b""
        while (size is None or len(got) < size) and time.monotonic() < until:
            if not select.select([main], [], [], max(0.0, until - time.monotonic()))[0]:
                continue
            try:
                chunk = os.read(main, 1024)
            except OSError as error:  # the run has ended and closed its side
                if error.errno != errno.EIO:
                    raise
                break
            if not chunk:
                break
            got += chunk
        return got

    def test_a_wait_is_shown_once_on_a_terminal(self):
        for extra, target, held in self.CASES:
            with self.subTest(target=target):
                release = self.hold_turn(held)
                main, child = pty.openpty()
                process = self.start(extra, child)
                os.close(child)
                try:
                    # The terminal turns the line's end into CR LF.
                    expected = f'Waiting for another sheetmerge run to finish with "{target}" ...\r\n'.encode()
                    started = time.monotonic()
                    shown = self.read_terminal(main, started + 10.0, len(expected))
                    self.assertEqual(shown, expected)
                    self.assertGreaterEqual(time.monotonic() - started, 1.0, "shown after about a second")
                    shown += self.read_terminal(main, time.monotonic() + 1.0)
                    self.assertIsNone(process.poll(), "the run still waits")
                    self.finish(process, release, target)
                    shown += self.read_terminal(main, time.monotonic() + 1.0)
                    self.assertEqual(shown, expected, "one line for the whole wait")
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                    os.close(main)

    def test_a_wait_is_not_shown_when_the_error_stream_is_no_terminal(self):
        for extra, target, held in self.CASES:
            with self.subTest(target=target):
                release = self.hold_turn(held)
                process = self.start(extra, subprocess.PIPE)
                try:
                    time.sleep(2.0)  # past the moment a terminal would show the line
                    self.assertIsNone(process.poll(), "the run still waits")
                    self.assertEqual(self.finish(process, release, target), b"")
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.communicate()

if __name__ == "__main__":
    unittest.main()
