#!/usr/bin/env python3
"""linecam-sim --web in headless Chromium: the logic analyser (pins, UART0, I2C, the Cortex-M3
core's handlers; zoom, cursor, marker, freeze), the speed control, the frame as CSV, the
console's clear, and the page on a phone-sized screen. Screenshots go to OUT_DIR.
usage: browser_logic.py LINECAM_SIM ARM_IMAGE OUT_DIR"""
import csv
import os
import sys
import time

from webtest import SKIP, deadline, Browser, Program, get_json, need_browser, post_json, request, scratch_dir, wait_for


def data(b, key):
    return int(b.el('logic').get_attribute('data-' + key) or 0)


def metrics(b, width, height, mobile):
    b.driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                             {'width': width, 'height': height, 'deviceScaleFactor': 2 if mobile else 1,
                              'mobile': mobile})
    b.driver.execute_script('window.dispatchEvent(new Event("resize"))')


def main():
    deadline(170)  # inside ctest's TIMEOUT
    need_browser()
    sim_exe, image, out = sys.argv[1], sys.argv[2], sys.argv[3]
    if not os.path.isfile(image):
        print('no ARM image %s (make target)' % image)
        return SKIP
    os.makedirs(out, exist_ok=True)
    downloads = scratch_dir('linecam-downloads-')
    # Ten times real time: past the splash (10 s of simulated time) in about a second, so the
    # display ticks draw and the panel's I2C traffic flows.
    with Browser() as b, Program([sim_exe, '--web', '0', '--core', 'arm', '--image', image, '--speed', '10']) as sim:
        url = sim.url
        b.driver.execute_cdp_cmd('Page.setDownloadBehavior', {'behavior': 'allow', 'downloadPath': downloads})
        metrics(b, 1400, 1700, False)
        b.driver.get(url)
        wait_for('pin edges in the logic view', lambda: data(b, 'edges') > 10, timeout=20)
        wait_for('the handler timeline (arm core)', lambda: data(b, 'handlers') > 0, timeout=20)
        wait_for('the splash to end', lambda: get_json(url, '/api/state')['simulated_s'] > 11, timeout=30)
        # Real time from here to the freeze: the dump stays in the recorder's seconds, however
        # slowly this test's requests come on a loaded machine.
        post_json(url, '/api/pacing', {'mode': 'realtime'})
        status, _, _ = request(url, 'POST', '/api/serial', '\r', {'Content-Type': 'application/octet-stream'})
        assert status == 200
        wait_for('a frame dump on UART0', lambda: len(get_json(url, '/api/logic?last=3000000000&columns=4000')['uart']) > 100)
        wait_for('I2C transactions to the panel', lambda: data(b, 'i2c') > 0, timeout=20)

        # The server answers for the canvas's width: at most two edges per pin and column.
        cols = b.driver.execute_script('return Math.round(arguments[0].clientWidth - 68)', b.el('logic'))
        d = get_json(url, '/api/logic?last=2000000000&columns=%d' % cols)
        pc7 = [p for p in d['pins'] if p['name'] == 'PC7'][0]
        assert len(pc7['edges']) <= 2 * cols, len(pc7['edges'])
        assert pc7['busy'], 'two seconds of readouts draw as busy columns'
        assert any(h[2] == 'Timer0A_Handler' for h in d['handlers']), d['handlers'][:5]

        b.el('logic-section').screenshot(os.path.join(out, 'logic-view.png'))
        # Held on one I2C transaction and on a stretch of the dump: the decoded bytes, drawn.
        def hold(end, span, what):
            b.driver.execute_script('const l = window.linecamLogic; l.end = arguments[0]; l.span = arguments[1]; l.fetch();', end, span)
            wait_for(what, lambda: data(b, what) > 0)
        # (frozen meanwhile: at ten times real time the dump would age out of the recorder)
        request(url, 'POST', '/api/logic', '{"frozen": true}', {'Content-Type': 'application/json'})
        recent = get_json(url, '/api/logic?last=4000000000&columns=4000')
        t = recent['i2c'][-1]
        hold(t[1] + (t[1] - t[0]) // 4, (t[1] - t[0]) * 3 // 2, 'i2c')
        b.el('logic-section').screenshot(os.path.join(out, 'logic-i2c.png'))
        u = recent['uart'][len(recent['uart']) // 2]
        hold(u[0] + 600000, 1000000, 'uart')
        b.el('logic-section').screenshot(os.path.join(out, 'logic-uart.png'))
        request(url, 'POST', '/api/logic', '{"frozen": false}', {'Content-Type': 'application/json'})
        post_json(url, '/api/pacing', {'mode': 'factor', 'factor': 10})
        b.el('logic-live').click()
        b.driver.execute_script('window.linecamLogic.span = 200e6; window.linecamLogic.fetch()')

        # Zoom in on the newest readout: the window shrinks, the edges are drawn one by one.
        span0 = b.driver.execute_script('return window.linecamLogic.span')
        for _ in range(10):
            b.el('logic-in').click()
        span1 = b.driver.execute_script('return window.linecamLogic.span')
        assert abs(span1 - span0 / 1024) < 1, (span0, span1)
        wait_for('the zoomed window in the readout', lambda: 'window 195.31 \u00b5s' in b.el('logic-readout').text)

        # The cursor reads the time where the pointer is; a click sets the marker.
        from selenium.webdriver.common.action_chains import ActionChains
        canvas = b.el('logic')
        for _ in range(10):
            b.el('logic-out').click()
        ActionChains(b.driver).move_to_element_with_offset(canvas, 100, 0).click().move_by_offset(200, 0).perform()
        text = wait_for('the cursor readout', lambda: 'from marker' in b.el('logic-readout').text and b.el('logic-readout').text)
        assert 'cursor ' in text and 'PC6=' in text, text

        # Freeze: the recorder stops, the view holds while the camera runs on.
        b.el('logic-freeze').click()
        wait_for('frozen', lambda: get_json(url, '/api/logic?last=1000000&columns=10')['frozen'])
        held = get_json(url, '/api/logic?last=1000000&columns=10')['now']
        t0 = get_json(url, '/api/state')['simulated_s']
        wait_for('the camera to run on', lambda: get_json(url, '/api/state')['simulated_s'] > t0 + 0.5)
        assert get_json(url, '/api/logic?last=1000000&columns=10')['now'] == held
        b.driver.save_screenshot(os.path.join(out, 'logic-desktop.png'))
        b.el('logic-freeze').click()
        wait_for('recording again', lambda: not get_json(url, '/api/logic?last=1000000&columns=10')['frozen'])

        # The speed control: its lowest step is 0.01x.
        b.driver.execute_script('const s = arguments[0]; s.value = "0"; s.dispatchEvent(new Event("change"));', b.el('speed'))
        wait_for('0.01x', lambda: get_json(url, '/api/state')['factor'] == 0.01)
        wait_for('the speed shown', lambda: b.el('speed-value').text == '0.01\u00d7')
        b.driver.execute_script('const s = arguments[0]; s.value = s.max; s.dispatchEvent(new Event("change"));', b.el('speed'))
        wait_for('max speed', lambda: get_json(url, '/api/state')['pacing'] == 'max')

        # The firmware's exposure text beside the knob, as the state has it.
        wait_for('the exposure text', lambda: b.el('exposure-text').text.strip() == get_json(url, '/api/state')['exposure_text'].strip()
                 and b.el('exposure-text').text.strip())

        # The last frame as CSV: 128 rows of pixel, value.
        b.el('frame-csv').click()
        name = wait_for('the CSV download', lambda: [f for f in os.listdir(downloads) if f.endswith('.csv')])[0]
        rows = list(csv.reader(open(os.path.join(downloads, name))))
        assert rows[0] == ['pixel', 'value'] and len(rows) == 129, rows[:3]
        assert all(0 <= int(r[1]) <= 1023 for r in rows[1:])

        # The console: clear empties it.
        wait_for('console text', lambda: b.el('console').text.strip())
        b.el('console-clear').click()
        assert b.el('console').text == ''

        # A phone: nothing wider than the screen, the panel at whole pixels, lines wrap.
        metrics(b, 390, 844, True)
        time.sleep(0.5)
        wide = b.driver.execute_script('return document.documentElement.scrollWidth')
        assert wide <= 390, 'the page is %d px wide on a 390 px screen' % wide
        oled = b.driver.execute_script(
            'const c = arguments[0]; return [c.width, c.height, c.getBoundingClientRect().width]', b.el('oled'))
        assert oled[0] % 96 == 0 and oled[1] * 6 == oled[0] and oled[2] <= 390, oled
        assert b.driver.execute_script('return getComputedStyle(arguments[0]).whiteSpace', b.el('console')) == 'pre-wrap'
        logic_w = b.driver.execute_script('return arguments[0].getBoundingClientRect().width', b.el('logic'))
        assert 300 <= logic_w <= 390, logic_w
        wait_for('pin edges at the narrow width', lambda: data(b, 'edges') > 10)
        b.driver.execute_script('arguments[0].scrollIntoView()', b.el('logic-section'))
        b.driver.save_screenshot(os.path.join(out, 'logic-phone.png'))
        b.driver.execute_script('window.scrollTo(0, 0)')
        b.driver.save_screenshot(os.path.join(out, 'page-phone.png'))
    print('browser_logic: all checks passed; screenshots in %s' % out)
    return 0


if __name__ == '__main__':
    sys.exit(main())
