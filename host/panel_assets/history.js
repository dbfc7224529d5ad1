// The History page: every fixture's runs from their records, filtered by serial, day and status
// (kept in the address, so a filtered view can be bookmarked or sent), the yields, the failures.
'use strict';

const $ = (id) => document.getElementById(id);
let chart = null;

function cell(tr, text, cls) {
  const td = document.createElement('td');
  if (cls) td.className = cls;
  td.textContent = text;
  tr.appendChild(td);
  return td;
}

function pill(word) {
  const span = document.createElement('span');
  span.className = 'status ' + word;
  span.textContent = word;
  return span;
}

const two = (n) => String(n).padStart(2, '0');
function when(t) {
  const d = new Date(t * 1000);
  return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' +
    two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
}
function seconds(s) { return s < 600 ? s.toFixed(1) + ' s' : Math.round(s / 60) + ' min'; }
function percent(x) { return x === null || x === undefined ? '\u2013' : (100 * x).toFixed(1) + ' %'; }

function yieldRows(table, list, key) {
  const body = $(table).tBodies[0];
  body.replaceChildren();
  for (const y of list) {
    const tr = document.createElement('tr');
    cell(tr, y[key] || '\u2013');
    cell(tr, String(y.units), 'num').title = y.count + ' attempts, ' + y.runs + ' runs';
    cell(tr, percent(y.firstPassYield), 'num');
    cell(tr, percent(y.yield), 'num');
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

function query() {
  const q = new URLSearchParams();
  for (const id of ['serial', 'day', 'status']) if ($(id).value.trim()) q.set(id, $(id).value.trim());
  return q;
}

async function load() {
  const q = query();
  const response = await fetch('/api/history?' + q);
  const data = await response.json();
  if (!response.ok) {
    $('found').textContent = data.error || 'the station answered ' + response.status;
    return;
  }
  const body = $('runs').tBodies[0];
  body.replaceChildren();
  for (const r of data.runs) {
    const tr = document.createElement('tr');
    cell(tr, r.time ? when(r.time) : '\u2013', 'clock');
    const serial = cell(tr, '');
    if (r.serial) {
      const a = document.createElement('a');
      a.href = '/unit.html?serial=' + r.serial;
      a.textContent = String(r.serial);
      serial.appendChild(a);
    } else serial.textContent = '\u2013';
    cell(tr, r.fixture);
    cell(tr, r.preset || '\u2013', 'hide-narrow');
    cell(tr, '').appendChild(pill(r.status));
    cell(tr, seconds(r.duration), 'num');
    if (r.failedTests.length) tr.title = 'failed: ' + r.failedTests.join(', ');
    if (!r.attempt) tr.title = 'not counted as an attempt on the unit';
    body.appendChild(tr);
  }
  const shown = data.runs.length < data.matching ? ' (the newest ' + data.runs.length + ' shown)' : '';
  $('found').textContent = data.matching + (data.matching === 1 ? ' run' : ' runs') + shown;
  yieldRows('days', data.days, 'day');
  yieldRows('fixtures', data.fixtures, 'fixture');
  failureChart(data.failures);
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
fromAddress();
load();
