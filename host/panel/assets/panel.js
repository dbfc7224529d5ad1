// The operator panel: preset buttons, the live rows of the run, its outcome, abort, the day.
// Everything it shows comes from api/ (beside the page: /api/, or a fixture's /f/N/api/) and the
// event stream; every browser sees the same.
'use strict';

const $ = (id) => document.getElementById(id);
const rows = [];            // one per test of the run: {tr, status, started}
let busy = false;
let online = false;         // the event stream is up: the server answers
let runPreset = '';
let runStarted = 0;         // Date.now() at the run's begin; 0 when none runs
let ended = 0;              // the run's tests that ended
let failures = [];          // the run's failed tests so far, in order: {name, text}
let verdictShown = false;   // a run's outcome is on the banner until the next unit
let readyFor = '';          // "Next unit" was pressed: Enter starts this preset
let presets = [];
let operator = '';          // who signed on here; '' for nobody
let operatorsListed = false; // the station names its operators: nobody starts a run unsigned
let ticker = null;

// A row's status as it shows it (and its class): the test's status in lower case, "not run"
// for one that never ran.
function shown(word) {
  return word === runStatus.kTestNotRunStatus ? 'not run' : word.toLowerCase();
}
const NOT_RUN = shown(runStatus.kTestNotRunStatus);
// The Abort button's words: what its next press does.
const STOP_AFTER = 'Stop after this test';
const STOP_NOW = 'Stop now';
// The rows an operator looks at after the run: the tests that did not simply pass, and the one
// the run ended in.
const NOT_PASSED = [runStatus.kTestFailed, runStatus.kTestFinding, runStatus.kTestWarning].map(shown)
  .concat(runStatus.kIncomplete);
// A run's outcome on its banner: its status in capitals, two of them short.
function outcomeWord(status) {
  if (status === runStatus.kPassed) return 'PASS';
  if (status === runStatus.kFailed) return 'FAIL';
  return status.toUpperCase().replace(/-/g, ' ');
}

function setStatus(row, word) {
  row.status = word;
  row.tr.className = word.replace(/ /g, '-');
  row.statusCell.replaceChildren(web.pill(word));
}

function banner(kind, outcome, detail) {
  const b = $('banner');
  b.className = 'banner ' + kind;
  $('outcome').textContent = outcome;
  $('detail').textContent = detail;
  fitOutcome();
}

// The first failure's result text (the module's instruction) under the banner's detail.
function showFailure() {
  const first = failures[0];
  const prefix = failures.length > 1 ? 'first: ' : '';
  $('failure').textContent = first ? prefix + first.name + (first.text ? ': ' + first.text : '') : '';
  $('failure').hidden = !first;
}

// The outcome's word in the banner's width: a long word on a narrow column gets a smaller type,
// down to the verdict's least size, then a narrower one.
function fitOutcome() {
  const o = $('outcome');
  o.style.fontSize = '';
  o.style.transform = '';
  if (o.scrollWidth <= o.clientWidth + 1) return;
  const size = parseFloat(getComputedStyle(o).fontSize);
  const least = parseFloat(getComputedStyle(o).getPropertyValue('--least')) || size;
  o.style.fontSize = Math.max(least, Math.floor(size * o.clientWidth / o.scrollWidth)) + 'px';
  if (o.scrollWidth > o.clientWidth + 1) o.style.transform = 'scaleX(' + (o.clientWidth / o.scrollWidth) + ')';
}

// How far the run is: a bar of the tests ended and the time since it began.
function showProgress() {
  const line = $('progress-line');
  line.hidden = !runStarted;
  if (!runStarted) return;
  $('progress').max = Math.max(1, rows.length);
  $('progress').value = ended;
  const s = Math.floor((Date.now() - runStarted) / 1000);
  $('elapsed').textContent = Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0') +
    (rows.length ? ' \u00b7 ' + ended + ' of ' + rows.length + ' done' : '');
}

// The banner while the run goes on: blue while every test passed, FAIL from the first failure.
function runningBanner(what) {
  if (failures.length) banner('failing', outcomeWord(runStatus.kFailed), failures.length + ' failed so far \u00b7 ' + what);
  else banner('running', 'Running ' + runPreset, what);
  showFailure();
  showProgress();
}

function notice(text) {
  const n = $('notice');
  n.textContent = text || '';
  n.hidden = !text;
}

function setBusy(value) {
  busy = value;
  for (const b of $('presets').querySelectorAll('button')) b.disabled = !online || busy || (operatorsListed && !operator);
  $('abort').disabled = !online || !busy;
  $('next').disabled = !online;
  $('ask-abort-yes').disabled = !online;
  for (const b of document.querySelectorAll('#signon button, #signed button, #scan button[type=submit]')) b.disabled = !online;
  if (busy) {
    $('scan').hidden = true;
    $('next').hidden = true;
  } else {
    askAbort(false);
  }
}

// The server gone (the stream lost): said at the top, and no button takes a press until it is back.
function setOnline(value) {
  online = value;
  $('offline').hidden = online;
  document.body.classList.toggle('offline', !online);
  setBusy(busy);
}

// The Abort button says what its press does: the first stops after the running test, the next at once.
function abortLabel(text) {
  $('abort').textContent = text;
  $('ask-abort-yes').textContent = text;
}

// Esc asks before it aborts; Enter on the question (its stop button has the focus) stops.
function askAbort(show) {
  $('ask-abort').hidden = !show;
  if (show) $('ask-abort-yes').focus();
}

// After a verdict: the column is ready for the next unit, the last preset a key away. A preset
// that asks for the unit's serial opens its scan form; the scanner's Enter starts it.
function nextUnit() {
  verdictShown = false;
  $('next').hidden = true;
  clearRun();
  const preset = presets.find((p) => p.name === runPreset);
  readyFor = preset ? preset.name : '';
  banner('idle', 'Ready', preset ? 'Next unit: Enter starts ' + preset.name + ', or choose a preset.'
    : 'Choose a preset to test the unit on the fixture.');
  if (preset && preset.scanSerial) askSerial(preset);
}

// The operator signed on at this fixture, or the form that asks for one.
function showOperator(name) {
  operator = name || '';
  $('operator').textContent = operator;
  $('signed').hidden = !operator;
  $('signon').hidden = !!operator;
  setBusy(busy);
}

function seconds(s) {
  return s < 10 ? s.toFixed(2) + ' s' : s < 600 ? s.toFixed(1) + ' s' : Math.round(s) + ' s';
}

function tick() {
  for (const row of rows) {
    if (row.status === 'running') row.timeCell.textContent = seconds((Date.now() - row.started) / 1000);
  }
  if (busy) showProgress();
}

// What a test printed as its terminal would show it: a line rewritten after a "\r" keeps its
// last text, and a line ended by "\r\n" (or a "\r" with nothing after it yet) keeps what
// came before.
function settled(text) {
  return text.split('\n').map((line) => {
    const parts = line.split('\r');
    for (let k = parts.length - 1; k >= 0; --k) if (parts[k]) return parts[k];
    return '';
  }).join('\n');
}

// The row's printed text under its result, folded until the operator opens it; the fold stays
// as the operator left it when the test ends.
function showOutput(row, text) {
  if (!row.details) {
    row.details = document.createElement('details');
    const summary = document.createElement('summary');
    summary.textContent = 'output';
    row.pre = document.createElement('pre');
    row.details.append(summary, row.pre);
  }
  if (row.details.parentNode !== row.textCell) row.textCell.appendChild(row.details);
  row.pre.textContent = settled(text);
}

// Where a value sits in its band, 0..1 (outside: clamped), or null without both limits.
function bandPlace(m) {
  if (typeof m.value !== 'number' || typeof m.low !== 'number' || typeof m.high !== 'number') return null;
  if (m.high === m.low) return m.value === m.low ? 0.5 : m.value < m.low ? 0 : 1;
  return Math.min(1, Math.max(0, (m.value - m.low) / (m.high - m.low)));
}

function limitsText(m) {
  const has = (v) => typeof v === 'number';
  if (has(m.low) && has(m.high)) return m.low + ' \u2026 ' + m.high;
  if (has(m.high)) return '\u2264 ' + m.high;
  if (has(m.low)) return '\u2265 ' + m.low;
  return 'not judged';
}

// The test's measurements under its result: name, value and unit, a small bar of where the
// value sits in its band (a mark past either end when outside), the limits.
// Folded under "N measurements" (and how many failed) so that a row stays a line on a small
// screen and in a fixture's half-screen column.
function showMeasurements(row) {
  if (!row.measurements || !row.measurements.length) return;
  if (!row.measureList) {
    row.measureBox = document.createElement('details');
    row.measureBox.className = 'measurements';
    row.measureSummary = document.createElement('summary');
    row.measureList = document.createElement('ul');
    row.measureList.className = 'measurements';
    row.measureBox.append(row.measureSummary, row.measureList);
  }
  const failed = row.measurements.filter((m) => m.outcome === runStatus.kMeasurementFailed).length;
  row.measureSummary.textContent = row.measurements.length + ' measurement' +
    (row.measurements.length === 1 ? '' : 's') + (failed ? ' \u00b7 ' + failed + ' failed' : '');
  row.measureList.replaceChildren();
  for (const m of row.measurements) {
    const li = document.createElement('li');
    li.className = m.outcome;
    const name = document.createElement('span');
    name.className = 'm-name';
    name.textContent = m.name;
    const value = document.createElement('span');
    value.className = 'm-value';
    value.textContent = (typeof m.value === 'number' ? Number(m.value.toPrecision(5)) : '\u2014') + (m.unit ? ' ' + m.unit : '');
    const bar = document.createElement('span');
    bar.className = 'm-bar';
    const place = bandPlace(m);
    if (place !== null) {
      const mark = document.createElement('span');
      mark.className = 'm-mark';
      mark.style.left = (place * 100) + '%';
      bar.appendChild(mark);
    } else {
      bar.classList.add('open');
    }
    const limits = document.createElement('span');
    limits.className = 'm-limits';
    limits.textContent = limitsText(m);
    li.append(name, value, bar, limits);
    row.measureList.appendChild(li);
  }
  row.textCell.appendChild(row.measureBox);
}

function clearRun() {
  rows.length = 0;
  failures = [];
  ended = 0;
  showFailure();
  $('rows').tBodies[0].replaceChildren();
  $('rows').hidden = true;
  $('checks').replaceChildren();
  $('checks').hidden = true;
  notice('');
}

// The station's checks before a run: what failed first, with what to do about it.
function showChecks(checks) {
  const list = $('checks');
  list.replaceChildren();
  const order = { [runStatus.kCheckFailed]: 0, [runStatus.kCheckWarning]: 1, [runStatus.kCheckPassed]: 2 };
  const sorted = (checks || []).slice().sort((a, b) => order[a.outcome] - order[b.outcome]);
  for (const c of sorted) {
    const li = document.createElement('li');
    li.className = c.outcome;
    const what = document.createElement('div');
    const mark = c.outcome === runStatus.kCheckPassed ? '\u2713 ' : c.outcome === runStatus.kCheckWarning ? '! ' : '\u2717 ';
    what.textContent = mark + c.checked;
    li.appendChild(what);
    if (c.action) {
      const action = document.createElement('div');
      action.className = 'action';
      action.textContent = '\u2192 ' + c.action;
      li.appendChild(action);
    }
    list.appendChild(li);
  }
  list.hidden = !list.children.length;
}

const handlers = {
  'run-begin'(e) {
    clearRun();
    runPreset = e.preset;
    // A browser that joins mid-run gets the run's begin again: its time, when this browser's
    // clock agrees, counts from the run's start.
    const began = (e.time || 0) * 1000;
    runStarted = began > 0 && began <= Date.now() && Date.now() - began < 86400000 ? began : Date.now();
    verdictShown = false;
    readyFor = '';
    abortLabel(STOP_AFTER);
    setBusy(true);
    runningBanner('starting\u2026');
  },
  'run-start'(e) {
    const body = $('rows').tBodies[0];
    body.replaceChildren();
    rows.length = 0;
    e.tests.forEach((name, index) => {
      const tr = document.createElement('tr');
      web.cell(tr, String(index + 1));
      web.cell(tr, name, 'name');
      const row = { tr, status: '', started: 0 };
      row.statusCell = web.cell(tr, '', 'state');
      row.timeCell = web.cell(tr, '', 'time');
      row.textCell = web.cell(tr, '', 'text');
      row.result = row.textCell.appendChild(document.createElement('span'));
      setStatus(row, 'waiting');
      body.appendChild(tr);
      rows.push(row);
    });
    $('rows').hidden = false;
    runningBanner(e.tests.length + ' tests selected');
  },
  'test-start'(e) {
    const row = rows[e.index];
    if (!row) return;
    row.started = Date.now();
    setStatus(row, 'running');
    runningBanner('test ' + (e.index + 1) + ' of ' + rows.length + ': ' + e.name);
    row.tr.scrollIntoView({ block: 'nearest' });
  },
  measurement(e) {
    const row = rows[e.index];
    if (!row) return;
    (row.measurements = row.measurements || []).push(e);
    showMeasurements(row);
  },
  'test-output'(e) {
    const row = rows[e.index];
    if (!row) return;
    row.output = (row.output || '') + e.text;
    showOutput(row, row.output);
  },
  'test-end'(e) {
    const row = rows[e.index];
    if (!row) return;
    setStatus(row, shown(e.status));
    row.timeCell.textContent = seconds(e.duration);
    row.result.textContent = e.text;
    showMeasurements(row);
    const printed = e.console && e.console.trim() ? e.console : row.output;
    if (printed && printed.trim()) showOutput(row, printed);
    ++ended;
    if (e.status === runStatus.kTestFailed) failures.push({ name: e.name, text: e.text });
    if (busy) runningBanner('test ' + (e.index + 1) + ' of ' + rows.length + ' ended: ' + e.name);
  },
  checks(e) {
    showChecks(e.checks);
  },
  abort(e) {
    notice(e.message);
    if (e.mode === 'after-test' || e.mode === 'now') abortLabel(STOP_NOW);
  },
  operator(e) {
    showOperator(e.operator);
  },
  'run-end'(e) {
    notice('');
    for (const row of rows) {
      // An operator's stop marks the test it ended in interrupted; a dead run's, incomplete.
      if (row.status === 'running')
        setStatus(row, e.status === runStatus.kInterrupted ? runStatus.kTestInterrupted : runStatus.kIncomplete);
      else if (row.status === 'waiting') setStatus(row, NOT_RUN);
    }
    const parts = [];
    if (e.serial) parts.push('Serial ' + e.serial);
    if (runPreset) parts.push(runPreset);
    // An ended run's reason names the test it ended in; a test that failed before it is named too.
    if (e.reason) parts.push(e.reason);
    else if (e.status !== runStatus.kPassed && e.firstFailing) parts.push('first failing test: ' + e.firstFailing);
    if (e.status !== runStatus.kFailed && failures.length) parts.push('failed before: ' + failures.map((f) => f.name).join(', '));
    if (e.status === runStatus.kStationFault && e.checks && e.checks.length) {
      // A fault found mid-run comes with the reason that says after which test it stopped.
      parts.push((e.reason ? '' : 'no test ran: ') + e.checks[0].checked);
      if ($('checks').hidden) showChecks(e.checks);
    }
    runStarted = 0;
    askAbort(false);
    banner(e.status, outcomeWord(e.status), parts.join(' \u00b7 '));
    showFailure();
    showProgress();
    verdictShown = true;
    showCurrent();
  },
  idle() {
    setBusy(false);
    abortLabel('Abort');
    $('next').hidden = !verdictShown;
    loadToday();
  },
  fleet(e) { showFleet(e.waiting); },
};

// Records this station holds that the fleet server has not acknowledged yet.
function showFleet(waiting) {
  $('fleet').hidden = !waiting;
  $('fleet').textContent = waiting + (waiting === 1 ? ' record' : ' records') + ' waiting for the fleet';
}

// The row an operator looks at: the running test, else the first that did not pass.
function currentRow() {
  return rows.find((r) => r.status === 'running') ||
    rows.find((r) => NOT_PASSED.includes(r.status));
}

function showCurrent() {
  const row = currentRow();
  if (row) row.tr.scrollIntoView({ block: 'nearest' });
}

async function post(path, body) {
  let response;
  try {
    response = await fetch(path, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body || {}),
    });
  } catch (e) {
    notice('the station does not answer: ' + e.message);
    return false;
  }
  const data = await response.json().catch(() => ({}));
  if (!response.ok) notice(data.error || ('the station answered ' + response.status));
  return response.ok;
}

// A preset's run: at once, or after the serial on the unit's label for a preset that asks for it.
function startPreset(p) {
  notice('');
  readyFor = '';
  if (!p.scanSerial) {
    post('api/start', { preset: p.name });
    return;
  }
  askSerial(p);
}

// The scan form for the preset: a scanner types the digits and Enter.
function askSerial(p) {
  scanFor = p.name;
  $('scan-preset').textContent = p.name;
  $('serial').value = '';
  $('scan').hidden = false;
  $('serial').focus();
}

async function loadPresets() {
  const list = await web.json('api/presets');
  presets = list;
  const box = $('presets');
  box.replaceChildren();
  for (const p of list) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = p.name;
    b.title = 'suite ' + p.suite + ', ' + p.flagNames;
    b.dataset.preset = p.name;
    b.disabled = busy;
    b.addEventListener('click', () => startPreset(p));
    box.appendChild(b);
  }
}

let scanFor = '';  // the preset whose serial the scan form asks for
let typed = '';    // digits a scanner typed outside any field, until its Enter

// Keys outside the page's fields: Esc asks to abort a run; a scan on a verdict (digits, then
// Enter) makes the column ready for the next unit, and Enter then starts the last preset.
function keyed(e) {
  if (e.target.closest && e.target.closest('input, select, textarea')) return;
  if (e.key === 'Escape') {
    askAbort(busy && online && $('ask-abort').hidden);
    return;
  }
  if (busy || !online || e.ctrlKey || e.altKey || e.metaKey) return;
  if (/^[0-9]$/.test(e.key)) {
    typed += e.key;
    return;
  }
  if (e.key !== 'Enter') return;
  if (e.target.closest && e.target.closest('button, a, summary')) return;  // Enter presses what has the focus
  e.preventDefault();
  const scanned = typed;
  typed = '';
  if (verdictShown && scanned) {
    nextUnit();
    if (!$('scan').hidden) $('serial').value = scanned;  // its Enter, or the next scan's, starts the run
    return;
  }
  const preset = presets.find((p) => p.name === readyFor);
  if (preset && !(operatorsListed && !operator)) startPreset(preset);
}

async function loadToday() {
  const day = await web.json('api/today');
  const body = $('day').tBodies[0];
  body.replaceChildren();
  for (const r of day.runs) {
    const tr = document.createElement('tr');
    web.cell(tr, web.clock(r.time), 'clock');
    const unit = web.cell(tr, r.unit ? String(r.unit) : 'unknown', r.unit ? '' : 'unknown');
    if (!r.unit) unit.title = 'no serial reported or scanned: listed, not counted as a unit';
    web.cell(tr, r.step || '\u2013').title = (r.preset || 'started from a terminal') +
      (r.operator ? ', by ' + r.operator : '');
    web.cell(tr, '').appendChild(web.pill(r.status));
    if (!r.attempt) tr.title = 'not counted as an attempt on the unit';
    body.appendChild(tr);
  }
  const steps = $('steps').tBodies[0];
  steps.replaceChildren();
  for (const s of day.steps) {
    const tr = document.createElement('tr');
    web.cell(tr, s.step);
    web.cell(tr, String(s.units), 'num').title = s.count + (s.count === 1 ? ' attempt' : ' attempts');
    web.cell(tr, web.percent(s.firstPassYield), 'num');
    web.cell(tr, web.percent(s.yield), 'num');
    steps.appendChild(tr);
  }
  $('steps').hidden = !day.steps.length;
  let text = day.units + (day.units === 1 ? ' unit, ' : ' units, ') + day.count +
    (day.count === 1 ? ' attempt' : ' attempts') + ' \u00b7 every step passed: first time ' +
    web.percent(day.firstPassYield) + ', in the end ' + web.percent(day.yield);
  if (day.unidentified) text += ' \u00b7 ' + day.unidentified + ' of no known unit, not counted';
  $('yield').textContent = text;
  web.refused($('refused'), day.refused);
}

function connect() {
  web.follow('api/events', handlers, {
    async up() {
      // After a lost connection the station may have moved on (or restarted) meanwhile.
      const state = await web.json('api/state').catch(() => null);
      if (!state) return;
      const l = $('link');
      l.className = 'link up';
      l.textContent = 'live';
      online = true;
      showOperator(state.operator);
      showFleet(state.fleetWaiting);
      setBusy(state.busy);
      setOnline(true);
    },
    down() {
      const l = $('link');
      l.className = 'link down';
      l.textContent = 'reconnecting';
      setOnline(false);
    },
  });
}

async function start() {
  // Inside the station page's column: one fixture of several.
  if (window.parent !== window) document.body.classList.add('column');
  $('abort').addEventListener('click', () => post('api/abort'));
  $('ask-abort-yes').addEventListener('click', () => { askAbort(false); post('api/abort'); });
  $('ask-abort-no').addEventListener('click', () => askAbort(false));
  $('next').addEventListener('click', nextUnit);
  document.addEventListener('keydown', keyed);
  $('signon').addEventListener('submit', async (event) => {
    event.preventDefault();
    notice('');
    const name = $('operator-name').value;
    if (await post('api/operator', { name })) $('operator-name').value = '';
  });
  $('signoff').addEventListener('click', async () => {
    const response = await fetch('api/operator', { method: 'DELETE' });
    if (!response.ok) notice('the station answered ' + response.status);
  });
  $('scan').addEventListener('submit', async (event) => {
    event.preventDefault();
    notice('');
    if (await post('api/start', { preset: scanFor, serial: $('serial').value.trim() })) $('scan').hidden = true;
    else $('serial').select();
  });
  $('scan-cancel').addEventListener('click', () => { $('scan').hidden = true; });
  window.addEventListener('resize', () => { fitOutcome(); showCurrent(); });
  const state = await web.json('api/state');
  $('station').textContent = state.station;
  document.title = state.station + ' \u2013 panel';
  busy = state.busy;
  operatorsListed = (state.operators || []).length > 0;
  showOperator(state.operator);
  showFleet(state.fleetWaiting);
  await loadPresets();
  setBusy(busy);
  await loadToday();
  connect();
  ticker = setInterval(tick, 200);
}

start();
