"""The whole merge, judged by stdout, stderr, exit status and the saved workbook read back with openpyxl."""

import datetime
import time
import unittest

from support import (MAIN_NS, TempDirCase, export_line, found_join, found_merge, is_red_fill, kind, load,
                     not_found_message, save_line, skip_line, tree_state, warning_line, xml_root)

import openpyxl  # after support, which finds openpyxl
from openpyxl.styles import Font, PatternFill

D, S = "dest.xlsx", "src.xlsx"


def skip(row, column, incoming, existing):
    return skip_line(D, row, column, incoming, existing)


class MergeCase(TempDirCase):
    def merge(self, dest, src, *args):
        self.book(D, dest)
        self.book(S, src)
        return self.run_tool("-ff", D, "-sf", S, *args)

    def red_cells(self, name=D, sheet="Sheet1"):
        ws = load(self.path(name))[sheet]
        return {cell.coordinate for row in ws.iter_rows() for cell in row if is_red_fill(cell)}


class AbsorbTest(MergeCase):
    """What happens to one destination cell, case by case."""

    CASES = [
        # name, destination rows, source rows, extra words, forced lines, destination rows after, red cells
        ("empty destination cell is written",
         [["K", "A"], ["x"]], [["K", "A"], ["x", "new"]], [], [], [["K", "A"], ["x", "new"]], set()),
        ("different value is protected",
         [["K", "A"], ["x", "old"]], [["K", "A"], ["x", "new"]], [],
         [skip(2, "A", "new", "old")], [["K", "A"], ["x", "old"]], set()),
        ("override writes over a value",
         [["K", "A"], ["x", "old"]], [["K", "A"], ["x", "new"]], ["--allow-override"],
         [], [["K", "A"], ["x", "new"]], set()),
        ("highlight colours written cells only",
         [["K", "A", "B"], ["x", "old", None], ["y", None, None]], [["K", "A", "B"], ["x", "new", "b"]],
         ["-m", "B", "--highlight"], [skip(2, "A", "new", "old")], [["K", "A", "B"], ["x", "old", "b"], ["y"]], {"C2"}),
        ("override and highlight colour every merge cell of matched rows",
         [["K", "A", "B"], ["x", "old", "keep"]], [["K", "A", "B"], ["x", "new", "keep"]],
         ["-m", "B", "--allow-override", "--highlight"], [], [["K", "A", "B"], ["x", "new", "keep"]], {"B2", "C2"}),
        ("equal value is stored again and coloured",
         [["K", "A"], ["x", "same"]], [["K", "A"], ["x", "same"]], ["--highlight"],
         [], [["K", "A"], ["x", "same"]], {"B2"}),
        ("empty incoming over empty is an empty red cell",
         [["K", "A", "B"], ["x", None, "z"]], [["K", "A", "B"], ["x", None, "z"]], ["-m", "B", "--highlight"],
         [], [["K", "A", "B"], ["x", None, "z"]], {"B2", "C2"}),
        ("empty incoming over a value is protected and shows None",
         [["K", "A"], ["x", "old"]], [["K", "A"], ["x", None]], [],
         [skip(2, "A", "None", "old")], [["K", "A"], ["x", "old"]], set()),
        ("empty incoming over a value with override empties the cell",
         [["K", "A", "B"], ["x", "old", "b"]], [["K", "A", "B"], ["x", None, "b"]], ["--allow-override"],
         [], [["K", "A", "B"], ["x", None, "b"]], set()),
        ("a row with a key and only empty values is exported",
         [["K", "A", "B"], ["x", None, "old"]], [["K", "A", "B"], ["x"]], ["-m", "B", "--highlight"],
         [skip(2, "B", "None", "old")], [["K", "A", "B"], ["x", None, "old"]], {"B2"}),
        ("key twice in destination: only the upper row",
         [["K", "A"], ["x"], ["x"]], [["K", "A"], ["x", "new"]], ["--highlight"],
         [], [["K", "A"], ["x", "new"], ["x"]], {"B2"}),
        ("key twice in source: the later meets the earlier",
         [["K", "A"], ["x"]], [["K", "A"], ["x", "first"], ["x", "second"]], [],
         [skip(2, "A", "second", "first")], [["K", "A"], ["x", "first"]], set()),
        ("key twice in source with override: the last decides",
         [["K", "A"], ["x", "old"]], [["K", "A"], ["x", "first"], ["x", "second"]], ["--allow-override"],
         [], [["K", "A"], ["x", "second"]], set()),
        ("key twice in source with override: the last decides, also when empty",
         [["K", "A"], ["x", "old"]], [["K", "A"], ["x", "first"], ["x", None]], ["--allow-override"],
         [], [["K", "A"], ["x"]], set()),
        ("key twice in source, equal values: no line",
         [["K", "A"], ["x"]], [["K", "A"], ["x", "v"], ["x", "v"]], [], [], [["K", "A"], ["x", "v"]], set()),
        ("merge column is the join column: written, never skipped",
         [["K", "A"], ["x", "a"], ["y", "b"]], [["K", "A"], ["y", "c"]], ["-m", "K", "--highlight"],
         [], [["K", "A"], ["x", "a"], ["y", "b"]], {"A3"}),
        ("text 12 is not the number 12.5's text",
         [["K", "A"], ["x", 12.5]], [["K", "A"], ["x", "12.5"]], [],
         [skip(2, "A", "12.5", "12.5")], [["K", "A"], ["x", 12.5]], set()),
        ("number 12 equals 12.0: written without a line",
         [["K", "A"], ["x", 12]], [["K", "A"], ["x", 12.0]], ["--highlight"], [], [["K", "A"], ["x", 12]], {"B2"}),
        ("true equals 1: the cell keeps its 1, without a line",
         [["K", "A"], ["x", 1]], [["K", "A"], ["x", True]], [], [], [["K", "A"], ["x", 1]], set()),
        ("case counts",
         [["K", "A"], ["x", "abc"]], [["K", "A"], ["x", "ABC"]], [],
         [skip(2, "A", "ABC", "abc")], [["K", "A"], ["x", "abc"]], set()),
        ("a trailing blank counts",
         [["K", "A"], ["x", "abc"]], [["K", "A"], ["x", "abc "]], [],
         [skip(2, "A", "abc ", "abc")], [["K", "A"], ["x", "abc"]], set()),
        ("a skip concerns one cell: the rest of the row is written",
         [["K", "A", "B", "C"], ["x", None, "old", None]], [["K", "A", "B", "C"], ["x", "a", "new", "c"]],
         ["-m", "B", "-m", "C"],
         [skip(2, "B", "new", "old")], [["K", "A", "B", "C"], ["x", "a", "old", "c"]], set()),
        ("columns are paired by header, not by position",
         [["K", "A", "B"], ["x"], ["y"]], [["B", "other", "K", "A"], ["b1", "-", "y", "a1"], ["b2", "-", "x", "a2"]],
         ["-m", "B"], [], [["K", "A", "B"], ["x", "a2", "b2"], ["y", "a1", "b1"]], set()),
        ("a source key equal to the join header matches the header row",
         [["K", "A"], ["x"]], [["K", "A"], ["K", "zzz"], ["x", "v"]], [],
         [skip(1, "A", "zzz", "A")], [["K", "A"], ["x", "v"]], set()),
        ("a source key equal to the join header, with override, overwrites the header",
         [["K", "A"], ["x"]], [["K", "A"], ["K", "Renamed"]], ["--allow-override"],
         [], [["K", "Renamed"], ["x"]], set()),
        ("a merge name given twice: the second write meets the first",
         [["K", "A"], ["x", "old"], ["y"]], [["K", "A"], ["x", "new"], ["y", "v"]], ["-m", "A"],
         [skip(2, "A", "new", "old"), skip(2, "A", "new", "old")], [["K", "A"], ["x", "old"], ["y", "v"]], set()),
        ("an unmatched key is passed over silently",
         [["K", "A"], ["x"]], [["K", "A"], ["nope", "v"], ["x", "w"]], [], [], [["K", "A"], ["x", "w"]], set()),
        ("number keys match 12 and 12.0, not the text 12",
         [["K", "A"], [12], ["12"], [7.0]], [["K", "A"], [12.0, "n"], [7, "m"]], ["--highlight"],
         [], [["K", "A"], [12, "n"], ["12"], [7, "m"]], {"B2", "B4"}),
        ("text key 12 matches only the text 12",
         [["K", "A"], [12], ["12"]], [["K", "A"], ["12", "t"]], [], [], [["K", "A"], [12], ["12", "t"]], set()),
        ("true key matches 1",
         [["K", "A"], [1]], [["K", "A"], [True, "t"]], [], [], [["K", "A"], [1, "t"]], set()),
        ("date-time keys match equal date-times",
         [["K", "A"], [datetime.datetime(2024, 3, 15, 9, 30)], [datetime.datetime(2024, 3, 15)]],
         [["K", "A"], [datetime.datetime(2024, 3, 15), "day"]], [],
         [], [["K", "A"], [datetime.datetime(2024, 3, 15, 9, 30)], [datetime.datetime(2024, 3, 15), "day"]], set()),
        ("with override no line is ever written",
         [["K", "A", "B"], ["x", "a", "b"], ["y", 1, 2]], [["K", "A", "B"], ["x", None, "B"], ["y", "1", 2.5]],
         ["--allow-override", "-m", "B"], [], [["K", "A", "B"], ["x", None, "B"], ["y", "1", 2.5]], set()),
    ]

    def test_cases(self):
        for name, dest, src, extra, forced, after, red in self.CASES:
            with self.subTest(name):
                words = ["-j", "K"] + (["-m", "A"] if "-m" not in extra or extra[extra.index("-m") + 1] != "K"
                                       else []) + extra
                result = self.merge(dest, src, *words)
                self.assertStatus(result, 0)
                self.assertEqual(result.stderr, "")
                self.assertEqual(result.lines, forced + [save_line(D, D)])
                got = self.rows(D)
                self.assertEqual(got, after)
                self.assertEqual([[kind(v) for v in row] for row in got], [[kind(v) for v in row] for row in after])
                self.assertEqual(self.red_cells(), red)

    def test_kinds_survive_the_move(self):
        """Numbers stay numbers, texts texts, date-times date-times, truth values truth values."""
        values = [
            ("int", 42), ("negative int", -7), ("zero", 0), ("real", 2.5), ("tenth", 0.1), ("third", 1 / 3),
            ("tiny", 1e-300), ("huge", 1.5e300), ("negative real", -1234.5678),
            ("big int", 2 ** 53), ("text", "plain"), ("digits text", "0012"), ("blank text", " "),
            ("padded", "  two  spaces  "), ("markup", "a < b & c > d \"q\" 'a'"), ("unicode", "Grüße ✓ 日本"),
            ("formula-looking text", "=1+1"), ("newline", "line1\nline2"), ("tab", "a\tb"),
            ("true", True), ("false", False),
            ("date", datetime.datetime(2024, 2, 29)), ("date-time", datetime.datetime(1999, 12, 31, 23, 59, 59)),
            ("ms", datetime.datetime(2010, 5, 6, 7, 8, 9, 120000)), ("early 1900", datetime.datetime(1900, 3, 1)),
            ("far future", datetime.datetime(9999, 12, 31, 12, 0)),
        ]
        dest = [["K", "V", "Date cell", "Number cell"]] + [[f"k{i}"] for i in range(len(values))]
        src = [["K", "V", "Date cell", "Number cell"]] + \
              [[f"k{i}", v, 3.5, datetime.datetime(2020, 1, 2, 3, 4, 5)] for i, (_, v) in enumerate(values)]

        def date_formats(wb):
            ws = wb["Sheet1"]
            for r in range(2, len(values) + 2):
                ws.cell(row=r, column=3).number_format = "yyyy-mm-dd"   # a number lands in a date cell
                ws.cell(row=r, column=4).number_format = "0.00"         # a date-time lands in a number cell

        def text_not_formula(wb):
            ws = wb["Sheet1"]
            for r in range(2, len(values) + 2):
                if isinstance(ws.cell(row=r, column=2).value, str):
                    ws.cell(row=r, column=2).data_type = "s"

        self.book(D, dest, prepare=date_formats)
        self.book(S, src, prepare=text_not_formula)
        result = self.run_tool("-ff", D, "-sf", S, "-j", "K", "-m", "V", "-m", "Date cell", "-m", "Number cell")
        self.assertStatus(result, 0)
        ws = load(self.path(D))["Sheet1"]
        for i, (name, value) in enumerate(values):
            with self.subTest(name):
                cell = ws.cell(row=i + 2, column=2)
                self.assertEqual(kind(cell.value), kind(value))
                self.assertEqual(cell.value, value)
                if isinstance(value, str):
                    self.assertEqual(cell.data_type, "s", "a stored text is a string, never a formula")
                self.assertEqual(kind(ws.cell(row=i + 2, column=3).value), "number", "number stored in a date cell")
                self.assertEqual(ws.cell(row=i + 2, column=3).value, 3.5)
                self.assertEqual(ws.cell(row=i + 2, column=4).value, datetime.datetime(2020, 1, 2, 3, 4, 5))

    def test_stored_value_replaces_a_formula(self):
        dest = [["K", "A", "B"], ["x", "=1+1", 5], ["y", "=B2*2", 6]]
        src = [["K", "A"], ["x", "text now"], ["y", 7]]
        result = self.merge(dest, src, "-j", "K", "-m", "A", "--allow-override")
        self.assertStatus(result, 0)
        ws = load(self.path(D))["Sheet1"]
        self.assertEqual((ws["B2"].value, ws["B2"].data_type), ("text now", "s"))
        self.assertEqual((ws["B3"].value, ws["B3"].data_type), (7, "n"))

    def test_merging_a_workbook_into_itself_keeps_its_formulas(self):
        rows = [["K", "A", "B"], ["x", "=1+1", "=B3*2"], ["y", "=A2&\"!\"", 6]]
        result = self.merge(rows, rows, "-j", "K", "-m", "A", "-m", "B", "--allow-override")
        self.assertStatus(result, 0)
        ws = load(self.path(D))["Sheet1"]
        self.assertEqual([(ws[ref].value, ws[ref].data_type) for ref in ("B2", "C2", "B3")],
                         [("=1+1", "f"), ("=B3*2", "f"), ('=A2&"!"', "f")])

    def test_formula_without_cached_value_is_not_empty(self):
        """openpyxl writes formulas without results; such a cell still protects itself."""
        result = self.merge([["K", "A"], ["x", "=1+1"]], [["K", "A"], ["x", "v"]], "-j", "K", "-m", "A")
        self.assertStatus(result, 0)
        self.assertEqual(len(result.lines), 2, result)
        self.assertTrue(result.lines[0].startswith(D + '\tSKIP ROW 2 on col "A" because override attempt ("v" over '),
                        result)
        self.assertEqual(self.rows(D), [["K", "A"], ["x", "=1+1"]])


class RenderingTest(MergeCase):
    """Values as SKIP lines show them."""

    CASES = [
        (2.5, "2.5"), (-3.25, "-3.25"), (0.0001, "0.0001"), (1.5e-05, "1.5e-05"), (1e16, "1e+16"),
        (123456789012.5, "123456789012.5"), (0.1, "0.1"), (1 / 3, "0.3333333333333333"),
        (True, "True"), (False, "False"), ("text with \"quotes\"", "text with \"quotes\""),
        (datetime.datetime(2024, 3, 15, 9, 30), "2024-03-15 09:30:00"),
        (datetime.datetime(2024, 3, 15), "2024-03-15 00:00:00"),
        (datetime.datetime(2010, 5, 6, 7, 8, 9, 120000), "2010-05-06 07:08:09.120000"),
        (None, "None"),
    ]

    def test_incoming_values(self):
        dest = [["K", "A"]] + [[f"k{i}", "old"] for i in range(len(self.CASES))]
        src = [["K", "A"]] + [[f"k{i}", v] for i, (v, _) in enumerate(self.CASES)]
        result = self.merge(dest, src, "-j", "K", "-m", "A", "--dry-run")
        self.assertStatus(result, 0)
        expected = [skip(i + 2, "A", text, "old") for i, (_, text) in enumerate(self.CASES)]
        for got, want, (value, _) in zip(result.lines, expected, self.CASES):
            with self.subTest(value=value):
                self.assertEqual(got, want)
        self.assertEqual(len(result.lines), len(expected), result)

    def test_existing_values(self):
        cases = [c for c in self.CASES if c[0] is not None]
        dest = [["K", "A"]] + [[f"k{i}", v] for i, (v, _) in enumerate(cases)]
        src = [["K", "A"]] + [[f"k{i}", "new"] for i in range(len(cases))]
        result = self.merge(dest, src, "-j", "K", "-m", "A", "--dry-run")
        self.assertStatus(result, 0)
        expected = [skip(i + 2, "A", "new", text) for i, (_, text) in enumerate(cases)]
        for got, want, (value, _) in zip(result.lines, expected, cases):
            with self.subTest(value=value):
                self.assertEqual(got, want)
        self.assertEqual(len(result.lines), len(expected), result)

    def test_export_line_renders_empty_as_nothing(self):
        src = [["K", "A", "B", "C"], ["x", "a", None, 2.5], ["y"], [None, "dropped"]]
        result = self.merge([["K", "A", "B", "C"]], src, "-j", "K", "-m", "A", "-m", "B", "-m", "C",
                            "--debug", "--dry-run", "--max-empty-rows", "2")
        self.assertStatus(result, 0)
        exports = [l for l in result.lines if "exported the following cells" in l]
        self.assertEqual(exports, [export_line(S, 2, ["a", "", "2.5"]), export_line(S, 3, ["", "", ""]),
                                   export_line(S, 4, ["dropped", "", ""]), export_line(S, 5, ["", "", ""])])
        self.assertEqual(exports[1], S + "\tRow #3 exported the following cells: , , ")


class ScanLimitTest(MergeCase):
    def test_export_limit_counts_empty_keys_in_all(self):
        """Limit 3, keys in rows 2, 4, 6, 8, 10: rows 2 to 7 are visited, rows 2, 4 and 6 exported."""
        src = [["K", "A"]]
        for r in range(2, 12):
            src.append([f"k{r}", f"v{r}"] if r % 2 == 0 else [None, f"e{r}"])
        dest = [["K", "A"]] + [[f"k{r}"] for r in range(2, 12, 2)]
        result = self.merge(dest, src, "-j", "K", "-m", "A", "--max-empty-rows", "3", "--debug")
        self.assertStatus(result, 0)
        head = [found_join(D, "K", 1), found_join(S, "K", 1), found_merge(D, "A", 2), found_merge(S, "A", 2)]
        exports = [export_line(S, r, [f"v{r}" if r % 2 == 0 else f"e{r}"]) for r in range(2, 8)]
        self.assertEqual(result.lines, head + exports + [save_line(D, D)])
        self.assertEqual(self.rows(D), [["K", "A"], ["k2", "v2"], ["k4", "v4"], ["k6", "v6"], ["k8"], ["k10"]])

    def test_default_limit_visits_ten_rows_past_the_data(self):
        src = [["K", "A"]] + [[f"k{r}", r] for r in range(2, 101)]
        result = self.merge([["K", "A"]], src, "-j", "K", "-m", "A", "--debug", "--dry-run")
        self.assertStatus(result, 0)
        rows = [int(l.split("Row #")[1].split(" ")[0]) for l in result.lines if "exported the following" in l]
        self.assertEqual(rows, list(range(2, 111)))

    def test_limits_of_zero_or_less(self):
        for limit in ("0", "-1", "-100"):
            with self.subTest(limit=limit):
                result = self.merge([["K", "A"], ["x", "old"]], [["K", "A"], ["x", "new"]],
                                    "-j", "K", "-m", "A", "--max-empty-rows", limit, "--debug")
                self.assertStatus(result, 0)
                self.assertEqual(result.lines, [found_join(D, "K", 1), found_join(S, "K", 1),
                                                found_merge(D, "A", 2), found_merge(S, "A", 2), save_line(D, D)])
                self.assertEqual(self.rows(D), [["K", "A"], ["x", "old"]])

    def test_limit_one_stops_at_the_first_empty_key(self):
        src = [["K", "A"], ["a", 1.5], [None, "gap"], ["b", 2.5]]
        result = self.merge([["K", "A"], ["a"], ["b"]], src, "-j", "K", "-m", "A", "--max-empty-rows", "1")
        self.assertStatus(result, 0)
        self.assertEqual(self.rows(D), [["K", "A"], ["a", 1.5], ["b"]])

    def test_destination_key_scan_counts_empty_cells_from_the_header_row(self):
        # Join column: K, a, (empty), b, (empty), c. With a limit of 2 the scan stops at row 5.
        dest = [["K", "A"], ["a"], [None, "gap"], ["b"], [None, "gap"], ["c"]]
        src = [["K", "A"], ["a", "1"], ["b", "2"], ["c", "3"]]
        result = self.merge(dest, src, "-j", "K", "-m", "A", "--max-empty-rows", "2", "-v")
        self.assertStatus(result, 0)
        self.assertIn(warning_line(D, "c"), result.lines)
        self.assertEqual(self.rows(D), [["K", "A"], ["a", "1"], [None, "gap"], ["b", "2"], [None, "gap"], ["c"]])

    def test_key_below_the_tenth_empty_join_cell_is_not_found(self):
        dest = [["K", "A"], ["top"]] + [[None, "filler"]] * 10 + [["deep"]]
        src = [["K", "A"], ["top", "t"], ["deep", "d"]]
        result = self.merge(dest, src, "-j", "K", "-m", "A", "-v")
        self.assertStatus(result, 0)
        self.assertIn(warning_line(D, "deep"), result.lines)
        after = self.rows(D)
        self.assertEqual(after[1], ["top", "t"])
        self.assertEqual(after[-1], ["deep"])

    def test_header_scan_counts_empty_cells_in_all(self):
        # Headers Code, (empty), Price, (empty), Qty with a limit of 2: Price is found, Qty is not.
        dest = [["Code", None, "Price", None, "Qty"], ["c1"]]
        src = [["Code", "Price", "Qty"], ["c1", 2.5, 3]]
        ok = self.merge(dest, src, "-j", "Code", "-m", "Price", "--max-empty-columns", "2", "-v")
        self.assertStatus(ok, 0)
        self.assertIn(found_merge(D, "Price", 3), ok.lines)
        before = tree_state(self.dir)
        failed = self.run_tool("-ff", D, "-sf", S, "-j", "Code", "-m", "Qty", "--max-empty-columns", "2")
        self.assertFailed(failed)
        self.assertIn(not_found_message("Qty", D), failed.stderr)
        self.assertEqual(tree_state(self.dir), before)

    def test_column_limit_of_zero_fails_on_the_destination_join_column(self):
        for limit in ("0", "-1"):
            with self.subTest(limit=limit):
                result = self.merge([["K", "A"]], [["K", "A"]], "-j", "K", "-m", "A", "--max-empty-columns", limit, "-v")
                self.assertFailed(result)
                self.assertEqual(result.stdout, "")
                self.assertIn(not_found_message("K", D), result.stderr)

    def test_header_beyond_the_default_column_limit(self):
        headers = ["K"] + [None] * 10 + ["Far"]
        result = self.merge([headers], [["K", "Far"]], "-j", "K", "-m", "Far")
        self.assertFailed(result)
        self.assertIn(not_found_message("Far", D), result.stderr)
        headers = ["K"] + [None] * 9 + ["Far"]
        result = self.merge([headers, ["x"]], [["K", "Far"], ["x", "v"]], "-j", "K", "-m", "Far")
        self.assertStatus(result, 0)
        self.assertEqual(load(self.path(D))["Sheet1"]["K2"].value, "v")


class LookupTest(MergeCase):
    def test_missing_header_failures_in_lookup_order(self):
        good = [["K", "A", "B"], ["x"]]
        cases = [
            # destination, source, merge names, message, found lines before it
            ([["J", "A"]], good, ["A"], not_found_message("K", D), []),
            (good, [["J", "A"]], ["A"], not_found_message("K", S), [found_join(D, "K", 1)]),
            ([["K", "B"]], [["K", "B"]], ["A", "B"], not_found_message("A", D),
             [found_join(D, "K", 1), found_join(S, "K", 1)]),
            (good, good, ["A", "Nope", "B"], not_found_message("Nope", D),
             [found_join(D, "K", 1), found_join(S, "K", 1), found_merge(D, "A", 2)]),
            (good, [["K", "A"]], ["A", "B"], not_found_message("B", S),
             [found_join(D, "K", 1), found_join(S, "K", 1), found_merge(D, "A", 2), found_merge(D, "B", 3),
              found_merge(S, "A", 2)]),
            ([["J", "A"]], [["J", "A"]], ["Nope"], not_found_message("K", D), []),
        ]
        for dest, src, names, message, lines in cases:
            with self.subTest(message=message, names=names):
                words = ["-j", "K"] + [w for n in names for w in ("-m", n)] + ["-v"]
                self.book(D, dest)
                self.book(S, src)
                before = tree_state(self.dir)
                result = self.run_tool("-ff", D, "-sf", S, *words)
                self.assertFailed(result)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.lines, lines)
                self.assertEqual(tree_state(self.dir), before)

    def test_no_merge_column(self):
        self.book(D, [["K", "A"], ["x"]])
        self.book(S, [["K", "A"], ["x", "v"]])
        before = tree_state(self.dir)
        result = self.run_tool("-ff", D, "-sf", S, "-j", "K", "-v")
        self.assertFailed(result)
        self.assertNotEqual(result.status, 2, "the parser accepts a missing -m; the run fails")
        self.assertEqual(result.lines, [found_join(D, "K", 1), found_join(S, "K", 1)])
        self.assertEqual(tree_state(self.dir), before)

    def test_no_join_column_uses_the_first_empty_header(self):
        dest = [["A", None, "B"], ["a1", "x"], ["a2", "y"]]
        src = [["B", None], [2.5, "y"], [1.5, "x"]]
        result = self.merge(dest, src, "-m", "B", "-v")
        self.assertStatus(result, 0)
        self.assertEqual(result.lines, [found_join(D, "None", 2), found_join(S, "None", 2),
                                        found_merge(D, "B", 3), found_merge(S, "B", 1), save_line(D, D)])
        self.assertEqual(self.rows(D), [["A", None, "B"], ["a1", "x", 1.5], ["a2", "y", 2.5]])

    def test_header_twice_uses_the_left_column(self):
        result = self.merge([["K", "A", "K", "A"], ["x"]], [["A", "K"], ["v", "x"]], "-j", "K", "-m", "A", "-v")
        self.assertStatus(result, 0)
        self.assertIn(found_merge(D, "A", 2), result.lines)
        self.assertEqual(self.rows(D), [["K", "A", "K", "A"], ["x", "v"]])

    def test_header_that_is_a_number_is_not_found_by_name(self):
        result = self.merge([["K", 2024], ["x"]], [["K", "2024"], ["x", "v"]], "-j", "K", "-m", "2024")
        self.assertFailed(result)
        self.assertIn(not_found_message("2024", D), result.stderr)

    def test_warning_line_names_the_destination(self):
        result = self.merge([["K", "A"], ["x"]], [["K", "A"], ["missing key", "v"], [2.5, "w"]],
                            "-j", "K", "-m", "A", "-v", "--dry-run")
        self.assertStatus(result, 0)
        self.assertEqual(result.lines[4:], [warning_line(D, "missing key"), warning_line(D, "2.5")])
        self.assertEqual(result.lines[4], 'dest.xlsx\tWARNING, cell with content "missing key" not found in file '
                                          '"dest.xlsx"')


class HighlightTest(MergeCase):
    def test_fill_is_red_solid_and_other_formatting_stays(self):
        def style(wb):
            ws = wb["Sheet1"]
            ws["B2"].font = Font(bold=True, italic=True)
            ws["B2"].number_format = "0.000"
            ws["C2"].fill = PatternFill("solid", fgColor="FF00FF00")
            ws["C3"].fill = PatternFill("solid", fgColor="FF00FF00")
            ws.column_dimensions["D"].font = Font(bold=True)   # a column style for a cell that does not exist
            ws.column_dimensions["D"].number_format = "0.0%"

        self.book(D, [["K", "A", "B", "C"], ["x", 1.25, "green"], ["y", 9.5, "green"]], prepare=style)
        self.book(S, [["K", "A", "B", "C"], ["x", 2.5, "green", 0.25]])
        result = self.run_tool("-ff", D, "-sf", S, "-j", "K", "-m", "A", "-m", "B", "-m", "C", "--highlight",
                               "--allow-override")
        self.assertStatus(result, 0)
        ws = load(self.path(D))["Sheet1"]
        for ref in ("B2", "C2", "D2"):
            with self.subTest(ref=ref):
                self.assertTrue(is_red_fill(ws[ref]), ws[ref].fill)
        self.assertTrue(ws["B2"].font.b and ws["B2"].font.i)
        self.assertEqual(ws["B2"].number_format, "0.000")
        self.assertEqual(ws["B2"].value, 2.5)
        self.assertTrue(ws["D2"].font.b, "a new cell starts from its column's format")
        self.assertEqual(ws["D2"].number_format, "0.0%")
        self.assertEqual(ws["C3"].fill.fgColor.rgb, "FF00FF00", "an untouched cell keeps its own fill")
        self.assertFalse(is_red_fill(ws["B3"]))


    def test_repeated_runs_reuse_the_red_fill_and_formats(self):
        """Merging again into an already highlighted file must not grow the stylesheet."""
        self.book(D, [["K", "A", "B"], ["x"], ["y", 1.5]])
        self.book(S, [["K", "A", "B"], ["x", "a", 2.5], ["y", "b", 1.5]])
        counts = []
        for _ in range(3):
            result = self.run_tool("-ff", D, "-sf", S, "-j", "K", "-m", "A", "-m", "B", "--highlight",
                                   "--allow-override")
            self.assertStatus(result, 0)
            root = xml_root(self.path(D), "xl/styles.xml")
            fills = root.findall(f"{{{MAIN_NS}}}fills/{{{MAIN_NS}}}fill")
            xfs = root.findall(f"{{{MAIN_NS}}}cellXfs/{{{MAIN_NS}}}xf")
            reds = [f for f in fills if any((c.get("rgb") or "").upper() == "FFFF0000" for c in f.iter())]
            counts.append((len(fills), len(xfs), len(reds)))
        self.assertEqual(counts[0][2], 1, "one red fill")
        self.assertEqual(counts[1], counts[0])
        self.assertEqual(counts[2], counts[0])
        self.assertEqual(self.red_cells(), {"B2", "C2", "B3", "C3"})


class ScaleTest(MergeCase):
    """Lookups must not rescan the destination per key: 50,000 keys in reverse order stay quick."""

    ROWS = 50_000

    def write_big(self, name, rows):
        wb = openpyxl.Workbook(write_only=True)
        ws = wb.create_sheet("Sheet1")
        for row in rows:
            ws.append(row)
        wb.save(self.path(name))

    def test_many_keys(self):
        n = self.ROWS
        self.write_big(D, [["K", "Name", "Price"]] + [[f"SKU-{i:06d}", f"item {i}", None] for i in range(n)])
        self.write_big(S, [["Price", "K"]] + [[i + 0.5, f"SKU-{i:06d}"] for i in reversed(range(n))])
        start = time.monotonic()
        result = self.run_tool("-ff", D, "-sf", S, "-j", "K", "-m", "Price", "--highlight")
        elapsed = time.monotonic() - start
        self.assertStatus(result, 0)
        self.assertEqual(result.lines, [save_line(D, D)])
        self.assertLess(elapsed, 30, "a merge of 50,000 rows took too long")
        ws = load(self.path(D))["Sheet1"]
        for r in (2, 3, n // 2, n + 1):
            with self.subTest(row=r):
                self.assertEqual(ws.cell(row=r, column=3).value, r - 2 + 0.5)
                self.assertTrue(is_red_fill(ws.cell(row=r, column=3)))


if __name__ == "__main__":
    unittest.main()
