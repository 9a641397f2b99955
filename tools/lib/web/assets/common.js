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
// `view` zooms: the pixels x0..x1 across and the counts y0..y1 up (default all of both);
// pixelAt(clientX) turns a mouse position into the pixel under it.
linecam.Plot = function (canvas) {
  this.canvas = canvas;
  this.ctx = canvas.getContext('2d');
  this.ymax = 1023;
  this.view = { x0: 0, x1: 127, y0: 0, y1: 1023 };
  this.box = { L: 44, R: 8, T: 8, B: 22 };
};

// The step of grid lines that gives about `n` of them over `span`.
linecam.gridStep = function (span, n) {
  const raw = span / n, p = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const m of [1, 2, 4, 5, 10]) if (m * p >= raw) return Math.max(1, m * p);
  return 10 * p;
};

linecam.Plot.prototype.pixelAt = function (clientX) {
  const r = this.canvas.getBoundingClientRect(), b = this.box, v = this.view;
  const cx = (clientX - r.left) * this.canvas.width / r.width;
  const f = (cx - b.L) / (this.canvas.width - b.L - b.R);
  return Math.max(0, Math.min(127, Math.round(v.x0 + f * (v.x1 - v.x0))));
};

// opts: { saturated: [pixels at full scale], cursor: pixel }
linecam.Plot.prototype.draw = function (series, marker, opts) {
  opts = opts || {};
  const c = this.canvas, g = this.ctx, v = this.view, b = this.box;
  const W = c.width, H = c.height, L = b.L, R = b.R, T = b.T, B = b.B;
  const pw = W - L - R, ph = H - T - B;
  const x = function (i) { return L + ((i - v.x0) / Math.max(1e-9, v.x1 - v.x0)) * pw; };
  const y = function (val) { return T + ph - ((Math.max(v.y0, Math.min(v.y1, val)) - v.y0) / Math.max(1e-9, v.y1 - v.y0)) * ph; };
  g.fillStyle = '#111';
  g.fillRect(0, 0, W, H);
  g.strokeStyle = '#333';
  g.fillStyle = '#999';
  g.lineWidth = 1;
  g.font = '11px sans-serif';
  g.textAlign = 'right';
  const full = v.y0 === 0 && v.y1 === 1023;
  const ys = full ? 256 : linecam.gridStep(v.y1 - v.y0, 5);
  for (let k = Math.ceil(v.y0 / ys) * ys; k <= v.y1 + (full ? 1 : 0); k += ys) {
    const kk = Math.min(k, 1023);
    g.beginPath(); g.moveTo(L, y(kk)); g.lineTo(W - R, y(kk)); g.stroke();
    g.fillText(String(Math.round(kk * 10) / 10), L - 4, y(kk) + 4);
  }
  g.textAlign = 'center';
  const xs = v.x0 === 0 && v.x1 === 127 ? 16 : linecam.gridStep(v.x1 - v.x0, 8);
  for (let i = Math.ceil(v.x0 / xs) * xs; i <= v.x1 + (xs === 16 ? 1 : 0); i += xs) {
    const ii = Math.min(i, 127);
    g.beginPath(); g.moveTo(x(ii), T); g.lineTo(x(ii), T + ph); g.stroke();
    g.fillText(String(ii), x(ii), H - 6);
  }
  g.save();
  g.beginPath(); g.rect(L, T, pw, ph); g.clip();
  if (v.y1 >= 1023 && v.y0 <= 1023) {  // full scale: where the sensor saturates
    g.strokeStyle = 'rgba(255, 90, 90, 0.6)';
    g.setLineDash([4, 4]);
    g.beginPath(); g.moveTo(L, y(1023)); g.lineTo(W - R, y(1023)); g.stroke();
    g.setLineDash([]);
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
    s.values.forEach(function (val, i) { if (i === 0) g.moveTo(x(i), y(val)); else g.lineTo(x(i), y(val)); });
    g.stroke();
  });
  for (let k = series.length; c.dataset['series' + k] !== undefined; ++k) delete c.dataset['series' + k];
  if (opts.saturated && opts.saturated.length) {  // the pixels at full scale, in red
    g.fillStyle = '#f55';
    opts.saturated.forEach(function (i) { g.fillRect(x(i) - 2, y(1023) - 2, 5, 5); });
  }
  c.dataset.saturated = (opts.saturated || []).join(',');
  if (opts.cursor !== undefined && opts.cursor !== null) {
    g.strokeStyle = '#ddd';
    g.setLineDash([2, 3]);
    g.beginPath(); g.moveTo(x(opts.cursor), T); g.lineTo(x(opts.cursor), T + ph); g.stroke();
    g.setLineDash([]);
  }
  g.restore();
  c.dataset.x0 = v.x0; c.dataset.x1 = v.x1; c.dataset.y0 = v.y0; c.dataset.y1 = v.y1;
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
