"""Helpers for the web front end's tests: the programs under test, HTTP, headless Chromium,
and the panel PNG."""
import atexit
import http.client
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

SKIP = 77  # ctest's SKIP_RETURN_CODE
DUMP_LINE = re.compile(r'^(\d{1,4}\t){127}\d{1,4}$', re.M)  # the numbers line of a frame dump


class Overtime(Exception):
    pass


def scratch_dir(prefix):
    """A temporary directory removed when the test ends."""
    d = tempfile.mkdtemp(prefix=prefix)
    atexit.register(shutil.rmtree, d, True)
    return d


def deadline(seconds):
    """Fails the test after `seconds` with an exception, inside ctest's own time-out, so that
    the with-blocks still end the browser and the programs instead of leaving them behind."""
    def expire(*_):
        raise Overtime('still running after %d s' % seconds)
    signal.signal(signal.SIGALRM, expire)
    signal.alarm(seconds)


class Program:
    """A program that prints its URL (or URLs, pty paths) on its first lines of stdout."""

    def __init__(self, args, lines=1):
        self.args = args
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = []
        for _ in range(lines):
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError('%s ended early: %s' % (args[0], self.proc.stderr.read()))
            self.lines.append(line.strip())
        self.url = next(l for l in self.lines if l.startswith('http://'))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def request(url, method='GET', path='/', body=None, headers=None):
    """(status, headers dict, body bytes). `headers` replace the defaults (Host included)."""
    host_port = url.split('//', 1)[1].rstrip('/')
    host, port = host_port.rsplit(':', 1)
    conn = http.client.HTTPConnection(host.strip('[]'), int(port), timeout=10)
    h = {'Host': host_port}
    h.update(headers or {})
    conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
    for k, v in h.items():
        conn.putheader(k, v)
    data = body.encode() if isinstance(body, str) else body
    if data is not None:
        conn.putheader('Content-Length', str(len(data)))
    conn.endheaders(data)
    r = conn.getresponse()
    out = (r.status, dict(r.getheaders()), r.read())
    conn.close()
    return out


def get_json(url, path):
    status, _, body = request(url, path=path)
    assert status == 200, (path, status, body)
    return json.loads(body)


def post_json(url, path, obj=None):
    status, _, body = request(url, 'POST', path, json.dumps(obj) if obj is not None else '',
                              {'Content-Type': 'application/json'})
    assert status == 200, (path, status, body)
    return json.loads(body)


def wait_for(what, fn, timeout=30.0, every=0.05):
    """Polls fn until it returns something true; fails naming `what` after `timeout` s."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            last = fn()
            if last:
                return last
        except Exception as e:  # a page element not there yet, a request in flight
            last = e
        time.sleep(every)
    raise AssertionError('timed out waiting for %s (last: %r)' % (what, last))


def grey_png(data):
    """(width, height, rows of bytes) of an 8-bit greyscale, non-interlaced PNG."""
    assert data[:8] == b'\x89PNG\r\n\x1a\n'
    pos, idat, width, height = 8, b'', 0, 0
    while pos < len(data):
        n, kind = struct.unpack('>I4s', data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + n]
        if kind == b'IHDR':
            width, height, depth, colour, _, _, interlace = struct.unpack('>IIBBBBB', chunk)
            assert (depth, colour, interlace) == (8, 0, 0)
        elif kind == b'IDAT':
            idat += chunk
        pos += 12 + n
    raw = zlib.decompress(idat)
    rows, prev = [], bytearray(width)
    for y in range(height):
        f, line = raw[y * (width + 1)], bytearray(raw[y * (width + 1) + 1:(y + 1) * (width + 1)])
        for x in range(width):
            a = line[x - 1] if x else 0
            b, c = prev[x], (prev[x - 1] if x else 0)
            if f == 1: line[x] = (line[x] + a) & 255
            elif f == 2: line[x] = (line[x] + b) & 255
            elif f == 3: line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, rows


class Browser:
    """Headless Chromium through chromedriver, with a fresh profile."""

    def __init__(self, extra_args=()):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        self.profile = tempfile.mkdtemp(prefix='linecam-chromium-')
        opts = webdriver.ChromeOptions()
        for a in ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                  '--disable-component-update', '--disable-sync', '--window-size=1400,1000',
                  '--user-data-dir=' + self.profile] + list(extra_args):
            opts.add_argument(a)
        if os.geteuid() == 0:
            opts.add_argument('--no-sandbox')  # Chromium refuses to run as root with its sandbox
        opts.page_load_strategy = 'eager'  # the event stream never ends: do not wait for it
        opts.binary_location = shutil.which('chromium') or '/usr/bin/chromium'
        self.driver = webdriver.Chrome(service=Service(shutil.which('chromedriver') or '/usr/bin/chromedriver'),
                                       options=opts)
        self.driver.set_page_load_timeout(20)
        self.driver.set_script_timeout(10)

    def el(self, testid):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.CSS_SELECTOR, '[data-testid="%s"]' % testid)

    def quit(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.quit()


def need_browser():
    """Exits with SKIP when headless Chromium cannot be driven here."""
    missing = [p for p in ('chromium', 'chromedriver') if not shutil.which(p)]
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append('python3-selenium')
    if missing:
        print('skipped: not installed: %s (tools/dev/setup.sh test)' % ', '.join(missing))
        sys.exit(SKIP)
