// The station page: the panel of each fixture in a column of its own, each with its own live
// stream and runs; the page is all they share.
'use strict';

async function start() {
  const info = await web.json('/api/fixtures');
  document.getElementById('station').textContent = info.station;
  document.getElementById('count').textContent = info.fixtures.length + ' fixtures';
  document.title = info.station + ' \u2013 fixtures';
  const box = document.getElementById('columns');
  for (const f of info.fixtures) {
    const frame = document.createElement('iframe');
    frame.src = f.path;
    frame.title = f.name;
    frame.name = f.name;
    frame.dataset.fixture = f.name;
    box.appendChild(frame);
  }
}

start();
