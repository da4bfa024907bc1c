#!/usr/bin/env python3
"""A stand-in for the traffic-police site, on loopback, for the tests and the demo.

Serves /index.aspx, /R_WeiFa.aspx?cbh=...&type=... (result pages by plate) and /t_Search.aspx, accepts
absolute-form request targets as a proxy sends them, records the requests it gets, and misbehaves on
request. Python's standard library only.

    fixture_site.py [--port N] [--port-file FILE] [--data DIR]

prints "PORT <n>" on its first line once it listens.

Faults, as query parameters of /file?size=N (a body of N pattern bytes), or by plate (see PLATE_FAULTS):
  status=404|500|303...  answer with that status (and a small body with a length)
  redirect=N&code=301|302 a chain of N redirects before the body; loop=1 redirects to itself for ever
  nolength=chunked|close  no Content-Length: a chunked body, or one ended by closing the connection
  cut=K                   send only K body bytes of a request without Range, then close (reset=1: RST)
  range=honour|ignore|bad how a Range request is answered: 206, a plain 200, or a 206 of the wrong range
  range=badtotal|badlength  a 206 of the asked range whose total is not the body's length, or whose
                          Content-Length (and body) is one byte short of the rest
  range=cut               a 206 of the asked range, cut again after K bytes (cut=K)
  drip=MS                 send the body in 64-byte pieces, MS apart
  stall=MS                after cut=K bytes (or at once), send nothing for MS, then the rest
  hang=MS                 read the request and send nothing for MS (headers that never come)
  announce=N              announce a Content-Length of N whatever the body's length, send the body, close

Control (not recorded): /__requests (JSON list of the requests so far; /__requests.txt as text), /__reset (forget them,
and start the CHANGING plates' pages over),
/__home?body=TEXT (the home page's body, UTF-8; raw=HEX for bytes), /__home?reset=1.
"""
import argparse
import json
import os
import socket
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pages  # noqa: E402

# Demo and test plates (the five characters after 川E).
PLATES = {
    "A1234": lambda: pages.result_page("川EA1234", pages.SAMPLE_RECORDS),
    "B5678": lambda: pages.result_page("川EB5678", pages.SAMPLE_RECORDS[:2]),
    "C0000": pages.no_record_page,
    # A1234's page with one byte that is no UTF-8 at its end: it converts to nothing at all.
    "EUTF8": lambda: pages.result_page("川EEUTF8", pages.SAMPLE_RECORDS) + b"\xff",
}
# Plates whose records change from one request to the next: the pages (records, or a whole page's bytes)
# are served in turn. WATCH's second page has lost the first record and gained a new one; GLTCH's second
# page has one byte that is no UTF-8, and MAINT's second is a page of another kind (no result table).
CHANGING = {
    "WATCH": [pages.SAMPLE_RECORDS[:3], pages.SAMPLE_RECORDS[1:]],
    "GLTCH": [pages.SAMPLE_RECORDS[:2], pages.result_page("川EGLTCH", pages.SAMPLE_RECORDS[:2]) + b"\xff"],
    "MAINT": [pages.SAMPLE_RECORDS[:2], "<html><body>系统维护中</body></html>".encode("utf-8")],
}
# Plates whose answer misbehaves; the body is A1234's page.
PLATE_FAULTS = {
    "E0404": {"status": "404"},
    "E0500": {"status": "500"},
    "E0302": {"redirect": "2", "code": "302"},
    "E0301": {"redirect": "1", "code": "301"},
    "ELOOP": {"loop": "1"},
    "ECHNK": {"nolength": "chunked"},
    "ECLOS": {"nolength": "close"},
    "ECUT1": {"cut": "300", "range": "honour"},
    "ECUT2": {"cut": "300", "range": "ignore"},
    "EHANG": {"hang": "30000"},
    "ESLOW": {"cut": "100", "stall": "30000"},
    "ELEN1": {"announce": "3000000000"},
    "ELEN2": {"announce": str(10 ** 12)},
    "ELEN3": {"announce": str(200 << 20)},
}


def pattern(size):
    block = bytes(range(251)) * 4096
    reps, rest = divmod(size, len(block))
    return block * reps + block[:rest]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FixtureSite/1.0"

    def log_message(self, fmt, *args):  # quiet
        pass

    # --- plumbing -------------------------------------------------------------------------------
    def send_raw(self, data):
        try:
            self.wfile.write(data)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass

    def head(self, status, headers):
        reason = {200: "OK", 206: "Partial Content", 301: "Moved Permanently", 302: "Found", 303: "See Other",
                  404: "Not Found", 500: "Internal Server Error"}.get(status, "Status")
        lines = ["HTTP/1.1 %d %s" % (status, reason)] + ["%s: %s" % kv for kv in headers]
        self.send_raw(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))

    def reply(self, status, body, content_type="text/html; charset=utf-8", extra=()):
        self.head(status, [("Content-Type", content_type), ("Content-Length", str(len(body))),
                           ("Connection", "close"), *extra])
        self.send_raw(body)

    def reset_connection(self):
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()

    # --- requests ------------------------------------------------------------------------------
    def do_GET(self):
        self.close_connection = True
        target = urllib.parse.urlsplit(self.path)
        path, query = target.path, urllib.parse.parse_qs(target.query, keep_blank_values=True)
        q = {k: v[0] for k, v in query.items()}
        if path.startswith("/__"):
            return self.control(path, q)
        with self.server.lock:
            self.server.requests.append({
                "line": self.requestline, "target": self.path, "path": path,
                "query": target.query, "headers": [[k, v] for k, v in self.headers.items()]})
        if path == "/index.aspx":
            return self.reply(200, self.server.home_body())
        if path == "/t_Search.aspx":
            return self.reply(200, "<html><body>其它查询</body></html>".encode("utf-8"))
        if path == "/R_WeiFa.aspx":
            return self.result_page(q)
        if path == "/file":
            return self.serve(pattern(int(q.get("size", "1000"))), q, "application/octet-stream")
        return self.reply(404, b"not found")

    def control(self, path, q):
        if path == "/__requests":
            with self.server.lock:
                body = json.dumps(self.server.requests, ensure_ascii=False).encode("utf-8")
            return self.reply(200, body, "application/json")
        if path == "/__requests.txt":
            with self.server.lock:
                text = "".join(r["line"] + "\n" + "".join("%s: %s\n" % (k, v) for k, v in r["headers"]) + "\n"
                               for r in self.server.requests)
            return self.reply(200, text.encode("utf-8"), "text/plain; charset=utf-8")
        if path == "/__reset":
            with self.server.lock:
                self.server.requests.clear()
                self.server.turns.clear()
            return self.reply(200, b"ok")
        if path == "/__home":
            with self.server.lock:
                if "reset" in q:
                    self.server.home = None
                elif "raw" in q:
                    self.server.home = bytes.fromhex(q["raw"])
                else:
                    self.server.home = q.get("body", "").encode("utf-8")
            return self.reply(200, b"ok")
        return self.reply(404, b"no such control")

    def result_page(self, q):
        cbh = q.get("cbh", "")
        if not cbh.startswith("川E") or q.get("type") != "小型汽车":
            return self.reply(404, b"bad query")
        plate = cbh[2:].rstrip(" ")
        data_file = os.path.join(self.server.data_dir, plate + ".html") if self.server.data_dir else ""
        if data_file and os.path.isfile(data_file):
            with open(data_file, "rb") as f:
                return self.serve(f.read(), {})
        if plate in PLATES:
            return self.serve(PLATES[plate](), {})
        if plate in CHANGING:
            with self.server.lock:
                turn = self.server.turns.get(plate, 0)
                self.server.turns[plate] = turn + 1
            page = CHANGING[plate][turn % len(CHANGING[plate])]
            return self.serve(page if isinstance(page, bytes) else pages.result_page("川E" + plate, page), {})
        if plate in PLATE_FAULTS:
            params = dict(PLATE_FAULTS[plate])
            params.update(q)
            return self.serve(PLATES["A1234"](), params)
        if len(plate) == 5 and plate[0] == "G" and plate[1:].isdigit():  # G0200: 200 generated records
            return self.serve(pages.result_page("川E" + plate, pages.generated_records(int(plate[1:]))), {})
        return self.serve(pages.no_record_page(), {})

    def serve(self, body, q, content_type="text/html; charset=utf-8"):
        if "hang" in q:
            time.sleep(int(q["hang"]) / 1000)
            return
        if "status" in q and q["status"] != "200":
            return self.reply(int(q["status"]), b"<html>status page</html>", extra=[("Location", "/index.aspx")])
        if q.get("loop"):
            return self.reply(302, b"", extra=[("Location", self.path)])
        hops = int(q.get("redirect", "0"))
        if hops > 0:
            nq = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query, keep_blank_values=True))
            nq["redirect"] = str(hops - 1)
            location = urllib.parse.urlsplit(self.path).path + "?" + urllib.parse.urlencode(nq)
            return self.reply(int(q.get("code", "302")), b"moved", extra=[("Location", location)])

        nolength = q.get("nolength")
        if nolength == "chunked":
            self.head(200, [("Content-Type", content_type), ("Transfer-Encoding", "chunked"), ("Connection", "close")])
            for i in range(0, len(body), 4096):
                piece = body[i:i + 4096]
                self.send_raw(b"%x\r\n" % len(piece) + piece + b"\r\n")
            return self.send_raw(b"0\r\n\r\n")
        if nolength == "close":
            self.head(200, [("Content-Type", content_type), ("Connection", "close")])
            return self.send_raw(body)

        if "announce" in q:
            self.head(200, [("Content-Type", content_type), ("Content-Length", q["announce"]),
                            ("Connection", "close")])
            return self.send_raw(body)

        status, start, headers = 200, 0, [("Content-Type", content_type), ("Connection", "close")]
        range_header = self.headers.get("Range")
        rest = body
        if range_header and q.get("range", "honour") != "ignore":
            start = int(range_header.split("=")[1].split("-")[0])
            shown = start + 1 if q.get("range") == "bad" else start
            total = len(body) + 1 if q.get("range") == "badtotal" else len(body)
            status = 206
            headers.append(("Content-Range", "bytes %d-%d/%d" % (shown, len(body) - 1, total)))
            rest = body[start:-1] if q.get("range") == "badlength" else body[start:]
        headers.append(("Content-Length", str(len(rest))))
        self.head(status, headers)
        if "cut" in q and (not range_header or q.get("range") == "cut"):
            cut = int(q["cut"])
            self.send_raw(rest[:cut])
            if "stall" in q:
                time.sleep(int(q["stall"]) / 1000)
                return self.send_raw(rest[cut:])
            return self.reset_connection() if q.get("reset") else None
        if "stall" in q:
            time.sleep(int(q["stall"]) / 1000)
        if "drip" in q:
            for i in range(0, len(rest), 64):
                self.send_raw(rest[i:i + 64])
                time.sleep(int(q["drip"]) / 1000)
            return
        self.send_raw(rest)


class Site(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, data_dir):
        super().__init__(("127.0.0.1", port), Handler)
        self.lock = threading.Lock()
        self.requests = []
        self.turns = {}  # plate -> requests so far, for CHANGING
        self.home = None
        self.data_dir = data_dir

    def home_body(self):
        with self.lock:
            return self.home if self.home is not None else pages.home_page()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file")
    ap.add_argument("--data")
    args = ap.parse_args()
    site = Site(args.port, args.data)
    port = site.server_address[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(port))
        os.replace(args.port_file + ".tmp", args.port_file)
    print("PORT", port, flush=True)
    try:
        site.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
