'use strict';
// Shared by the dashboard's pages, beside the server's /web/page.js: rows, numbers and times,
// links to a unit, the baseline form.

const dash = {
  fail(e) {
    const box = document.getElementById('error');
    box.textContent = String(e.message || e);
    box.hidden = false;
  },
  row(cells, cls) {
    const tr = document.createElement('tr');
    if (cls) tr.className = cls;
    for (const c of cells) {
      if (c instanceof HTMLTableCellElement) tr.append(c);
      else if (c instanceof Node) { const td = document.createElement('td'); td.append(c); tr.append(td); }
      else if (Array.isArray(c)) { const td = web.el('td', c[0], c[1]); tr.append(td); }
      else tr.append(web.el('td', c));
    }
    return tr;
  },
  // Engineering notation for the small and the large (199.26e-6), plain digits between.
  num(v, digits) {
    if (v === null || v === undefined || Number.isNaN(v)) return 'NaN';
    if (v === 0) return '0';
    const p = digits || 6;
    const a = Math.abs(v);
    if (a >= 1e-3 && a < 1e6) return Number(v.toPrecision(p)).toString();
    const e = Math.floor(Math.log10(a) / 3) * 3;
    return Number((v / Math.pow(10, e)).toPrecision(p)).toString() + 'e' + e;
  },
  time(seconds) { return new Date(seconds * 1000).toISOString().replace('T', ' ').replace('.000Z', ''); },
  link(text, href) { const a = web.el('a', text); a.href = href; return a; },
  unitLink(serial) { return dash.link(serial, '/unit.html?serial=' + encodeURIComponent(serial)); },
  params() { return new URLSearchParams(location.search); },
  // The baseline of the page's address as a query ("baseline=25" or "from=...&to=...").
  baselineQuery(p) {
    const q = new URLSearchParams();
    if (p.get('from') || p.get('to')) {
      if (p.get('from')) q.set('from', p.get('from'));
      if (p.get('to')) q.set('to', p.get('to'));
    } else if (p.get('baseline')) {
      q.set('baseline', p.get('baseline'));
    }
    return q;
  },
  // Fills the baseline form from the address and sends it back as a new address.
  baselineForm(p, extra) {
    const form = document.getElementById('baseline-form');
    const days = !!(p.get('from') || p.get('to'));
    form.mode.value = days ? 'days' : 'units';
    if (p.get('baseline')) form.baseline.value = p.get('baseline');
    if (p.get('from')) form.from.value = p.get('from');
    if (p.get('to')) form.to.value = p.get('to');
    form.addEventListener('submit', ev => {
      ev.preventDefault();
      const q = new URLSearchParams();
      if (extra) for (const [k, v] of Object.entries(extra())) q.set(k, v);
      if (form.mode.value === 'days') {
        if (form.from.value) q.set('from', form.from.value);
        if (form.to.value) q.set('to', form.to.value);
      } else {
        q.set('baseline', form.baseline.value);
      }
      location.search = q.toString();
    });
  },
  // A chart whose units all reported one value (σ = 0): no spread to judge it against, so no
  // verdict; a unit that differs from the rest would show as a signal.
  unjudged(c) { return c.limits.valid && c.count > 1 && c.resolution === 0 && !c.flagged; },
  bandText(c) { return c.band ? dash.num(c.band.low) + ' … ' + dash.num(c.band.high) : 'not in the calibration table'; },
};
