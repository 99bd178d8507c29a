"""Reads a file of the XLSX writer back with Python's zipfile and openpyxl
and prints what the tests compare, as one JSON object.

  readback.py parts FILE   the ZIP entries, their texts, CRC check, XML well-formedness
  cells FILE               every cell through openpyxl: value, type, bold; sheet names, frozen pane
  rows FILE                the worksheet's row count (streamed), openpyxl's first rows
  zip FILE                 the ZIP entries and their contents (any archive)
"""
import json
import sys
import zipfile
import xml.etree.ElementTree as ET

NS = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"


def entries(z):
    return [
        {
            "name": i.filename,
            "method": i.compress_type,
            "date_time": list(i.date_time),
            "extra": i.extra.hex(),
            "flag": i.flag_bits,
            "size": i.file_size,
        }
        for i in z.infolist()
    ]


def parts(path):
    with zipfile.ZipFile(path) as z:
        out = {"entries": entries(z), "bad": z.testzip(), "parts": {}, "malformed": {}}
        for i in z.infolist():
            data = z.read(i.filename)
            out["parts"][i.filename] = data.decode("utf-8")
            try:
                ET.fromstring(data)
            except ET.ParseError as e:
                out["malformed"][i.filename] = str(e)
        return out


def cells(path):
    import openpyxl

    wb = openpyxl.load_workbook(path)
    ws = wb.worksheets[0]
    got = []
    for row in ws.iter_rows():
        for c in row:
            if c.value is None:
                continue
            got.append([c.coordinate, c.value, c.data_type, bool(c.font.b)])
    return {"sheets": wb.sheetnames, "freeze": ws.freeze_panes, "cells": got}


def rows(path):
    import openpyxl

    count, last = 0, ""
    with zipfile.ZipFile(path) as z:
        bad = z.testzip()
        with z.open("xl/worksheets/sheet1.xml") as f:
            for _, el in ET.iterparse(f):
                if el.tag == NS + "row":
                    count += 1
                    last = el.get("r")
                    el.clear()
    wb = openpyxl.load_workbook(path, read_only=True)
    first = [list(r) for r in wb.worksheets[0].iter_rows(max_row=3, values_only=True)]
    return {"bad": bad, "rows": count, "last": last, "first": first}


def zipped(path):
    with zipfile.ZipFile(path) as z:
        return {
            "entries": entries(z),
            "bad": z.testzip(),
            "data": {i.filename: z.read(i.filename).hex() for i in z.infolist()},
        }


def main():
    mode, path = sys.argv[1], sys.argv[2]
    fn = {"parts": parts, "cells": cells, "rows": rows, "zip": zipped}[mode]
    json.dump(fn(path), sys.stdout)


main()
