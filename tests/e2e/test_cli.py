"""The command line as a user meets it: the help, usage errors, and the ways options may be written."""

import os
import unittest

from support import (PROGRAM_NAME, TempDirCase, found_join, found_merge, not_found_message, run, save_line,
                     skip_line, tree_state)

HELP_TEXTS = [
    ("-ff", "--first-file", "First file to merge"),
    ("-fs", "--first-sheet", "Sheet on the first file"),
    ("-sf", "--second-file", "Second file to merge"),
    ("-ss", "--second-sheet", "Sheet on the second file"),
    (None, "--save-as", "Save the output to a different file name"),
    ("-j", "--join-column", "Header of the column to use for the merge, must be the same in both files"),
    ("-m", "--merge-cell", "Header of the columns to merge"),
    ("-v", "--verbose", "Print logs to console"),
    (None, "--dry-run", "Do not save"),
    (None, "--max-empty-rows", "Number of empty rows to encounter before considering file finished"),
    (None, "--max-empty-columns", "Number of empty columns to encounter before considering file finished"),
    (None, "--allow-override", "Override cells in the destination file if they are not empty"),
    (None, "--highlight", "Color cells written by this script"),
    (None, "--debug", "Print ALL logs to console"),
]


def squeeze(text):
    """Help text with line breaks and runs of blanks folded, so wrapping does not matter."""
    return " ".join(text.split())


class HelpTest(unittest.TestCase):
    def test_help_forms_print_help_on_stdout_with_status_0(self):
        for words in (["-h"], ["--help"], ["--he"], ["--hel"], ["-ff", "a.xlsx", "-h"], ["-sf", "b.xlsx", "--help"]):
            with self.subTest(words=words):
                result = run(*words)
                self.assertEqual(result.status, 0, result)
                self.assertEqual(result.stderr, "", result)
                self.assertIn(PROGRAM_NAME, result.stdout)
                self.assertIn("First file to merge", result.stdout)

    def test_help_lists_help_first_then_the_fourteen_options_in_order(self):
        result = run("--help")
        self.assertEqual(result.status, 0, result)
        text = squeeze(result.stdout)
        # The usage line names the program by the sentence, not by the executable's file name.
        self.assertIn(PROGRAM_NAME, result.stdout)
        self.assertNotIn("sheetmerge", result.stdout)
        # Option list: -h/--help, then each option (after the usage summary) in declaration order.
        body_start = text.find("--help", text.find(PROGRAM_NAME) + len(PROGRAM_NAME))
        self.assertGreaterEqual(body_start, 0, result.stdout)
        position = body_start
        for short, long, help_text in HELP_TEXTS:
            with self.subTest(option=long):
                found = text.find(help_text, position)
                self.assertGreater(found, position, f"{help_text!r} not after the previous option\n{result.stdout}")
                option_at = text.rfind(long, position, found)
                self.assertGreaterEqual(option_at, 0, f"{long} not listed before its help text")
                if short:
                    self.assertGreaterEqual(text.rfind(short, position, found), 0, f"{short} not listed")
                position = found

    def test_help_shows_no_defaults(self):
        result = run("-h")
        self.assertNotIn("Sheet1", result.stdout)
        self.assertNotIn("default", result.stdout.lower())
        self.assertNotIn("10", result.stdout)


class UsageErrorTest(TempDirCase):
    """Every usage error: status 2, a message on the error stream, nothing on stdout, no file touched."""

    def setUp(self):
        super().setUp()
        self.book("dest.xlsx", [["K", "A"], ["x", None]])
        self.book("src.xlsx", [["K", "A"], ["x", "new"]])

    CASES = [
        # (words, texts the error stream must contain)
        ([], ["first-file", "second-file"]),
        (["-ff", "dest.xlsx"], ["second-file"]),
        (["-sf", "src.xlsx"], ["first-file"]),
        (["-ff", "dest.xlsx", "-sf", "src.xlsx", "stray.xlsx"], ["stray.xlsx"]),
        (["dest.xlsx", "src.xlsx"], []),
        (["-f", "dest.xlsx", "-sf", "src.xlsx"], []),
        (["--first", "dest.xlsx", "-sf", "src.xlsx"], []),
        (["-ff", "dest.xlsx", "--second", "src.xlsx"], []),
        (["-ff", "dest.xlsx", "-sf", "src.xlsx", "--max", "3"], []),
        (["-ff", "dest.xlsx", "-sf", "src.xlsx", "--d"], []),
        (["-ff", "dest.xlsx", "-sf", "src.xlsx", "--h"], []),
        (["-ff", "dest.xlsx", "-sf", "src.xlsx", "--s", "out.xlsx"], []),
        (["-ff", "dest.xlsx", "-sf", "src.xlsx", "--no-such-option"], []),
        (["-ff", "dest.xlsx", "-sf"], ["second-file"]),
        (["-ff", "-sf", "src.xlsx"], []),
        (["-ff", "dest.xlsx", "-sf", "src.xlsx", "--first-sheet", "-Data"], []),
        (["-ffdest.xlsx", "-sf", "src.xlsx"], []),
        (["-ff", "dest.xlsx", "-fsSheet1", "-sf", "src.xlsx"], []),
        (["-ff", "dest.xlsx", "-sf", "src.xlsx", "-m", "A", "--save-as"], []),
        (["-ff", "dest.xlsx", "-sf", "src.xlsx", "-j", "K", "-m"], []),
        (["-ff", "dest.xlsx", "-sf", "src.xlsx", "-j", "K", "--merge-cell", "--dry-run"], []),
        (["-ff", "dest.xlsx", "-sf", "src.xlsx", "-m", "A", "--max-empty-rows", "1.5"], ["max-empty-rows"]),
        (["-ff", "dest.xlsx", "-sf", "src.xlsx", "-m", "A", "--max-empty-rows", "ten"], ["max-empty-rows"]),
        (["-ff", "dest.xlsx", "-sf", "src.xlsx", "-m", "A", "--max-empty-rows", ""], ["max-empty-rows"]),
        (["-ff", "dest.xlsx", "-sf", "src.xlsx", "-m", "A", "--max-empty-rows", "0x10"], ["max-empty-rows"]),
        (["-ff", "dest.xlsx", "-sf", "src.xlsx", "-m", "A", "--max-empty-rows=1e3"], ["max-empty-rows"]),
        (["-ff", "dest.xlsx", "-sf", "src.xlsx", "-m", "A", "--max-empty-columns", "abc"], ["max-empty-columns"]),
        (["-ff", "dest.xlsx", "-sf", "src.xlsx", "-m", "A", "--max-empty-columns=2.0"], ["max-empty-columns"]),
        (["-ff", "dest.xlsx", "-sf", "src.xlsx", "-m", "A", "--max-empty-rows"], ["max-empty-rows"]),
    ]

    def test_usage_errors(self):
        for words, mentions in self.CASES:
            with self.subTest(words=words):
                before = tree_state(self.dir)
                result = self.run_tool(*words)
                self.assertEqual(result.status, 2, result)
                self.assertEqual(result.stdout, "", result)
                self.assertTrue(result.stderr.strip(), result)
                self.assertIn(PROGRAM_NAME, result.stderr, "the usage summary names the program by its sentence")
                for text in mentions:
                    self.assertIn(text, result.stderr)
                self.assertEqual(tree_state(self.dir), before, "a usage error must not write any file")

    def test_no_words_names_both_required_options_and_opens_nothing(self):
        result = run()
        self.assertEqual(result.status, 2, result)
        self.assertEqual(result.stdout, "")
        self.assertIn("first-file", result.stderr)
        self.assertIn("second-file", result.stderr)


class OptionFormsTest(TempDirCase):
    """Ways of writing options that the parser accepts, judged by what the run then does."""

    def setUp(self):
        super().setUp()
        self.book("dest.xlsx", {"Sheet1": [["K", "A", "B"], ["x", "old", None]],
                                "-Data": [["K", "A", "B"], ["x", None, None]]})
        self.book("src.xlsx", [["K", "A", "B"], ["x", "new", "b"]])

    def test_accepted_forms(self):
        d, s = "dest.xlsx", "src.xlsx"
        skip = skip_line(d, 2, "A", "new", "old")
        cases = [
            # words, expected stdout lines, expected status
            (["-ff", d, "-sf", s, "-j", "K", "-m", "A"], [skip, save_line(d, d)], 0),
            (["--first-file", d, "--second-file", s, "--join-column", "K", "--merge-cell", "A"],
             [skip, save_line(d, d)], 0),
            (["-ff=" + d, "-sf=" + s, "-j=K", "-m=A"], [skip, save_line(d, d)], 0),
            (["--first-file=" + d, "--second-file=" + s, "--join-column=K", "--merge-cell=A"],
             [skip, save_line(d, d)], 0),
            (["-ff", d, "-sf", s, "-jK", "-mA"], [skip, save_line(d, d)], 0),
            (["-ff", d, "-sf", s, "-j", "K", "-m", "A", "--dry"], [skip], 0),
            (["-ff", d, "-sf", s, "-j", "K", "-m", "A", "--save", "out.xlsx"], [skip, save_line(d, "out.xlsx")], 0),
            (["-ff", d, "-sf", s, "-j", "K", "-m", "A", "--dry-run", "--save-as", "out.xlsx"], [skip], 0),
            (["-ff", "missing.xlsx", "-ff", d, "-sf", s, "-j", "K", "-m", "A", "--dry-run"], [skip], 0),
            (["-ff", d, "-sf", s, "-j", "K", "-m", "A", "--allow", "--dry-run"], [], 0),
            (["-ff", d, "-sf", s, "-j", "K", "-m", "A", "--allow-override", "--allow-override", "--dry-run"], [], 0),
            (["-ff", d, "--first-sheet=-Data", "-sf", s, "-j", "K", "-m", "A", "--dry-run", "-v"],
             [found_join(d, "K", 1), found_join(s, "K", 1), found_merge(d, "A", 2), found_merge(s, "A", 2)], 0),
            (["-ff", d, "-fs=-Data", "-sf", s, "-ss", "Sheet1", "-j", "K", "-m", "A", "--dry-run"], [], 0),
            (["-ff", d, "-sf", s, "-j", "K", "-m", "A", "-m", "B", "--merge-cell", "A", "--dry-run", "-v"],
             [found_join(d, "K", 1), found_join(s, "K", 1),
              found_merge(d, "A", 2), found_merge(d, "B", 3), found_merge(d, "A", 2),
              found_merge(s, "A", 2), found_merge(s, "B", 3), found_merge(s, "A", 2),
              skip, skip], 0),
            (["-ff", d, "-sf", s, "-j", "K", "-m", "A", "--max-empty-rows", "-1", "--dry-run"], [], 0),
            (["-ff", d, "-sf", s, "-j", "K", "-m", "A", "--max-empty-rows", "0", "--dry-run"], [], 0),
            (["-ff", d, "-sf", s, "-j", "K", "-m", "A", "--max-empty-rows", " 5 ", "--dry-run"], [skip], 0),
            (["-ff", d, "-sf", s, "-j", "K", "-m", "A", "--max-empty-rows", "+5", "--dry-run"], [skip], 0),
            (["-ff", d, "-sf", s, "-j", "K", "-m", "A", "--max-empty-columns", "-2", "--dry-run"], [], "failure"),
            (["-ff", d, "-sf", s, "-j", "K", "-m", "A", "--max-empty-columns=-3", "--dry-run"], [], "failure"),
        ]
        for words, expected_lines, status in cases:
            with self.subTest(words=words):
                before = tree_state(self.dir)
                result = self.run_tool(*words)
                if status == "failure":
                    self.assertNotIn(result.status, (0, 2), result)
                    self.assertIn(not_found_message("K", d), result.stderr)
                else:
                    self.assertEqual(result.status, status, result)
                    self.assertEqual(result.stderr, "", result)
                self.assertEqual(result.lines, expected_lines, result)
                if "--dry-run" in words or "--dry" in words or status == "failure":
                    self.assertEqual(tree_state(self.dir), before, "nothing may be written")
                if "out.xlsx" in words and "--dry-run" not in words:
                    self.assertTrue(os.path.exists(self.path("out.xlsx")))
                    os.remove(self.path("out.xlsx"))

    def test_texts_are_taken_unchanged(self):
        """A blank in front of a name, a different case, or 12 for a numeric header: no such column."""
        self.book("num.xlsx", [["K", 12, "A"], ["x", 1, "v"]])
        cases = [
            (["-j", " K", "-m", "A"], "dest.xlsx", not_found_message(" K", "dest.xlsx")),
            (["-j", "k", "-m", "A"], "dest.xlsx", not_found_message("k", "dest.xlsx")),
            (["-j", "K", "-m", "A "], "dest.xlsx", not_found_message("A ", "dest.xlsx")),
            (["-j", "12", "-m", "A"], "num.xlsx", not_found_message("12", "num.xlsx")),
        ]
        for words, dest, message in cases:
            with self.subTest(words=words):
                result = self.run_tool("-ff", dest, "-sf", "src.xlsx", *words, "--dry-run")
                self.assertNotIn(result.status, (0, 2), result)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main()
