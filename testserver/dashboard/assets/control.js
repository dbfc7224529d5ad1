'use strict';
// One constant's individuals chart: the units in time order, centre line and control limits from
// the baseline, the run rules' signals, and the same units against the tolerance band.

const C = {value: '#1d4ed8', base: '#64748b', flag: '#d32f2f', limit: '#c2410c', zone: '#f59e0b', centre: '#1d4ed8',
           band: '#15803d'};

function flat(label, y, n, colour, dash, extra) {
  return Object.assign({type: 'line', label, data: new Array(n).fill(y), borderColor: colour, backgroundColor: colour,
                        borderWidth: 1.5, borderDash: dash || [], pointRadius: 0, pointHitRadius: 0, fill: false}, extra || {});
}

function valuesDataset(c) {
  const colour = p => p.rules.length ? C.flag : (p.baseline ? C.base : C.value);
  return {type: 'line', label: c.name, data: c.points.map(p => p.value), borderColor: '#93c5fd', borderWidth: 1,
          pointBackgroundColor: c.points.map(colour), pointBorderColor: c.points.map(colour),
          pointRadius: c.points.map(p => p.rules.length ? 5 : 3),
          pointStyle: c.points.map(p => p.inTolerance ? 'circle' : 'triangle'), fill: false};
}

function tooltip(c) {
  return {callbacks: {
    title: items => { const p = c.points[items[0].dataIndex]; return 'unit #' + (items[0].dataIndex + 1) + ', serial ' + p.serial; },
    label: item => {
      if (item.datasetIndex !== 0) return item.dataset.label + ': ' + dash.num(item.raw);
      const p = c.points[item.dataIndex];
      return [dash.num(p.value) + (p.baseline ? ' (baseline)' : ''), dash.time(p.at) + ' ' + p.station]
        .concat(p.rules.length ? ['signal: ' + p.rules.join(', ')] : []);
    }}};
}

function axes(yTitle) {
  yTitle = yTitle || '';
  return {x: {title: {display: true, text: 'units in calibration order'}, ticks: {maxTicksLimit: 20}},
          y: {title: {display: true, text: yTitle}, ticks: {callback: v => dash.num(v, 5)}}};
}

// The axes with the value axis a few per cent either side of `value` (of 1 about 0).
function around(scales, value) {
  const span = Math.abs(value) * 0.05 || 1;
  scales.y.min = value - span;
  scales.y.max = value + span;
  return scales;
}

function draw(c) {
  const n = c.points.length;
  const labels = c.points.map((p, k) => String(k + 1));
  const l = c.limits;
  const sets = [valuesDataset(c)];
  const same = dash.unjudged(c);
  if (same) {
    // One value only: its line, and an axis around it (limits 0 σ away would say nothing).
    sets.push(flat('every unit ' + dash.num(l.centre), l.centre, n, C.centre, [], {borderWidth: 2}));
  } else if (l.valid) {
    sets.push(flat('centre ' + dash.num(l.centre), l.centre, n, C.centre, [], {borderWidth: 2}),
              flat('upper limit (+3σ) ' + dash.num(l.upper), l.upper, n, C.limit, [6, 4], {borderWidth: 2}),
              flat('lower limit (−3σ) ' + dash.num(l.lower), l.lower, n, C.limit, [6, 4], {borderWidth: 2}),
              flat('±2σ', l.upper2, n, C.zone, [2, 3]), flat('−2σ', l.lower2, n, C.zone, [2, 3]));
  }
  new Chart(document.getElementById('control-chart'), {
    data: {labels, datasets: sets},
    options: {maintainAspectRatio: false, animation: false, interaction: {mode: 'nearest', intersect: false},
              plugins: {tooltip: tooltip(c), legend: {labels: {filter: i => i.text !== '−2σ', boxHeight: 2}}},
              scales: same ? around(axes(c.name), l.centre) : axes(c.name)},
  });
  const bandSets = [Object.assign(valuesDataset(c), {pointRadius: c.points.map(p => p.rules.length ? 4 : 2)})];
  if (c.band) {
    bandSets.push(flat('tolerance low ' + dash.num(c.band.low), c.band.low, n, C.band, [], {borderWidth: 2}),
                  flat('tolerance high ' + dash.num(c.band.high), c.band.high, n, C.band, [], {borderWidth: 2,
                       fill: '-1', backgroundColor: 'rgba(21,128,61,0.08)'}));
    if (c.nominal !== undefined && c.band.low < c.nominal && c.nominal < c.band.high)
      bandSets.push(flat('nominal ' + dash.num(c.nominal), c.nominal, n, C.band, [3, 3]));
  }
  new Chart(document.getElementById('band-chart'), {
    data: {labels, datasets: bandSets},
    options: {maintainAspectRatio: false, animation: false, interaction: {mode: 'nearest', intersect: false},
              plugins: {tooltip: tooltip(c), legend: {labels: {boxHeight: 2}}}, scales: axes(c.name)},
  });
}

function fact(label, text) { const d = web.el('div'); d.append(web.el('span', label), text); return d; }

function describe(c, p) {
  const l = c.limits;
  const base = p.get('from') || p.get('to')
    ? 'units calibrated ' + (p.get('from') || '…') + ' to ' + (p.get('to') || '…')
    : 'the first ' + (p.get('baseline') || 25) + ' units';
  const facts = document.getElementById('facts');
  facts.replaceChildren(
    fact('units', c.count + (c.skipped ? ' (' + c.skipped + ' NaN left out)' : '')),
    fact('baseline', base + ': ' + l.baselineCount + ' units'),
    fact('centre', l.valid ? dash.num(l.centre) : '–'), fact('σ (MR̄/1.128)', l.valid ? dash.num(l.sigma) : '–'),
    fact('control limits', l.valid ? dash.num(l.lower) + ' … ' + dash.num(l.upper) : '–'),
    fact('nominal', c.nominal !== undefined ? dash.num(c.nominal) : '–'), fact('tolerance', dash.bandText(c)));
  const verdict = document.getElementById('verdict');
  verdict.replaceChildren();
  if (!l.valid) {
    verdict.append(web.el('span', 'No control limits: the baseline holds fewer than two units.', 'pill flag'));
  } else if (dash.unjudged(c)) {
    verdict.append(web.el('span', 'cannot be judged', 'pill coarse'), ' Every unit reported the same value, ' +
      dash.num(l.centre) + ' (σ = 0): a chart of a value that does not vary has no spread to judge it against.' +
      ' A unit that reports another value will show as a signal.');
  } else if (c.coarse) {
    verdict.append(web.el('span', 'no run rules', 'pill coarse'), ' The values arrive in steps of ' + dash.num(c.resolution) +
      ' (the report\'s decimals), wider than their spread (σ ' + dash.num(l.sigma) + '): limits and rules would signal rounding, not the process.');
  } else if (c.firstFlag) {
    verdict.append(web.el('span', c.flagged + ' units flagged', 'pill flag'), ' first at unit #' + (c.firstFlag.index + 1) + ' (serial ',
                   dash.unitLink(c.firstFlag.serial), '): ' + c.firstFlag.rules.join(', ') + '. ');
    verdict.append(c.outOfTolerance
      ? web.el('span', c.outOfTolerance + ' units outside the tolerance band, the first at unit #' + (c.firstOutOfTolerance.index + 1), 'pill out')
      : web.el('span', 'every reported unit still within tolerance', 'pill ok'));
  } else {
    verdict.append(web.el('span', 'in control: no run rule signals', 'pill ok'));
  }
  if (c.band) {
    const used = Math.max(...c.points.map(q => Math.abs(q.value - (c.band.low + c.band.high) / 2) / ((c.band.high - c.band.low) / 2)));
    document.getElementById('band-text').textContent = 'The band the station judges this constant by: ' + dash.bandText(c) +
      '. The unit farthest out used ' + (100 * used).toFixed(used < 0.1 ? 1 : 0) + ' % of the half-band.';
  } else {
    document.getElementById('band-text').textContent = 'This constant is not in the calibration table: no tolerance band.';
  }
  const body = document.querySelector('#signals tbody');
  body.replaceChildren();
  c.points.forEach((q, k) => {
    if (!q.rules.length && q.inTolerance) return;
    body.append(dash.row([[k + 1, 'num'], dash.unitLink(q.serial), dash.time(q.at), q.station, [dash.num(q.value), 'num'],
      q.rules.join(', '), q.inTolerance ? 'within' : web.el('span', 'outside', 'pill out')], q.rules.length ? 'flagged' : ''));
  });
  if (!body.children.length) body.append(dash.row(['', 'No signals.', '', '', '', '', '']));
}

(async () => {
  const p = dash.params();
  const name = p.get('name') || '';
  dash.baselineForm(p, () => ({name: document.getElementById('constant').value}));
  const query = dash.baselineQuery(p);
  try {
    const list = await web.json('/api/constants?' + query);
    const select = document.getElementById('constant');
    for (const c of list) {
      const o = web.el('option', c.name + (c.flagged ? ' ⚑' : ''));
      o.value = c.name;
      select.append(o);
    }
    const chosen = name || (list[0] && list[0].name);
    if (!chosen) throw new Error('No calibration reports yet.');
    select.value = chosen;
    select.addEventListener('change', () => document.getElementById('baseline-form').requestSubmit());
    const q = new URLSearchParams([['name', chosen], ...query]);
    document.getElementById('csv').href = '/api/calibration.csv?' + q;
    const c = await web.json('/api/constant?' + q);
    document.title = c.name + ': control chart';
    document.getElementById('title').textContent = c.name;
    describe(c, p);
    draw(c);
    document.body.dataset.ready = '1';
  } catch (e) { dash.fail(e); }
})();
