#!/usr/bin/env python3
"""The page's single step ends on every board: on the camera's firmware after one readout, and
on an image that reads nothing out (a reset handler that loops on itself) after its bound of
simulated time, paused and said so, instead of running at full speed for ever.
usage: step.py LINECAM_SIM"""
import os
import struct
import sys
import time

from webtest import deadline, scratch_dir, Program, get_json, post_json

SP, RESET = 0x20001000, 0x40  # the stack's top; the reset handler, past the vector table


def looping_image(path):
    """An ARM ELF: a vector table whose reset handler is `b .`, and the ExposureString the
    page reads, in SRAM; nothing else, so no readout ever happens."""
    flash = struct.pack('<II', SP, RESET | 1) + b'\0' * (RESET - 8) + b'\xfe\xe7'
    names = b'\0ExposureString\0'
    symbols = b'\0' * 16 + struct.pack('<IIIBBH', 1, 0x20000000, 6, 0x11, 0, 1)
    ph_at = 52
    flash_at = ph_at + 32
    sym_at = (flash_at + len(flash) + 3) & ~3
    str_at = sym_at + len(symbols)
    sh_at = (str_at + len(names) + 3) & ~3
    ehdr = (b'\x7fELF\x01\x01\x01' + b'\0' * 9 +
            struct.pack('<HHIIIIIHHHHHH', 2, 40, 1, RESET | 1, ph_at, sh_at, 0x05000000, 52, 32, 1, 40, 3, 0))
    phdr = struct.pack('<IIIIIIII', 1, flash_at, 0, 0, len(flash), len(flash), 5, 4)
    shdrs = (b'\0' * 40 +
             struct.pack('<IIIIIIIIII', 0, 2, 0, 0, sym_at, len(symbols), 2, 1, 4, 16) +
             struct.pack('<IIIIIIIIII', 0, 3, 0, 0, str_at, len(names), 0, 0, 1, 0))
    f = bytearray(ehdr + phdr + flash)
    f += b'\0' * (sym_at - len(f)) + symbols + names
    f += b'\0' * (sh_at - len(f)) + shdrs
    with open(path, 'wb') as out:
        out.write(f)


def step(args, failures, what, want_readouts):
    with Program(args) as prog:
        get_json(prog.url, '/api/state')
        post_json(prog.url, '/api/step')
        end = time.monotonic() + 30
        state = get_json(prog.url, '/api/state')
        while state['stepping'] and time.monotonic() < end:
            time.sleep(0.05)
            state = get_json(prog.url, '/api/state')
        before = state['simulated_s']
        time.sleep(0.3)
        after = get_json(prog.url, '/api/state')
        prog.stop()
        err = prog.proc.stderr.read()
    if state['stepping']:
        failures.append('%s: the step did not end within 30 s (simulated %.3f s)' % (what, state['simulated_s']))
        return
    if after['simulated_s'] != before or state['pacing'] != 'paused':
        failures.append('%s: not paused after the step: %r' % (what, after))
    if (state['readouts'] > 0) != want_readouts:
        failures.append('%s: %d readouts' % (what, state['readouts']))
    if not want_readouts and 'without a readout' not in err:
        failures.append('%s: the bound is not said: %r' % (what, err[-300:]))


def main():
    deadline(100)
    sim_exe = sys.argv[1]
    failures = []
    step([sim_exe, '--web', '0'], failures, 'the host core', True)
    looping = os.path.join(scratch_dir('linecam-step-'), 'loop.elf')
    looping_image(looping)
    step([sim_exe, '--core', 'arm', '--image', looping, '--web', '0'], failures, 'an image without readouts', False)
    if failures:
        print('\n'.join(failures))
        sys.exit(1)
    print('step: ends on both boards')


if __name__ == '__main__':
    main()
