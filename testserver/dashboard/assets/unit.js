'use strict';
// A unit's history: the serial handed out, then every report of it from any station.

(async () => {
  const serial = dash.params().get('serial') || '';
  document.getElementById('csv').href = '/api/unit.csv?serial=' + encodeURIComponent(serial);
  try {
    const u = await web.json('/api/unit?serial=' + encodeURIComponent(serial));
    document.title = 'Unit ' + u.serial;
    document.getElementById('title').textContent = 'Unit ' + u.serial + ' (' + u.hex + ')';
    const a = document.querySelector('#allocations tbody');
    for (const g of u.allocations) a.append(dash.row([g.kind === 'mac' ? 'MAC address' : 'serial number', g.value, g.station, g.peer, dash.time(g.at)]));
    if (!u.allocations.length) a.append(dash.row(['not handed out by this server', '', '', '', '']));
    const runs = document.getElementById('runs');
    for (const r of u.runs) {
      const s = web.el('section');
      s.className = 'run';
      s.append(web.el('h2', 'Run of step ' + r.step + ': ' + r.status + ', ' + r.station + (r.fixture ? ' ' + r.fixture : '') +
                            (r.startedAt !== null ? ', ' + dash.time(r.startedAt) + ' UTC' : '') + (r.mac ? ', MAC ' + r.mac : '')));
      const t = web.el('table');
      t.append(dash.row(['Test', 'Status', 'Result']));
      t.firstChild.querySelectorAll('td').forEach(td => { const th = web.el('th', td.textContent); td.replaceWith(th); });
      for (const i of r.tests) t.append(dash.row([i.name, [i.status, 'status-' + i.status], i.result]));
      s.append(t);
      const record = web.el('details');
      record.append(web.el('summary', 'Record ' + r.runId), web.el('pre', JSON.stringify(r.record, null, 2), 'record'));
      s.append(record);
      runs.append(s);
    }
    if (!u.runs.length) runs.append(web.el('p', 'No run of this unit was uploaded.', 'muted'));
    const box = document.getElementById('reports');
    for (const r of u.reports) {
      const s = web.el('section');
      s.className = 'report';
      const what = r.kind === 'cal' ? 'Calibration' : r.kind === 'test' ? 'Test report' : 'Short test report';
      s.append(web.el('h2', what + ' from ' + r.station + ', ' + dash.time(r.at) + ' UTC'));
      const t = web.el('table');
      const cal = r.kind === 'cal';
      if (cal) t.className = 'cal';
      t.append(dash.row(cal ? ['Constant', 'Value', 'Nominal', 'Tolerance band', ''] : ['Test', 'Status', 'Result']));
      t.firstChild.querySelectorAll('td').forEach(td => { const th = web.el('th', td.textContent); td.replaceWith(th); });
      for (const i of r.items) {
        if (cal && i.name !== undefined) {
          const judged = i.band ? (i.inTolerance ? web.el('span', 'within', 'pill ok') : web.el('span', 'outside', 'pill out'))
                                : web.el('span', i.value === null ? 'not measured (not Pro)' : '', 'muted');
          t.append(dash.row([dash.link(i.name, '/chart.html?name=' + encodeURIComponent(i.name)),
            [i.value === null ? 'NaN' : dash.num(i.value), 'num'], [i.nominal !== undefined ? dash.num(i.nominal) : '', 'num'],
            i.band ? dash.num(i.band.low) + ' … ' + dash.num(i.band.high) : '', judged]));
        } else if (cal) t.append(dash.row([i.text, '', '', '', '']));
        else if (i.test !== undefined) t.append(dash.row([i.test, [i.status, 'status-' + i.status], i.result]));
        else t.append(dash.row([i.text, '', '']));
      }
      s.append(t);
      box.append(s);
    }
    if (!u.reports.length) box.append(web.el('p', 'No reports of this unit.', 'muted'));
    document.body.dataset.ready = '1';
  } catch (e) { dash.fail(e); }
})();
