'use strict';
// What the measurement pages share: a measurement's limits, its Cpk as a pill, an interval.

const capability = {
  limits(m) {
    const u = m.unit ? ' ' + m.unit : '';
    if (m.low !== null && m.high !== null) return dash.num(m.low) + ' … ' + dash.num(m.high) + u;
    if (m.high !== null) return 'at most ' + dash.num(m.high) + u;
    if (m.low !== null) return 'at least ' + dash.num(m.low) + u;
    return 'no limits';
  },
  // The same as a cell whose lines break between the numbers, never inside one.
  limitsCell(m) {
    const td = web.el('td', null, 'limits');
    capability.limits(m).split(' … ').forEach((part, k) => td.append(k ? ' … ' : '', web.el('span', part, 'nowrap')));
    return td;
  },
  // Below 1 the process spills over a limit; below 1.33 the usual margin is not there.
  pill(value, what) {
    if (value === null) return web.el('span', 'none', 'pill coarse');
    const cls = value < 1 ? 'flag' : value < 1.33 ? 'warn' : 'ok';
    const p = web.el('span', value.toFixed(2), 'pill ' + cls);
    p.title = what + (value < 1 ? ': below 1, values beyond a limit are to be expected' : value < 1.33 ? ': below 1.33' : '');
    return p;
  },
  interval(i) { return i ? '[' + i.lower.toFixed(2) + ', ' + i.upper.toFixed(2) + ']' : '–'; },
  // The range of the page's address as the API's from/to.
  range(p) {
    const q = new URLSearchParams();
    if (p.get('since')) q.set('from', p.get('since'));
    if (p.get('until')) q.set('to', p.get('until'));
    return q;
  },
};
