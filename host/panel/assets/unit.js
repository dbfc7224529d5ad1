// A unit's page: all its runs on every fixture, newest first, each record with its tests.
'use strict';

const { el, pill } = web;

// A station fault's checks as the record keeps them (the ones that failed: what was checked,
// what to do about it, who checked: the module or the station), each with what to do.
function checkList(checks) {
  const list = el('ul', undefined, 'checks');
  for (const c of checks) {
    if (!c || typeof c !== 'object') continue;
    const outcome = c.outcome || runStatus.kCheckFailed;
    const li = el('li', undefined, outcome);
    const mark = outcome === runStatus.kCheckPassed ? '\u2713 ' : outcome === runStatus.kCheckWarning ? '! ' : '\u2717 ';
    li.appendChild(el('div', mark + (c.checked || '')));
    if (c.action) li.appendChild(el('div', '\u2192 ' + c.action, 'action'));
    if (c.from) li.appendChild(el('div', 'checked by the ' + c.from, 'from muted'));
    list.appendChild(li);
  }
  return list;
}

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
  if (Array.isArray(d.checks) && d.checks.length) s.appendChild(checkList(d.checks));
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

// The page of a unit (?serial=N), or of one record (?record=NAME&fixture=F): a run of no known unit.
async function start() {
  const q = new URLSearchParams(location.search);
  const serial = q.get('serial') || '';
  const record = q.get('record');
  const title = record !== null ? 'Record ' + record : 'Unit ' + serial;
  document.getElementById('heading').textContent = title;
  document.title = title;
  const box = document.getElementById('runs');
  let data;
  try {
    data = await web.json(record !== null
      ? '/api/record?' + new URLSearchParams({ name: record, fixture: q.get('fixture') || '' })
      : '/api/unit?serial=' + encodeURIComponent(serial));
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
  if (!data.runs.length && record === null) box.appendChild(el('p', 'No runs of this unit in the records.'));
  data.runs.forEach((r, k) => box.appendChild(runSection(r, k === 0)));
}

start();
