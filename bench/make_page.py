#!/usr/bin/env python3
"""Writes a result page of N records in the site's markup: make_page.py N FILE"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "site"))
import pages  # noqa: E402

n, path = int(sys.argv[1]), sys.argv[2]
with open(path, "wb") as f:
    f.write(pages.result_page("川EA1234", pages.generated_records(n)))
