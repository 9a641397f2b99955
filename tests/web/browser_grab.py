#!/usr/bin/env python3
"""linecam-grab --serve in headless Chromium, on the simulated board's pty: the page plots the
frame the board reads out, its CSV export holds that frame, and a board that goes away and
comes back is shown and picked up again.
usage: browser_grab.py LINECAM_SIM LINECAM_GRAB"""
import csv
import io
import os
import sys
import time

from webtest import deadline, scratch_dir, Browser, Program, get_json, need_browser, request, wait_for


def main():
    deadline(160)  # inside ctest's TIMEOUT
    need_browser()
    sim_exe, grab_exe = sys.argv[1], sys.argv[2]
    work = scratch_dir('linecam-grab-web-')
    frame = [(i * 37 + 11) % 1024 for i in range(128)]  # every pixel different
    frame_file = os.path.join(work, 'frame.txt')
    with open(frame_file, 'w') as f:
        f.write('\n'.join(map(str, frame)) + '\n')
    link = os.path.join(work, 'camera')
    sim_args = [sim_exe, '--frame', frame_file, '--pty', '--pty-link', link, '--web', '0', '--speed', '4']

    with Program(sim_args, lines=2) as sim, Program([grab_exe, '--port', link, '--serve', '0']) as grab, \
            Browser() as b:
        board = get_json(sim.url, '/api/frame')['values']
        assert board == frame, 'the simulated board reads out the raw frame'
        b.driver.get(grab.url)
        plotted = wait_for('a frame plotted', lambda: b.el('profile').get_attribute('data-series0'))
        assert [int(v) for v in plotted.split(',')] == board, plotted
        assert b.el('device').get_attribute('data-state') == 'ok'
        assert 'pixel' in b.el('feature').text

        # The export links the page offers: the current frame and the average of 3.
        from selenium.webdriver.common.keys import Keys
        b.el('average').send_keys(Keys.CONTROL, 'a')
        b.el('average').send_keys('3', Keys.ENTER)
        def averaged_three():
            f = get_json(grab.url, '/api/frame')
            if f.get('averaged') == 3:
                return True
            raise AssertionError('averaged %s, field %r, %r' % (f.get('averaged'), b.el('average').get_attribute('value'),
                                                               get_json(grab.url, '/api/state')))
        wait_for('three frames averaged', averaged_three, timeout=20)
        for which in ('current', 'average'):
            href = b.el('export-csv-' + which).get_attribute('href')
            status, headers, body = request(grab.url, path=href.split(grab.url.rstrip('/'), 1)[1])
            assert status == 200 and headers['Content-Type'].startswith('text/csv'), (status, headers)
            rows = list(csv.reader(io.StringIO(body.decode())))
            assert rows[0] == ['time'] + ['p%d' % i for i in range(128)], rows[0]
            assert len(rows) == 2 and [int(v) for v in rows[1][1:]] == frame, (which, rows)
            status, headers, body = request(grab.url, path='/api/export.png?frame=' + which)
            assert status == 200 and body[:4] == b'\x89PNG', (status, headers)

        # Dark frame of the same light: the corrected profile is flat zero, and no feature.
        b.el('dark').click()
        wait_for('the corrected profile', lambda: b.el('profile').get_attribute('data-series2') is not None)
        corrected = get_json(grab.url, '/api/frame')['corrected']
        assert max(corrected) == 0, corrected
        wait_for('no feature on a flat profile', lambda: 'flat' in b.el('feature').text)

        # Pause: no more frames.
        b.el('pause').click()
        wait_for('paused', lambda: get_json(grab.url, '/api/state')['paused'])
        n = get_json(grab.url, '/api/state')['frames']
        time.sleep(1.2)
        assert get_json(grab.url, '/api/state')['frames'] == n
        b.el('pause').click()

        # The board disappears: shown, retried; it comes back: frames again.
        sim.stop()
        wait_for('the device shown gone', lambda: b.el('device').get_attribute('data-state') == 'gone', timeout=20)
        assert grab.proc.poll() is None, 'the viewer keeps running'
        with Program(sim_args, lines=2):
            before = get_json(grab.url, '/api/state')['frames']
            wait_for('frames again', lambda: get_json(grab.url, '/api/state')['frames'] > before, timeout=20)
            wait_for('the device shown ok', lambda: b.el('device').get_attribute('data-state') == 'ok')
    print('browser_grab: ok')


if __name__ == '__main__':
    main()
