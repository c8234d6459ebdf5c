"""Runs that write the same workbook at the same time take turns: each reads what the one before
it saved, so no run's merge is lost, and every run succeeds."""
import glob
import os
import subprocess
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


if __name__ == "__main__":
    unittest.main()
