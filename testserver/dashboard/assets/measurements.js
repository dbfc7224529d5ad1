'use strict';
// Every measurement of the uploaded runs over a range of days, Cpk lowest first.

(async () => {
  const p = dash.params();
  const form = document.getElementById('range-form');
  try {
    const range = capability.range(p);
    const r = await web.json('/api/measurements?' + range);
    form.elements.since.value = r.from;
    form.elements.until.value = r.to;
    const body = document.querySelector('#measurements tbody');
    body.replaceChildren();
    const below = r.measurements.filter(m => m.cpk !== null && m.cpk < 1.33);
    document.getElementById('summary').textContent = r.measurements.length
      ? r.measurements.length + ' measurements from ' + r.from + ' to ' + r.to + '; ' +
        (below.length ? below.length + ' with Cpk below 1.33' : 'every Cpk at 1.33 or more') + '.'
      : 'No run uploaded from ' + r.from + ' to ' + r.to + ' measured anything.';
    for (const m of r.measurements) {
      const href = '/measurement.html?' + new URLSearchParams([['name', m.name], ...range]).toString();
      const beyond = m.beyond ? web.el('span', String(m.beyond), 'pill out') : web.el('span', '0');
      const beyondCell = web.el('td', null, 'num');
      beyondCell.append(beyond);
      const cpk = web.el('td', null, 'num');
      cpk.append(capability.pill(m.cpk, m.oneSided ? 'one-sided Cpk' : 'Cpk'));
      body.append(dash.row([dash.link(m.name, href), cpk, [capability.interval(m.cpkInterval), 'num wide'],
        [m.cp === null ? '–' : m.cp.toFixed(2), 'num'], [m.count, 'num'], beyondCell, capability.limitsCell(m),
        [dash.num(m.mean), 'num wide'], [dash.num(m.sd), 'num wide']], m.cpk !== null && m.cpk < 1 ? 'flagged' : ''));
    }
    form.addEventListener('submit', ev => {
      ev.preventDefault();
      const q = new URLSearchParams();
      if (form.elements.since.value) q.set('since', form.elements.since.value);
      if (form.elements.until.value) q.set('until', form.elements.until.value);
      location.search = q.toString();
    });
    document.body.dataset.ready = '1';
  } catch (e) { dash.fail(e); }
})();
