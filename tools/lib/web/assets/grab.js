// The live viewer: frames and the device's state come from the event stream; settings,
// dark and reference frames go through the API.
'use strict';

(function () {
  const $ = function (id) { return document.querySelector('[data-testid="' + id + '"]'); };
  const plot = new linecam.Plot($('profile'));
  let state = null;

  const report = function (e) { $('status').textContent = String(e.message || e); $('status').className = 'status bad'; };
  const post = function (path, body) { return linecam.api('POST', path, body).then(showState, report); };

  function showState(s) {
    state = s;
    $('port').textContent = s.port;
    const dev = $('device');
    const words = { ok: 'receiving', connecting: 'connecting', silent: 'not answering', garbage: 'sending garbage', gone: 'gone' };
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
    $('dark-state').textContent = s.dark ? 'taken' : 'none';
    $('reference-state').textContent = s.reference ? 'taken' : 'none';
  }

  function showFrame(f) {
    if (!f.values) return;
    const series = [{ values: f.values, color: '#7fd4ff', width: 1, label: 'frame ' + f.frame }];
    if (f.averaged > 1) series.push({ values: f.average, color: '#f0f0f0', width: 1.5, label: 'average of ' + f.averaged });
    if (f.corrected) series.push({ values: f.corrected, color: '#8f8', width: 2, label: 'corrected' });
    plot.draw(series, f.feature);
    const shown = f.corrected || f.average;
    const st = linecam.stats(shown);
    $('profile-stats').textContent = (f.corrected ? 'corrected' : f.averaged > 1 ? 'average' : 'frame') + ': min ' +
      linecam.fmt(st.min) + ' (pixel ' + st.minAt + '), max ' + linecam.fmt(st.max) + ' (pixel ' + st.maxAt + '), mean ' +
      linecam.fmt(st.mean) + ' \u00b7 ' + f.time;
    $('feature').textContent = f.feature
      ? 'brightest feature: centroid at pixel ' + linecam.fmt(f.feature.centroid, 2) + ', width ' + linecam.fmt(f.feature.width, 2) +
        ' pixels (half maximum from ' + linecam.fmt(f.feature.left, 2) + ' to ' + linecam.fmt(f.feature.right, 2) + ')'
      : 'no feature: the profile is flat';
  }

  // A number is taken when it is committed: Enter, or leaving the field.
  const onCommit = function (el, fn) {
    el.addEventListener('change', fn);
    el.addEventListener('keydown', function (e) { if (e.key === 'Enter') fn(); });
  };
  onCommit($('rate'), function () { post('/api/settings', { rate_hz: Number($('rate').value) }); });
  onCommit($('average'), function () { post('/api/settings', { average: Math.round(Number($('average').value)) }); });
  $('pause').addEventListener('click', function () { post('/api/settings', { paused: !(state && state.paused) }); });
  $('dark').addEventListener('click', function () { post('/api/dark'); });
  $('dark-clear').addEventListener('click', function () { post('/api/dark', { clear: true }); });
  $('reference').addEventListener('click', function () { post('/api/reference'); });
  $('reference-clear').addEventListener('click', function () { post('/api/reference', { clear: true }); });

  linecam.events({ state: showState, frame: showFrame }, $('link'));
})();
