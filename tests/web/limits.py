#!/usr/bin/env python3
"""The web servers' limits under abuse from local sockets, through the real programs: host
names that only begin like a loopback address, chunked and huge bodies, a million headers,
slow and silent clients, more event streams than the server keeps, and more typed bytes than
the simulator holds for its serial line. Every loop here is
bounded in count and time, and all traffic goes to 127.0.0.1.
usage: limits.py LINECAM_SIM LINECAM_GRAB"""
import socket
import sys
import time

from webtest import deadline, scratch_dir, Program

MAX_STREAMS = 16  # tools/lib/web/server.h: kMaxStreams


def host_port(url):
    hp = url.split('//', 1)[1].rstrip('/')
    host, port = hp.rsplit(':', 1)
    return hp, host, int(port)


def connect(url, timeout=10):
    _, host, port = host_port(url)
    return socket.create_connection((host, port), timeout=timeout)


def read_status(s, timeout=10):
    """The status code of the reply on socket `s`, or None when it closed without one."""
    s.settimeout(timeout)
    reply = b''
    try:
        while b'\r\n' not in reply:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    if not reply.startswith(b'HTTP/1.1 '):
        return None
    return int(reply.split(b' ', 2)[1])


def ask(url, head, body=b'', timeout=10):
    """Sends one request as raw bytes; its status (or None)."""
    with connect(url, timeout) as s:
        s.sendall(head + body)
        return read_status(s, timeout)


def get_state(url, host=None):
    hp, _, _ = host_port(url)
    return ask(url, b'GET /api/state HTTP/1.1\r\nHost: ' + (host or hp).encode() + b'\r\n\r\n')


def rss_kb(pid):
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    return 0


def flood(url, head, piece, total, failures, what, want):
    """Sends `head`, then `piece` over and over up to `total` bytes or until the server answers
    and closes; the reply must be `want`, long before `total`."""
    sent = 0
    with connect(url) as s:
        s.sendall(head)
        s.settimeout(10)
        try:
            while sent < total:
                s.sendall(piece)
                sent += len(piece)
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            pass
        status = read_status(s)
    if status != want:
        failures.append('%s: status %r, wanted %d' % (what, status, want))
    if sent >= total:
        failures.append('%s: all %d bytes were taken before the refusal' % (what, total))


def hosts(url, failures, who):
    _, _, port = host_port(url)
    for host, want in (('127.attacker.example:%d' % port, 421), ('127.0.0.1.attacker.example:%d' % port, 421),
                       ('127.0.0.9:%d' % port, 200), ('[::1]:%d' % port, 200), ('localhost:%d' % port, 200)):
        status = get_state(url, host)
        if status != want:
            failures.append('%s: Host %s -> %r, wanted %d' % (who, host, status, want))


def bodies_and_headers(sim, failures):
    url = sim.url
    hp, _, _ = host_port(url)
    post = b'POST /api/serial HTTP/1.1\r\nHost: ' + hp.encode() + b'\r\nTransfer-Encoding: chunked\r\n\r\n'
    status = ask(url, post, b'4\r\nabcd\r\n0\r\n\r\n')
    if status != 200:
        failures.append('a small chunked body: %r' % status)
    rss0 = rss_kb(sim.proc.pid)
    # 64 MB offered in chunks of 64 KB: refused once past 16 KB.
    piece = b'10000\r\n' + b'A' * 0x10000 + b'\r\n'
    flood(url, post, piece, 64 << 20, failures, 'a 64 MB chunked body', 413)
    flood(url, post, b'1\r\nA\r\n' * 8192, 16 << 20, failures, 'a chunked body of many 1-byte chunks', 413)
    # A million headers: refused once past the count (64) or the size (16 KB).
    get = b'GET /api/state HTTP/1.1\r\nHost: ' + hp.encode() + b'\r\n'
    flood(url, get, b'X-A: b\r\n' * 10000, 8 << 20, failures, 'a million headers', 431)
    status = ask(url, get + b'X-A: b\r\n' * 64 + b'\r\n')
    if status != 431:
        failures.append('65 headers: %r, wanted 431' % status)
    status = ask(url, get + b'X-A: b\r\n' * 63 + b'\r\n')
    if status != 200:
        failures.append('64 headers: %r, wanted 200' % status)
    # A request the server cannot take says why (not "not found").
    with connect(url) as s:
        s.sendall(b'GET /api/state HTTP/9.9\r\nHost: ' + hp.encode() + b'\r\n\r\n')
        s.settimeout(10)
        reply = b''
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
    if not reply.startswith(b'HTTP/1.1 400 ') or b'not found' in reply or b'HTTP/1.0 or 1.1' not in reply:
        failures.append('a request of HTTP/9.9: %r' % reply[-200:])
    grown = rss_kb(sim.proc.pid) - rss0
    if grown > 16 * 1024:
        failures.append('the refused bodies and headers grew the program by %d KB' % grown)
    return grown


def slow_clients(url, failures, who):
    """40 clients (more than one client may hold) sending a header line a second, and one that
    sends nothing: others are still answered at once; the slow ones get 408 at 10 s, the
    silent one at 5 s."""
    hp, _, _ = host_port(url)
    slow = []
    for _ in range(40):
        s = connect(url)
        s.sendall(b'GET /api/state HTTP/1.1\r\nHost: ' + hp.encode() + b'\r\n')
        slow.append(s)
    silent = connect(url)
    t0 = time.monotonic()
    worst = 0.0
    for i in range(12):
        for s in slow:
            try:
                s.sendall(b'X-Slow-%d: 1\r\n' % i)
            except OSError:
                pass
        start = time.monotonic()
        status = get_state(url)
        worst = max(worst, time.monotonic() - start)
        if status != 200:
            failures.append('%s: with 40 slow clients a request got %r' % (who, status))
        time.sleep(max(0.0, t0 + i + 1 - time.monotonic()))
    if worst > 2.0:
        failures.append('%s: with 40 slow clients a request took %.1f s' % (who, worst))
    statuses = [read_status(s, 2) for s in slow[-10:]]
    if any(st not in (408, None) for st in statuses):
        failures.append('%s: slow clients after 12 s: %r (408 or closed wanted)' % (who, statuses))
    if read_status(silent, 1) != 408:
        failures.append('%s: a silent client was not told 408 after 5 s' % who)
    for s in slow + [silent]:
        s.close()
    return worst


def streams(url, failures, who):
    """More event streams than the server keeps (fewer than one client may open): the first
    ones stream, the rest get 503, and ordinary requests are still answered."""
    hp, _, _ = host_port(url)
    socks, got = [], []
    for _ in range(MAX_STREAMS + 12):
        s = connect(url)
        s.sendall(b'GET /api/events HTTP/1.1\r\nHost: ' + hp.encode() + b'\r\n\r\n')
        socks.append(s)
    for s in socks:
        got.append(read_status(s, 5))
    if got.count(200) != MAX_STREAMS or got.count(503) != 12:
        failures.append('%s: %d event streams asked: %d got 200, %d got 503' %
                        (who, len(socks), got.count(200), got.count(503)))
    start = time.monotonic()
    status = get_state(url)
    if status != 200 or time.monotonic() - start > 2.0:
        failures.append('%s: with the event streams full, a request got %r in %.1f s' %
                        (who, status, time.monotonic() - start))
    for s in socks:
        s.close()
    # Closed pages free their places within a second.
    time.sleep(1.5)
    again = connect(url)
    again.sendall(b'GET /api/events HTTP/1.1\r\nHost: ' + hp.encode() + b'\r\n\r\n')
    if read_status(again, 5) != 200:
        failures.append('%s: the places of closed event streams were not freed' % who)
    again.close()


def typed_queue(url, failures):
    """The typed bytes held for the line are bounded as the pty's (256): with the board paused
    nothing drains, so what fits is taken, what does not is refused whole (429), more than 256
    at once is 413; once the board runs they drain and are taken again."""
    hp, _, _ = host_port(url)

    def post(path, body):
        """The status and the whole reply."""
        with connect(url) as s:
            s.sendall(b'POST ' + path + b' HTTP/1.1\r\nHost: ' + hp.encode() + b'\r\nContent-Length: ' +
                      str(len(body)).encode() + b'\r\nConnection: close\r\n\r\n' + body)
            reply = b''
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        status = int(reply.split(b' ', 2)[1]) if reply.startswith(b'HTTP/1.1 ') else None
        return status, reply.split(b'\r\n\r\n', 1)[-1][:300]

    # What was typed before (the chunked body above, at power-up, before the firmware enabled
    # its receiver) is through once the board has run a while.
    end = time.monotonic() + 10
    while time.monotonic() < end:
        status, reply = post(b'/api/command', b'time')
        if status == 200 and float(reply.split(b'simulated time ')[1].split(b' ')[0]) >= 0.5:
            break
        time.sleep(0.05)
    steps = (
        (b'/api/pacing', b'{"mode": "paused"}', 200),
        (b'/api/serial', b'a' * 200, 200),
        (b'/api/serial', b'b' * 57, 429),        # 257 would be held
        (b'/api/command', b'type ' + b'c' * 56, 200),  # exactly 256
        (b'/api/serial', b'd', 429),
        (b'/api/serial', b'e' * 257, 413),
        (b'/api/pacing', b'{"mode": "realtime"}', 200),
    )
    for path, body, want in steps:
        status, reply = post(path, body)
        if status != want:
            failures.append('typed queue: %d bytes to %s -> %r, wanted %d: %r' % (len(body), path.decode(), status, want, reply))
    # 256 bytes take 22 ms of line time; in real time they are through well within a second.
    end = time.monotonic() + 5
    status = None
    while time.monotonic() < end and status != 200:
        time.sleep(0.1)
        status, _ = post(b'/api/serial', b'f' * 256)
    if status != 200:
        failures.append('typed queue: the backlog never drained (last %r)' % status)


def main():
    deadline(100)  # inside ctest's TIMEOUT
    sim_exe, grab_exe = sys.argv[1], sys.argv[2]
    failures = []
    with Program([sim_exe, '--web', '0']) as sim:
        hosts(sim.url, failures, 'sim')
        grown = bodies_and_headers(sim, failures)
        typed_queue(sim.url, failures)
        streams(sim.url, failures, 'sim')
        worst = slow_clients(sim.url, failures, 'sim')
    work = scratch_dir('linecam-limits-')
    with Program([grab_exe, '--port', work + '/no-such-device', '--serve', '0']) as grab:
        hosts(grab.url, failures, 'grab')
        streams(grab.url, failures, 'grab')
    if failures:
        print('\n'.join(failures))
        sys.exit(1)
    print('limits: held; refused bodies and headers grew the simulator by %d KB; with 40 slow clients the '
          'slowest request took %.2f s' % (grown, worst))


if __name__ == '__main__':
    main()
