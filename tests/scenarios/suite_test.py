#!/usr/bin/env python3
"""Several scenarios in one linecam-sim run: a directory and single files, in parallel; a PASS
or FAIL line each in the order given and a summary line, with --quiet; the JUnit XML a CI
server reads (one test case per scenario, failures with the message and the last serial bytes,
times) and TAP on standard output; files checked before anything runs.
usage: suite_test.py LINECAM_SIM"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

SIM = sys.argv[1]
WORK = tempfile.mkdtemp(prefix='linecam-suite-')
PROMPT = 'Press ENTER to display most recent data from the buffer.'


def scenario(path, name, steps, options=''):
    with open(path, 'w') as f:
        f.write('name: %s\nversion: 1\n%ssteps:\n%s' % (name, options, steps))


def run(*args):
    p = subprocess.run([SIM] + list(args), capture_output=True, text=True, timeout=120, cwd=WORK)
    return p.returncode, p.stdout, p.stderr


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def main():
    d = os.path.join(WORK, 'camera')
    os.mkdir(d)
    scenario(os.path.join(d, 'a-banner.yaml'), 'the banner', '  - wait-serial: "Brexovantur"\n    timeout: 1s\n')
    scenario(os.path.join(d, 'b-prompt.yaml'), 'the prompt', '  - wait-serial: "%s"\n    timeout: 1s\n' % PROMPT)
    scenario(os.path.join(d, 'c-wrong.yaml'), 'a text never sent', '  - wait-serial: "XYZ & <more>"\n    timeout: 300ms\n')
    scenario(os.path.join(d, 'd-limit.yaml'), 'the time limit', '  - wait-serial: "never"\n', 'options: {timeout: 500ms}\n')
    with open(os.path.join(d, 'notes.txt'), 'w') as f:
        f.write('not a scenario\n')
    junit = os.path.join(WORK, 'report.xml')

    status, out, err = run('--scenario', d, '--jobs', '3', '--junit', junit, '--tap', '--quiet')
    check(status == 1, 'a failed scenario fails the run: %d\n%s' % (status, err))
    lines = [l for l in err.splitlines() if re.match(r'linecam-sim: (PASS|FAIL) ', l)]
    check([l.split()[1] for l in lines] == ['PASS', 'PASS', 'FAIL', 'FAIL'], err)
    check(lines[0].startswith('linecam-sim: PASS the banner (%s/a-banner.yaml, ' % d), lines[0])
    check('expected "XYZ & <more>" within 0.300 s' in lines[2], lines[2])
    check('the time limit of 0.500 s was reached' in lines[3], lines[3])
    check(re.search(r'^linecam-sim: 4 scenarios: 2 passed, 2 failed, in [0-9.]+ s \(3 jobs\)$', err, re.M), err)

    # TAP: the plan, then one line per scenario in order, a YAML block for each failure.
    tap = out.splitlines()
    check(tap[:2] == ['TAP version 14', '1..4'], out)
    results = [l for l in tap if re.match(r'(not )?ok \d', l)]
    check(results == ['ok 1 - the banner', 'ok 2 - the prompt', 'not ok 3 - a text never sent',
                      'not ok 4 - the time limit'], out)
    check('  severity: "timed out"' in tap and '  ...' in tap, out)

    # JUnit: one test case per scenario, with its file and time; failures with the message
    # and the serial bytes seen last.
    root = ET.parse(junit).getroot()
    suite = root.find('testsuite')
    check(root.tag == 'testsuites' and suite.get('tests') == '4' and suite.get('failures') == '2', ET.tostring(root))
    cases = suite.findall('testcase')
    check([c.get('name') for c in cases] == ['the banner', 'the prompt', 'a text never sent', 'the time limit'],
          [c.get('name') for c in cases])
    check(all(float(c.get('time')) > 0 and c.get('file').startswith(d) for c in cases), ET.tostring(root))
    check(cases[0].find('failure') is None and cases[1].find('failure') is None, 'passed cases have no failure')
    f = cases[2].find('failure')
    check(f is not None and 'expected "XYZ & <more>"' in f.get('message') and f.get('type') == 'failed', ET.tostring(f))
    check('last serial bytes: "\\r\\n\\r\\nBrexovantur Test Program' in f.text, f.text)
    check(cases[3].find('failure').get('type') == 'timed out', ET.tostring(cases[3]))

    # Files given one by one, and a passing run: status 0, the summary still there with --quiet.
    status, out, err = run('--scenario', os.path.join(d, 'a-banner.yaml'), '--scenario', os.path.join(d, 'b-prompt.yaml'),
                           '--quiet')
    check(status == 0 and out == '', (status, out, err))
    check(re.search(r'^linecam-sim: 2 scenarios: 2 passed, 0 failed, in [0-9.]+ s \(\d+ jobs\)$', err, re.M), err)
    check(err.count('linecam-sim: PASS ') == 2, err)

    # In parallel: three scenarios of a second of real time each take about one second at
    # --jobs 3 (the margin is wide: three in a row take three).
    par = os.path.join(WORK, 'parallel')
    os.mkdir(par)
    for k in range(3):
        scenario(os.path.join(par, '%d.yaml' % k), 'second %d' % k, '  - delay: 1s\n', 'options: {speed: realtime}\n')
    status, out, err = run('--scenario', par, '--jobs', '3', '--junit', junit)
    check(status == 0, err)
    suite = ET.parse(junit).getroot().find('testsuite')
    check(all(float(c.get('time')) >= 0.9 for c in suite.findall('testcase')), ET.tostring(suite))
    check(float(suite.get('time')) < 2.5, 'three 1 s scenarios at --jobs 3 took %s s' % suite.get('time'))

    # Mistakes found before anything runs (status 2, no PASS or FAIL line).
    bad = os.path.join(WORK, 'bad')
    os.mkdir(bad)
    scenario(os.path.join(bad, 'ok.yaml'), 'fine', '  - delay: 1ms\n')
    scenario(os.path.join(bad, 'typo.yaml'), 'typo', '  - wait-serail: "x"\n')
    empty = os.path.join(WORK, 'empty')
    os.mkdir(empty)
    for args, message in [
        (['--scenario', bad], "typo.yaml:4:5: step 1: unknown step 'wait-serail'"),
        (['--scenario', empty], "a directory without *.yaml or *.yml files"),
        (['--scenario', os.path.join(bad, 'ok.yaml'), '--tap', '--junit', '-'], 'standard output carries the TAP'),
        (['--jobs', '2'], 'give --scenario'),
        (['--scenario', d, '--panel', '1s:x.png'], '--panel: one for 4 scenarios'),
    ]:
        status, out, err = run(*args)
        check(status == 2 and message in err and 'PASS' not in err and 'FAIL' not in err, (args, status, err))
    print('suite: ok')


if __name__ == '__main__':
    try:
        main()
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
