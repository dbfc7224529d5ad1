'use strict';
// One measurement of the uploaded runs: its individuals chart (baseline, control limits, run
// rules, its own limits), and its capability beside a histogram with the limits drawn.

const MC = {value: '#1d4ed8', base: '#64748b', flag: '#d32f2f', control: '#c2410c', zone: '#f59e0b', limit: '#15803d'};

function line(label, y, n, colour, dash_, width) {
  return {type: 'line', label, data: new Array(n).fill(y), borderColor: colour, backgroundColor: colour,
          borderWidth: width || 1.5, borderDash: dash_ || [], pointRadius: 0, pointHitRadius: 0, fill: false};
}

function controlChart(c) {
  const n = c.points.length;
  const colour = p => p.rules.length ? MC.flag : (p.baseline ? MC.base : MC.value);
  const sets = [{type: 'line', label: c.name, data: c.points.map(p => p.value), borderColor: '#93c5fd', borderWidth: 1,
                 pointBackgroundColor: c.points.map(colour), pointBorderColor: c.points.map(colour),
                 pointRadius: c.points.map(p => p.rules.length ? 5 : 3),
                 pointStyle: c.points.map(p => p.inTolerance ? 'circle' : 'triangle'), fill: false}];
  const l = c.limits;
  if (l.valid) {
    sets.push(line('centre ' + dash.num(l.centre), l.centre, n, MC.value, [], 2),
              line('+3σ ' + dash.num(l.upper), l.upper, n, MC.control, [6, 4], 2),
              line('−3σ ' + dash.num(l.lower), l.lower, n, MC.control, [6, 4], 2),
              line('±2σ', l.upper2, n, MC.zone, [2, 3]), line('−2σ', l.lower2, n, MC.zone, [2, 3]));
  }
  for (const [word, v] of [['low limit', c.band.low], ['high limit', c.band.high]])
    if (v !== null) sets.push(line(word + ' ' + dash.num(v), v, n, MC.limit, [], 2));
  new Chart(document.getElementById('control-chart'), {
    data: {labels: c.points.map((p, k) => String(c.first + k + 1)), datasets: sets},
    options: {maintainAspectRatio: false, animation: false, interaction: {mode: 'nearest', intersect: false},
              plugins: {legend: {labels: {filter: i => i.text !== '−2σ', boxHeight: 2}},
                        tooltip: {callbacks: {
                          title: items => 'unit #' + (c.first + items[0].dataIndex + 1) + ', serial ' + c.points[items[0].dataIndex].serial,
                          label: item => item.datasetIndex ? item.dataset.label : dash.num(item.raw) +
                            (c.points[item.dataIndex].rules.length ? ' — ' + c.points[item.dataIndex].rules.join(', ') : '')}}},
              scales: {x: {title: {display: true, text: 'units in the order measured'}, ticks: {maxTicksLimit: 20}},
                       y: {title: {display: true, text: c.name + (c.capability.unit ? ' (' + c.capability.unit + ')' : '')},
                           ticks: {callback: v => dash.num(v, 5)}}}},
  });
}

function histogram(c) {
  const h = c.histogram;
  const bars = h.counts.map((count, k) => ({x: h.first + (k + 0.5) * h.width, y: count}));
  const top = Math.max(1, ...h.counts);
  const sets = [{type: 'bar', label: 'values', data: bars, backgroundColor: '#93c5fd', borderColor: MC.value,
                 borderWidth: 1, barPercentage: 1, categoryPercentage: 1}];
  for (const [word, v] of [['low limit', c.band.low], ['high limit', c.band.high]])
    if (v !== null) sets.push({type: 'line', label: word + ' ' + dash.num(v), data: [{x: v, y: 0}, {x: v, y: top}],
                               borderColor: MC.limit, backgroundColor: MC.limit, borderWidth: 2, pointRadius: 0});
  new Chart(document.getElementById('histogram'), {
    data: {datasets: sets},
    options: {maintainAspectRatio: false, animation: false, plugins: {legend: {labels: {boxHeight: 2}}},
              scales: {x: {type: 'linear', min: h.first, max: h.first + h.counts.length * h.width, offset: false,
                           ticks: {includeBounds: false, callback: v => dash.num(v, 4)}},
                       y: {beginAtZero: true, title: {display: true, text: 'units'}}}},
  });
}

function describe(c, p) {
  const m = c.capability, l = c.limits;
  const fact = (label, text) => { const d = web.el('div'); d.append(web.el('span', label), text); return d; };
  const base = p.get('from') || p.get('to') ? 'units measured ' + (p.get('from') || '…') + ' to ' + (p.get('to') || '…')
                                           : 'the first ' + (p.get('baseline') || 25) + ' units';
  document.getElementById('facts').replaceChildren(
    fact('units', m.count + (c.first ? ' (the chart shows the last ' + c.points.length + ')' : '')),
    fact('baseline', base + ': ' + l.baselineCount + ' units'),
    fact('centre', l.valid ? dash.num(l.centre) : '–'), fact('σ (MR̄/1.128)', l.valid ? dash.num(l.sigma) : '–'),
    fact('control limits', l.valid ? dash.num(l.lower) + ' … ' + dash.num(l.upper) : '–'),
    fact('limits', capability.limits(m)));
  const verdict = document.getElementById('verdict');
  verdict.replaceChildren();
  if (!l.valid) verdict.append(web.el('span', 'No control limits: the baseline holds fewer than two units.', 'pill flag'));
  else if (c.coarse) verdict.append(web.el('span', 'no run rules', 'pill coarse'), ' The values arrive in steps of ' +
    dash.num(c.resolution) + ', wider than their spread: limits and rules would signal rounding, not the process.');
  else if (c.firstFlag) {
    verdict.append(web.el('span', c.flagged + ' units flagged', 'pill flag'), ' first at unit #' + (c.first + c.firstFlag.index + 1) +
                   ' (serial ', dash.unitLink(c.firstFlag.serial), '): ' + c.firstFlag.rules.join(', ') + '. ');
  } else verdict.append(web.el('span', 'in control: no run rule signals', 'pill ok'), ' ');
  if (c.firstOutOfTolerance)
    verdict.append(web.el('span', c.outOfTolerance + ' beyond the limits, the first at unit #' + (c.first + c.firstOutOfTolerance.index + 1), 'pill out'));
  else verdict.append(web.el('span', 'every unit charted within the limits', 'pill ok'));

  const table = document.querySelector('#capability tbody');
  const row = (label, value) => { const tr = document.createElement('tr'); tr.append(web.el('th', label)); const td = web.el('td', null, 'num'); td.append(value); tr.append(td); return tr; };
  table.replaceChildren(
    row(m.oneSided ? 'Cpk (one-sided)' : 'Cpk', capability.pill(m.cpk, 'Cpk')), row('Cpk, 95 %', capability.interval(m.cpkInterval)),
    row('Cp', m.cp === null ? '– (needs both limits)' : m.cp.toFixed(2)), row('Cp, 95 %', capability.interval(m.cpInterval)),
    row('values', String(m.count)), row('beyond the limits', m.beyond ? web.el('span', String(m.beyond), 'pill out') : '0'),
    row('mean', dash.num(m.mean)), row('σ', dash.num(m.sd)), row('smallest … largest', dash.num(m.smallest) + ' … ' + dash.num(m.largest)));

  const body = document.querySelector('#signals tbody');
  body.replaceChildren();
  c.points.forEach((q, k) => {
    if (!q.rules.length && q.inTolerance) return;
    body.append(dash.row([[c.first + k + 1, 'num'], dash.unitLink(q.serial), dash.time(q.at), q.station, [dash.num(q.value), 'num'],
      q.rules.join(', '), q.inTolerance ? 'within' : web.el('span', 'beyond', 'pill out')], q.rules.length ? 'flagged' : ''));
  });
  if (!body.children.length) body.append(dash.row(['', 'No signals.', '', '', '', '', '']));
}

(async () => {
  const p = dash.params();
  const range = capability.range(p);
  dash.baselineForm(p, () => Object.assign({name: document.getElementById('measurement').value},
                                           Object.fromEntries(['since', 'until'].filter(k => p.get(k)).map(k => [k, p.get(k)]))));
  const base = dash.baselineQuery(p);
  const query = new URLSearchParams(range);
  if (base.get('baseline')) query.set('baseline', base.get('baseline'));
  if (base.get('from')) query.set('baseline_from', base.get('from'));
  if (base.get('to')) query.set('baseline_to', base.get('to'));
  try {
    const list = await web.json('/api/measurements?' + range);
    const select = document.getElementById('measurement');
    for (const m of list.measurements) {
      const o = web.el('option', m.name);
      o.value = m.name;
      select.append(o);
    }
    const chosen = p.get('name') || (list.measurements[0] && list.measurements[0].name);
    if (!chosen) throw new Error('No run uploaded from ' + list.from + ' to ' + list.to + ' measured anything.');
    select.value = chosen;
    select.addEventListener('change', () => document.getElementById('baseline-form').requestSubmit());
    query.set('name', chosen);
    document.getElementById('csv').href = '/api/measurement.csv?' + query;
    document.getElementById('all').href = '/measurements.html?' + new URLSearchParams(
      ['since', 'until'].filter(k => p.get(k)).map(k => [k, p.get(k)]));
    const c = await web.json('/api/measurement?' + query);
    document.title = c.name + ': chart and capability';
    document.getElementById('title').textContent = c.name;
    describe(c, p);
    controlChart(c);
    histogram(c);
    document.body.dataset.ready = '1';
  } catch (e) { dash.fail(e); }
})();
