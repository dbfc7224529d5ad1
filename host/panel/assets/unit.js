// A unit's page: all its runs on every fixture, newest first, each record with its tests.
'use strict';

const { el, pill } = web;

// The newest run and every run that did not pass show their tests; older passes fold them.
function runSection(r, newest) {
  const s = el('section', undefined, 'run');
  s.dataset.record = r.record;
  const h = el('h2');
  h.append(pill(r.status), el('span', r.time ? web.dateTime(r.time) : '\u2013'), el('span', r.fixture),
    el('span', r.preset || 'from a terminal', 'muted'), el('span', r.duration.toFixed(1) + ' s', 'muted'));
  s.appendChild(h);
  const d = r.data || {};
  const why = [];
  if (d.reason) why.push(d.reason);
  if (r.failedTests.length) why.push('failed: ' + r.failedTests.join(', '));
  if (d.moduleVersion) why.push(d.moduleVersion);
  if (why.length) s.appendChild(el('p', why.join(' \u00b7 '), 'why'));
  const tests = Array.isArray(d.tests) ? d.tests : [];
  if (Array.isArray(d.checks) && !tests.length) {
    for (const c of d.checks) s.appendChild(el('p', (c.passed ? '\u2713 ' : '\u2717 ') + c.name + (c.text ? ': ' + c.text : '')));
  }
  if (tests.length) {
    const t = el('table');
    t.innerHTML = '<colgroup><col class="u-index"><col class="u-name"><col class="u-status">' +
      '<col class="u-time"><col></colgroup><thead><tr><th>#</th><th>Test</th><th>Status</th>' +
      '<th class="num">Time</th><th>Result</th></tr></thead>';
    const body = el('tbody');
    for (const test of tests) {
      const tr = el('tr', undefined, test.status === runStatus.kTestFailed ? 'bad' : '');
      tr.append(el('td', String((test.index ?? 0) + 1)), el('td', test.name || ''));
      const st = el('td');
      st.appendChild(pill(test.status || ''));
      tr.append(st, el('td', (test.durationSeconds || 0).toFixed(2) + ' s', 'num'), el('td', test.resultText || ''));
      body.appendChild(tr);
    }
    t.appendChild(body);
    const fold = el('details');
    fold.open = newest || r.status !== runStatus.kPassed;
    fold.append(el('summary', tests.length + ' tests'), t);
    s.appendChild(fold);
  }
  const raw = el('details');
  raw.append(el('summary', 'record ' + r.record), el('pre', JSON.stringify(d, null, 2)));
  s.appendChild(raw);
  return s;
}

async function start() {
  const serial = new URLSearchParams(location.search).get('serial') || '';
  document.getElementById('heading').textContent = 'Unit ' + serial;
  document.title = 'Unit ' + serial;
  const box = document.getElementById('runs');
  let data;
  try {
    data = await web.json('/api/unit?serial=' + encodeURIComponent(serial));
  } catch (e) {
    box.appendChild(el('p', e.message));
    return;
  }
  const passed = data.runs.filter((r) => r.status === runStatus.kPassed).length;
  document.getElementById('summary').textContent = data.runs.length + (data.runs.length === 1 ? ' run' : ' runs') +
    ', ' + passed + ' passed';
  const refused = el('p', undefined, 'refused');
  box.appendChild(refused);
  web.refused(refused, data.refused);
  if (!data.runs.length) box.appendChild(el('p', 'No runs of this unit in the records.'));
  data.runs.forEach((r, k) => box.appendChild(runSection(r, k === 0)));
}

start();
