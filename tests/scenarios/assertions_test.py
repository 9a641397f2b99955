#!/usr/bin/env python3
"""Checks without golden files, on both cores: expect-frame's measures, expect-panel-text,
take-screenshot's region, as scenario steps and as command-line options; their failures give what was measured against what was asked; the
run's time limit names what it waited for; --panel past the end of a checked run is refused
before it runs; --scale applies to screenshots. The arm core runs when its image is there.
usage: assertions_test.py LINECAM_SIM ARM_IMAGE"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

SIM, ELF = sys.argv[1], sys.argv[2]
WORK = tempfile.mkdtemp(prefix='linecam-assert-')
DUMP = '  - wait-serial: "Press ENTER"\n    timeout: 1s\n  - write-serial: "\\r"\n'


def scenario(name, steps, options=''):
    path = os.path.join(WORK, name + '.yaml')
    with open(path, 'w') as f:
        f.write('name: %s\nversion: 1\n%ssteps:\n%s' % (name, options, steps))
    return path


def run(core, *args):
    p = subprocess.run([SIM, '--core', core] + (['--image', ELF] if core == 'arm' else []) + list(args),
                       capture_output=True, text=True, timeout=120, cwd=WORK)
    return p.returncode, p.stderr


def check(cond, what):
    if not cond:
        raise AssertionError(what)


DUMP_AT_1S = ['--at', '1s:type:\\r']
# (arguments, exit status, texts the message holds)
OPTION_CASES = [
    (DUMP_AT_1S + ['--expect-frame', 'centroid: [60, 68], peak: [55, 72], width: [10, 30], timeout: 2s'], 0, []),
    (DUMP_AT_1S + ['--expect-frame', '0.5s:centroid: [10, 20], mean: [0, 1]'], 1,
     ["--expect-frame '0.5s:centroid: [10, 20], mean: [0, 1]': expected the dump's measures in range; seen centroid 6",
      ' not in [10, 20]; mean ']),
    # Each takes a dump of its own, the later one after its time: the spot, then the flat light.
    (DUMP_AT_1S + ['--at', '2s:scene:flat', '--at', '3s:type:\\r', '--expect-frame', 'min: [0, 100]',
                   '--expect-frame', '2.5s:min: [400, 600]'], 0, []),
    (DUMP_AT_1S + ['--at', '2s:scene:flat', '--at', '3s:type:\\r', '--expect-frame', 'min: [400, 600]'], 1,
     ['seen min ']),
    (['--expect-frame', 'centroid: [0, 127], timeout: 300ms'], 1, ['expected a frame dump within 0.300 s; seen none']),
    (['--expect-panel-text', '{text: "7%", column: 77, row: 1, timeout: 11s}'], 0, []),
    (['--expect-panel-text', '11s:7%'], 0, []),
    (['--expect-panel-text', '5s:7%'], 1, ["--expect-panel-text '5s:7%': expected \"7%\" on the panel; seen row 0 reads"]),
    (['--at', '10.6s:knob:512', '--at', '10.7s:press', '--expect-panel-text', '11s:{text: "50%", timeout: 500ms}'], 0, []),
    (['--take-screenshot', '11s:compare-with: seven.png, region: [65, 8, 30, 8]'], 0, []),
    (['--take-screenshot', '11s:compare-with: seven.png, region: [0, 0, 64, 16]'], 1,
     ["--take-screenshot '11s:compare-with: seven.png, region: [0, 0, 64, 16]': expected the panel equal to seven.png "
      "in the region [0, 0, 64, 16]; seen "]),
    (['--expect-panel-text', '{text: "never shown", timeout: 10min}', '--timeout', '500ms'], 42,
     ['--expect-panel-text \'{text: "never shown", timeout: 10min}\' waiting for "never shown" on the panel']),
]


def main():
    cores = ['host'] + (['arm'] if os.path.exists(ELF) else [])
    cases = [
        # (scenario steps, exit status, texts the message holds)
        ('measures-pass', DUMP + '  - expect-frame: {centroid: [60, 68], peak: [55, 72], width: [10, 30], '
         'min: [0, 120], max: [500, 1023], mean: [50, 300], timeout: 500ms}\n', 0, []),
        ('measures-fail', DUMP + '  - expect-frame: {centroid: [10, 20], mean: [0, 1], max: [0, 1023], timeout: 500ms}\n', 1,
         ['expected the dump\'s measures in range; seen centroid 6', ' not in [10, 20]; mean ', ' not in [0, 1] (dump at ']),
        ('flat-no-feature', '  - set-light: {scene: flat}\n' + DUMP + '  - expect-frame: {centroid: [0, 127]}\n', 1,
         ['centroid: no feature (the frame is flat) where [0, 127] was asked']),
        ('text-pass', '  - expect-panel-text: {text: "Test Program", timeout: 1s}\n', 0, []),
        ('text-at-wrong-place', '  - expect-panel-text: {text: "Test Program", column: 3, row: 0, timeout: 1s}\n', 1,
         ['expected "Test Program" on the panel at column 3, row 0 within 1.000 s; seen row 0 reads "']),
        ('text-never', '  - delay: 10.5s\n  - expect-panel-text: {text: "99%", timeout: 300ms}\n', 1,
         ['expected "99%" on the panel within 0.300 s; seen row 0 reads "', '?", row 1 reads "', '?     7%"']),
        ('region-pass', '  - delay: 11s\n  - take-screenshot: {compare-with: %s, region: [65, 8, 30, 8]}\n'
         % os.path.join(WORK, 'seven.png'), 0, []),
        ('region-fail', '  - delay: 11s\n  - take-screenshot: {compare-with: %s, region: [0, 0, 64, 16]}\n'
         % os.path.join(WORK, 'seven.png'), 1, ['in the region [0, 0, 64, 16]; seen ', ' different pixels']),
        ('limit-names-text', '  - wait-serial: "never sent"\n', 42,
         ['the time limit of 0.500 s was reached in step 1 (wait-serial', 'waiting for "never sent" on the serial port']),
        ('limit-names-panel-text', '  - expect-panel-text: {text: "never shown", timeout: 10min}\n', 42,
         ['waiting for "never shown" on the panel']),
    ]
    for core in cores:
        # A reference of the exposure text under the edge light: the bar graph differs from
        # the spot's, the text does not.
        status, err = run(core, '--until', '11s', '--quiet', '--scene', 'edge', '--panel', '11s:seven.png')
        check(status == 0, err)
        for name, steps, want_status, texts in cases:
            path = scenario(name, steps, 'options: {timeout: 500ms}\n' if name.startswith('limit') else '')
            status, err = run(core, '--scenario', path, '--quiet')
            check(status == want_status, '%s on %s: status %d, expected %d\n%s' % (name, core, status, want_status, err))
            for t in texts:
                check(t in err, '%s on %s: %r not in\n%s' % (name, core, t, err))

        # The same checks as command-line options: the step's words after an optional "T:".
        for args, want_status, texts in OPTION_CASES:
            status, err = run(core, '--quiet', *args)
            check(status == want_status, '%s on %s: status %d, expected %d\n%s' % (args, core, status, want_status, err))
            for t in texts:
                check(t in err, '%s on %s: %r not in\n%s' % (args, core, t, err))

        # --scale applies to a scenario's screenshots.
        path = scenario('scaled', '  - take-screenshot: {save-to: %s}\n' % os.path.join(WORK, 'shot.png'))
        status, err = run(core, '--scenario', path, '--quiet', '--scale', '4')
        with open(os.path.join(WORK, 'shot.png'), 'rb') as f:
            check(status == 0 and struct.unpack('>II', f.read()[16:24]) == (384, 64), err)

        # A --panel past the end of a checked run: refused before the run; one the checks end
        # before: not taken, said so, status 5.
        path = scenario('short', '  - delay: 1s\n')
        status, err = run(core, '--scenario', path, '--quiet', '--panel', '40s:late.png')
        check(status == 2 and "--panel: '40s:late.png': after the end of the run at 30.000 s (--timeout" in err, err)
        status, err = run(core, '--scenario', path, '--quiet', '--panel', '5s:late.png')
        check(status == 5 and "panel image at 5.000 s not taken: 'late.png': the checks were decided at 1." in err, err)
        check(not os.path.exists(os.path.join(WORK, 'late.png')), 'no picture of a time never reached')

    # Mistakes in the file, before the run.
    for steps, message in [
        ('  - expect-frame: {centroid: [70, 60]}\n', 'expect-frame): centroid: [70, 60]: low above high'),
        ('  - expect-frame: {centroid: 64}\n', 'centroid: expected a range [low, high]'),
        ('  - expect-frame: {timeout: 1s}\n', 'give file, or a range of centroid, peak, width, min, max or mean'),
        ('  - expect-frame: {spread: [1, 2]}\n', "unknown key 'spread'"),
        ('  - expect-panel-text: {text: "x", row: 2}\n', 'row: 2 is out of range 0..1'),
        ('  - expect-panel-text: {text: "too long", column: 60}\n', '8 characters do not fit on the panel from there'),
        ('  - take-screenshot: {save-to: a.png, region: [0, 0, 10, 10]}\n', 'region: what compare-with compares'),
        ('  - take-screenshot: {compare-with: seven.png, region: [90, 0, 10, 4]}\n', 'region: width: 10 is out of range 1..6'),
    ]:
        status, err = run('host', '--scenario', scenario('bad', steps), '--quiet')
        check(status == 2 and message in err, (steps, status, err))
    # ... and in an option's value, before the run, in the step parser's words.
    for args, message in [
        (['--expect-frame', 'centroid: [70, 60]'], "--expect-frame: 'centroid: [70, 60]': expect-frame: centroid: [70, 60]: low above high"),
        (['--expect-frame', 'centroid: [1'], "--expect-frame: 'centroid: [1': "),
        (['--expect-frame', '40s:min: [0, 1]'], "'40s:min: [0, 1]': begins at 40.000 s, not before the end of the run at 30.000 s"),
        (['--expect-panel-text', '{text: "x", row: 2}'], 'row: 2 is out of range 0..1'),
        (['--take-screenshot', '1s:save-to: a.png'], 'give compare-with'),
        (['--take-screenshot', '1s:compare-with: seven.png, save-to: seven.png'], 'seven.png'),
    ]:
        status, err = run('host', '--quiet', *args)
        check(status == 2 and message in err, (args, status, err))
    print('assertions: ok (%s)' % ', '.join(cores))


if __name__ == '__main__':
    try:
        main()
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
