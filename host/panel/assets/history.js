// The History page: every fixture's runs from their records, filtered by serial, day and status
// (kept in the address, so a filtered view can be bookmarked or sent), the yields, the failures.
'use strict';

const $ = (id) => document.getElementById(id);
let chart = null;

function seconds(s) { return s < 600 ? s.toFixed(1) + ' s' : Math.round(s / 60) + ' min'; }

function yieldRows(table, list, key) {
  const body = $(table).tBodies[0];
  body.replaceChildren();
  for (const y of list) {
    const tr = document.createElement('tr');
    web.cell(tr, y[key] || '\u2013');
    web.cell(tr, String(y.units), 'num').title = y.count + ' attempts' + (y.runs === undefined ? '' : ', ' + y.runs + ' runs');
    web.cell(tr, web.percent(y.firstPassYield), 'num');
    web.cell(tr, web.percent(y.yield), 'num');
    body.appendChild(tr);
  }
}

function failureChart(failures) {
  const top = failures.slice(0, 12);
  $('nofailures').hidden = top.length > 0;
  $('failures').parentElement.hidden = top.length === 0;
  if (typeof Chart === 'undefined') return;
  const data = { labels: top.map((f) => f.test), datasets: [{ label: 'failed runs', data: top.map((f) => f.count),
    backgroundColor: '#c62828' }] };
  if (chart) {
    chart.data = data;
    chart.update();
    return;
  }
  chart = new Chart($('failures'), {
    type: 'bar', data,
    options: { indexAxis: 'y', maintainAspectRatio: false, animation: false, plugins: { legend: { display: false } },
      scales: { x: { beginAtZero: true, ticks: { precision: 0 } } } },
  });
}

function link(href, text) {
  const a = document.createElement('a');
  a.href = href;
  a.textContent = text;
  return a;
}

// A run's record on the unit page, by its file name in its fixture's folder.
function recordAddress(r) {
  return '/unit.html?' + new URLSearchParams({ record: r.record, fixture: r.fixture });
}

function query() {
  const q = new URLSearchParams();
  for (const id of ['serial', 'day', 'status']) if ($(id).value.trim()) q.set(id, $(id).value.trim());
  return q;
}

async function load() {
  const q = query();
  let data;
  try {
    data = await web.json('/api/history?' + q);
  } catch (e) {
    $('found').textContent = e.message;
    return;
  }
  const body = $('runs').tBodies[0];
  body.replaceChildren();
  for (const r of data.runs) {
    const tr = document.createElement('tr');
    web.cell(tr, r.time ? web.dateTime(r.time) : '\u2013', 'clock');
    // The unit: its own serial, else the one scanned from its label, leads to all the unit's
    // runs; a run of no known unit is listed, never counted, and leads to its record.
    const serial = web.cell(tr, '');
    if (r.unit) {
      serial.appendChild(link('/unit.html?serial=' + r.unit, String(r.unit)));
    } else {
      serial.appendChild(link(recordAddress(r), 'unknown'));
      serial.title = 'no serial reported or scanned: not counted as a unit';
    }
    web.cell(tr, r.fixture);
    web.cell(tr, r.step || '\u2013').title = (r.preset || 'started from a terminal') +
      (r.operator ? ', by ' + r.operator : '');
    web.cell(tr, r.operator || '\u2013', 'hide-narrow');
    web.cell(tr, '').appendChild(web.pill(r.status));
    web.cell(tr, seconds(r.duration), 'num');
    web.cell(tr, r.failedTests.join(', '), 'failed-tests');
    if (!r.attempt) tr.title = 'not counted as an attempt on the unit';
    body.appendChild(tr);
  }
  const shown = data.runs.length < data.matching ? ' (the newest ' + data.runs.length + ' shown)' : '';
  $('found').textContent = data.matching + (data.matching === 1 ? ' run' : ' runs') + shown;
  web.refused($('refused'), data.refused);
  yieldRows('steps', data.steps, 'step');
  yieldRows('days', data.days, 'day');
  yieldRows('fixtures', data.fixtures, 'fixture');
  failureChart(data.failures);
}

// The status filter offers every run status, as the History page writes it.
function statusOptions() {
  for (const s of runStatus.kAll) {
    const o = document.createElement('option');
    o.value = s;
    o.textContent = s.replace(/-/g, ' ');
    $('status').appendChild(o);
  }
}

function fromAddress() {
  const q = new URLSearchParams(location.search);
  for (const id of ['serial', 'day', 'status']) $(id).value = q.get(id) || '';
}

$('filters').addEventListener('submit', (e) => {
  e.preventDefault();
  history.pushState(null, '', '?' + query());
  load();
});
$('clear').addEventListener('click', () => {
  for (const id of ['serial', 'day', 'status']) $(id).value = '';
  history.pushState(null, '', location.pathname);
  load();
});
window.addEventListener('popstate', () => { fromAddress(); load(); });
statusOptions();
fromAddress();
load();
