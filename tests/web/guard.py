#!/usr/bin/env python3
"""The web servers' refusals, through the real programs: foreign Host names (DNS rebinding),
state changes from other origins, oversized requests, paths outside the program's assets,
and the default loopback binding.
usage: guard.py LINECAM_SIM LINECAM_GRAB"""
import os
import socket
import subprocess
import sys

from webtest import deadline, scratch_dir, Program, get_json, request


def raw(url, data):
    """Sends `data` as is; returns the status code of the reply."""
    host, port = url.split('//', 1)[1].rstrip('/').rsplit(':', 1)
    with socket.create_connection((host, int(port)), timeout=10) as s:
        s.sendall(data)
        reply = b''
        while b'\r\n' not in reply:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
    return int(reply.split(b' ', 2)[1])


def bad_addresses(sim_exe, grab_exe, failures):
    """A bad [ADDR:]PORT is a usage error naming option, value and reason, before anything runs."""
    for args, option in (([sim_exe, '--web'], '--web'), ([grab_exe, '--port', '/dev/null', '--serve'], '--serve')):
        for value in ('::1:8080', '65536', 'host:'):
            r = subprocess.run(args + [value], capture_output=True, text=True, timeout=10)
            if r.returncode != 2 or "%s: '%s': " % (option, value) not in r.stderr or r.stdout:
                failures.append('%s %s: exit %d, %r' % (option, value, r.returncode, r.stderr))


def main():
    deadline(100)  # inside ctest's TIMEOUT
    sim_exe, grab_exe = sys.argv[1], sys.argv[2]
    failures = []
    bad_addresses(sim_exe, grab_exe, failures)
    with Program([sim_exe, '--web', '0']) as sim:
        url = sim.url
        hp = url.split('//', 1)[1].rstrip('/')
        port = int(hp.rsplit(':', 1)[1])
        assert hp.startswith('127.0.0.1:'), 'binds loopback by default: ' + url
        knob = {'Content-Type': 'application/json'}
        cases = [
            # (what, method, path, body, extra headers, status wanted)
            ('own address', 'GET', '/api/state', None, {}, 200),
            ('localhost', 'GET', '/api/state', None, {'Host': 'localhost:%d' % port}, 200),
            ('rebinding name', 'GET', '/api/state', None, {'Host': 'attacker.example:%d' % port}, 421),
            ('rebinding name, page', 'GET', '/', None, {'Host': 'attacker.example:%d' % port}, 421),
            ('another port', 'GET', '/api/state', None, {'Host': '127.0.0.1:%d' % (port + 1)}, 421),
            ('no Host', 'GET', '/api/state', None, {'Host': ''}, 421),
            ('same origin', 'POST', '/api/knob', '{"value": 300}', dict(knob, Origin=url.rstrip('/')), 200),
            ('other origin', 'POST', '/api/knob', '{"value": 1}', dict(knob, Origin='http://attacker.example'), 403),
            ('other port origin', 'POST', '/api/knob', '{"value": 1}',
             dict(knob, Origin='http://127.0.0.1:%d' % (port + 1)), 403),
            ('null origin', 'POST', '/api/knob', '{"value": 1}', dict(knob, Origin='null'), 403),
            ('cross-site fetch', 'POST', '/api/reset', '', {'Sec-Fetch-Site': 'cross-site'}, 403),
            ('foreign referer', 'POST', '/api/press', '', {'Referer': 'http://attacker.example/x.html'}, 403),
            ('form post from elsewhere', 'POST', '/api/serial', 'x=\r',
             {'Origin': 'http://attacker.example', 'Content-Type': 'application/x-www-form-urlencoded'}, 403),
            ('oversized body', 'POST', '/api/serial', 'A' * (17 * 1024), {}, 413),
            ('bad knob', 'POST', '/api/knob', '{"value": 5000}', knob, 400),
            ('not JSON', 'POST', '/api/knob', 'value=3', knob, 400),
            ('panel scale', 'GET', '/api/panel.png?scale=2', None, {}, 200),
            ('panel scale with junk', 'GET', '/api/panel.png?scale=2x', None, {}, 400),
            ('panel scale too large', 'GET', '/api/panel.png?scale=5000', None, {}, 400),
            ('unknown route', 'GET', '/api/secret', None, {}, 404),
            ('a source file', 'GET', '/tools/lib/web/server.cpp', None, {}, 404),
            ('dot-dot', 'GET', '/../../../../etc/passwd', None, {}, 404),
            ('encoded dot-dot', 'GET', '/%2e%2e/%2e%2e/etc/passwd', None, {}, 404),
            ('asset name with a directory', 'GET', '/web/sim.js', None, {}, 404),
            ('embedded asset', 'GET', '/sim.js', None, {}, 200),
        ]
        for what, method, path, body, headers, want in cases:
            status, h, reply = request(url, method, path, body, headers)
            if status != want:
                failures.append('%s: %s %s -> %d, wanted %d (%r)' % (what, method, path, status, want, reply[:120]))
            if 'Access-Control-Allow-Origin' in h:
                failures.append('%s: offers CORS' % what)
        state = get_json(url, '/api/state')
        if state['knob'] != 300:
            failures.append('a refused request changed the knob: %d' % state['knob'])
        # Header and request-line limits of the library, and a body that claims to be huge.
        if raw(url, b'GET /api/state HTTP/1.1\r\nHost: ' + hp.encode() + b'\r\nX-Pad: ' + b'a' * 20000 + b'\r\n\r\n') < 400:
            failures.append('a 20 KB header was accepted')
        if raw(url, b'GET /' + b'a' * 20000 + b' HTTP/1.1\r\nHost: ' + hp.encode() + b'\r\n\r\n') < 400:
            failures.append('a 20 KB request line was accepted')
        if raw(url, b'POST /api/serial HTTP/1.1\r\nHost: ' + hp.encode() + b'\r\nContent-Length: 100000000\r\n\r\n') != 413:
            failures.append('a body announced as 100 MB was not refused at once')
        # A second program on the same port is told it is taken (no shared port).
        for exe, args in ((sim_exe, ['--web', str(port)]), (grab_exe, ['--port', '/dev/null', '--serve', str(port)])):
            second = subprocess.run([exe] + args, capture_output=True, text=True, timeout=10)
            if second.returncode != 1 or 'in use' not in second.stderr:
                failures.append('a second server on port %d: exit %d, %r' % (port, second.returncode, second.stderr))
        # Nothing listens on the machine's other addresses.
        try:
            other = socket.gethostbyname(socket.gethostname())
        except OSError:
            other = None
        if other and not other.startswith('127.'):
            try:
                socket.create_connection((other, port), timeout=2).close()
                failures.append('reachable on %s: not bound to loopback only' % other)
            except OSError:
                pass

    # The viewer shares the server: one refusal of each kind shows the guard is on there too.
    work = scratch_dir('linecam-guard-')
    with Program([grab_exe, '--port', os.path.join(work, 'no-such-device'), '--serve', '0']) as grab:
        for what, method, path, headers, want in [
                ('viewer: rebinding name', 'GET', '/api/state', {'Host': 'attacker.example:1'}, 421),
                ('viewer: other origin', 'POST', '/api/settings', {'Origin': 'http://attacker.example'}, 403),
                ('viewer: own page', 'GET', '/', {}, 200)]:
            status, _, reply = request(grab.url, method, path, '{"paused": true}' if method == 'POST' else None, headers)
            if status != want:
                failures.append('%s -> %d, wanted %d' % (what, status, want))
        if get_json(grab.url, '/api/state')['paused']:
            failures.append('the refused request paused the viewer')
    if failures:
        print('\n'.join(failures))
        sys.exit(1)
    print('guard: %d refusals and acceptances as wanted' % (len(cases) + 14))


if __name__ == '__main__':
    main()
