// The dashboard: reads the admin routes with the session token and keeps each section current.
// Every value comes from the client under test and may hold anything: it is only ever set as
// text (textContent), never parsed as markup, and nothing here builds code from a string.
// A value may also be long, or hold characters that show as nothing or turn the text around:
// it is shown cut, with the whole of it one click away, and with each such character written
// as a visible escape (see "showing client values").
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

  // ---- showing client values ----------------------------------------------------------------

  // What would not be seen as itself: controls, format characters (the bidi embeddings,
  // overrides, isolates and marks, the zero-width ones), every space but U+0020 (one that looks
  // like it is another character), line and paragraph separators, private-use, unassigned and
  // surrogate code points, and what else Unicode calls ignorable (fillers, variation selectors,
  // tags). Each is shown as an escape, so that two names that look alike are told apart. So is
  // U+FFFD, which would look like a byte that is not UTF-8 shown by a decoder.
  const HIDDEN =
    /(?! )[\p{Cc}\p{Cf}\p{Z}\p{Co}\p{Cn}\p{Cs}\p{Default_Ignorable_Code_Point}\uFFFD]/gu;
  const CHAR_NAMES = {
    0x00: 'null', 0x09: 'tab', 0x0a: 'line feed', 0x0d: 'carriage return', 0x1b: 'escape',
    0x7f: 'delete', 0xa0: 'no-break space', 0xad: 'soft hyphen', 0x061c: 'Arabic letter mark',
    0x200b: 'zero width space', 0x200c: 'zero width non-joiner', 0x200d: 'zero width joiner',
    0x200e: 'left-to-right mark', 0x200f: 'right-to-left mark',
    0x202a: 'left-to-right embedding', 0x202b: 'right-to-left embedding',
    0x202c: 'pop directional formatting', 0x202d: 'left-to-right override',
    0x202e: 'right-to-left override', 0x2028: 'line separator', 0x2029: 'paragraph separator',
    0x2060: 'word joiner', 0x2066: 'left-to-right isolate', 0x2067: 'right-to-left isolate',
    0x2068: 'first strong isolate', 0x2069: 'pop directional isolate',
    0xfeff: 'zero width no-break space (byte order mark)', 0xfffd: 'replacement character',
  };
  const utf8 = new TextDecoder('utf-8');
  const strictUTF8 = new TextDecoder('utf-8', { fatal: true });
  const toUTF8 = new TextEncoder();

  const hex = (n, width) => n.toString(16).toUpperCase().padStart(width, '0');

  // A value as pieces to show: [text] for text as it is, [escape, title] for what is written
  // as an escape. `multiline` keeps line feeds and tabs, for headers, bodies and JSON.
  function textPieces(text, multiline, out = []) {
    text = String(text);
    let from = 0;
    for (const m of text.matchAll(HIDDEN)) {
      const ch = m[0];
      if (multiline && (ch === '\n' || ch === '\t')) continue;
      if (m.index > from) out.push([text.slice(from, m.index)]);
      const cp = ch.codePointAt(0);
      const name = CHAR_NAMES[cp];
      out.push([`⟨U+${hex(cp, 4)}⟩`, `U+${hex(cp, 4)}${name ? ' ' + name : ''}, shown as its code`]);
      from = m.index + ch.length;
    }
    if (from < text.length) out.push([text.slice(from)]);
    return out;
  }

  // The length of the well-formed UTF-8 sequence at b[i], or 0: no overlong forms, surrogates
  // or code points past U+10FFFF.
  function utf8Length(b, i) {
    const c = b[i];
    if (c < 0x80) return 1;
    const n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (!n || i + n > b.length) return 0;
    for (let k = 1; k < n; k++) if ((b[i + k] & 0xc0) !== 0x80) return 0;
    const c1 = b[i + 1];
    if ((c === 0xe0 && c1 < 0xa0) || (c === 0xed && c1 >= 0xa0)) return 0;
    if ((c === 0xf0 && c1 < 0x90) || (c === 0xf4 && c1 >= 0x90)) return 0;
    return n;
  }

  // Bytes as pieces: the UTF-8 in them as text (escaped as textPieces does), each byte that is
  // not part of well-formed UTF-8 as ⟨0xFF⟩.
  function bytePieces(bytes) {
    const out = [];
    let from = 0;
    let i = 0;
    const flush = () => {
      if (i > from) textPieces(utf8.decode(bytes.subarray(from, i)), false, out);
    };
    while (i < bytes.length) {
      const n = utf8Length(bytes, i);
      if (n) {
        i += n;
        continue;
      }
      flush();
      out.push([`⟨0x${hex(bytes[i], 2)}⟩`, `byte ${hex(bytes[i], 2)}, not UTF-8`]);
      from = ++i;
    }
    flush();
    return out;
  }

  const piecesText = (pieces) => pieces.map((p) => p[0]).join('');
  const piecesLength = (pieces) => pieces.reduce((n, [text]) => n + [...text].length, 0);

  // The first `limit` characters of what the pieces show, and whether anything was left out.
  function cutPieces(pieces, limit) {
    const head = [];
    let room = limit;
    for (const piece of pieces) {
      const chars = [...piece[0]];
      if (chars.length <= room) {
        head.push(piece);
        room -= chars.length;
        continue;
      }
      // An escape is kept whole or not at all.
      if (piece.length === 1 && room > 0) head.push([chars.slice(0, room).join('')]);
      return { head, cut: true };
    }
    return { head, cut: false };
  }

  // The pieces as nodes in their own bidi isolate, escapes in their own style.
  function piecesNode(pieces, tag = 'bdi', props = {}) {
    const node = el(tag, props);
    for (const [text, title] of pieces) {
      node.append(title === undefined ? text : el('span', { class: 'esc', title, text }));
    }
    return node;
  }

  // The values shown whole, by the `keep` key their section gave them: a redraw of the section
  // (the store changed elsewhere) shows them whole again.
  const opened = new Set();

  // A client value for a table cell or a line: shown whole up to `limit` characters. Past it
  // the start is shown, in at most three lines however narrow the column, then a button that
  // shows the whole value (and one that copies `copy`, the value as text); or, where a click
  // already opens more (a journal row), only the size, with `hint` saying so.
  function valueEl(pieces, { limit = 80, hint, copy, unit, keep } = {}) {
    const box = el('span', { class: 'value' });
    const { head, cut } = cutPieces(pieces, limit);
    if (!cut) {
      box.append(piecesNode(pieces));
      return box;
    }
    const size = unit || `${piecesLength(pieces)} characters`;
    const start = () => {
      const node = piecesNode(head, 'bdi', { class: 'head' });
      node.append(el('span', { class: 'cut', text: '…' }));
      return node;
    };
    if (hint) {
      box.append(start(), el('span', { class: 'hint', title: hint, text: `(${size})` }));
      return box;
    }
    const button = (text, title, action) => {
      const b = el('button', { type: 'button', class: 'small', title, text });
      b.addEventListener('click', (event) => {
        event.stopPropagation();
        action();
      });
      return b;
    };
    const short = () => {
      opened.delete(keep);
      box.replaceChildren(start(), button('show all', `Show all ${size}`, whole));
    };
    const whole = () => {
      if (keep !== undefined) opened.add(keep);
      const buttons = [button('show less', 'Show the start only', short)];
      if (copy !== undefined) buttons.push(button('copy', 'Copy the whole value', () => copyText(copy)));
      box.replaceChildren(piecesNode(pieces, 'bdi', { class: 'whole' }), ...buttons);
    };
    if (keep !== undefined && opened.has(keep)) whole();
    else short();
    return box;
  }

  const shown = (text, options) => valueEl(textPieces(text, false), options);

  async function copyText(text) {
    try {
      await navigator.clipboard.writeText(text);
    } catch (error) {
      showError('Cannot copy to the clipboard here: ' + (error.message || String(error)));
    }
  }

  class AuthError extends Error {}
  // The fetch itself failed: no reply came.
  class NetworkError extends Error {}

  let token = sessionStorage.getItem(TOKEN_KEY);
  let timer = null;
  let generation = 0; // bumped on every new token, so a round begun with an old one stops
  let lastId = 0; // the newest journal entry shown
  const entries = new Map(); // journal id -> {entry, tbody}
  const drawn = {}; // section -> the JSON text last drawn

  async function call(method, path, body) {
    const init = { method, headers: { 'X-Tarn-Auth-Token': token }, cache: 'no-store' };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let reply;
    try {
      reply = await fetch(path, init);
    } catch (error) {
      throw new NetworkError(`${method} ${path}: ${error.message || error}`);
    }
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
    dismissError();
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
    for (const key of Object.keys(drawn)) delete drawn[key];
    poll(generation);
  }

  // A failure of an action (a download, a reset, a form): a refused token asks again, anything
  // else is shown until it is dismissed or another error takes its place. A poll's failure
  // shows in the status line instead, which the next poll brings up to date: so no poll can
  // clear the message of something the user did.
  function failed(error) {
    if (error instanceof AuthError) {
      askForToken('The token was refused (401 unauthorized). Enter the session token again.');
      return true;
    }
    showError(error.message || String(error));
    return false;
  }

  function showError(text) {
    $('error-time').textContent = new Date().toLocaleTimeString();
    $('error-text').replaceChildren(valueEl(textPieces(text, true), { limit: 300, copy: text }));
    $('error').hidden = false;
  }

  function dismissError() {
    $('error').hidden = true;
    $('error-text').replaceChildren();
  }
  $('error-dismiss').addEventListener('click', dismissError);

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
      setStatus('live, updated ' + new Date().toLocaleTimeString(), 'live');
    } catch (error) {
      if (round !== generation) return;
      if (error instanceof AuthError) return failed(error);
      const what = error instanceof NetworkError ? 'cannot reach the admin listener' : 'a refresh failed';
      const message = String(error.message || error);
      const short = message.length > 200 ? message.slice(0, 200) + '…' : message;
      setStatus(`${what} (${short}); retrying`, 'down');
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
    drawIfChanged('state', { shape: info.store, state }, drawStore);
    drawIfChanged('faults', faults.faults, drawFaults);
    addJournal(journal);
  }

  function drawIfChanged(key, value, draw) {
    const text = JSON.stringify(value);
    if (drawn[key] === text) return;
    drawn[key] = text;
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
        // A client's target: cut, and with what cannot be seen shown, as in the journal.
        el('td', { class: 'mono' }, shown(sample, { limit: 160 })),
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
    drawIfChanged('cert', info.certificate || {}, drawCertificate);
    $('ov-uptime').textContent =
      info.uptimeSeconds === undefined ? '-' : duration(info.uptimeSeconds);
    $('ov-requests').textContent = info.requests === null ? 'journal off' : String(info.requests);
  }

  // The certificate may be the user's own (--tls-cert), with any names in it. Drawn only when
  // it changes, so that a value shown whole stays so.
  function drawCertificate(cert) {
    const dns = (cert.dnsNames || []).join(', ');
    $('ov-subject').replaceChildren(shown(cert.subject || '-', { limit: 300, copy: cert.subject }));
    $('ov-dns').replaceChildren(shown(dns || '-', { limit: 300, copy: dns || undefined }));
    $('ov-notafter').textContent = cert.notAfter || '-';
    $('ov-sha256').textContent = cert.sha256 || '-';
  }

  // The PEM and the uploads need the token, which a plain link cannot send: the bytes are
  // fetched and handed to the browser as a file.
  function save(blob, name) {
    const url = URL.createObjectURL(blob);
    const link = el('a', { href: url, download: name });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  }

  async function download(path, name) {
    try {
      save(await (await call('GET', path)).blob(), name);
    } catch (error) {
      failed(error);
    }
  }

  $('cert-download').addEventListener('click', () => download('/admin/cert', 'server.pem'));

  // ---- store ----------------------------------------------------------------------------------

  // `raw` lists the objects whose names are not UTF-8, as the snapshot holds them
  // ({nameBase64, profile}): shown from their bytes, after the others.
  function drawObjects(container, objects, what, raw = []) {
    const names = Object.keys(objects || {}).sort();
    const nodes = names.map((name) =>
      el(
        'div',
        { class: 'object' },
        el('div', { class: 'name' }, shown(name, { copy: name, keep: `${what} ${name}` })),
        piecesNode(textPieces(JSON.stringify(objects[name], null, 2), true), 'pre')
      )
    );
    for (const entry of raw) {
      const bytes = Uint8Array.from(atob(entry.nameBase64), (c) => c.charCodeAt(0));
      nodes.push(
        el(
          'div',
          { class: 'object' },
          el('div', { class: 'name' },
            valueEl(bytePieces(bytes), { copy: entry.nameBase64, keep: `${what} ${entry.nameBase64}` })),
          piecesNode(textPieces(JSON.stringify(entry.profile, null, 2), true), 'pre')
        )
      );
    }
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

  // The store is drawn from the description the server's snapshot writer and reader share
  // (GET /admin/info's "store"): one section per member, in its order, so that a member the
  // store gains shows here without a change to this page.
  function drawStore({ shape, state }) {
    const nodes = [el('h2', { text: 'Store' })];
    for (const section of shape || []) {
      nodes.push(el('h3', { text: section.title }));
      const draw = SECTIONS[section.shows];
      nodes.push(draw ? draw(section, state) : el('p', { class: 'muted', text: `shown as ${section.shows}: not known to this page` }));
    }
    $('store').replaceChildren(...nodes);
  }

  function lowerFirst(text) {
    return text.charAt(0).toLowerCase() + text.slice(1);
  }

  const SECTIONS = {
    objects(section, state) {
      const box = el('div', { id: 'store-' + section.member, class: 'objects' });
      const noun = lowerFirst(section.title);
      drawObjects(box, state[section.member], noun, section.with ? state[section.with] || [] : []);
      return box;
    },
    ids(section, state) {
      const ids = state[section.member] || [];
      const counter = section.with ? `; counter ${state[section.with]}` : '';
      return el('p', { id: 'store-' + section.member },
        shown((ids.length ? 'open: ' + ids.join(', ') : 'none open') + counter, { limit: 300 }));
    },
    files(section, state) {
      const rows = (state[section.member] || []).map((u) => {
        const name = uploadName(u);
        const button = el('button', { type: 'button', class: 'download', text: 'download' });
        button.addEventListener('click', () => downloadUpload(u, name));
        return el(
          'tr',
          {},
          el('td', { class: 'mono name' }, valueEl(name.pieces, name.options)),
          el('td', { class: 'num', text: String(u.size) }),
          el('td', { class: 'mono sha', text: u.sha256 }),
          el('td', {}, shown(pemText(u.pem), { limit: 160 })),
          el('td', {}, button)
        );
      });
      if (!rows.length) rows.push(el('tr', {}, el('td', { colspan: '5', class: 'muted', text: `No ${lowerFirst(section.title)}.` })));
      return el('table', { id: 'store-' + section.member + '-table' },
        el('thead', {}, el('tr', {}, ...['name', 'size', 'SHA-256', 'PEM', ''].map((h) => el('th', { text: h })))),
        el('tbody', { id: 'store-' + section.member }, ...rows));
    },
  };

  // An upload's name is bytes. "namePath" holds them all, percent-encoded ("name" is JSON text,
  // where bytes that are not UTF-8 became U+FFFD): shown from those bytes, and fetched by them.
  function uploadName(u) {
    const path = u.namePath === undefined ? encodeURIComponent(u.name) : u.namePath;
    const bytes = percentBytes(path);
    const pieces = bytePieces(bytes);
    let exact = false;
    try {
      exact = strictUTF8.decode(bytes) === u.name;
    } catch (error) {
      // bytes that are not UTF-8: the text is not the name
    }
    return {
      path,
      bytes,
      pieces,
      file: fileName(piecesText(pieces)),
      // The name as text when the text is the name; else its percent-encoded bytes.
      options: { copy: exact ? u.name : path, unit: `${bytes.length} bytes`, keep: 'upload ' + path },
    };
  }

  // The name a download is saved as: the name as shown (escapes and all, so that no saved file
  // is named with a character that hides or turns its name around), its middle cut when it is
  // longer than a file name may be; the browser replaces what else a file name cannot hold.
  function fileName(text) {
    const chars = [...text];
    return chars.length <= 120 ? text : chars.slice(0, 90).join('') + '…' + chars.slice(-20).join('');
  }

  function percentBytes(path) {
    const out = [];
    for (let i = 0; i < path.length; i++) {
      const m = path[i] === '%' && /^[0-9A-Fa-f]{2}$/.test(path.slice(i + 1, i + 3));
      if (m) {
        out.push(parseInt(path.slice(i + 1, i + 3), 16));
        i += 2;
      } else {
        out.push(...toUTF8.encode(path[i]));
      }
    }
    return Uint8Array.from(out);
  }

  function base64Bytes(text) {
    return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  }

  async function downloadUpload(u, name) {
    const b = name.bytes;
    const dots = b.length > 0 && b.length <= 2 && b.every((c) => c === 0x2e);
    if (!dots) return download('/admin/uploads/' + name.path, name.file);
    // A browser resolves "." and ".." in a URL path, even as %2E: those two names are read
    // from the state with its bytes instead.
    try {
      const state = await callJSON('GET', '/admin/state?uploads=bytes');
      const found = (state.uploads || []).find((x) => x.namePath === u.namePath);
      if (!found) throw new Error(`upload "${name.file}" is no longer stored`);
      save(new Blob([base64Bytes(found.base64)]), name.file);
    } catch (error) {
      failed(error);
    }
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
    const pre = (cls, text, multiline = true) =>
      piecesNode(textPieces(text, multiline), 'pre', { class: cls });
    const leniencies = (e.notes || []).map((n) =>
      el('div', { class: 'note' }, el('span', { class: 'note-badge', text: n.rule }), ' ' + n.text)
    );
    return el(
      'td',
      { colspan: '9' },
      ...leniencies,
      el('div', { class: 'muted', text: notes.join('; ') }),
      el('h3', { text: 'Target' }),
      pre('target', e.target, false),
      el('h3', { text: 'Request headers' }),
      pre('headers', headers || '(none)'),
      el('h3', { text: 'Body' }),
      pre('body', body)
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
      el('td', { class: 'method' }, shown(e.method, { limit: 16, hint: 'Open the row for all of it' })),
      el('td', { class: 'target' }, shown(e.target, { limit: 160, hint: 'Open the row for all of it' })),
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
        el('td', {}, shown(r.method || 'any', { copy: r.method, keep: `rule ${r.id} method` })),
        el('td', { class: 'mono' }, shown(r.path || 'any', { copy: r.path, keep: `rule ${r.id} path` })),
        el('td', { text: r.action }),
        el('td', {}, shown(effectText(r), { copy: r.text, keep: `rule ${r.id} text` })),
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
      delete drawn.faults;
      drawIfChanged('faults', (await callJSON('GET', '/admin/faults')).faults, drawFaults);
    } catch (error) {
      if (!failed(error)) {
        message.replaceChildren(valueEl(textPieces(error.message, true), { limit: 300, copy: error.message }));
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
