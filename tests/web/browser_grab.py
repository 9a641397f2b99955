#!/usr/bin/env python3
"""linecam-grab --serve in headless Chromium, on the simulated board's pty: the page plots the
frame the board reads out; exports hold it with their metadata, the CSV and the PNG of one
export from the same frame; the achieved rate, the saturation marker, the cursor, zoom, the
trend and the waterfall show what came in; a recording holds every frame; a dark frame saved
and loaded back corrects as the one taken; a second grabber is refused while the viewer holds
the port; and a board that goes away and comes back is shown and picked up again.
usage: browser_grab.py LINECAM_SIM LINECAM_GRAB [SCREENSHOT_DIR]"""
import csv
import io
import os
import struct
import subprocess
import sys
import time
import zlib

from webtest import deadline, scratch_dir, Browser, Program, get_json, need_browser, request, wait_for


def csv_rows(body):
    """(notes, rows) of one of the tool's CSVs: the '# ' lines, then the header and rows."""
    text = body.decode()
    notes = [l[2:] for l in text.splitlines() if l.startswith('# ')]
    rows = list(csv.reader(io.StringIO('\n'.join(l for l in text.splitlines() if not l.startswith('#')))))
    return notes, rows


def png_text(data):
    """The tEXt chunks of a PNG as a dict, each chunk's CRC checked."""
    assert data[:8] == b'\x89PNG\r\n\x1a\n'
    pos, out = 8, {}
    while pos < len(data):
        n, kind = struct.unpack('>I4s', data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        crc, = struct.unpack('>I', data[pos + 8 + n:pos + 12 + n])
        assert crc == zlib.crc32(kind + body), 'bad CRC in %r' % kind
        if kind == b'tEXt':
            k, v = body.split(b'\0', 1)
            out[k.decode()] = v.decode('latin-1')
        pos += 12 + n
    return out


def note(notes, key):
    return next(n.split(': ', 1)[1] for n in notes if n.startswith(key + ': '))


def main():
    deadline(160)  # inside ctest's TIMEOUT
    need_browser()
    sim_exe, grab_exe = sys.argv[1], sys.argv[2]
    shots = sys.argv[3] if len(sys.argv) > 3 else None
    work = scratch_dir('linecam-grab-web-')
    frame = [(i * 37 + 11) % 1024 for i in range(128)]  # every pixel different ...
    frame[100:103] = [1023, 1023, 1023]                   # ... but three at full scale
    frame_file = os.path.join(work, 'frame.txt')
    with open(frame_file, 'w') as f:
        f.write('\n'.join(map(str, frame)) + '\n')
    link = os.path.join(work, 'camera')
    records = os.path.join(work, 'records')
    os.mkdir(records)
    sim_args = [sim_exe, '--frame', frame_file, '--pty', '--pty-link', link, '--web', '0', '--speed', '4']

    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys
    with Program(sim_args, lines=2) as sim, \
            Program([grab_exe, '--port', link, '--serve', '0', '--interval', '100ms', '--record-dir', records]) as grab, \
            Browser() as b:
        board = get_json(sim.url, '/api/frame')['values']
        assert board == frame, 'the simulated board reads out the raw frame'
        b.driver.get(grab.url)
        plotted = wait_for('a frame plotted', lambda: b.el('profile').get_attribute('data-series0'))
        assert [int(v) for v in plotted.split(',')] == board, plotted
        assert b.el('device').get_attribute('data-state') == 'ok'
        assert 'pixel' in b.el('feature').text

        # The port is the viewer's: a capture beside it is refused, naming the viewer.
        other = subprocess.run([grab_exe, '--port', link, '--count', '1', '--timeout', '1s'], capture_output=True,
                               text=True, timeout=20)
        assert other.returncode == 1, other
        assert 'in use by linecam-grab (pid %d)' % grab.proc.pid in other.stderr, other.stderr

        # The rate achieved beside the one asked for, as the frames counted over 2 s give it.
        wait_for('the achieved rate', lambda: b.el('achieved').get_attribute('data-hz'))
        n0, t0 = get_json(grab.url, '/api/state')['frames'], time.monotonic()
        time.sleep(2)
        n1, t1 = get_json(grab.url, '/api/state')['frames'], time.monotonic()
        hz, text = b.driver.execute_script('const e = arguments[0]; return [e.dataset.hz, e.textContent];', b.el('achieved'))
        achieved, counted = float(hz), (n1 - n0) / (t1 - t0)
        assert abs(achieved - counted) < 0.3 * counted, (achieved, counted)
        assert 'achieved %.2f/s' % achieved in text, (hz, text)

        # Saturation: the three pixels at 1023 are marked and named.
        assert b.el('profile').get_attribute('data-saturated') == '100,101,102'
        assert 'saturated: 3 pixels at 1023 (100..102)' in b.el('saturation').text, b.el('saturation').text

        # The cursor reads the pixel under the mouse; a drag zooms, "whole line" undoes it.
        canvas = b.el('profile')
        width = canvas.size['width']
        left, right = 44 * width / 760, (760 - 8) * width / 760  # the plot's margins, scaled
        def at(pixel, x0=0, x1=127):  # an offset from the canvas's centre
            return int(left + (pixel - x0) / (x1 - x0) * (right - left) - width / 2)
        ActionChains(b.driver).move_to_element_with_offset(canvas, at(40), 0).perform()
        text = wait_for('the cursor readout', lambda: b.el('cursor').text if b.el('cursor').text.startswith('pixel') else None)
        pixel = int(text.split()[1].rstrip(':'))
        assert abs(pixel - 40) <= 1 and text.startswith('pixel %d: frame %d' % (pixel, frame[pixel])), text
        ActionChains(b.driver).move_to_element_with_offset(canvas, at(20), 0).click_and_hold() \
            .move_to_element_with_offset(canvas, at(60), 10).release().perform()
        x0, x1 = int(canvas.get_attribute('data-x0')), int(canvas.get_attribute('data-x1'))
        assert abs(x0 - 20) <= 1 and abs(x1 - 60) <= 1, (x0, x1)
        # Closer still, and the counts fitted to what is in view: pixels 21..24 read 788..899.
        ActionChains(b.driver).move_to_element_with_offset(canvas, at(21, x0, x1), 0).click_and_hold() \
            .move_to_element_with_offset(canvas, at(24, x0, x1), 10).release().perform()
        assert (canvas.get_attribute('data-x0'), canvas.get_attribute('data-x1')) == ('21', '24')
        b.el('zoom-fit').click()
        wait_for('counts fitted', lambda: 740 < int(canvas.get_attribute('data-y0')) < 788 and
                 899 < int(canvas.get_attribute('data-y1')) < 950)
        if shots:
            b.driver.save_screenshot(os.path.join(shots, 'grab-zoomed.png'))
        b.el('zoom-reset').click()
        b.el('zoom-fit').click()
        assert (canvas.get_attribute('data-x0'), canvas.get_attribute('data-x1')) == ('0', '127')

        # The trend and the waterfall grow with the frames and show the newest.
        wait_for('ten frames in the trend', lambda: int(b.el('trend').get_attribute('data-points')) >= 10)
        f = get_json(grab.url, '/api/frame')['feature']
        last = b.el('trend').get_attribute('data-last').split(',')
        assert abs(float(last[0]) - f['centroid']) < 0.01 and abs(float(last[1]) - f['width']) < 0.01, (last, f)
        assert int(b.el('waterfall').get_attribute('data-rows')) >= 10
        assert [int(v) for v in b.el('waterfall').get_attribute('data-top').split(',')] == frame

        # Exports: the exposure and the averaging are in their notes, and the CSV and the PNG
        # of one export are the same frame.
        b.el('exposure').send_keys('50%', Keys.ENTER)
        wait_for('the exposure taken', lambda: get_json(grab.url, '/api/state')['exposure'] == '50%')
        b.el('average').send_keys(Keys.CONTROL, 'a')
        b.el('average').send_keys('3', Keys.ENTER)
        wait_for('three frames averaged', lambda: get_json(grab.url, '/api/frame').get('averaged') == 3, timeout=20)
        time.sleep(0.5)  # a frame or two more, so that the links name a frame averaged
        for which in ('current', 'average'):
            # Both links at one moment, as the page's export button clicks them.
            csv_href, png_href = b.driver.execute_script(
                'const q = function (id) { return document.querySelector(\'[data-testid="\' + id + \'"]\').href; };'
                'return [q("export-csv-" + arguments[0]), q("export-png-" + arguments[0])];', which)
            n = csv_href.split('at=')[1]
            assert png_href.split('at=')[1] == n, (csv_href, png_href)
            time.sleep(0.3)  # newer frames arrive meanwhile: the export is still frame n
            status, headers, body = request(grab.url, path=csv_href.split(grab.url.rstrip('/'), 1)[1])
            assert status == 200 and headers['Content-Type'].startswith('text/csv'), (status, headers)
            notes, rows = csv_rows(body)
            assert rows[0] == ['time'] + ['p%d' % i for i in range(128)], rows[0]
            assert len(rows) == 2 and [int(v) for v in rows[1][1:]] == frame, (which, rows)
            assert note(notes, 'frame').startswith(n + ' '), notes
            assert note(notes, 'frames averaged') == ('1' if which == 'current' else '3'), notes
            assert note(notes, 'exposure') == '50%' and note(notes, 'dark frame') == 'not applied', notes
            assert note(notes, 'time').startswith(rows[1][0]), (notes, rows[1][0])
            assert note(notes, 'saturated (1023)') == '3 (pixels 100..102)', notes
            status, headers, body = request(grab.url, path=png_href.split(grab.url.rstrip('/'), 1)[1])
            assert status == 200 and body[:4] == b'\x89PNG', (status, headers)
            text = png_text(body)
            assert ('frame %s, %s' % (n, rows[1][0])) in text['Title'], text
            assert 'exposure 50%' in text['Title'] and 'frames averaged: ' in text['Description'], text
        status, _, body = request(grab.url, path='/api/export.csv?frame=average&at=999999')
        assert status == 410, (status, body)

        # Recording: every frame from start to stop, in a file of its own.
        b.el('record').click()
        wait_for('five frames recorded', lambda: (get_json(grab.url, '/api/state')['recording'] or {}).get('rows', 0) >= 5)
        b.el('record').click()
        recorded = wait_for('the recording ended', lambda: get_json(grab.url, '/api/state')['recorded'])
        assert recorded['file'].startswith(records + '/linecam-') and recorded['rows'] >= 5, recorded
        with open(recorded['file'], 'rb') as f:
            notes, rows = csv_rows(f.read())
        assert len(rows) == recorded['rows'] + 1 and all([int(v) for v in r[1:]] == frame for r in rows[1:]), rows[:2]
        assert note(notes, 'exposure') == '50%', notes
        wait_for('the recording shown', lambda: 'recorded %d frames to ' % recorded['rows'] in b.el('record-state').text)

        # Dark frame of the same light: the corrected profile is flat zero, and no feature,
        # saying why. Saved, cleared and loaded back, it does the same.
        b.el('dark').click()
        wait_for('the corrected profile', lambda: b.el('profile').get_attribute('data-series2') is not None)
        corrected = get_json(grab.url, '/api/frame')['corrected']
        assert max(corrected) == 0, corrected
        wait_for('no feature on a flat profile', lambda: 'no feature: the profile rises 0.0 counts, under the 8.0' in b.el('feature').text)
        status, _, saved = request(grab.url, path='/api/dark.csv')
        assert status == 200, status
        dark_file = os.path.join(work, 'dark.csv')
        with open(dark_file, 'wb') as f:
            f.write(saved)
        b.el('dark-clear').click()
        wait_for('the dark frame cleared', lambda: not get_json(grab.url, '/api/state')['dark'])
        b.el('dark-load').send_keys(dark_file)
        wait_for('the dark frame loaded', lambda: 'loaded from dark.csv' in b.el('dark-state').text)
        assert max(get_json(grab.url, '/api/frame')['corrected']) == 0
        status, _, body = request(grab.url, path='/api/export.csv?frame=corrected')
        assert 'applied, loaded from dark.csv' in note(csv_rows(body)[0], 'dark frame'), body[:400]
        if shots:
            b.driver.save_screenshot(os.path.join(shots, 'grab-dark.png'))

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

    # A saved dark frame given on the command line is applied from the start.
    with Program(sim_args, lines=2), \
            Program([grab_exe, '--port', link, '--serve', '0', '--dark', dark_file, '--exposure', '7%']) as grab:
        f = wait_for('a corrected frame', lambda: get_json(grab.url, '/api/frame').get('corrected'))
        assert max(f) == 0, f
        s = get_json(grab.url, '/api/state')
        assert s['dark_source'] == 'loaded from ' + dark_file and s['exposure'] == '7%', s
    print('browser_grab: ok')


if __name__ == '__main__':
    main()
