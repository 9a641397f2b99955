#!/usr/bin/env python3
"""linecam-sim --web in headless Chromium: what a person sees and does on the page.
usage: browser_sim.py LINECAM_SIM [ARM_IMAGE]"""
import os
import sys

from webtest import DUMP_LINE, deadline, Browser, Program, get_json, grey_png, need_browser, post_json, request, wait_for

# The OLED canvas as 16 strings of 96 '#'/'.', one sample at the centre of each scaled pixel.
CANVAS_BITS = """
const c = document.querySelector('[data-testid="oled"]');
const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
const sx = c.width / 96, sy = c.height / 16, rows = [];
for (let y = 0; y < 16; ++y) {
  let r = '';
  for (let x = 0; x < 96; ++x) {
    const i = (Math.floor((y + 0.5) * sy) * c.width + Math.floor((x + 0.5) * sx)) * 4;
    r += (d[i] + d[i + 1] + d[i + 2] > 192) ? '#' : '.';
  }
  rows.push(r);
}
return rows;
"""


def panel_bits(url):
    status, _, png = request(url, path='/api/panel.png?scale=1')
    assert status == 200
    w, h, rows = grey_png(png)
    assert (w, h) == (96, 16)
    return [''.join('#' if v > 127 else '.' for v in row) for row in rows]


def shows_board_panel(b, url):
    """The canvas, once it has caught up with the paused board, is its panel pixel for pixel."""
    want = panel_bits(url)
    got = wait_for('the OLED canvas to match /api/panel.png', lambda: (b.driver.execute_script(CANVAS_BITS) == want)
                   and want, timeout=5)
    return got


def is_bar_graph(bits):
    """Every one of the 64 bar columns is empty or one run of lit pixels standing on the bottom row."""
    filled = 0
    for x in range(64):
        col = ''.join(bits[y][x] for y in range(16))
        height = len(col) - len(col.rstrip('#'))
        if '#' in col[:16 - height]:
            return False
        filled += height > 0
    return filled >= 16


def main():
    deadline(160)  # inside ctest's TIMEOUT
    need_browser()
    sim_exe = sys.argv[1]

    image = sys.argv[2] if len(sys.argv) > 2 else ''
    with Browser() as b:
        first_board(b, sim_exe)
        second_board(b, sim_exe)
        if os.path.exists(image):
            arm_board(b, sim_exe, image)
        else:
            print('browser_sim: no ARM image at %r (make target): the Cortex-M3 core not tried' % image)
    print('browser_sim: ok')


def first_board(b, sim_exe):
    from selenium.webdriver.common.keys import Keys
    with Program([sim_exe, '--web', '0']) as sim:
        url = sim.url
        b.driver.get(url)
        # The splash, while the board is still in its first ten seconds.
        wait_for('the splash on the canvas', lambda: int(b.el('oled').get_attribute('data-lit') or 0) > 100)
        post_json(url, '/api/pacing', {'mode': 'paused'})
        t = get_json(url, '/api/state')['simulated_s']
        assert t < 10, 'splash expected before 10 s, board at %s s' % t
        splash = shows_board_panel(b, url)
        assert not is_bar_graph(splash), '\n'.join(splash)

        # Then the bar graph: as fast as possible (the page's own button) past the splash, paused.
        b.el('pace-max').click()
        wait_for('simulated time past the splash', lambda: get_json(url, '/api/state')['simulated_s'] > 10.5)
        b.el('pace-pause').click()
        wait_for('the pause', lambda: get_json(url, '/api/state')['pacing'] == 'paused')
        bars = shows_board_panel(b, url)
        assert is_bar_graph(bars), '\n'.join(bars)
        assert 'paused' in b.el('rtf').text

        # A single step is one readout.
        before = get_json(url, '/api/state')['readouts']
        b.el('pace-step').click()
        wait_for('one readout', lambda: get_json(url, '/api/state')['readouts'] == before + 1 and
                 not get_json(url, '/api/state')['stepping'])
        b.el('pace-realtime').click()

        # The slider moves the knob.
        knob = b.el('knob')
        knob.send_keys(Keys.END)
        wait_for('knob 1023 in /api/state', lambda: get_json(url, '/api/state')['knob'] == 1023)
        assert b.el('knob-exposure').text == '100.00 ms', b.el('knob-exposure').text
        knob.send_keys(Keys.HOME)
        wait_for('knob 0 in /api/state', lambda: get_json(url, '/api/state')['knob'] == 0)
        assert b.el('knob-exposure').text == '1.00 ms', b.el('knob-exposure').text

        # Clicking the button makes the firmware read the knob: the exposure shown changes.
        assert b.el('exposure').text == '8.33 ms', b.el('exposure').text
        b.el('press').click()
        wait_for('the exposure shown to become 1 ms', lambda: b.el('exposure').text == '1.00 ms')

        # Enter in the console input sends CR: a dump appears in the console.
        b.el('console-input').send_keys(Keys.ENTER)
        console = lambda: b.driver.execute_script('return arguments[0].textContent', b.el('console'))
        text = wait_for('a dump in the console', lambda: DUMP_LINE.search(console()) and console())
        assert 'Press ENTER' in text

        # A second tab sees the same board, console history included.
        b.driver.switch_to.new_window('tab')
        b.driver.get(url)
        wait_for('the second tab to show the dump', lambda: DUMP_LINE.search(console()))
        wait_for('the second tab to show knob 0', lambda: b.el('knob').get_attribute('value') == '0')

        b.driver.close()
        b.driver.switch_to.window(b.driver.window_handles[0])


def second_board(b, sim_exe):
    # The other panel variant, and dark while the panel is off (it sleeps after 300 s untouched).
    with Program([sim_exe, '--web', '0', '--variant', 'rit']) as sim:
        url = sim.url
        b.driver.get(url)
        wait_for('the RIT panel on', lambda: int(b.el('oled').get_attribute('data-lit') or 0) > 100)
        post_json(url, '/api/pacing', {'mode': 'paused'})
        assert get_json(url, '/api/state')['variant'] == 'rit'
        shows_board_panel(b, url)
        post_json(url, '/api/pacing', {'mode': 'max'})
        wait_for('the panel asleep', lambda: not get_json(url, '/api/state')['panel_on'], timeout=90)
        wait_for('a dark canvas', lambda: b.el('oled').get_attribute('data-on') == '0' and
                 all(r == '.' * 96 for r in b.driver.execute_script(CANVAS_BITS)))


def arm_board(b, sim_exe, image):
    """The same page on the Cortex-M3 core running the ARM image."""
    from selenium.webdriver.common.keys import Keys
    with Program([sim_exe, '--web', '0', '--core', 'arm', '--image', image, '--speed', 'max']) as sim:
        url = sim.url
        b.driver.get(url)
        assert get_json(url, '/api/state')['core'] == 'arm'
        wait_for('simulated time past the splash', lambda: get_json(url, '/api/state')['simulated_s'] > 10.5)
        b.el('pace-pause').click()
        wait_for('the pause', lambda: get_json(url, '/api/state')['pacing'] == 'paused')
        bars = shows_board_panel(b, url)
        assert is_bar_graph(bars), '\n'.join(bars)
        b.el('pace-realtime').click()
        b.el('console-input').send_keys(Keys.ENTER)
        wait_for('a dump in the console',
                 lambda: DUMP_LINE.search(b.driver.execute_script('return arguments[0].textContent', b.el('console'))))
    # With a gdb server the board waits halted at its reset vector for a debugger: the page says
    # where, and simulated time stands still.
    with Program([sim_exe, '--web', '0', '--core', 'arm', '--image', image, '--gdb', '0']) as sim:
        b.driver.get(sim.url)
        text = wait_for('the halt on the page', lambda: 'halted at' in b.el('halted').text and b.el('halted').text)
        assert 'halted at 0x' in text and '(Reset_Handler)' in text, text
        assert get_json(sim.url, '/api/state')['simulated_s'] == 0


if __name__ == '__main__':
    main()
