#!/usr/bin/env python3
"""linecam-grab --serve against a misbehaving device on a pty: silent, sending garbage, sending
a dump that fails validation, answering properly, held by another program, and disappearing.
Each is shown in the viewer's state; the viewer keeps running and picks up a good device.
usage: grab_faults.py LINECAM_GRAB"""
import fcntl
import os
import select
import subprocess
import sys
import threading
import time

from webtest import deadline, scratch_dir, Program, get_json, wait_for

PROMPT = b'\r\nPress ENTER to display most recent data from the buffer.\r\n'


def dump(frame, break_chart=False):
    out = b'\t'.join(str(v).encode() for v in frame) + b'\r\n\r\n'
    for r in range(1, 9):
        t = (9 - r) * 1023 // 9
        row = bytearray(ord('*') if v > t else ord(' ') for v in frame)
        if break_chart and r == 4:
            row[10] ^= ord('*') ^ ord(' ')
        out += bytes(row) + b'\r\n'
    return out


class FakeCamera(threading.Thread):
    """The master side of a pty; `mode` decides what a CR gets."""

    def __init__(self, master, frame):
        super().__init__(daemon=True)
        self.master, self.frame, self.mode, self.crs = master, frame, 'silent', 0
        self.closed = False

    def run(self):
        while not self.closed:
            r, _, _ = select.select([self.master], [], [], 0.05)
            if not r or self.closed:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            for _ in range(data.count(b'\r')):
                self.crs += 1
                if self.mode == 'garbage':
                    os.write(self.master, b'\x00\xff#noise#' * 40)
                elif self.mode == 'good':
                    os.write(self.master, dump(self.frame) + PROMPT)
                elif self.mode == 'bad-chart':
                    os.write(self.master, dump(self.frame, break_chart=True) + PROMPT)


def main():
    deadline(100)  # inside ctest's TIMEOUT
    grab_exe = sys.argv[1]
    work = scratch_dir('linecam-grab-faults-')
    link = os.path.join(work, 'camera')
    master, slave = os.openpty()
    os.symlink(os.ttyname(slave), link)
    frame = [(i * 8) for i in range(128)]
    cam = FakeCamera(master, frame)
    cam.start()
    # Another program holds the port first (a terminal program's flock): the viewer says who,
    # and takes the port once it is let go.
    holder = subprocess.Popen([sys.executable, '-c', 'import fcntl, os, sys, time\n'
                               'fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n'
                               'fcntl.flock(fd, fcntl.LOCK_EX)\nprint("held", flush=True)\ntime.sleep(60)', link],
                              stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline().strip() == 'held'
    with Program([grab_exe, '--port', link, '--serve', '0', '--timeout', '400ms', '--interval', '100ms']) as grab:
        state = lambda: get_json(grab.url, '/api/state')
        wait_for('the port shown in use', lambda: state()['device'] == 'busy')
        assert 'in use by python3 (pid %d)' % holder.pid in state()['message'], state()['message']
        holder.kill()
        holder.wait()
        holder.stdout.close()
        wait_for('the port taken once free', lambda: state()['device'] not in ('busy', 'connecting'))
    with Program([grab_exe, '--port', link, '--serve', '0', '--timeout', '400ms', '--interval', '100ms']) as grab:
        state = lambda: get_json(grab.url, '/api/state')
        wait_for('a silent device shown', lambda: state()['device'] == 'silent')
        assert cam.crs >= 1, 'the viewer tried waking the device with a CR'

        cam.mode = 'garbage'
        wait_for('garbage shown', lambda: state()['device'] == 'garbage')

        cam.mode = 'good'
        os.write(master, PROMPT)
        wait_for('frames from the good device', lambda: state()['device'] == 'ok' and state()['frames'] >= 2)
        assert get_json(grab.url, '/api/frame')['values'] == frame

        rejected = state()['rejected']
        cam.mode = 'bad-chart'
        wait_for('a rejected dump shown', lambda: state()['rejected'] > rejected and state()['device'] == 'garbage')
        assert 'chart row 4' in state()['message'], state()['message']
        assert get_json(grab.url, '/api/frame')['values'] == frame, 'a rejected dump is not shown as a frame'

        cam.closed = True
        os.close(master)
        wait_for('the device shown gone', lambda: state()['device'] == 'gone')
        os.close(slave)
        os.unlink(link)
        time.sleep(1.2)  # a reopen attempt or two on a missing device
        s = state()
        assert s['device'] == 'gone' and 'trying again' in s['message'], s
        assert grab.proc.poll() is None, 'the viewer keeps running'
        code = grab.stop()
    assert code == 130, 'interrupted: exit status %s' % code
    print('grab_faults: ok')


if __name__ == '__main__':
    main()
