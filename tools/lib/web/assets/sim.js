// The simulated board's page: everything it shows comes from the event stream, everything
// it changes goes through the API, the board's actions as commands in the simulator's own
// words (POST /api/command: "press", "knob 300", "type \r", as --at and a debugger spell them).
'use strict';

(function () {
  const $ = function (id) { return document.querySelector('[data-testid="' + id + '"]'); };
  const oled = $('oled'), og = oled.getContext('2d');
  const plot = new linecam.Plot($('profile'));
  const consoleEl = $('console');
  let state = null, knobDragging = false;

  // The exposure a press sets for a knob reading: the firmware's readout period, 1 .. 100 ms
  // in steps of 10 us.
  function knobExposureMs(r) {
    const pd = Math.floor(Math.floor(r * 10000 / 1023) * 9900 / 10000) + 100;
    return pd / 100;
  }

  function drawPanel(p) {
    const sx = oled.width / p.width, sy = oled.height / p.height;
    og.fillStyle = '#000';
    og.fillRect(0, 0, oled.width, oled.height);
    $('panel-state').textContent = p.on ? '' : '(off)';
    oled.dataset.on = p.on ? '1' : '0';
    if (!p.on) return;
    og.fillStyle = '#9fe8ff';
    let lit = 0;
    p.rows.forEach(function (hex, y) {
      for (let x = 0; x < p.width; ++x) {
        if ((parseInt(hex[x >> 2], 16) >> (3 - (x & 3))) & 1) {
          og.fillRect(x * sx, y * sy, sx, sy);
          ++lit;
        }
      }
    });
    oled.dataset.lit = String(lit);
  }

  function showState(s) {
    state = s;
    $('sim-time').textContent = linecam.fmt(s.simulated_s, 3) + ' s';
    $('rtf').textContent = s.pacing === 'paused' ? 'paused' : linecam.fmt(s.real_time_factor, 2) + 'x';
    // A debugger holding the board (--gdb): simulated time stands still, actions queue.
    $('halted').textContent = s.halted ? '\u00b7 ' + s.halted : '';
    $('exposure').textContent = s.readout_interval_us > 0 ? linecam.fmt(s.readout_interval_us / 1000, 2) + ' ms' : '-';
    if (!knobDragging && document.activeElement !== $('knob')) {
      $('knob').value = s.knob;
      showKnob(s.knob);
    }
    $('press').classList.toggle('held', s.button_pressed);
    if (s.exposure_text !== undefined) $('exposure-text').textContent = s.exposure_text;
    showSpeed(s);
    document.querySelectorAll('[data-mode]').forEach(function (b) {
      const on = b.dataset.mode === s.pacing && (s.pacing !== 'factor' || Number(b.dataset.factor) === s.factor);
      b.classList.toggle('on', on);
    });
    const sel = $('scene');
    if (sel.options.length === 0) {
      s.scenes.forEach(function (n) { const o = document.createElement('option'); o.value = o.textContent = n; sel.appendChild(o); });
      if (s.scenes.indexOf(s.scene) < 0) {
        const o = document.createElement('option'); o.value = o.textContent = s.scene; o.disabled = true; sel.appendChild(o);
      }
    }
    if (document.activeElement !== sel) sel.value = s.scene;
    let st = (s.core === 'arm' ? 'Cortex-M3 core (ARM image)' : 'host core') + ' \u00b7 ' + s.variant.toUpperCase() + ' panel ' + (s.panel_on ? 'on' : 'off') + ' \u00b7 ' + s.readouts + ' readouts \u00b7 ' +
      s.serial_bytes + ' serial bytes';
    if (s.violations > 0) st += ' \u00b7 ' + s.violations + ' hardware-rule violations';
    if (s.stopped) st += ' \u00b7 processor stopped in ' + s.stopped;
    $('board-status').textContent = st;
    $('board-status').className = 'status' + (s.stopped || s.violations ? ' bad' : '');
  }

  function showKnob(v) {
    $('knob-value').textContent = String(v);
    $('knob-exposure').textContent = linecam.fmt(knobExposureMs(v), 2) + ' ms';
  }

  function showFrame(f) {
    const st = linecam.stats(f.values);
    plot.draw([{ values: f.values, color: '#7fd4ff', width: 1.5 }]);
    $('profile-stats').textContent = 'readout ' + f.readout + ': min ' + st.min + ' (pixel ' + st.minAt + '), max ' + st.max +
      ' (pixel ' + st.maxAt + '), mean ' + linecam.fmt(st.mean, 1);
  }

  function appendConsole(text, replace) {
    const atEnd = consoleEl.scrollTop + consoleEl.clientHeight >= consoleEl.scrollHeight - 4;
    let t = (replace ? '' : consoleEl.textContent) + text.replace(/\r\n/g, '\n').replace(/\r/g, '\n');
    if (t.length > 40000) t = t.slice(t.length - 30000);
    consoleEl.textContent = t;
    if (atEnd) consoleEl.scrollTop = consoleEl.scrollHeight;
  }

  const report = function (e) { $('board-status').textContent = String(e.message || e); $('board-status').className = 'status bad'; };
  const post = function (path, body) { return linecam.api('POST', path, body).then(showState, report); };
  const command = function (text) {
    return linecam.api('POST', '/api/command', text).then(function (r) { showState(r.state); }, report);
  };
  // Bytes for `type`: its C escapes for the backslash and the control bytes.
  const escapeBytes = function (s) {
    return s.replace(/[\\\x00-\x1f\x7f]/g, function (c) {
      if (c === '\\') return '\\\\';
      if (c === '\r') return '\\r';
      if (c === '\n') return '\\n';
      if (c === '\t') return '\\t';
      return '\\x' + ('0' + c.charCodeAt(0).toString(16)).slice(-2);
    });
  };

  // The button: a click is one press; held longer, the button stays down until released.
  let holdTimer = null, holding = false;
  $('press').addEventListener('pointerdown', function (e) {
    e.preventDefault();
    holdTimer = setTimeout(function () { holdTimer = null; holding = true; command('down'); }, 300);
  });
  const release = function () {
    if (holdTimer) { clearTimeout(holdTimer); holdTimer = null; command('press'); }
    else if (holding) { holding = false; command('up'); }
  };
  $('press').addEventListener('pointerup', release);
  $('press').addEventListener('pointerleave', function () { if (holding || holdTimer) release(); });
  $('press').addEventListener('keydown', function (e) { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); command('press'); } });
  $('reset').addEventListener('click', function () { command('reset'); });

  let knobSent = 0, knobTimer = null;
  $('knob').addEventListener('input', function () {
    knobDragging = true;
    const v = Number($('knob').value);
    showKnob(v);
    clearTimeout(knobTimer);
    const send = function () { knobSent = Date.now(); command('knob ' + Number($('knob').value)); };
    if (Date.now() - knobSent > 100) send(); else knobTimer = setTimeout(send, 100);
  });
  $('knob').addEventListener('change', function () { knobDragging = false; command('knob ' + Number($('knob').value)); });

  $('scene').addEventListener('change', function () { command('scene ' + $('scene').value); });

  document.querySelectorAll('[data-mode]').forEach(function (b) {
    b.addEventListener('click', function () {
      const body = { mode: b.dataset.mode };
      if (b.dataset.factor) body.factor = Number(b.dataset.factor);
      post('/api/pacing', body);
    });
  });
  $('pace-step').addEventListener('click', function () { post('/api/step'); });

  // Keys go to the device as they are typed, as on a terminal; Enter is CR.
  const input = $('console-input');
  input.addEventListener('keydown', function (e) {
    let bytes = null;
    if (e.key === 'Enter') bytes = '\r';
    else if (e.key === 'Backspace') bytes = '\b';
    else if (e.key === 'Tab') bytes = '\t';
    else if (e.key === 'Escape') bytes = '\x1b';
    else if (e.ctrlKey && e.key.length === 1 && /[a-z]/i.test(e.key)) bytes = String.fromCharCode(e.key.toUpperCase().charCodeAt(0) - 64);
    else if (e.key.length === 1 && !e.altKey && !e.metaKey) bytes = e.key;
    if (bytes === null) return;
    e.preventDefault();
    command('type ' + escapeBytes(bytes));
  });
  input.addEventListener('paste', function (e) {
    e.preventDefault();
    const text = (e.clipboardData.getData('text') || '').replace(/\r?\n/g, '\r');
    if (text) command('type ' + escapeBytes(text));
  });

  // The panel drawn at the largest whole number of canvas pixels per panel pixel that fits.
  function fitPanel() {
    const room = oled.parentNode.clientWidth - 12;
    const scale = Math.max(1, Math.min(8, Math.floor(room / 96)));
    if (oled.width !== 96 * scale) {
      oled.width = 96 * scale;
      oled.height = 16 * scale;
      if (lastPanel) drawPanel(lastPanel);
    }
    oled.dataset.scale = String(scale);
  }
  let lastPanel = null;
  window.addEventListener('resize', fitPanel);
  fitPanel();

  // Speed: 0.01x .. 1000x in even steps of the logarithm (ten per decade), then max.
  const speeds = [];
  for (let k = -20; k <= 30; ++k) speeds.push(Math.round(Math.pow(10, k / 10) * 1e4) / 1e4);
  const speedEl = $('speed');
  speedEl.max = String(speeds.length);  // the last position: max
  function speedText(i) { return i >= speeds.length ? 'max' : (speeds[i] < 1 ? speeds[i] : speeds[i].toPrecision(3).replace(/\.?0+$/, '')) + '\u00d7'; }
  function showSpeed(s) {
    if (document.activeElement === speedEl) return;
    let i = speeds.length;
    if (s.pacing === 'realtime') i = 20;
    else if (s.pacing === 'factor') {
      i = 0;
      speeds.forEach(function (v, k) { if (Math.abs(Math.log(v / s.factor)) < Math.abs(Math.log(speeds[i] / s.factor))) i = k; });
    } else if (s.pacing === 'paused') return;
    speedEl.value = String(i);
    $('speed-value').textContent = speedText(i);
  }
  speedEl.addEventListener('input', function () { $('speed-value').textContent = speedText(Number(speedEl.value)); });
  speedEl.addEventListener('change', function () {
    const i = Number(speedEl.value);
    if (i >= speeds.length) post('/api/pacing', { mode: 'max' });
    else if (speeds[i] === 1) post('/api/pacing', { mode: 'realtime' });
    else post('/api/pacing', { mode: 'factor', factor: speeds[i] });
  });
  // Run to a simulated time, then pause ("until T" in the command words).
  $('run-to-form').addEventListener('submit', function (e) {
    e.preventDefault();
    const t = $('run-to').value.trim();
    if (t) linecam.api('POST', '/api/command', 'until ' + t).then(function (r) { if (r && r.state) showState(r.state); }, report);
  });

  // The last frame as CSV: pixel, value.
  let lastFrame = null;
  $('frame-csv').addEventListener('click', function () {
    if (!lastFrame) return;
    const csv = 'pixel,value\n' + lastFrame.values.map(function (v, i) { return i + ',' + v; }).join('\n') + '\n';
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob([csv], { type: 'text/csv' }));
    a.download = 'linecam-readout-' + lastFrame.readout + '.csv';
    document.body.appendChild(a);
    a.click();
    a.remove();
  });

  $('console-clear').addEventListener('click', function () { consoleEl.textContent = ''; });
  $('console-copy').addEventListener('click', function () {
    const text = consoleEl.textContent;
    const done = function () { $('console-copy').textContent = 'copied'; setTimeout(function () { $('console-copy').textContent = 'copy'; }, 1200); };
    if (navigator.clipboard && window.isSecureContext) navigator.clipboard.writeText(text).then(done, report);
    else {  // plain http on another host: the selection way
      const range = document.createRange();
      range.selectNodeContents(consoleEl);
      const sel = window.getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
      try { document.execCommand('copy'); done(); } catch (err) { report(err); }
    }
  });

  const logic = new linecam.Logic(document.querySelector('[data-testid="logic-section"]'));
  window.linecamLogic = logic;

  linecam.events({
    state: showState,
    panel: function (p) { lastPanel = p; drawPanel(p); },
    frame: function (f) { lastFrame = f; showFrame(f); },
    console: function (t) { appendConsole(t, true); },
    serial: function (t) { appendConsole(t, false); },
  }, $('link'));
})();
