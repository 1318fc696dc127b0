// The dashboard: reads the admin routes with the session token and keeps each section current.
// Every value comes from the client under test and may hold anything: it is only ever set as
// text (textContent), never parsed as markup, and nothing here builds code from a string.
//
// Live updates: every POLL_MS the page asks for /admin/requests?after=LAST (only the journal
// entries it has not seen), and for the small /admin/state, /admin/faults, /admin/notes and
// /admin/info; a section is redrawn only when its answer changed.
'use strict';

(function () {
  const POLL_MS = 500;
  const TOKEN_KEY = 'tarnwick.adminToken';

  const $ = (id) => document.getElementById(id);

  // An element with text content and attributes; children are nodes or strings (as text).
  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (key === 'text') node.textContent = value;
      else if (key === 'class') node.className = value;
      else node.setAttribute(key, value);
    }
    for (const child of children) {
      node.append(child instanceof Node ? child : String(child));
    }
    return node;
  }

  class AuthError extends Error {}

  let token = sessionStorage.getItem(TOKEN_KEY);
  let timer = null;
  let generation = 0; // bumped on every new token, so a round begun with an old one stops
  let lastId = 0; // the newest journal entry shown
  const entries = new Map(); // journal id -> {entry, tbody}
  const shown = {}; // section -> the JSON text last drawn

  async function call(method, path, body) {
    const init = { method, headers: { 'X-Tarn-Auth-Token': token }, cache: 'no-store' };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const reply = await fetch(path, init);
    if (reply.status === 401) throw new AuthError('unauthorized');
    if (!reply.ok) {
      const text = (await reply.text()).trim();
      throw new Error(`${method} ${path}: ${reply.status} ${text}`);
    }
    return reply;
  }
  const callJSON = async (method, path, body) => (await call(method, path, body)).json();

  // ---- token ----------------------------------------------------------------------------------

  function askForToken(message) {
    stopPolling();
    token = null;
    sessionStorage.removeItem(TOKEN_KEY);
    $('main').hidden = true;
    $('reset').hidden = true;
    $('login').hidden = false;
    const text = $('login-message');
    text.textContent = message || '';
    text.hidden = !message;
    setStatus('waiting for the token', '');
    $('token').value = '';
    $('token').focus();
  }

  $('login-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const value = $('token').value.trim();
    if (!value) return;
    token = value;
    sessionStorage.setItem(TOKEN_KEY, token);
    open();
  });

  function open() {
    $('login').hidden = true;
    $('main').hidden = false;
    $('reset').hidden = false;
    generation++;
    forgetJournal();
    for (const key of Object.keys(shown)) delete shown[key];
    poll(generation);
  }

  // A failure of any call: a refused token asks again, anything else is shown and retried.
  function failed(error) {
    if (error instanceof AuthError) {
      askForToken('The token was refused (401 unauthorized). Enter the session token again.');
      return true;
    }
    showError(error.message || String(error));
    return false;
  }

  function showError(text) {
    $('error').textContent = text;
    $('error').hidden = !text;
  }

  function setStatus(text, kind) {
    const status = $('status');
    status.textContent = text;
    status.className = 'status ' + kind;
  }

  // ---- polling --------------------------------------------------------------------------------

  function stopPolling() {
    generation++;
    if (timer !== null) clearTimeout(timer);
    timer = null;
  }

  async function poll(round) {
    try {
      await refresh();
      if (round !== generation) return;
      showError('');
      setStatus('live, updated ' + new Date().toLocaleTimeString(), 'live');
    } catch (error) {
      if (round !== generation) return;
      if (failed(error)) return;
      setStatus('cannot reach the admin listener; retrying', 'down');
    }
    if (round === generation) timer = setTimeout(() => poll(round), POLL_MS);
  }

  async function refresh() {
    const [info, state, faults, journal, notes] = await Promise.all([
      callJSON('GET', '/admin/info'),
      callJSON('GET', '/admin/state'),
      callJSON('GET', '/admin/faults'),
      callJSON('GET', '/admin/requests?after=' + lastId),
      callJSON('GET', '/admin/notes'),
    ]);
    drawIfChanged('notes', notes, drawNotes);
    drawOverview(info);
    drawIfChanged('state', state, drawStore);
    drawIfChanged('faults', faults.faults, drawFaults);
    addJournal(journal);
  }

  function drawIfChanged(key, value, draw) {
    const text = JSON.stringify(value);
    if (shown[key] === text) return;
    shown[key] = text;
    draw(value);
  }

  // ---- notes ----------------------------------------------------------------------------------

  function drawNotes(summary) {
    const rules = summary.notes || [];
    const rows = rules.map((n) => {
      const ids = n.firstId === null ? '-' : n.firstId === n.lastId ? `${n.firstId}` : `${n.firstId}..${n.lastId}`;
      const sample = n.sampleMethod ? `${n.sampleMethod} ${n.sampleTarget}` : n.sampleTarget;
      return el(
        'tr',
        {},
        el('td', {}, el('span', { class: 'note-badge', text: n.rule })),
        el('td', { class: 'num', text: String(n.count) }),
        el('td', { class: 'num', text: ids }),
        el('td', { class: 'mono', text: sample }),
        el('td', { text: n.text })
      );
    });
    $('notes-body').replaceChildren(...rows);
    $('notes-empty').hidden = rules.length !== 0;
    $('notes-count').textContent = rules.length ? `(${summary.made})` : '';
  }

  // ---- overview -------------------------------------------------------------------------------

  function duration(seconds) {
    const d = Math.floor(seconds / 86400);
    const h = Math.floor((seconds % 86400) / 3600);
    const m = Math.floor((seconds % 3600) / 60);
    const s = seconds % 60;
    return (d ? d + 'd ' : '') + (d || h ? h + 'h ' : '') + (d || h || m ? m + 'm ' : '') + s + 's';
  }

  function drawOverview(info) {
    const listening = Object.entries(info.listening || {}).map(([name, addr]) => `${name} ${addr}`);
    $('ov-listening').textContent = listening.join(', ') || '-';
    $('ov-uptime').textContent =
      info.uptimeSeconds === undefined ? '-' : duration(info.uptimeSeconds);
    $('ov-requests').textContent = info.requests === null ? 'journal off' : String(info.requests);
    const cert = info.certificate || {};
    $('ov-subject').textContent = cert.subject || '-';
    $('ov-dns').textContent = (cert.dnsNames || []).join(', ') || '-';
    $('ov-notafter').textContent = cert.notAfter || '-';
    $('ov-sha256').textContent = cert.sha256 || '-';
  }

  // The PEM and the uploads need the token, which a plain link cannot send: the bytes are
  // fetched and handed to the browser as a file.
  async function download(path, name) {
    try {
      const blob = await (await call('GET', path)).blob();
      const url = URL.createObjectURL(blob);
      const link = el('a', { href: url, download: name });
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
    } catch (error) {
      failed(error);
    }
  }

  $('cert-download').addEventListener('click', () => download('/admin/cert', 'server.pem'));

  // ---- store ----------------------------------------------------------------------------------

  function drawObjects(container, objects, what) {
    const names = Object.keys(objects || {}).sort();
    const nodes = names.map((name) =>
      el(
        'div',
        { class: 'object' },
        el('div', { class: 'name', text: name }),
        el('pre', { text: JSON.stringify(objects[name], null, 2) })
      )
    );
    container.replaceChildren(...(nodes.length ? nodes : [el('p', { class: 'muted', text: `No ${what}.` })]));
  }

  function pemText(pem) {
    if (!pem) return '';
    if (pem.kind === 'certificate') {
      return `certificate: ${pem.subject}; DNS ${(pem.dnsNames || []).join(', ') || '-'}; not after ${pem.notAfter}`;
    }
    if (pem.kind === 'private key') return `private key: ${pem.type} ${pem.bits} bits`;
    return pem.kind;
  }

  function drawStore(state) {
    drawObjects($('store-certs'), state.certs, 'certificates');
    drawObjects($('store-keys'), state.keys, 'keys');
    drawObjects($('store-profiles'), state.profiles, 'profiles');
    const txns = state.transactions || [];
    $('store-txns').textContent =
      (txns.length ? 'open: ' + txns.join(', ') : 'none open') + `; counter ${state.txnCounter}`;
    const rows = (state.uploads || []).map((u) => {
      const button = el('button', { type: 'button', text: 'download' });
      button.addEventListener('click', () =>
        download('/admin/uploads/' + encodeURIComponent(u.name), u.name)
      );
      return el(
        'tr',
        {},
        el('td', { class: 'mono', text: u.name }),
        el('td', { class: 'num', text: String(u.size) }),
        el('td', { class: 'mono', text: u.sha256 }),
        el('td', { text: pemText(u.pem) }),
        el('td', {}, button)
      );
    });
    if (!rows.length) rows.push(el('tr', {}, el('td', { colspan: '5', class: 'muted', text: 'No uploads.' })));
    $('uploads-body').replaceChildren(...rows);
  }

  // ---- journal --------------------------------------------------------------------------------

  function forgetJournal() {
    for (const { tbody } of entries.values()) tbody.remove();
    entries.clear();
    lastId = 0;
  }

  function statusClass(status) {
    return String(Math.floor(status / 100));
  }

  function micros(us) {
    return us >= 1000 ? (us / 1000).toFixed(1) + ' ms' : us + ' µs';
  }

  function entryBody(e) {
    const headers = (e.headers || []).map(([name, value]) => `${name}: ${value}`).join('\n');
    const notes = [];
    if (e.faultRule) notes.push(`taken by fault rule ${e.faultRule}`);
    if (e.methodTruncated) notes.push('method shortened');
    if (e.targetTruncated) notes.push('target shortened');
    if (e.headersTruncated) notes.push('headers shortened');
    notes.push(`request body ${e.requestBytes} bytes, reply body ${e.replyBytes} bytes`);
    const body = e.body === '' ? '(empty)' : e.body + (e.bodyTruncated ? '\n... (shortened)' : '');
    const leniencies = (e.notes || []).map((n) =>
      el('div', { class: 'note' }, el('span', { class: 'note-badge', text: n.rule }), ' ' + n.text)
    );
    return el(
      'td',
      { colspan: '9' },
      ...leniencies,
      el('div', { class: 'muted', text: notes.join('; ') }),
      el('h3', { text: 'Request headers' }),
      el('pre', { class: 'headers', text: headers || '(none)' }),
      el('h3', { text: 'Body' }),
      el('pre', { class: 'body', text: body })
    );
  }

  function journalRow(e) {
    const row = el(
      'tr',
      { class: 'entry', tabindex: '0' },
      el('td', { class: 'num', text: String(e.id) }),
      el('td', { class: 'mono', text: e.time.replace('T', ' ').replace('Z', '') }),
      el('td', { text: e.listener }),
      el('td', { text: e.protocol }),
      el('td', { class: 'method', text: e.method }),
      el('td', { class: 'target', text: e.target }),
      el('td', { class: 'status s' + statusClass(e.status), text: e.status ? String(e.status) : '-' }),
      el('td', { class: 'num', text: micros(e.durationMicros) }),
      el('td', { class: 'notes' }, ...(e.notes || []).map((n) => el('span', { class: 'note-badge', text: n.rule })))
    );
    const tbody = el('tbody', { 'data-id': String(e.id) }, row);
    let detail = null;
    const toggle = () => {
      if (detail) {
        detail.remove();
        detail = null;
        row.classList.remove('open');
        return;
      }
      detail = el('tr', { class: 'detail' }, entryBody(e));
      tbody.append(detail);
      row.classList.add('open');
    };
    row.addEventListener('click', toggle);
    row.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        toggle();
      }
    });
    return tbody;
  }

  function addJournal(journal) {
    $('journal-off').hidden = journal.enabled;
    // What the server no longer keeps (a reset, or the journal's bounds) goes here too.
    for (const [id, { tbody }] of entries) {
      if (id < journal.firstId) {
        tbody.remove();
        entries.delete(id);
      }
    }
    if (journal.firstId > lastId + 1) lastId = journal.firstId - 1;
    const table = $('requests');
    const head = table.tHead;
    for (const e of journal.requests) {
      if (e.id <= lastId) continue;
      const tbody = journalRow(e);
      entries.set(e.id, { entry: e, tbody });
      applyFilter(e, tbody);
      // Newest first: each new entry goes right below the heading.
      head.after(tbody);
      lastId = e.id;
    }
    countShown();
  }

  function filterMatches(e) {
    const method = $('filter-method').value;
    const path = $('filter-path').value;
    const status = $('filter-status').value;
    if ($('filter-notes').checked && !(e.notes && e.notes.length)) return false;
    if (method && e.method !== method) return false;
    if (path && !e.target.includes(path)) return false;
    if (status !== '' && statusClass(e.status) !== status) return false;
    return true;
  }

  function applyFilter(e, tbody) {
    tbody.hidden = !filterMatches(e);
  }

  function countShown() {
    let visible = 0;
    for (const { tbody } of entries.values()) if (!tbody.hidden) visible++;
    const total = entries.size;
    $('journal-count').textContent = visible === total ? `(${total})` : `(${visible} of ${total})`;
    $('journal-empty').hidden = total !== 0;
    $('journal-empty').textContent = 'No requests yet.';
  }

  function refilter() {
    for (const { entry, tbody } of entries.values()) applyFilter(entry, tbody);
    countShown();
  }
  $('filter').addEventListener('input', refilter);
  $('filter').addEventListener('change', refilter);
  $('filter').addEventListener('submit', (event) => event.preventDefault());

  // ---- fault rules ----------------------------------------------------------------------------

  function effectText(rule) {
    if (rule.action === 'reply') return `${rule.status} ${rule.text || ''}`.trim();
    if (rule.action === 'delay') return `${rule.delayMs} ms`;
    return '';
  }

  function drawFaults(rules) {
    const rows = rules.map((r) =>
      el(
        'tr',
        { class: r.spent ? 'muted' : '' },
        el('td', { class: 'num', text: String(r.id) }),
        el('td', { text: r.method || 'any' }),
        el('td', { class: 'mono', text: r.path || 'any' }),
        el('td', { text: r.action }),
        el('td', { text: effectText(r) }),
        el('td', { class: 'num hits', text: String(r.hits) }),
        el('td', { text: r.times === undefined ? 'until removed' : r.spent ? '0 (spent)' : String(r.times) })
      )
    );
    $('faults-body').replaceChildren(...rows);
    $('faults-empty').hidden = rules.length !== 0;
  }

  // Only the fields of the chosen action show; the rule is checked by the server, whose
  // message names what is wrong.
  function showActionFields() {
    const action = $('fault-action').value;
    for (const label of document.querySelectorAll('#fault-form label[data-for]')) {
      label.hidden = label.dataset.for !== action;
      for (const input of label.querySelectorAll('input')) input.disabled = label.hidden;
    }
  }
  $('fault-action').addEventListener('change', showActionFields);
  showActionFields();

  $('fault-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const rule = { action: $('fault-action').value };
    const method = $('fault-method').value.trim();
    const path = $('fault-path').value.trim();
    if (method) rule.method = method;
    if (path) rule.path = path;
    if (rule.action === 'reply') {
      rule.status = Number($('fault-status').value);
      const text = $('fault-text').value;
      if (text) rule.text = text;
    }
    if (rule.action === 'delay') rule.delayMs = Number($('fault-delay').value);
    const times = $('fault-times').value;
    if (times !== '') rule.times = Number(times);
    const message = $('fault-message');
    try {
      await call('POST', '/admin/faults', rule);
      message.hidden = true;
      delete shown.faults;
      drawIfChanged('faults', (await callJSON('GET', '/admin/faults')).faults, drawFaults);
    } catch (error) {
      if (!failed(error)) {
        message.textContent = error.message;
        message.hidden = false;
      }
    }
  });

  $('faults-delete').addEventListener('click', async () => {
    try {
      await call('DELETE', '/admin/faults');
      drawIfChanged('faults', [], drawFaults);
    } catch (error) {
      failed(error);
    }
  });

  // ---- reset ----------------------------------------------------------------------------------

  $('reset').addEventListener('click', async () => {
    if (!window.confirm('Reset tarnwick? This empties the store, the journal and the fault rules.')) {
      return;
    }
    try {
      await call('POST', '/admin/reset');
      forgetJournal();
      countShown();
      drawIfChanged('notes', { made: 0, notes: [] }, drawNotes);
    } catch (error) {
      failed(error);
    }
  });

  // ---- start ----------------------------------------------------------------------------------

  if (token) open();
  else askForToken('');
})();
