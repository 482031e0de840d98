// The devserver's web view. Every value that comes from an agent is put on the page as text
// (textContent, SVG text nodes), never as markup.
'use strict';

const REFRESH_MS = 3000;
const SERVICES = ['_all', 'collector.sar', 'collector.network', 'logstash', 'config.check'];
const COLORS = ['#2563eb', '#dc2626', '#16a34a', '#d97706', '#7c3aed', '#0891b2', '#db2777', '#4b5563'];
const TCP_STATES = {1: 'ESTABLISHED', 2: 'SYN_SENT', 3: 'SYN_RECV', 4: 'FIN_WAIT1', 5: 'FIN_WAIT2',
  6: 'TIME_WAIT', 7: 'CLOSE', 8: 'CLOSE_WAIT', 9: 'LAST_ACK', 10: 'LISTEN', 11: 'CLOSING'};
// The charts: which figures of the sar line each one draws.
const CHARTS = [
  {title: 'CPU (% of the interval)', pick: (k) => k.startsWith('cpu.')},
  {title: 'Memory used (%)', pick: (k) => k === 'mem.util'},
  {title: 'Load', pick: (k) => ['load.load1', 'load.load5', 'load.load15'].includes(k)},
  {title: 'Traffic (bytes/s)', pick: (k) => k === 'traffic.bytin' || k === 'traffic.bytout'},
  {title: 'Partitions used (%)', pick: (k) => k.startsWith('partition@') && k.endsWith('.util')},
  {title: 'Disks busy (%)', pick: (k) => k.startsWith('io@') && k.endsWith('.util')},
];

const state = {cid: '', agents: [], processes: [], sortKey: 'cpu', sortDesc: true, busy: false, timer: 0};
const $ = (id) => document.getElementById(id);

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

function svg(tag, attrs) {
  const e = document.createElementNS('http://www.w3.org/2000/svg', tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
  return e;
}

function clock(unix) {
  if (!unix) return '';
  return new Date(unix * 1000).toLocaleTimeString([], {hour12: false});
}

function ago(unix, now) {
  if (!unix) return 'never';
  const s = Math.max(0, now - unix);
  return s < 120 ? `${s} s ago` : `${Math.round(s / 60)} min ago`;
}

async function getJson(url) {
  const r = await fetch(url, {cache: 'no-store'});
  if (!r.ok) throw new Error(`${url}: ${r.status}`);
  return r.json();
}

async function postJson(url, body) {
  const r = await fetch(url, {method: 'POST', headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(body || {})});
  let doc = null;
  try { doc = await r.json(); } catch (e) { doc = null; }
  return {status: r.status, doc};
}

function api(what) { return `/api/agents/${encodeURIComponent(state.cid)}/${what}`; }

function renderAgents(doc) {
  state.agents = doc.agents || [];
  const body = $('agents').tBodies[0];
  body.replaceChildren();
  $('no-agents').hidden = state.agents.length > 0;
  if (!state.cid || !state.agents.some((a) => a.cid === state.cid)) {
    const live = state.agents.find((a) => (a.connections || []).length > 0) || state.agents[0];
    state.cid = live ? live.cid : '';
  }
  for (const a of state.agents) {
    const tr = el('tr');
    const conns = (a.connections || []).length;
    if (a.cid === state.cid) tr.classList.add('chosen');
    if (conns === 0) tr.classList.add('gone');
    tr.dataset.cid = a.cid;
    for (const v of [a.cid, a.host, a.ip, a.version, conns, ago(a.lastHeartbeat, doc.now), a.heartbeats,
      a.events, a.lastEvent]) {
      tr.append(el('td', v));
    }
    tr.addEventListener('click', () => { state.cid = a.cid; refresh(); });
    body.append(tr);
  }
  $('detail').hidden = !state.cid;
  $('chosen').textContent = state.cid;
}

function drawChart(title, points, keys) {
  const box = el('div', null, 'chart');
  box.append(el('h4', title));
  const W = 480, H = 170, L = 52, R = 8, T = 8, B = 22;
  const series = keys.map((k) => points.filter((p) => typeof p.values[k] === 'number')
    .map((p) => [p.time, p.values[k]]));
  const all = series.flat();
  if (all.length === 0) {
    box.append(el('div', 'no figures yet', 'empty'));
    return box;
  }
  let t1 = Math.max(...all.map((p) => p[0]));
  let t0 = Math.min(...all.map((p) => p[0]));
  if (t1 - t0 < 60) t0 = t1 - 60;
  let v0 = Math.min(0, ...all.map((p) => p[1]));
  let v1 = Math.max(...all.map((p) => p[1]));
  if (v1 <= v0) v1 = v0 + 1;
  const x = (t) => L + (W - L - R) * (t - t0) / (t1 - t0);
  const y = (v) => H - B - (H - T - B) * (v - v0) / (v1 - v0);
  const s = svg('svg', {viewBox: `0 0 ${W} ${H}`, role: 'img'});
  s.append(svg('rect', {x: L, y: T, width: W - L - R, height: H - T - B, fill: '#fbfcfd', stroke: '#d5d9e0'}));
  for (const v of [v0, (v0 + v1) / 2, v1]) {
    const label = svg('text', {x: L - 4, y: y(v) + 4, 'text-anchor': 'end', 'font-size': 10, fill: '#6b7280'});
    label.textContent = Math.abs(v) >= 1e4 ? v.toExponential(1) : String(Math.round(v * 100) / 100);
    s.append(label);
  }
  for (const [t, anchor] of [[t0, 'start'], [t1, 'end']]) {
    const label = svg('text', {x: x(t), y: H - 6, 'text-anchor': anchor, 'font-size': 10, fill: '#6b7280'});
    label.textContent = clock(t);
    s.append(label);
  }
  const legend = el('div', null, 'legend');
  series.forEach((pts, i) => {
    const color = COLORS[i % COLORS.length];
    if (pts.length > 1) {
      s.append(svg('polyline', {fill: 'none', stroke: color, 'stroke-width': 1.5,
        points: pts.map((p) => `${x(p[0]).toFixed(1)},${y(p[1]).toFixed(1)}`).join(' ')}));
    }
    // A dot per sample while they are few, else on the newest only.
    for (const p of pts.length <= 90 ? pts : pts.slice(-1)) {
      s.append(svg('circle', {class: 'pt', cx: x(p[0]).toFixed(1), cy: y(p[1]).toFixed(1), r: 2, fill: color}));
    }
    const item = el('span');
    const swatch = el('span', null, 'swatch');
    swatch.style.background = color;
    item.append(swatch, document.createTextNode(`${keys[i]} ${pts.length ? pts[pts.length - 1][1] : ''}`));
    legend.append(item);
  });
  box.append(s, legend);
  return box;
}

function renderCharts(doc) {
  const points = doc.points || [];
  const names = new Set();
  for (const p of points) for (const k of Object.keys(p.values)) names.add(k);
  const sorted = [...names].sort();
  $('charts').replaceChildren(...CHARTS.map((c) => drawChart(c.title, points, sorted.filter(c.pick))));
}

function connText(c) {
  const st = TCP_STATES[c.state] || String(c.state);
  return `${c.localIp}:${c.localPort} -> ${c.remoteIp}:${c.remotePort} ${st}`;
}

function renderProcesses() {
  const key = state.sortKey;
  const rows = state.processes.slice().sort((a, b) => {
    const va = key === 'conns' ? a.connections.length : a[key];
    const vb = key === 'conns' ? b.connections.length : b[key];
    const c = typeof va === 'number' && typeof vb === 'number' ? va - vb : String(va).localeCompare(String(vb));
    return state.sortDesc ? -c : c;
  });
  const body = $('processes').tBodies[0];
  body.replaceChildren();
  for (const p of rows) {
    const tr = el('tr');
    tr.append(el('td', p.pid, 'num'), el('td', p.ppid, 'num'), el('td', p.user), el('td', p.state),
      el('td', p.cpu, 'num'), el('td', p.mem, 'num'), el('td', p.cmdline || `[${p.comm}]`, 'cmd'),
      el('td', p.connections.map(connText).join('\n'), 'conns'));
    body.append(tr);
  }
  for (const th of $('processes').tHead.rows[0].cells) {
    th.classList.toggle('asc', th.dataset.key === key && !state.sortDesc);
    th.classList.toggle('desc', th.dataset.key === key && state.sortDesc);
  }
}

function renderCalls(calls) {
  const body = $('calls').tBodies[0];
  body.replaceChildren();
  for (const c of calls) {
    const tr = el('tr');
    const answer = el('pre', typeof c.answer === 'string' ? c.answer : JSON.stringify(c.answer), 'answer');
    const cell = el('td');
    cell.append(answer);
    if (!c.ok) cell.classList.add('problem');
    tr.append(el('td', clock(c.time)), el('td', c.handler), el('td', JSON.stringify(c.params)), cell);
    body.append(tr);
  }
}

async function refresh() {
  if (state.busy) return;
  state.busy = true;
  try {
    renderAgents(await getJson('/api/agents'));
    if (state.cid) {
      const [sar, procs, calls] = await Promise.all([
        getJson(api('sar')),
        getJson(api('processes')), getJson(api('calls'))]);
      renderCharts(sar);
      state.processes = procs.processes || [];
      $('proc-time').textContent = procs.time ? `at ${clock(procs.time)}` : 'none yet';
      renderProcesses();
      renderCalls(calls);
    }
    $('updated').textContent = `updated ${new Date().toLocaleTimeString([], {hour12: false})}`;
    $('problem').textContent = '';
  } catch (e) {
    $('problem').textContent = `cannot reach the devserver: ${e.message}`;
  } finally {
    state.busy = false;
  }
}

async function act(label, what, body) {
  const out = $('action-result');
  out.textContent = `${label}: waiting for the agent...`;
  const r = await postJson(api(what), body).catch((e) => ({status: 0, doc: {error: e.message}}));
  out.textContent = `${label}: ${r.status} ${JSON.stringify(r.doc)}`;
  out.dataset.status = String(r.status);
  refresh();
  return r;
}

function setup() {
  $('ping').addEventListener('click', () => act('ping', 'ping'));
  for (const name of SERVICES) {
    for (const cmd of ['stop', 'start']) {
      const b = el('button', `${cmd} ${name}`);
      b.type = 'button';
      b.addEventListener('click', () => act(`${cmd} ${name}`, 'switch', {cmd, name}));
      $('switches').append(b);
    }
  }
  for (const th of $('processes').tHead.rows[0].cells) {
    th.addEventListener('click', () => {
      state.sortDesc = state.sortKey === th.dataset.key ? !state.sortDesc : true;
      state.sortKey = th.dataset.key;
      renderProcesses();
    });
  }
  refresh();
  state.timer = setInterval(refresh, REFRESH_MS);
  if (new URLSearchParams(location.search).has('selftest')) selfTest();
}

// For the devserver's browser test: waits until the page shows an agent, a chart with points and
// processes, sorts the table by pid, presses Ping, and writes what it saw to #selftest.
async function selfTest() {
  const seen = () => ({
    agents: $('agents').tBodies[0].rows.length,
    points: document.querySelectorAll('#charts circle.pt').length,
    processes: $('processes').tBodies[0].rows.length,
  });
  let s = seen();
  for (let i = 0; i < 200 && !(s.agents && s.points && s.processes); i++) {
    await new Promise((r) => setTimeout(r, 250));
    s = seen();
  }
  // Sorting by pid: the first click orders from the highest.
  $('processes').querySelector('th[data-key="pid"]').click();
  const pids = [...$('processes').tBodies[0].rows].map((r) => Number(r.cells[0].textContent));
  s.sortedByPid = pids.length > 0 && pids.every((p, i) => i === 0 || pids[i - 1] >= p);
  const ping = await act('ping', 'ping');
  for (let i = 0; i < 40 && $('calls').tBodies[0].rows.length === 0; i++) {
    await new Promise((r) => setTimeout(r, 250));
    await refresh();
  }
  s = {...s, ...seen()};
  s.ping = ping;
  s.calls = $('calls').tBodies[0].rows.length;
  const out = $('selftest');
  out.textContent = JSON.stringify(s);
  out.hidden = false;
  out.dataset.done = '1';
  // Nothing left to run, so a browser on virtual time dumps the page at once.
  clearInterval(state.timer);
}

setup();
