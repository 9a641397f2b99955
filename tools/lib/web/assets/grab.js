// The live viewer: frames and the device's state come from the event stream; settings,
// dark and reference frames, recording go through the API. The trend, the waterfall, zoom
// and the cursor are the page's own, from the frames it has seen.
'use strict';

(function () {
  const $ = function (id) { return document.querySelector('[data-testid="' + id + '"]'); };
  const plot = new linecam.Plot($('profile'));
  const kTrend = 300, kWaterfall = 100, kFull = 1023;
  let state = null, frame = null, cursor = null, drag = null;
  const trend = [];      // { c: centroid or null, w: width or null } per frame, oldest first
  const waterfall = [];  // raw frames, newest first

  const report = function (e) { $('status').textContent = String(e.message || e); $('status').className = 'status bad'; };
  const post = function (path, body) { return linecam.api('POST', path, body).then(showState, report); };

  function showState(s) {
    state = s;
    $('port').textContent = s.port;
    const dev = $('device');
    const words = { ok: 'receiving', connecting: 'connecting', silent: 'not answering', garbage: 'sending garbage', gone: 'gone', busy: 'in use' };
    dev.textContent = words[s.device] || s.device;
    dev.className = s.device === 'ok' ? 'ok' : (s.device === 'connecting' ? 'warn' : 'bad');
    dev.dataset.state = s.device;
    $('status').textContent = s.message + ' (since ' + s.since + ') \u00b7 ' + s.frames + ' frames, ' + s.rejected +
      ' rejected, ' + s.timeouts + ' without answer';
    $('status').className = 'status';
    $('pause').textContent = s.paused ? 'resume' : 'pause';
    $('pause').classList.toggle('on', s.paused);
    if (document.activeElement !== $('rate')) $('rate').value = s.rate_hz;
    if (document.activeElement !== $('average')) $('average').value = s.average;
    if (document.activeElement !== $('exposure')) $('exposure').value = s.exposure;
    const got = s.achieved_hz;
    $('achieved').textContent = got === null ? 'achieved: -' :
      'achieved ' + linecam.fmt(got, 2) + '/s' + (got < 0.9 * s.rate_hz ? ' (the line is slower than asked)' : '');
    $('achieved').dataset.hz = got === null ? '' : got;
    $('dark-state').textContent = s.dark ? s.dark_source : 'none';
    $('reference-state').textContent = s.reference ? s.reference_source : 'none';
    $('record').textContent = s.recording ? 'stop recording' : 'record to CSV';
    $('record').classList.toggle('on', !!s.recording);
    $('record-state').textContent = s.recording
      ? 'recording to ' + s.recording.file + ': ' + s.recording.rows + ' frames since ' + s.recording.since
      : s.recorded ? (s.recorded.error ? 'the recording failed: ' + s.recorded.error
                                       : 'recorded ' + s.recorded.rows + ' frames to ' + s.recorded.file)
      : 'not recording';
  }

  function drawProfile() {
    const f = frame;
    if (!f || !f.values) return;
    const series = [{ values: f.values, color: '#7fd4ff', width: 1, label: 'frame ' + f.frame }];
    if (f.averaged > 1) series.push({ values: f.average, color: '#f0f0f0', width: 1.5, label: 'average of ' + f.averaged });
    if (f.corrected) series.push({ values: f.corrected, color: '#8f8', width: 2, label: 'corrected' });
    if ($('zoom-fit').checked) {  // the counts of what is in view, with a margin
      let lo = Infinity, hi = -Infinity;
      series.forEach(function (s) {
        for (let i = Math.ceil(plot.view.x0); i <= plot.view.x1; ++i) { lo = Math.min(lo, s.values[i]); hi = Math.max(hi, s.values[i]); }
      });
      const m = Math.max(2, (hi - lo) * 0.08);
      plot.view.y0 = Math.max(0, Math.floor(lo - m));
      plot.view.y1 = Math.min(kFull, Math.ceil(hi + m));
      if (plot.view.y1 - plot.view.y0 < 4) plot.view.y1 = plot.view.y0 + 4;
    } else {
      plot.view.y0 = 0;
      plot.view.y1 = kFull;
    }
    const saturated = [];
    f.values.forEach(function (v, i) { if (v >= kFull) saturated.push(i); });
    plot.draw(series, f.feature, { saturated: saturated, cursor: cursor });
    if (cursor !== null) {
      let text = 'pixel ' + cursor + ': frame ' + f.values[cursor];
      if (f.averaged > 1) text += ', average ' + linecam.fmt(f.average[cursor], 2);
      if (f.corrected) text += ', corrected ' + linecam.fmt(f.corrected[cursor], 2);
      if (f.values[cursor] >= kFull) text += ' (saturated)';
      $('cursor').textContent = text;
      $('cursor').className = 'status';
    }
    $('saturation').textContent = saturated.length
      ? 'saturated: ' + saturated.length + ' pixel' + (saturated.length > 1 ? 's' : '') + ' at 1023 (' + saturated[0] +
        (saturated.length > 1 ? '..' + saturated[saturated.length - 1] : '') + '): shorten the exposure'
      : 'no pixel at full scale (1023)';
    $('saturation').className = saturated.length ? 'status bad' : 'status';
  }

  // Centroid and width against the frames, the newest at the right; gaps where there was
  // no feature.
  function drawTrend() {
    const c = $('trend'), g = c.getContext('2d');
    const W = c.width, H = c.height, L = 44, R = 8, T = 8, B = 18, pw = W - L - R, ph = H - T - B;
    g.fillStyle = '#111'; g.fillRect(0, 0, W, H);
    g.strokeStyle = '#333'; g.fillStyle = '#999'; g.font = '11px sans-serif'; g.textAlign = 'right'; g.lineWidth = 1;
    const y = function (v) { return T + ph - (Math.max(0, Math.min(127, v)) / 127) * ph; };
    const x = function (k) { return L + pw - ((trend.length - 1 - k) / (kTrend - 1)) * pw; };
    for (let v = 0; v <= 128; v += 32) {
      const vv = Math.min(v, 127);
      g.beginPath(); g.moveTo(L, y(vv)); g.lineTo(W - R, y(vv)); g.stroke();
      g.fillText(String(vv), L - 4, y(vv) + 4);
    }
    g.textAlign = 'center';
    g.fillText('frames ago: ' + (kTrend - 1), L + 40, H - 4);
    g.fillText('now', W - R - 14, H - 4);
    [['c', '#fc0'], ['w', '#7fd4ff']].forEach(function (k) {
      g.strokeStyle = k[1]; g.lineWidth = 1.5; g.beginPath();
      let open = false;
      trend.forEach(function (p, i) {
        if (p[k[0]] === null) { open = false; return; }
        if (open) g.lineTo(x(i), y(p[k[0]])); else g.moveTo(x(i), y(p[k[0]]));
        open = true;
      });
      g.stroke();
    });
    c.dataset.points = trend.length;
    const last = trend.length ? trend[trend.length - 1] : null;
    c.dataset.last = last && last.c !== null ? last.c.toFixed(2) + ',' + last.w.toFixed(2) : '';
  }

  // One row per frame, the newest on top: dark blue to white with the count, red at 1023.
  function drawWaterfall() {
    const c = $('waterfall'), g = c.getContext('2d');
    const rowH = c.height / kWaterfall, colW = c.width / 128;
    g.fillStyle = '#000'; g.fillRect(0, 0, c.width, c.height);
    waterfall.forEach(function (values, r) {
      for (let i = 0; i < 128; ++i) {
        const v = values[i];
        if (v >= kFull) {
          g.fillStyle = '#f33';
        } else {
          const t = v / kFull;
          g.fillStyle = 'rgb(' + Math.round(255 * t) + ',' + Math.round(255 * t) + ',' + Math.round(60 + 195 * t) + ')';
        }
        g.fillRect(i * colW, r * rowH, Math.ceil(colW), Math.ceil(rowH));
      }
    });
    c.dataset.rows = waterfall.length;
    c.dataset.top = waterfall.length ? waterfall[0].join(',') : '';
  }

  function showFrame(f) {
    if (!f.values) return;
    const isNew = !frame || f.frame !== frame.frame;
    frame = f;
    if (isNew) {
      waterfall.unshift(f.values);
      if (waterfall.length > kWaterfall) waterfall.pop();
      trend.push(f.feature ? { c: f.feature.centroid, w: f.feature.width } : { c: null, w: null });
      if (trend.length > kTrend) trend.shift();
      drawWaterfall();
      drawTrend();
    }
    drawProfile();
    const shown = f.corrected || f.average;
    const st = linecam.stats(shown);
    $('profile-stats').textContent = (f.corrected ? 'corrected' : f.averaged > 1 ? 'average' : 'frame') + ': min ' +
      linecam.fmt(st.min) + ' (pixel ' + st.minAt + '), max ' + linecam.fmt(st.max) + ' (pixel ' + st.maxAt + '), mean ' +
      linecam.fmt(st.mean) + ' \u00b7 ' + f.time;
    const margin = state ? state.noise_margin : 10, floor = state ? state.min_contrast : 8;
    $('feature').textContent = f.feature
      ? 'brightest feature: centroid at pixel ' + linecam.fmt(f.feature.centroid, 2) + ', width ' + linecam.fmt(f.feature.width, 2) +
        ' pixels (half maximum from ' + linecam.fmt(f.feature.left, 2) + ' to ' + linecam.fmt(f.feature.right, 2) + '); ' +
        linecam.fmt(f.rise, 1) + ' counts high, noise \u03c3 ' + linecam.fmt(f.noise, 2)
      : 'no feature: the profile rises ' + linecam.fmt(f.rise, 1) + ' counts, under the ' + linecam.fmt(f.threshold, 1) +
        ' a feature needs (' + margin + ' \u00d7 the noise \u03c3 ' + linecam.fmt(f.noise, 2) + ', and at least ' + floor + ')';
    // Exports name the frame shown, so that the CSV and the PNG of one export agree.
    $('export-frame').textContent = 'frame ' + f.frame + ' of ' + f.time;
    ['current', 'average', 'corrected'].forEach(function (which) {
      $('export-csv-' + which).href = '/api/export.csv?frame=' + which + '&at=' + f.frame;
      $('export-png-' + which).href = '/api/export.png?frame=' + which + '&at=' + f.frame;
    });
  }

  // Zoom: drag across the plot; the cursor: the pixel under the mouse.
  const canvas = $('profile');
  canvas.addEventListener('mousedown', function (e) { drag = plot.pixelAt(e.clientX); });
  canvas.addEventListener('mousemove', function (e) { cursor = plot.pixelAt(e.clientX); drawProfile(); });
  canvas.addEventListener('mouseleave', function () { cursor = null; drawProfile(); });
  window.addEventListener('mouseup', function (e) {
    if (drag === null) return;
    const to = plot.pixelAt(e.clientX), lo = Math.min(drag, to), hi = Math.max(drag, to);
    drag = null;
    if (hi - lo >= 3) { plot.view.x0 = lo; plot.view.x1 = hi; drawProfile(); }
  });
  $('zoom-reset').addEventListener('click', function () { plot.view.x0 = 0; plot.view.x1 = 127; drawProfile(); });
  $('zoom-fit').addEventListener('change', drawProfile);

  // A number is taken when it is committed: Enter, or leaving the field.
  const onCommit = function (el, fn) {
    el.addEventListener('change', fn);
    el.addEventListener('keydown', function (e) { if (e.key === 'Enter') fn(); });
  };
  onCommit($('rate'), function () { post('/api/settings', { rate_hz: Number($('rate').value) }); });
  onCommit($('average'), function () { post('/api/settings', { average: Math.round(Number($('average').value)) }); });
  onCommit($('exposure'), function () { post('/api/settings', { exposure: $('exposure').value }); });
  $('pause').addEventListener('click', function () { post('/api/settings', { paused: !(state && state.paused) }); });
  $('record').addEventListener('click', function () { post('/api/record', { recording: !(state && state.recording) }); });
  ['dark', 'reference'].forEach(function (which) {
    $(which).addEventListener('click', function () { post('/api/' + which); });
    $(which + '-clear').addEventListener('click', function () { post('/api/' + which, { clear: true }); });
    $(which + '-load').addEventListener('change', function (e) {
      const file = e.target.files[0];
      if (!file) return;
      file.text().then(function (text) { return post('/api/' + which, { csv: text, name: file.name }); }, report);
      e.target.value = '';
    });
  });
  ['current', 'average', 'corrected'].forEach(function (which) {
    $('export-' + which).addEventListener('click', function () {
      $('export-csv-' + which).click();
      $('export-png-' + which).click();
    });
  });

  linecam.events({ state: showState, frame: showFrame }, $('link'));
})();
