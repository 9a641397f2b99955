// The logic analyser of the simulated board's page: PC4..PC7, PD7, UART0's bytes, the I2C
// transactions and (Cortex-M3 core) the handlers, over the last seconds, from GET /api/logic
// (a range at the canvas's width: the server gives at most a few edges per pixel column and
// marks the rest busy). Zoom (buttons, wheel, pinch), pan (drag), a cursor that reads the
// time and the levels under it, a marker (click) with the time from it, freeze (the server
// stops recording, the view holds). Own code, like the profile plot.
'use strict';

linecam.Logic = function (root) {
  const q = function (id) { return root.querySelector('[data-testid="' + id + '"]'); };
  const canvas = q('logic'), g = canvas.getContext('2d');
  const self = this;
  this.canvas = canvas;
  this.span = 200e6;     // ns shown
  this.end = null;       // ns at the right edge; null: follow the simulation
  this.data = null;
  this.cursor = null;    // canvas x (CSS pixels) or null
  this.marker = null;    // ns
  this.frozen = false;
  this.pending = false;
  const LABEL = 64, ROW = 22, TOP = 16;
  const MIN_SPAN = 2e3, MAX_SPAN = 4e9;

  function fmtNs(ns) {
    const a = Math.abs(ns);
    if (a >= 1e9) return (ns / 1e9).toFixed(6) + ' s';
    if (a >= 1e6) return (ns / 1e6).toFixed(3) + ' ms';
    if (a >= 1e3) return (ns / 1e3).toFixed(2) + ' \u00b5s';
    return ns.toFixed(0) + ' ns';
  }
  this.fmtNs = fmtNs;

  function cssWidth() { return Math.max(200, canvas.clientWidth || canvas.parentNode.clientWidth || 600); }

  function rows() {
    const r = ['PC4 button', 'PC5 tick', 'PC6 start', 'PC7 clock', 'PD7 RIT power', 'UART0 TX', 'I2C'];
    if (self.data && self.data.handlers && self.data.handlers.length) {
      const depth = self.depths().max;
      for (let d = 0; d <= depth; ++d) r.push(d === 0 ? 'handlers' : 'nested ' + d);
    }
    return r;
  }

  // Handlers nest: each slice's depth is how many of the slices before it contain it.
  this.depths = function () {
    const hs = (self.data && self.data.handlers) || [];
    const order = hs.map(function (h, i) { return i; }).sort(function (a, b) { return hs[a][0] - hs[b][0] || hs[b][1] - hs[a][1]; });
    const depth = new Array(hs.length).fill(0), open = [];
    let max = 0;
    order.forEach(function (i) {
      while (open.length && hs[open[open.length - 1]][1] <= hs[i][0]) open.pop();
      depth[i] = open.length;
      max = Math.max(max, open.length);
      open.push(i);
    });
    return { depth: depth, max: max };
  };

  function range() {
    const now = self.data ? self.data.now : 0;
    const end = self.end === null ? now : self.end;
    return { from: Math.max(0, end - self.span), to: Math.max(end, self.span) };
  }
  this.range = range;

  function resize() {
    const w = cssWidth(), h = TOP + ROW * rows().length + 18, dpr = window.devicePixelRatio || 1;
    canvas.style.height = h + 'px';
    if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(h * dpr)) {
      canvas.width = Math.round(w * dpr);
      canvas.height = Math.round(h * dpr);
    }
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    return { w: w, h: h };
  }

  this.draw = function () {
    const size = resize(), W = size.w, H = size.h;
    const r = range(), span = r.to - r.from;
    const px = function (t) { return LABEL + (t - r.from) / span * (W - LABEL - 4); };
    g.fillStyle = '#111';
    g.fillRect(0, 0, W, H);
    g.font = '11px sans-serif';
    // the time axis: a tick every 100 px or more, at round steps, labelled to the step's digits
    const most = Math.max(2, Math.floor((W - LABEL) / 100));
    const step = Math.pow(10, Math.floor(Math.log10(span / most)));
    const nice = [1, 2, 5, 10].map(function (m) { return m * step; }).find(function (s) { return span / s <= most; }) || step * 10;
    const digits = Math.max(0, Math.min(9, -Math.floor(Math.log10(nice / 1e9) + 1e-9)));
    g.strokeStyle = '#2a2d33'; g.fillStyle = '#888'; g.textAlign = 'center';
    for (let t = Math.ceil(r.from / nice) * nice; t <= r.to; t += nice) {
      const x = px(t);
      g.beginPath(); g.moveTo(x, TOP - 4); g.lineTo(x, H - 16); g.stroke();
      g.fillText((t / 1e9).toFixed(digits) + ' s', Math.min(W - 30, Math.max(LABEL + 20, x)), H - 4);
    }
    const names = rows();
    g.textAlign = 'left';
    names.forEach(function (n, i) { g.fillStyle = '#8a8f98'; g.fillText(n, 4, TOP + i * ROW + 14); });
    const d = self.data;
    canvas.dataset.edges = '0';
    if (!d) return;
    let edgeCount = 0;
    // pins: a line at its level, edges drawn, busy columns filled
    d.pins.forEach(function (p, i) {
      const y0 = TOP + i * ROW + 4, y1 = TOP + i * ROW + ROW - 4;
      const y = function (lv) { return lv ? y0 : y1; };
      g.strokeStyle = ['#7c7', '#fc6', '#8cf', '#7fd4ff', '#f9a'][i];
      g.lineWidth = 1.2;
      g.beginPath();
      let lv = p.level, x = px(r.from);
      g.moveTo(LABEL, y(lv));
      p.edges.forEach(function (e) {
        const ex = Math.max(LABEL, Math.min(W - 4, px(e[0])));
        g.lineTo(ex, y(lv)); g.lineTo(ex, y(e[1]));
        lv = e[1]; x = ex;
      });
      g.lineTo(Math.min(W - 4, px(Math.min(d.now, r.to))), y(lv));
      g.stroke();
      edgeCount += p.edges.length;
      g.fillStyle = g.strokeStyle;
      g.globalAlpha = 0.55;
      p.busy.forEach(function (b) { const bx = px(b[0]); g.fillRect(bx, y0, Math.max(1, px(b[1]) - bx), y1 - y0); });
      g.globalAlpha = 1;
    });
    canvas.dataset.edges = String(edgeCount);
    // bytes and transactions as boxes with their text where it fits
    const boxes = function (row, items, color, text) {
      const y0 = TOP + row * ROW + 3, h = ROW - 6;
      items.forEach(function (it, k) {
        const x0 = Math.max(LABEL, px(it[0])), x1 = Math.min(W - 4, Math.max(px(it[1]), x0 + 1));
        g.fillStyle = color; g.fillRect(x0, y0, x1 - x0, h);
        const label = text(it, k);
        if (x1 - x0 > g.measureText(label).width + 4) {
          g.fillStyle = '#000'; g.fillText(label, x0 + 2, y0 + h - 4);
        }
      });
    };
    boxes(5, d.uart, '#b8e0b0', function (u) { return u[2]; });
    boxes(6, d.i2c, '#e0c070', function (t) { return t[2] + ': ' + t[3]; });
    if (d.handlers && d.handlers.length) {
      const dep = self.depths().depth;
      d.handlers.forEach(function (h, k) {
        boxes(7 + dep[k], [h], h[2].indexOf('Timer0A') === 0 ? '#d88' : h[2].indexOf('Timer0B') === 0 ? '#8ad' : '#bb8',
          function () { return h[2]; });
      });
    }
    canvas.dataset.uart = String(d.uart.length);
    canvas.dataset.i2c = String(d.i2c.length);
    canvas.dataset.handlers = String((d.handlers || []).length);
    // marker and cursor
    if (self.marker !== null && self.marker >= r.from && self.marker <= r.to) {
      g.strokeStyle = '#fc0'; g.beginPath(); g.moveTo(px(self.marker), TOP - 6); g.lineTo(px(self.marker), H - 16); g.stroke();
    }
    if (self.cursor !== null && self.cursor >= LABEL) {
      g.strokeStyle = '#fff'; g.beginPath(); g.moveTo(self.cursor, TOP - 6); g.lineTo(self.cursor, H - 16); g.stroke();
    }
    showReadout();
  };

  function timeAt(x) {
    const r = range(), W = cssWidth();
    return r.from + (x - LABEL) / (W - LABEL - 4) * (r.to - r.from);
  }
  this.timeAt = timeAt;

  function levelAt(p, t) {
    let lv = p.level;
    for (const e of p.edges) { if (e[0] > t) break; lv = e[1]; }
    return lv;
  }

  function showReadout() {
    const el = q('logic-readout'), d = self.data;
    if (!d) return;
    let s = (self.end === null ? 'live' : 'held') + (self.frozen ? ', frozen' : '') + ' \u00b7 window ' + fmtNs(self.span);
    if (self.cursor !== null && self.cursor >= LABEL) {
      const t = timeAt(self.cursor);
      s += ' \u00b7 cursor ' + fmtNs(t) + ' (' + d.pins.map(function (p) { return p.name + '=' + levelAt(p, t); }).join(' ') + ')';
      if (self.marker !== null) s += ' \u00b7 from marker ' + fmtNs(t - self.marker);
      el.dataset.cursorNs = String(Math.round(t));
    }
    el.textContent = s;
  }

  this.fetch = function () {
    if (self.pending) return;
    self.pending = true;
    const cols = Math.round(cssWidth() - LABEL - 4);
    let url = '/api/logic?columns=' + cols;
    if (self.end === null) url += '&last=' + Math.round(self.span);
    else { const r = range(); url += '&from=' + Math.round(r.from) + '&to=' + Math.round(r.to); }
    linecam.api('GET', url).then(function (d) {
      self.pending = false;
      self.data = d;
      self.frozen = d.frozen;
      q('logic-freeze').classList.toggle('on', d.frozen);
      self.draw();
    }, function (e) { self.pending = false; q('logic-readout').textContent = String(e.message || e); });
  };

  this.zoom = function (factor, atX) {
    const r = range();
    const t = atX === undefined ? (r.from + r.to) / 2 : timeAt(atX);
    const span = Math.min(MAX_SPAN, Math.max(MIN_SPAN, self.span * factor));
    if (self.end !== null || atX !== undefined) {
      const frac = (t - r.from) / (r.to - r.from);
      self.end = Math.min(self.data ? self.data.now : t, t + (1 - frac) * span);
    }
    self.span = span;
    self.fetch();
    self.draw();
  };

  q('logic-in').addEventListener('click', function () { self.zoom(0.5); });
  q('logic-out').addEventListener('click', function () { self.zoom(2); });
  q('logic-live').addEventListener('click', function () { self.end = null; self.fetch(); });
  q('logic-freeze').addEventListener('click', function () {
    // The recorder's own state decides (another page or a script may have changed it).
    linecam.api('GET', '/api/logic?last=1&columns=1').then(function (now) {
      return linecam.api('POST', '/api/logic', { frozen: !now.frozen });
    }).then(function (d) {
      self.frozen = d.frozen;
      q('logic-freeze').classList.toggle('on', d.frozen);
      self.end = d.frozen && self.data ? self.data.now : null;  // frozen: held there; resumed: live
      self.fetch();
    });
  });
  canvas.addEventListener('wheel', function (e) {
    e.preventDefault();
    self.zoom(e.deltaY > 0 ? 1.25 : 0.8, e.offsetX);
  }, { passive: false });

  // Pointer: drag pans, a tap or click sets the marker, moving reads the cursor; two fingers zoom.
  const pointers = new Map();
  let dragFrom = null, moved = false, pinch = null;
  canvas.addEventListener('pointerdown', function (e) {
    canvas.setPointerCapture(e.pointerId);
    pointers.set(e.pointerId, e.offsetX);
    if (pointers.size === 2) {
      const xs = Array.from(pointers.values());
      pinch = { dist: Math.abs(xs[0] - xs[1]) || 1, span: self.span };
    }
    dragFrom = { x: e.offsetX, end: range().to };
    moved = false;
  });
  canvas.addEventListener('pointermove', function (e) {
    self.cursor = e.offsetX;
    if (pointers.has(e.pointerId)) {
      pointers.set(e.pointerId, e.offsetX);
      if (pinch && pointers.size === 2) {
        const xs = Array.from(pointers.values());
        self.span = Math.min(MAX_SPAN, Math.max(MIN_SPAN, pinch.span * pinch.dist / (Math.abs(xs[0] - xs[1]) || 1)));
        if (self.end === null && self.data) self.end = self.data.now;
        moved = true;
      } else if (dragFrom && Math.abs(e.offsetX - dragFrom.x) > 3) {
        const nsPerPx = self.span / (cssWidth() - LABEL - 4);
        const now = self.data ? self.data.now : 0;
        self.end = Math.min(now, Math.max(self.span, dragFrom.end - (e.offsetX - dragFrom.x) * nsPerPx));
        moved = true;
      }
    }
    self.draw();
  });
  const up = function (e) {
    if (pointers.has(e.pointerId) && !moved && e.offsetX >= LABEL) self.marker = timeAt(e.offsetX);
    pointers.delete(e.pointerId);
    if (pointers.size < 2) pinch = null;
    if (pointers.size === 0) { dragFrom = null; if (moved) self.fetch(); }
    self.draw();
  };
  canvas.addEventListener('pointerup', up);
  canvas.addEventListener('pointercancel', up);
  canvas.addEventListener('pointerleave', function () { if (!pointers.size) { self.cursor = null; self.draw(); } });
  window.addEventListener('resize', function () { self.draw(); self.fetch(); });

  setInterval(function () { if (!document.hidden && (self.end === null || !self.data)) self.fetch(); }, 250);
  this.fetch();
};
