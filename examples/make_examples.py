#!/usr/bin/env python3
"""Writes the example workbooks with openpyxl: an order list and a supplier price list.

The order list has a formula column (Total) that depends on the merged prices, a bold header,
a number format and a second sheet; one order already holds a price that differs from the list.
"""
import datetime
from openpyxl import Workbook
from openpyxl.styles import Font, PatternFill

orders = Workbook()
sheet = orders.active
sheet.title = "Orders"
sheet.append(["Order", "Date", "SKU", "Product", "Qty", "Unit price", "Supplier", "Total"])
rows = [
    (1001, datetime.date(2026, 11, 2), "A-100", "Desk lamp", 4, None, None),
    (1002, datetime.date(2026, 11, 3), "B-220", "Office chair", 2, None, None),
    (1003, datetime.date(2026, 11, 5), "C-310", "Paper, A4, 500 sheets", 20, 3.5, None),
    (1004, datetime.date(2026, 11, 9), "D-404", "Whiteboard", 1, None, None),
    (1005, datetime.date(2026, 11, 12), "A-100", "Desk lamp", 1, None, None),
    (1006, datetime.date(2026, 11, 16), "E-999", "Coffee machine", 1, None, None),
]
for index, (order, date, sku, product, qty, price, supplier) in enumerate(rows, start=2):
    sheet.append([order, date, sku, product, qty, price, supplier, f"=E{index}*F{index}"])
    sheet.cell(index, 2).number_format = "yyyy-mm-dd"
    sheet.cell(index, 6).number_format = "#,##0.00"
    sheet.cell(index, 8).number_format = "#,##0.00"
for cell in sheet[1]:
    cell.font = Font(bold=True)
    cell.fill = PatternFill("solid", fgColor="FFDDEBF7")
sheet.column_dimensions["D"].width = 24
notes = orders.create_sheet("Notes")
notes["A1"] = "Prices come from the supplier list; totals recalculate when the file is opened."
orders.save("orders.xlsx")

prices = Workbook()
sheet = prices.active
sheet.title = "Prices"
sheet.append(["SKU", "Description", "Unit price", "Supplier", "Updated"])
for sku, description, price, supplier in [
    ("C-310", "Paper A4 80g, 500 sheets", 3.95, "Papyrus Ltd"),
    ("A-100", "LED desk lamp", 24.9, "Brightline"),
    ("B-220", "Ergonomic chair", 189, "SitWell"),
    ("D-404", "Whiteboard 120x90", 79.5, "Brightline"),
    ("F-123", "Stapler", 7.25, "Papyrus Ltd"),
]:
    sheet.append([sku, description, price, supplier, datetime.date(2026, 10, 1)])
prices.save("prices.xlsx")
