// Shared by both pages: requests to the program's API, the server-sent event stream, and a
// small canvas plot of 128-pixel profiles. Own code rather than a plotting library: one
// kind of chart, drawn at the device's refresh rate, in a page that must work offline.
'use strict';

const linecam = {};

linecam.api = async function (method, path, body) {
  const init = { method: method, headers: {} };
  if (body !== undefined) {
    if (typeof body === 'string') {
      init.headers['Content-Type'] = 'application/octet-stream';
      init.body = body;
    } else {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
  }
  const res = await fetch(path, init);
  const text = await res.text();
  let data = null;
  try { data = JSON.parse(text); } catch (e) { data = text; }
  if (!res.ok) throw new Error((data && data.error) || res.statusText);
  return data;
};

// handlers: { eventName: function(data) }. Shows the link state in `statusEl`.
linecam.events = function (handlers, statusEl) {
  const es = new EventSource('/api/events');
  for (const name of Object.keys(handlers)) {
    es.addEventListener(name, function (ev) { handlers[name](JSON.parse(ev.data)); });
  }
  if (statusEl) {
    es.onopen = function () { statusEl.textContent = 'live'; statusEl.className = 'link ok'; };
    es.onerror = function () { statusEl.textContent = 'connection lost, retrying'; statusEl.className = 'link bad'; };
  }
  return es;
};

linecam.stats = function (v) {
  let min = Infinity, max = -Infinity, sum = 0, minAt = 0, maxAt = 0;
  for (let i = 0; i < v.length; ++i) {
    if (v[i] < min) { min = v[i]; minAt = i; }
    if (v[i] > max) { max = v[i]; maxAt = i; }
    sum += v[i];
  }
  return { min: min, max: max, minAt: minAt, maxAt: maxAt, mean: v.length ? sum / v.length : 0 };
};

// A profile plot: pixels 0..127 across, counts 0..1023 up; several series, each
// { values, color, width, label }. The last drawn series' values are kept on the canvas
// (data-series-N attributes) for scripts and tests that check what was plotted.
linecam.Plot = function (canvas) {
  this.canvas = canvas;
  this.ctx = canvas.getContext('2d');
  this.ymax = 1023;
};

linecam.Plot.prototype.draw = function (series, marker) {
  const c = this.canvas, g = this.ctx;
  const W = c.width, H = c.height, L = 44, R = 8, T = 8, B = 22;
  const pw = W - L - R, ph = H - T - B;
  const x = function (i) { return L + (i / 127) * pw; };
  const ymax = this.ymax;
  const y = function (v) { return T + ph - (Math.max(0, Math.min(ymax, v)) / ymax) * ph; };
  g.fillStyle = '#111';
  g.fillRect(0, 0, W, H);
  g.strokeStyle = '#333';
  g.fillStyle = '#999';
  g.lineWidth = 1;
  g.font = '11px sans-serif';
  g.textAlign = 'right';
  for (let v = 0; v <= 1024; v += 256) {
    const vv = Math.min(v, 1023);
    g.beginPath(); g.moveTo(L, y(vv)); g.lineTo(W - R, y(vv)); g.stroke();
    g.fillText(String(vv), L - 4, y(vv) + 4);
  }
  g.textAlign = 'center';
  for (let i = 0; i <= 128; i += 16) {
    const ii = Math.min(i, 127);
    g.beginPath(); g.moveTo(x(ii), T); g.lineTo(x(ii), T + ph); g.stroke();
    g.fillText(String(ii), x(ii), H - 6);
  }
  if (marker) {  // the brightest feature: its width as a band, its centroid as a line
    g.fillStyle = 'rgba(255, 200, 0, 0.15)';
    g.fillRect(x(marker.left), T, x(marker.right) - x(marker.left), ph);
    g.strokeStyle = '#fc0';
    g.beginPath(); g.moveTo(x(marker.centroid), T); g.lineTo(x(marker.centroid), T + ph); g.stroke();
  }
  series.forEach(function (s, k) {
    c.dataset['series' + k] = s.values.join(',');
    if (!s.values.length) return;
    g.strokeStyle = s.color;
    g.lineWidth = s.width || 1.5;
    g.beginPath();
    s.values.forEach(function (v, i) { if (i === 0) g.moveTo(x(i), y(v)); else g.lineTo(x(i), y(v)); });
    g.stroke();
  });
  for (let k = series.length; c.dataset['series' + k] !== undefined; ++k) delete c.dataset['series' + k];
  g.textAlign = 'left';
  let lx = L + 8;
  series.forEach(function (s) {
    if (!s.label) return;
    g.fillStyle = s.color;
    g.fillText(s.label, lx, T + 14);
    lx += g.measureText(s.label).width + 16;
  });
};

linecam.fmt = function (v, digits) { return Number(v).toFixed(digits === undefined ? 1 : digits); };
