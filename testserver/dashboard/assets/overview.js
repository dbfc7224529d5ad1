'use strict';
// The overview: the constants with their signals, yield by day and station, the failures' Pareto.

const COLOURS = ['#1d4ed8', '#c2410c', '#15803d', '#7c3aed', '#0e7490', '#b91c1c', '#4d7c0f', '#a16207'];

function constants(list, query) {
  const body = document.querySelector('#constants tbody');
  body.replaceChildren();
  const flagged = list.filter(c => c.flagged > 0).sort((a, b) => b.flagged - a.flagged);
  const out = list.filter(c => c.outOfTolerance > 0);
  const coarse = list.filter(c => c.coarse);
  const unjudged = list.filter(dash.unjudged);
  const summary = document.getElementById('cal-summary');
  if (!list.length) summary.textContent = 'No calibration reports yet.';
  else summary.textContent = list.length + ' constants; ' + (flagged.length ? flagged.length + ' with signals, most first: ' +
      flagged.map(c => c.name + ' (' + c.flagged + ')').join(', ') : 'no signals') + (out.length ? '; ' + out.length + ' with units out of tolerance' : '') +
      (coarse.length ? '; ' + coarse.length + ' reported in steps too coarse for run rules (' + coarse.map(c => c.name).join(', ') + ')' : '') +
      (unjudged.length ? '; ' + unjudged.length + ' that never varied, which a chart cannot judge (' + unjudged.map(c => c.name).join(', ') + ')' : '') + '.';
  for (const c of list) {
    const href = '/chart.html?' + new URLSearchParams([['name', c.name], ...query]).toString();
    const signals = c.coarse ? web.el('span', 'steps too coarse', 'pill coarse')
      : dash.unjudged(c) ? web.el('span', 'cannot be judged', 'pill coarse')
      : c.flagged ? web.el('span', c.flagged + ' flagged', 'pill flag') : web.el('span', 'none', 'pill ok');
    if (c.coarse) signals.title = 'values arrive in steps of ' + dash.num(c.resolution) + ', wider than their spread: no run rules';
    else if (dash.unjudged(c)) signals.title = 'every unit reported the same value (σ = 0): nothing to judge it against';
    const first = c.firstFlag ? web.el('span') : web.el('span', '', 'muted');
    if (c.firstFlag) first.append('unit #' + (c.firstFlag.index + 1) + ' (', dash.unitLink(c.firstFlag.serial), '): ' + c.firstFlag.rules.join(', '));
    const count = web.el('span', String(c.count));
    if (c.skipped) {
      count.append(web.el('span', ' +' + c.skipped + ' NaN', 'muted'));
      count.title = c.skipped + ' units reported NaN (not the Pro edition): left out';
    }
    const band = web.el('span', dash.bandText(c));
    if (c.outOfTolerance) band.append(' ', web.el('span', c.outOfTolerance + ' outside', 'pill out'));
    const countCell = web.el('td', null, 'num');
    countCell.append(count);
    body.append(dash.row([dash.link(c.name, href), countCell, signals,
      [c.limits.valid ? dash.num(c.limits.centre) : '–', 'num'], [c.limits.valid ? dash.num(c.limits.sigma) : '–', 'num wide'],
      [c.last !== undefined ? dash.num(c.last) : '–', 'num wide'], band, first], c.flagged ? 'flagged' : ''));
  }
}

function yieldSection(y) {
  document.getElementById('yield-total').textContent = y.runs
    ? y.runs + ' runs reported, ' + y.passed + ' passed: ' + (100 * y.passed / y.runs).toFixed(1) + ' %'
    : 'No run has reported yet.';
  const body = document.querySelector('#yield-table tbody');
  body.replaceChildren();
  for (const r of y.rows)
    body.append(dash.row([r.day, r.station, [r.runs, 'num'], [r.passed, 'num'], [r.runs - r.passed, 'num'],
                          [(100 * r.passed / r.runs).toFixed(1) + ' %', 'num']]));
  const days = [...new Set(y.rows.map(r => r.day))];
  const stations = [...new Set(y.rows.map(r => r.station))];
  new Chart(document.getElementById('yield-chart'), {
    type: 'bar',
    data: {labels: days, datasets: stations.map((s, k) => ({
      label: s, backgroundColor: COLOURS[k % COLOURS.length], maxBarThickness: 48,
      data: days.map(d => { const r = y.rows.find(x => x.day === d && x.station === s); return r ? 100 * r.passed / r.runs : null; }),
    }))},
    options: {maintainAspectRatio: false, animation: false,
              scales: {y: {min: 0, max: 100, title: {display: true, text: 'yield %'}}}},
  });
  const pBody = document.querySelector('#pareto-table tbody');
  pBody.replaceChildren();
  for (const p of y.pareto) pBody.append(dash.row([p.test, [p.count, 'num'], [p.cumulativePercent.toFixed(1) + ' %', 'num']]));
  if (!y.pareto.length) {
    pBody.append(dash.row(['No failures reported.', '', '']));
    document.getElementById('pareto-box').hidden = true;
    return;
  }
  new Chart(document.getElementById('pareto-chart'), {
    data: {labels: y.pareto.map(p => p.test), datasets: [
      {type: 'bar', label: 'failures', data: y.pareto.map(p => p.count), backgroundColor: '#c62828', yAxisID: 'y',
       maxBarThickness: 48},
      {type: 'line', label: 'cumulative %', data: y.pareto.map(p => p.cumulativePercent), borderColor: '#374151',
       backgroundColor: '#374151', yAxisID: 'pct'},
    ]},
    options: {maintainAspectRatio: false, animation: false,
              scales: {y: {beginAtZero: true, title: {display: true, text: 'failures'}},
                       pct: {position: 'right', min: 0, max: 100, grid: {drawOnChartArea: false}, title: {display: true, text: '%'}}}},
  });
}

// The yield of the uploaded runs over the days chosen (the server's last 30 by default).
async function fleetSection(p) {
  const form = document.getElementById('range-form');
  for (const k of ['since', 'until']) form.elements[k].value = p.get(k) || '';
  const range = new URLSearchParams();
  if (p.get('since')) range.set('from', p.get('since'));
  if (p.get('until')) range.set('to', p.get('until'));
  const [y, f, lost] = await Promise.all(['yield', 'pareto', 'lost'].map(k => web.json('/api/fleet/' + k + '?' + range)));
  form.elements.since.value = y.from;
  form.elements.until.value = y.to;
  const body = document.querySelector('#fleet-steps tbody');
  body.replaceChildren();
  for (const s of y.steps)
    body.append(dash.row([s.step, [s.runs, 'num'], [s.attempts, 'num'], [s.passed, 'num'], [s.firstAttempts, 'num'],
                          [s.firstPassed, 'num'], [s.firstAttempts ? s.firstPassYield.toFixed(1) + ' %' : '–', 'num']]));
  if (!y.steps.length) body.append(dash.row(['No run of a known unit was uploaded from ' + y.from + ' to ' + y.to + '.', '', '', '', '', '', '']));
  const apart = document.getElementById('fleet-apart');
  apart.replaceChildren(y.unidentified.count + ' runs of no known unit (left out); lost: ' + lost.serials.count +
    ' serial numbers and ' + lost.macs.count + ' MAC addresses handed out that no run nor report showed again');
  const shown = lost.serials.values.slice(0, 10);
  if (shown.length) {
    apart.append(' (');
    shown.forEach((v, k) => apart.append(k ? ', ' : '', dash.unitLink(v.value)));
    apart.append(lost.serials.count > shown.length ? ', …)' : ')');
  }
  apart.append('.');
  const pBody = document.querySelector('#fleet-pareto tbody');
  pBody.replaceChildren();
  for (const t of f.pareto.slice(0, 15)) pBody.append(dash.row([t.test, [t.count, 'num'], [t.cumulativePercent.toFixed(1) + ' %', 'num']]));
  if (!f.pareto.length) pBody.append(dash.row(['No test of an attempt failed.', '', '']));
}

(async () => {
  const p = dash.params();
  dash.baselineForm(p);
  const query = dash.baselineQuery(p);
  try {
    const [list, y] = await Promise.all([web.json('/api/constants?' + query), web.json('/api/yield')]);
    constants(list, query);
    yieldSection(y);
    await fleetSection(p);
    document.body.dataset.ready = '1';
  } catch (e) { dash.fail(e); }
})();
