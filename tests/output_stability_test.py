#!/usr/bin/env python3
"""`kestrane-query --page` gives the same bytes (table and JSON) for a table of awkward pages.

The digests were taken from the program's output and pin it: conversion of the page, scraping, and
both reports. `output_stability_test.py BINARY --print` prints the digests the binary gives now.
"""
import hashlib
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "site"))
import pages  # noqa: E402

BINARY = None


def page(records):
    return pages.result_page("川EA1234", records)


SAMPLE = page(pages.SAMPLE_RECORDS)
_HALF = SAMPLE.index(b"<tr><td", SAMPLE.index(b"1303"))  # the start of the third record's row

# Texts with four-byte GB18030 characters (outside the BMP, and BMP ones outside GBK such as é), a
# character whose second GBK byte is a backslash (乗), quotes, controls, a right-to-left override and
# byte order marks (a character like any other).
ODD = [
    ("\ufeff&nbsp;", "2010-10-19 08:30", "\ufeff𠀀路😀二段", "1240", "é€支队"),
    ('机动车"违反"\\禁止', "2010-10-20\t17:05", "乗\x01\x1b[31m\x7f", "1303", "\u202e市交警"),
    ("&nbsp;", "2010-11-02 10:12", "城西", "1中40", "高速"),   # a code whose second byte starts 中
    ("&nbsp;", "2010-11-02 10:12", "城西", "中240", "高速"),
    ("&nbsp;", "x", "y", "", ""),
]


def big_records(n):
    """Many records of characters of one to four bytes in varied runs, so that every kind of character
    falls across any boundary a reader or converter may cut the page at."""
    mix = ["a", "é", "中", "𠀀", "乗", "😀", "€", "ab"]
    out = []
    for i in range(n):
        place = "".join(mix[(i + k) % len(mix)] for k in range(i % 7 + 1))
        out.append(("&nbsp;" if i % 2 else "违反" + mix[i % len(mix)], "2010-01-%02d" % (i % 28 + 1), place,
                    pages._CODES[i % len(pages._CODES)], "队" * (i % 3)))
    return out


CASES = {
    "sample": SAMPLE,
    "odd characters": page(ODD),
    "no record": pages.no_record_page(),
    "invalid UTF-8 in the middle": SAMPLE[:_HALF] + b"\xff" + SAMPLE[_HALF:],
    "lone continuation byte": SAMPLE[:_HALF] + b"\x80" + SAMPLE[_HALF:],
    "sequence cut at the end": SAMPLE + b"\xe4\xb8",
    "zero byte ends the text": SAMPLE[:_HALF] + b"\x00\xff" + SAMPLE[_HALF:],
    "zero byte inside a sequence": SAMPLE[:_HALF] + b"\xe4\xb8\x00" + SAMPLE[_HALF:],
    "many records": page(big_records(6000)),
}

# A page that is not valid UTF-8 up to its first zero byte is no result page: all four fail alike.
EXPECTED = {
    "sample": "248377e78db38f56f9f4cb02133f6e33b7f776787cf534752092be65563584de",
    "odd characters": "0532f75e6ba80c36cfac0f39c501d4bc3b06096333836ef2d575dd0e0f0c8656",
    "no record": "f893dd781cf7268e5e5df6b269ea299d6b0f629d384b9ff5d2f23edae9c45fd5",
    "invalid UTF-8 in the middle": "c66fad7d08437cf802f4b1a04a642fcdee0d899956c2316e8ce253dbd9bd9f76",
    "lone continuation byte": "c66fad7d08437cf802f4b1a04a642fcdee0d899956c2316e8ce253dbd9bd9f76",
    "sequence cut at the end": "c66fad7d08437cf802f4b1a04a642fcdee0d899956c2316e8ce253dbd9bd9f76",
    "zero byte ends the text": "3d70291512e54e6fead184ebc7c26cd825f2ac62f0552e8c733974024a6dc234",
    "zero byte inside a sequence": "c66fad7d08437cf802f4b1a04a642fcdee0d899956c2316e8ce253dbd9bd9f76",
    "many records": "e91fce91ee3003a0f3016ee292eff0ebbf11782f21cddd93ba35b8917c74d898",
}


def digest(data):
    """The exit status and output of the table and the JSON run, as one digest."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "page.html")
        with open(path, "wb") as f:
            f.write(data)
        h = hashlib.sha256()
        env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
        for args in ([], ["--json"]):
            r = subprocess.run([BINARY, *args, "--page", path, "a1234"], capture_output=True, env=env, timeout=60)
            h.update(b"%d\n" % r.returncode + r.stdout + b"\n--\n")
        return h.hexdigest()


class OutputStabilityTest(unittest.TestCase):
    def test_pages(self):
        for name, data in CASES.items():
            with self.subTest(name):
                self.assertEqual(digest(data), EXPECTED[name])


if __name__ == "__main__":
    BINARY = sys.argv[1]
    if sys.argv[2:] == ["--print"]:
        for name, data in CASES.items():
            print('    "%s": "%s",' % (name, digest(data)))
        sys.exit(0)
    unittest.main(argv=sys.argv[:1])
