#!/usr/bin/python3
"""The benchmark's merge done with plain openpyxl, as a yardstick for the tool's speed.

usage: openpyxl_merge.py DEST SRC OUT [JOIN [MERGE...]]   (default: SKU, then Price Qty Supplier)

Loads both workbooks, finds the join and merge columns by their header in row 1, maps each key to
its first destination row, copies each source row's merge values into that row (a different value
already there is skipped and reported, as the tool does without override), fills written cells red
and saves to OUT. Like the tool, each scan ends after 10 empty cells in all.
"""
import sys

from openpyxl import load_workbook
from openpyxl.styles import PatternFill

EMPTY_LIMIT = 10


def column_of(sheet, header):
    empty = 0
    for cell in next(sheet.iter_rows(min_row=1, max_row=1)):
        if cell.value == header:
            return cell.column
        if cell.value is None:
            empty += 1
            if empty >= EMPTY_LIMIT:
                break
    raise SystemExit(f'Column "{header}" not found')


def key_rows(sheet, join):
    rows = {}
    empty = 0
    for (row, (value,)) in enumerate(sheet.iter_rows(min_col=join, max_col=join, values_only=True), start=1):
        if value is None:
            empty += 1
            if empty >= EMPTY_LIMIT:
                break
            continue
        rows.setdefault(value, row)
    return rows


def main():
    dest_path, src_path, out_path = sys.argv[1:4]
    join_name = sys.argv[4] if len(sys.argv) > 4 else "SKU"
    merge_names = sys.argv[5:] or ["Price", "Qty", "Supplier"]
    dest_book, src_book = load_workbook(dest_path), load_workbook(src_path)
    dest, src = dest_book["Sheet1"], src_book["Sheet1"]
    dest_join, src_join = column_of(dest, join_name), column_of(src, join_name)
    dest_cols = [column_of(dest, name) for name in merge_names]
    src_cols = [column_of(src, name) for name in merge_names]
    where = key_rows(dest, dest_join)
    red = PatternFill("solid", fgColor="FFFF0000")
    empty = 0
    for row in src.iter_rows(min_row=2):
        key = row[src_join - 1].value
        if key is None:
            empty += 1
            if empty >= EMPTY_LIMIT:
                break
            continue
        target = where.get(key)
        if target is None:
            continue
        for name, dest_col, src_col in zip(merge_names, dest_cols, src_cols):
            incoming = row[src_col - 1].value if src_col <= len(row) else None
            cell = dest.cell(row=target, column=dest_col)
            if cell.value is not None and cell.value != incoming:
                print(f'SKIP ROW {target} on col "{name}" because override attempt ("{incoming}" over "{cell.value}")')
                continue
            cell.value = incoming
            cell.fill = red
    dest_book.save(out_path)


if __name__ == "__main__":
    main()
