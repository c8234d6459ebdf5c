"""One run of the tool: where it saves, what a dry run leaves, failures in the order the run meets
them, and which log lines each switch lets through."""

import os
import shutil
import stat
import unittest
import zipfile

from support import (TempDirCase, export_line, found_join, found_merge, save_line, sha256, skip_line,
                     tree_state, warning_line)


class SaveTargetTest(TempDirCase):
    def setUp(self):
        super().setUp()
        self.book("dest.xlsx", [["K", "A"], ["x", None], ["y", "keep"]])
        self.book("src.xlsx", [["K", "A"], ["x", "new"]])
        self.src_hash = sha256(self.path("src.xlsx"))
        self.dest_hash = sha256(self.path("dest.xlsx"))

    def merge(self, *extra):
        return self.run_tool("-ff", "dest.xlsx", "-sf", "src.xlsx", "-j", "K", "-m", "A", *extra)

    def test_in_place(self):
        result = self.merge()
        self.assertStatus(result, 0)
        self.assertEqual(result.lines, [save_line("dest.xlsx", "dest.xlsx")])
        self.assertEqual(result.stderr, "")
        self.assertEqual(self.rows("dest.xlsx"), [["K", "A"], ["x", "new"], ["y", "keep"]])
        self.assertEqual(sha256(self.path("src.xlsx")), self.src_hash, "the source is never written")

    def test_save_as_leaves_the_first_file_alone(self):
        result = self.merge("--save-as", "out.xlsx")
        self.assertStatus(result, 0)
        self.assertEqual(result.lines, [save_line("dest.xlsx", "out.xlsx")])
        self.assertEqual(sha256(self.path("dest.xlsx")), self.dest_hash)
        self.assertEqual(sha256(self.path("src.xlsx")), self.src_hash)
        self.assertEqual(self.rows("out.xlsx"), [["K", "A"], ["x", "new"], ["y", "keep"]])

    def test_save_as_the_first_file(self):
        result = self.merge("--save-as", "dest.xlsx")
        self.assertStatus(result, 0)
        self.assertEqual(result.lines, [save_line("dest.xlsx", "dest.xlsx")])
        self.assertEqual(self.rows("dest.xlsx"), [["K", "A"], ["x", "new"], ["y", "keep"]])

    def test_save_as_the_second_file_replaces_it_with_the_merged_destination(self):
        result = self.merge("--save-as", "src.xlsx")
        self.assertStatus(result, 0)
        self.assertEqual(result.lines, [save_line("dest.xlsx", "src.xlsx")])
        self.assertEqual(sha256(self.path("dest.xlsx")), self.dest_hash)
        self.assertEqual(self.rows("src.xlsx"), [["K", "A"], ["x", "new"], ["y", "keep"]])

    def test_save_as_into_a_subfolder(self):
        os.mkdir(self.path("out"))
        result = self.merge("--save-as", os.path.join("out", "merged.xlsx"))
        self.assertStatus(result, 0)
        self.assertEqual(self.rows(os.path.join("out", "merged.xlsx"))[1], ["x", "new"])
        self.assertEqual(os.listdir(self.path("out")), ["merged.xlsx"], "no temporary file may stay behind")

    def test_dry_run_leaves_both_files_byte_identical(self):
        for extra in ([], ["--allow-override", "--highlight"], ["--save-as", "out.xlsx"], ["-v", "--debug"]):
            with self.subTest(extra=extra):
                before = tree_state(self.dir)
                result = self.merge("--dry-run", *extra)
                self.assertStatus(result, 0)
                self.assertEqual(tree_state(self.dir), before)
                self.assertNotIn("Saving to file", result.stdout)

    def test_dry_run_logs_what_the_real_run_logs_without_the_save_line(self):
        self.book("dest.xlsx", [["K", "A"], ["x", "old"], ["z", None]])
        self.book("src.xlsx", [["K", "A"], ["x", "new"], ["q", "none"], ["z", "v"]])
        for extra in ([], ["--highlight"], ["--allow-override", "--highlight"], ["--debug"], ["-v"]):
            with self.subTest(extra=extra):
                dry = self.merge("--dry-run", "--save-as", "out.xlsx", *extra)
                real = self.merge("--save-as", "out.xlsx", *extra)
                self.assertStatus(dry, 0)
                self.assertStatus(real, 0)
                self.assertEqual(dry.lines + [save_line("dest.xlsx", "out.xlsx")], real.lines)
                os.remove(self.path("out.xlsx"))

    def test_empty_save_as_is_not_absent(self):
        before = tree_state(self.dir)
        result = self.merge("--save-as", "")
        self.assertFailed(result)
        self.assertEqual(result.lines, [save_line("dest.xlsx", "")], "the save line comes before the write fails")
        self.assertEqual(tree_state(self.dir), before, "neither file may change and no file may appear")

    def test_failed_write_leaves_nothing_behind(self):
        before = tree_state(self.dir)
        target = os.path.join("no-such-folder", "out.xlsx")
        result = self.merge("--save-as", target)
        self.assertFailed(result)
        self.assertEqual(result.lines, [save_line("dest.xlsx", target)])
        self.assertEqual(tree_state(self.dir), before)

    def test_save_as_a_name_that_does_not_fit_the_content_writes_nothing(self):
        with zipfile.ZipFile(self.path("dest.xlsx")) as plain, zipfile.ZipFile(self.path("macros.xlsm"), "w") as macros:
            for item in plain.infolist():
                data = plain.read(item)
                if item.filename == "[Content_Types].xml":
                    data = data.replace(b"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml",
                                        b"application/vnd.ms-excel.sheet.macroEnabled.main+xml")
                macros.writestr(item, data)
        before = tree_state(self.dir)
        result = self.run_tool("-ff", "macros.xlsm", "-sf", "src.xlsx", "-j", "K", "-m", "A", "--save-as", "out.xlsx")
        self.assertStatus(result, 3)
        self.assertIn('Cannot save to "out.xlsx"', result.stderr)
        self.assertIn("name ending in .xlsm", result.stderr)
        self.assertEqual(tree_state(self.dir), before)
        result = self.run_tool("-ff", "macros.xlsm", "-sf", "src.xlsx", "-j", "K", "-m", "A", "--save-as", "out.xlsm")
        self.assertStatus(result, 0)
        self.assertEqual(self.rows("out.xlsm"), [["K", "A"], ["x", "new"], ["y", "keep"]])

    def test_saving_over_a_folder_fails_and_keeps_it(self):
        os.mkdir(self.path("out.xlsx"))
        result = self.merge("--save-as", "out.xlsx")
        self.assertFailed(result)
        self.assertTrue(os.path.isdir(self.path("out.xlsx")))
        self.assertEqual(sorted(os.listdir(self.dir)), ["dest.xlsx", "out.xlsx", "src.xlsx"])

    def test_in_place_save_keeps_permissions(self):
        os.chmod(self.path("dest.xlsx"), 0o640)
        result = self.merge()
        self.assertStatus(result, 0)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("dest.xlsx")).st_mode), 0o640)

    def test_saving_through_a_symbolic_link_replaces_the_file_it_points_to(self):
        os.mkdir(self.path("real"))
        shutil.move(self.path("dest.xlsx"), self.path(os.path.join("real", "dest.xlsx")))
        os.symlink(os.path.join("real", "dest.xlsx"), self.path("link.xlsx"))
        result = self.run_tool("-ff", "link.xlsx", "-sf", "src.xlsx", "-j", "K", "-m", "A")
        self.assertStatus(result, 0)
        self.assertEqual(result.lines, [save_line("link.xlsx", "link.xlsx")])
        self.assertTrue(os.path.islink(self.path("link.xlsx")))
        self.assertEqual(self.rows(os.path.join("real", "dest.xlsx"))[1], ["x", "new"])
        self.assertEqual(os.listdir(self.path("real")), ["dest.xlsx"])

    def test_log_paths_are_shown_as_given(self):
        for prefix in ("./", os.path.join(self.dir, ""), "../" + os.path.basename(self.dir) + "/"):
            with self.subTest(prefix=prefix):
                d, s = prefix + "dest.xlsx", prefix + "src.xlsx"
                result = self.run_tool("-ff", d, "-sf", s, "-j", "K", "-m", "A", "-v", "--dry-run")
                self.assertStatus(result, 0)
                self.assertEqual(result.lines, [found_join(d, "K", 1), found_join(s, "K", 1),
                                                found_merge(d, "A", 2), found_merge(s, "A", 2)])


class SamePathTest(TempDirCase):
    def test_one_file_as_both_with_two_sheets(self):
        self.book("book.xlsx", {"Dest": [["K", "A"], ["x", None], ["y", "old"]],
                                "Src": [["A", "K"], ["new", "x"], ["other", "y"]]})
        result = self.run_tool("-ff", "book.xlsx", "-fs", "Dest", "-sf", "book.xlsx", "-ss", "Src",
                               "-j", "K", "-m", "A")
        self.assertStatus(result, 0)
        self.assertEqual(result.lines, [skip_line("book.xlsx", 3, "A", "other", "old"),
                                        save_line("book.xlsx", "book.xlsx")])
        self.assertEqual(self.rows("book.xlsx", "Dest"), [["K", "A"], ["x", "new"], ["y", "old"]])
        self.assertEqual(self.rows("book.xlsx", "Src"), [["A", "K"], ["new", "x"], ["other", "y"]])

    def test_one_sheet_as_both_reads_the_file_as_it_was(self):
        rows = [["K", "A"], ["x", "one"], ["x", "two"], ["y", None]]
        cases = [
            ([], [skip_line("book.xlsx", 2, "A", "two", "one")], [["K", "A"], ["x", "one"], ["x", "two"], ["y"]]),
            (["--allow-override"], [], [["K", "A"], ["x", "two"], ["x", "two"], ["y"]]),
        ]
        for extra, lines, expected in cases:
            with self.subTest(extra=extra):
                self.book("book.xlsx", rows)
                result = self.run_tool("-ff", "book.xlsx", "-sf", "book.xlsx", "-j", "K", "-m", "A", *extra)
                self.assertStatus(result, 0)
                self.assertEqual(result.lines, lines + [save_line("book.xlsx", "book.xlsx")])
                self.assertEqual(self.rows("book.xlsx"), expected)


class NamesTest(TempDirCase):
    def test_sheet_and_file_names_with_markup_blanks_and_accents(self):
        for sheet in ("R&D <2024>", "Preise ü 2024", "'quoted'", "Sheet1 "):
            with self.subTest(sheet=sheet):
                d = "Zielmappe ä & co.xlsx"
                self.book(d, {"Other": [["K"]], sheet: [["K", "A"], ["x", None]]})
                self.book("src file.xlsx", {sheet: [["K", "A"], ["x", "ü & <v>"]]})
                result = self.run_tool("-ff", d, "-fs", sheet, "-sf", "src file.xlsx", "-ss", sheet,
                                       "-j", "K", "-m", "A")
                self.assertStatus(result, 0)
                self.assertEqual(result.lines, [save_line(d, d)])
                self.assertEqual(self.rows(d, sheet), [["K", "A"], ["x", "ü & <v>"]])
                self.assertEqual(self.rows(d, "Other"), [["K"]])

    def test_sheet_name_is_exact(self):
        self.book("dest.xlsx", {"Sheet1 ": [["K", "A"]]})
        self.book("src.xlsx", [["K", "A"]])
        result = self.run_tool("-ff", "dest.xlsx", "-sf", "src.xlsx", "-j", "K", "-m", "A")
        self.assertFailed(result)
        self.assertIn('"Sheet1 "', result.stderr, "the message lists the sheet the workbook has")


class FailureOrderTest(TempDirCase):
    """Failures end the run where it meets them: nothing on stdout before them, nothing written."""

    def setUp(self):
        super().setUp()
        self.book("dest.xlsx", {"Sheet1": [["K", "A"], ["x", None]], "Other": [["K"]]})
        self.book("src.xlsx", {"Data": [["K", "A"], ["x", "v"]], "Sheet1": [["K", "A"], ["x", "v"]]})
        with open(self.path("notes.txt"), "w") as f:
            f.write("not a workbook\n")
        with open(self.path("legacy.xls"), "wb") as f:
            f.write(bytes.fromhex("D0CF11E0A1B11AE1") + bytes(504))

    def test_failures(self):
        cases = [
            # words, texts stderr must contain, texts it must not contain
            (["-ff", "missing1.xlsx", "-sf", "missing2.xlsx"], ["missing1.xlsx"], ["missing2.xlsx"]),
            (["-ff", "missing1.xlsx", "-sf", "src.xlsx"], ["missing1.xlsx"], []),
            (["-ff", "dest.xlsx", "-fs", "Nope", "-sf", "missing2.xlsx"], ["Nope", "Sheet1", "Other"],
             ["missing2.xlsx"]),
            (["-ff", "dest.xlsx", "-sf", "missing2.xlsx"], ["missing2.xlsx"], []),
            (["-ff", "dest.xlsx", "-sf", "src.xlsx", "-ss", "Nope2"], ["Nope2", "Data", "Sheet1"], []),
            (["-ff", "dest.xlsx", "-fs", "sheet1", "-sf", "src.xlsx"], ["sheet1"], []),
            (["-ff", "notes.txt", "-sf", "src.xlsx"], ["notes.txt"], []),
            (["-ff", "dest.xlsx", "-sf", "notes.txt"], ["notes.txt"], []),
            (["-ff", self.dir, "-sf", "src.xlsx"], [self.dir], []),
            # both files unreadable as workbooks: the destination's failure wins
            (["-ff", "notes.txt", "-sf", "legacy.xls"], ["notes.txt"], ["legacy.xls"]),
            (["-ff", "legacy.xls", "-sf", "notes.txt"], ["legacy.xls"], ["notes.txt"]),
            (["-ff", "dest.xlsx", "-fs", "Nope", "-sf", "notes.txt"], ["Nope", "Sheet1"], ["notes.txt"]),
            (["-ff", "dest.xlsx", "-fs", "Nope", "-sf", "src.xlsx", "-ss", "Nope2"], ["Nope"], ["Nope2"]),
        ]
        for words, present, absent in cases:
            with self.subTest(words=words):
                before = tree_state(self.dir)
                result = self.run_tool(*words, "-j", "K", "-m", "A", "-v", "--debug")
                self.assertFailed(result)
                self.assertNotEqual(result.status, 2, "not a usage error")
                self.assertEqual(result.stdout, "", "no line is logged before the workbooks are open")
                for text in present:
                    self.assertIn(text, result.stderr)
                for text in absent:
                    self.assertNotIn(text, result.stderr)
                self.assertEqual(tree_state(self.dir), before)

    def test_ole_file_is_named_as_such(self):
        result = self.run_tool("-ff", "legacy.xls", "-sf", "src.xlsx", "-j", "K", "-m", "A")
        self.assertFailed(result)
        message = result.stderr.lower()
        self.assertIn("legacy.xls", result.stderr)
        self.assertNotIn("corrupt", message)
        self.assertTrue(any(word in message for word in ("xls", "password", "encrypt", "ole", "compound")), result)

    def test_chartsheet_is_not_a_worksheet(self):
        self.copy_fixture("openpyxl_rich.xlsx", "rich.xlsx")
        before = tree_state(self.dir)
        result = self.run_tool("-ff", "rich.xlsx", "-fs", "Chart", "-sf", "src.xlsx", "-j", "ID", "-m", "Price")
        self.assertFailed(result)
        self.assertIn("Chart", result.stderr)
        message = result.stderr.lower()
        self.assertTrue("chartsheet" in message or "chart sheet" in message or "not a worksheet" in message, result)
        self.assertEqual(tree_state(self.dir), before)

    def test_lookup_failure_after_found_lines(self):
        before = tree_state(self.dir)
        result = self.run_tool("-ff", "dest.xlsx", "-sf", "src.xlsx", "-ss", "Data", "-j", "K", "-m", "A",
                               "-m", "Missing", "-v")
        self.assertFailed(result)
        self.assertEqual(result.lines, [found_join("dest.xlsx", "K", 1), found_join("src.xlsx", "K", 1),
                                        found_merge("dest.xlsx", "A", 2)])
        self.assertIn('Column "Missing" not found in file "dest.xlsx"', result.stderr)
        self.assertEqual(tree_state(self.dir), before)


class LogFilterTest(TempDirCase):
    def test_switches(self):
        d, s = "dest.xlsx", "src.xlsx"
        self.book(d, [["K", "A"], ["x", "old"], ["y", None]])
        self.book(s, [["K", "A"], ["x", "new"], ["q", "lost"], ["y", "v"]])
        forced = [skip_line(d, 2, "A", "new", "old")]
        normal = [found_join(d, "K", 1), found_join(s, "K", 1), found_merge(d, "A", 2), found_merge(s, "A", 2)]
        exports = [export_line(s, 2, ["new"]), export_line(s, 3, ["lost"]), export_line(s, 4, ["v"])] + \
                  [export_line(s, r, [""]) for r in range(5, 15)]
        cases = [
            ([], forced),
            (["-v"], normal + forced[:1] + [warning_line(d, "q")]),
            (["--debug"], normal + exports + forced + [warning_line(d, "q")]),
            (["-v", "--debug"], normal + exports + forced + [warning_line(d, "q")]),
        ]
        for switches, lines in cases:
            with self.subTest(switches=switches):
                result = self.run_tool("-ff", d, "-sf", s, "-j", "K", "-m", "A", "--dry-run", *switches)
                self.assertStatus(result, 0)
                self.assertEqual(result.lines, lines)

    def test_quiet_run_writes_exactly_the_save_line(self):
        self.book("dest.xlsx", [["K", "A"], ["x", None]])
        self.book("src.xlsx", [["K", "A"], ["x", "v"], ["nomatch", "w"]])
        result = self.run_tool("-ff", "dest.xlsx", "-sf", "src.xlsx", "-j", "K", "-m", "A")
        self.assertEqual(result.stdout, "dest.xlsx\tSaving to file \"dest.xlsx\"\n")
        result = self.run_tool("-ff", "dest.xlsx", "-sf", "src.xlsx", "-j", "K", "-m", "A", "--dry-run")
        self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main()
