'use strict';
// What the pages of the station and of the test server share: making elements, the status pill,
// times and shares as the pages write them, reading the JSON API and following an event stream.
// Every page loads it before its own scripts (the page head of web/assets/head.html.in), after
// the words of outcomes (runStatus, vocabulary.js, written by the build from run_status.h).

const web = {
  // An element with its text (none for undefined or null) and its class.
  el(tag, text, cls) {
    const e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = text;
    if (cls) e.className = cls;
    return e;
  },
  // A cell with its text and class at the end of the row; the cell.
  cell(tr, text, cls) {
    const td = web.el('td', text, cls);
    tr.appendChild(td);
    return td;
  },
  // A run's or a test's status word on its colour (a word of two takes its words joined by "-"
  // as its class).
  pill(word) {
    return web.el('span', word, 'status ' + word.replace(/ /g, '-'));
  },
  // The records a reader refused (of a newer schema than this station reads) into the element p,
  // a line each with the file and why; p hidden when there are none.
  refused(p, list) {
    const line = (r) => (r.fixture ? r.fixture + ' ' : '') + r.record + ': ' + r.reason;
    p.replaceChildren(...(list || []).map((r) => web.el('div', line(r))));
    p.hidden = !p.children.length;
  },
  // The local time of day of seconds since the epoch: "14:03:07".
  clock(t) {
    const d = new Date(t * 1000);
    const two = (n) => String(n).padStart(2, '0');
    return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  },
  // The local day and time of seconds since the epoch: "2026-12-19 14:03:07".
  dateTime(t) {
    const d = new Date(t * 1000);
    const two = (n) => String(n).padStart(2, '0');
    return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' + web.clock(t);
  },
  // A share of 0..1 as "97.5 %"; a dash where there is none.
  percent(x) {
    return x === null || x === undefined ? '\u2013' : (100 * x).toFixed(1) + ' %';
  },
  // The JSON body of a GET. A refusal rejects with the server's {"error"} text.
  async json(path) {
    const r = await fetch(path, {credentials: 'same-origin', cache: 'no-store'});
    const body = await r.json().catch(() => ({error: 'an unreadable answer (' + r.status + ')'}));
    if (!r.ok) throw new Error(body.error || ('HTTP ' + r.status));
    return body;
  },
  // Follows the server's event stream at `path`: each event's JSON goes to the handler of its
  // name, link.up() runs whenever the connection opens, link.down() when it is lost. The browser
  // reconnects by itself and the server resumes after the last event it had.
  follow(path, handlers, link) {
    const source = new EventSource(path);
    source.onopen = () => link.up();
    source.onerror = () => link.down();
    for (const [name, handle] of Object.entries(handlers)) {
      source.addEventListener(name, (m) => handle(JSON.parse(m.data)));
    }
    return source;
  },
};

// A signed-in browser gets a "Sign out" button: in the page's [data-sign-out] place, else at the
// end of its header. A page framed by another of this server's (a fixture's column) leaves it to
// the page around it.
document.addEventListener('DOMContentLoaded', async () => {
  if (window.top !== window) return;
  const state = await web.json('/api/session').catch(() => ({}));
  if (!state.signedIn) return;
  const form = web.el('form', null, 'sign-out');
  form.method = 'post';
  form.action = '/logout';
  const button = web.el('button', 'Sign out');
  button.type = 'submit';
  button.id = 'sign-out';
  form.appendChild(button);
  (document.querySelector('[data-sign-out]') || document.querySelector('header') || document.body).appendChild(form);
});
