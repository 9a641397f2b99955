#!/usr/bin/env python3
"""Takes the README's pictures of both pages with headless Chromium (make screenshots).
usage: screenshots.py LINECAM_SIM LINECAM_GRAB OUTPUT_DIR"""
import os
import shutil
import sys
import tempfile
import time

from webtest import DUMP_LINE, deadline, Browser, Program, get_json, need_browser, post_json, wait_for

def shoot(b, width, path):
    """The whole page at a fixed width, so that the picture does not depend on the window."""
    metrics = lambda h: b.driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                                                 {'width': width, 'height': h, 'deviceScaleFactor': 1, 'mobile': False})
    metrics(400)
    metrics(b.driver.execute_script('return document.documentElement.scrollHeight'))
    b.driver.save_screenshot(path)


def main():
    deadline(100)  # inside ctest's TIMEOUT
    need_browser()
    sim_exe, grab_exe, out = sys.argv[1], sys.argv[2], sys.argv[3]
    work = tempfile.mkdtemp(prefix='linecam-shots-')
    link = os.path.join(work, 'camera')
    try:
        with Browser() as b, \
                Program([sim_exe, '--web', '0', '--pty', '--pty-link', link, '--scene', 'spot'], lines=2) as sim:
            url = sim.url
            b.driver.get(url)
            # Past the splash, then an exposure of 16.5 ms set with the knob and a press.
            post_json(url, '/api/pacing', {'mode': 'max'})
            wait_for('the bar graph', lambda: get_json(url, '/api/state')['simulated_s'] > 11)
            post_json(url, '/api/pacing', {'mode': 'realtime'})
            post_json(url, '/api/knob', {'value': 160})
            post_json(url, '/api/press')
            wait_for('the new exposure', lambda: b.el('exposure').text == '16.48 ms')
            wait_for('real time again', lambda: get_json(url, '/api/state')['real_time_factor'] < 1.2)
            from selenium.webdriver.common.keys import Keys
            b.el('console-input').send_keys(Keys.ENTER)
            console = lambda: b.driver.execute_script('return arguments[0].textContent', b.el('console'))
            wait_for('a dump in the console', lambda: DUMP_LINE.search(console()))
            shoot(b, 1320, os.path.join(out, 'web-sim.png'))

            with Program([grab_exe, '--port', link, '--serve', '0', '--interval', '100ms']) as grab:
                b.driver.get(grab.url)
                post_json(grab.url, '/api/settings', {'average': 4, 'exposure': '16%'})
                # Something for the trend and the waterfall: the light changes a few times.
                for scene in ('edge', 'bars', 'ramp', 'spot'):
                    post_json(url, '/api/scene', {'name': scene})
                    time.sleep(2.5)
                wait_for('four frames averaged', lambda: get_json(grab.url, '/api/frame').get('averaged') == 4,
                         timeout=30)
                wait_for('the average plotted', lambda: b.el('profile').get_attribute('data-series1'))
                shoot(b, 1360, os.path.join(out, 'web-grab.png'))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
