#!/usr/bin/env python3
"""DNS rebinding in headless Chromium: a page served under a name that resolves to 127.0.0.1
(here 127.attacker.example, mapped by the browser's resolver rules, and attacker.example) gets
the server's 421 and nothing else: it cannot read the state, turn the knob or type into the
console. The same page under 127.0.0.1 works.
usage: browser_rebinding.py LINECAM_SIM"""
import json
import sys

from webtest import deadline, need_browser, Browser, Program, get_json

NAMES = ('127.attacker.example', 'attacker.example')


def main():
    need_browser()
    deadline(100)  # inside ctest's TIMEOUT
    sim_exe = sys.argv[1]
    failures = []
    rules = ', '.join('MAP %s 127.0.0.1' % n for n in NAMES)
    with Program([sim_exe, '--web', '0']) as sim, Browser(['--host-resolver-rules=' + rules]) as b:
        port = int(sim.url.rstrip('/').rsplit(':', 1)[1])
        before = get_json(sim.url, '/api/state')
        for name in NAMES:
            page = 'http://%s:%d/' % (name, port)
            b.driver.get(page)
            text = b.driver.find_element('tag name', 'body').text
            if '421' not in text and 'does not answer to the host name' not in text:
                failures.append('%s: the page was served: %r' % (name, text[:200]))
            # What a script of that page would do next, from its own origin.
            results = b.driver.execute_async_script('''
                const done = arguments[arguments.length - 1];
                const out = [];
                const post = (path, body) => fetch(path, {method: 'POST', body: body,
                    headers: {'Content-Type': 'application/json'}}).then(r => out.push([path, r.status]));
                fetch('/api/state').then(r => out.push(['/api/state', r.status]))
                  .then(() => post('/api/knob', JSON.stringify({value: 1000})))
                  .then(() => post('/api/serial', '\\r'))
                  .then(() => done(out), e => done(out.concat([['error', String(e)]])));''')
            for path, status in results:
                if status != 421:
                    failures.append('%s: a script of the page got %r for %s' % (name, status, path))
        after = get_json(sim.url, '/api/state')
        if after['knob'] != before['knob']:
            failures.append('the knob moved from %d to %d' % (before['knob'], after['knob']))
        # The real page, under the address it was given, works in the same browser.
        b.driver.get(sim.url)
        b.el('oled')
        state = b.driver.execute_async_script(
            'const done = arguments[arguments.length - 1];'
            'fetch("/api/state").then(r => r.json()).then(done, e => done(String(e)));')
        if not isinstance(state, dict) or 'knob' not in state:
            failures.append('the page under %s could not read its state: %r' % (sim.url, state))
    if failures:
        print('\n'.join(failures))
        sys.exit(1)
    print('rebinding: refused under %s; the page under 127.0.0.1 works' % ', '.join(NAMES))


if __name__ == '__main__':
    main()
