#!/usr/bin/python3
"""linecam-sim's recorders through the real program: --trace, --profile, --coverage and
--timing-report of one run on the Cortex-M3 core read back and checked against each other and
against --stats-json; the trace's window; the host core's trace; the refusals.

    outputs.py LINECAM_SIM ARM_IMAGE

Exit 0: all checks passed; 1: a check failed; 77: no ARM image (make target).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

SIM, IMAGE = sys.argv[1], sys.argv[2]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print('FAIL: ' + what)


def run(args, status=0):
    r = subprocess.run([SIM] + args, capture_output=True, text=True, timeout=120)
    check(r.returncode == status, '%s: status %d, wanted %d; stderr: %s' % (' '.join(args), r.returncode, status, r.stderr))
    return r


def slices(trace, tid):
    return [e for e in trace['traceEvents'] if e.get('ph') == 'X' and e.get('tid') == tid]


def nests(ss):
    """Slices on one track lie apart or one within the other (to the nanosecond)."""
    ss = sorted(ss, key=lambda e: (e['ts'], -e['dur']))
    open_ends = []
    inside = []  # (inner, outer) names
    for s in ss:
        while open_ends and open_ends[-1][0] <= s['ts'] + 1e-3:
            open_ends.pop()
        if open_ends:
            if s['ts'] + s['dur'] > open_ends[-1][0] + 1e-3:
                return False, inside
            inside.append((s['name'], open_ends[-1][1]))
        open_ends.append((s['ts'] + s['dur'], s['name']))
    return True, inside


def main():
    if not os.path.isfile(IMAGE):
        print('no ARM image %s (make target)' % IMAGE)
        return 77
    d = tempfile.mkdtemp(prefix='linecam-observe-')
    try:
        p = lambda n: os.path.join(d, n)
        # Past the splash (10 s), so that the display ticks draw and readouts preempt them; a
        # frame dump at 10.5 s for the UART.
        until = 11.0
        run(['--core', 'arm', '--image', IMAGE, '--until', '%gs' % until, '--quiet', '--at', '10.5s:type:\\r',
             '--trace', p('t.json'), '--profile', p('p.folded'), '--coverage', p('c.info'),
             '--timing-report', p('r.json'), '--stats-json', p('s.json')])
        stats = json.load(open(p('s.json')))
        cycles = stats['cycles_executed']

        trace = json.load(open(p('t.json')))
        ok, inside = nests(slices(trace, 1))
        check(ok, 'handler slices nest')
        check(('Timer0A_Handler', 'Timer0B_Handler') in inside, 'a readout preempts a display tick')
        total = sum(e['args']['cycles'] for e in slices(trace, 1) + slices(trace, 2))
        check(total == cycles, 'trace cycles %d == cycles executed %d' % (total, cycles))
        check(len(slices(trace, 4)) == stats['readouts'], 'one readout slice per readout')
        check(len(slices(trace, 3)) > 0, 'masked windows')
        check(any(e['name'].endswith('write') or 'write' in e['name'] for e in slices(trace, 6)), 'I2C transactions')
        uart = [e for e in trace['traceEvents'] if e.get('tid') == 7 and e.get('ph') == 'i']
        check(len(uart) == stats['serial_bytes'], 'one UART instant per byte sent (%d, %d)' % (len(uart), stats['serial_bytes']))
        counters = {e['name'] for e in trace['traceEvents'] if e.get('ph') == 'C'}
        check({'stack bytes', 'busy %'} <= counters, 'counters')
        # bounded: the size per simulated second at the power-up rate, with a dump
        per_s = os.path.getsize(p('t.json')) / until
        print('trace: %.0f kB per simulated second' % (per_s / 1000))
        check(per_s < 300e3, 'trace size %.0f B/s within 300 kB/s' % per_s)

        total = 0
        for line in open(p('p.folded')):
            stack, n = line.rstrip('\n').rsplit(' ', 1)
            check(stack and ' ' not in stack.split(';')[0], 'profile line %r' % line)
            total += int(n)
        check(total == cycles, 'profile total %d == cycles executed %d' % (total, cycles))
        profile = open(p('p.folded')).read()
        check('\nTimer0A_Handler;ADC_InSeq3 ' in profile, 'the readout calls ADC_InSeq3')

        report = json.load(open(p('r.json')))
        t0a = [h for h in report['handlers'] if h['handler'] == 'Timer0A_Handler']
        check(len(t0a) == 1 and t0a[0]['count'] == stats['readouts'], 'timing report counts the readouts')
        check(report['masked']['cycles']['max'] == stats['max_masked_cycles'], 'the longest masked window, both ways')
        check(report['stack_deepest_bytes'] == stats['stack_high_water_bytes'], 'the deepest stack, both ways')
        text = run(['--core', 'arm', '--image', IMAGE, '--until', '0.2s', '--quiet', '--timing-report', '-']).stdout
        check(text.startswith('handler') and 'Timer0A_Handler' in text, 'the text report on standard output')

        cov = open(p('c.info')).read()
        records = cov.split('end_of_record\n')
        readout = [r for r in records if r.startswith('TN:') and 'app/readout.cpp\n' in r]
        check(len(readout) == 1, 'a record for app/readout.cpp')
        if readout:
            fnda = [l for l in readout[0].splitlines() if l.endswith(',Timer0A_Handler') and l.startswith('FNDA:')]
            check(fnda and int(fnda[0][5:].split(',')[0]) == stats['readouts'], 'Timer0A_Handler entered once per readout')
        genhtml = shutil.which('genhtml')
        if genhtml:
            r = subprocess.run([genhtml, '-q', '-o', p('html'), p('c.info')], capture_output=True, text=True)
            check(r.returncode == 0 and os.path.isfile(p('html/index.html')), 'genhtml takes it: ' + r.stderr)
        else:
            print('genhtml not installed (tools/dev/setup.sh test): not tried')

        # the window: every event within it
        run(['--core', 'arm', '--image', IMAGE, '--until', '0.5s', '--quiet', '--trace', p('w.json'),
             '--trace-from', '200ms', '--trace-until', '300ms'])
        w = json.load(open(p('w.json')))
        timed = [e for e in w['traceEvents'] if e.get('ph') in ('X', 'i', 'C')]
        check(timed, 'events in the window')
        check(all(e['ts'] + e.get('dur', 0) >= 200e3 and e['ts'] <= 300e3 for e in timed), 'only the window')

        # the host core: the board's events, no handlers
        run(['--until', '0.3s', '--quiet', '--trace', p('h.json')])
        h = json.load(open(p('h.json')))
        check(len(slices(h, 4)) > 20 and not slices(h, 1), 'host core: readouts, no handler slices')

        # refusals
        r = run(['--until', '0.1s', '--quiet', '--profile', p('x')], status=2)
        check('needs --core arm' in r.stderr, 'the profile needs the arm core: ' + r.stderr)
        r = run(['--core', 'arm', '--until', '0.1s', '--trace', '-', '--stats-json', '-'], status=2)
        check('standard output' in r.stderr, 'two outputs on standard output: ' + r.stderr)
        r = run(['--core', 'arm', '--until', '0.1s', '--trace', p('t.json'), '--profile', p('t.json')], status=2)
        check(r.stderr != '', 'one file for two outputs')
    finally:
        shutil.rmtree(d, ignore_errors=True)
    print('%d checks failed' % len(failures) if failures else 'all passed')
    return 1 if failures else 0


sys.exit(main())
