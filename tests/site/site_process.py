"""Starts the fixture site as a child process for a test, and stops it."""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


class SiteProcess:
    """The fixture site on a free loopback port: .url is http://127.0.0.1:PORT. data: a folder of result
    pages by plate (PLATE.html), served before the site's own."""

    def __init__(self, data=None):
        self._tmp = tempfile.TemporaryDirectory()
        port_file = os.path.join(self._tmp.name, "port")
        self._proc = subprocess.Popen([sys.executable, os.path.join(HERE, "fixture_site.py"), "--port-file", port_file,
                                       *(["--data", data] if data else [])], stdout=subprocess.DEVNULL)
        for _ in range(200):
            if os.path.exists(port_file):
                break
            time.sleep(0.05)
        with open(port_file) as f:
            self.url = "http://127.0.0.1:" + f.read().strip()

    def stop(self):
        self._proc.terminate()
        self._proc.wait()
        self._tmp.cleanup()
