// The page's own code, appended to Emscripten's loader so that the page needs
// one script. It keeps the two chosen portraits, runs the tool's pass in
// WebAssembly whenever both are there, and shows the result or the refusal
// beside the file that caused it.
(() => {
  'use strict';

  const USAGE = 'morvport <output GIF> <input GIF> <template GIF>\n';
  const MAX_FILE_BYTES = 16 * 1024 * 1024;
  // Two portraits need well under a megabyte of the instance's memory, but a
  // WebAssembly memory only ever grows: after a large image the instance
  // keeps all it grew to, so past this size it is replaced rather than kept.
  const RETIRE_BYTES = 32 * 1024 * 1024;
  const wasmUrl = new URL('morvport.wasm', document.currentScript.src).href;
  const $ = (id) => document.getElementById(id);

  // ---- The WebAssembly instance ---------------------------------------

  // Compiled once, so that a fresh instance needs no network.
  let compiled = null;
  let current = null;
  let stdout = [];

  function compile() {
    if (!compiled) {
      compiled = fetch(wasmUrl)
        .then((r) => {
          if (!r.ok) throw new Error(`morvport.wasm: HTTP ${r.status}`);
          return r.arrayBuffer();
        })
        .then((bytes) => WebAssembly.compile(bytes));
      compiled.catch(() => { compiled = null; });
    }
    return compiled;
  }

  function instance() {
    if (!current) {
      current = createMorvport({
        // The tool's lines, byte for byte; null marks a flush.
        stdout: (c) => { if (c !== null) stdout.push(c); },
        stderr: () => {},
        instantiateWasm(imports, receive) {
          compile()
            .then((module) => WebAssembly.instantiate(module, imports)
              .then((inst) => receive(inst, module)))
            .catch((e) => { current = null; showStatus(`Could not load the recolouring: ${e}`); });
          return {};
        },
      });
    }
    return current;
  }

  function takeStdout() {
    const text = new TextDecoder().decode(new Uint8Array(stdout));
    stdout = [];
    return text;
  }

  function withBytes(m, bytes, body) {
    const p = m._malloc(Math.max(bytes.length, 1));
    if (p === 0) throw new RangeError('no room for the file in the page\'s memory');
    try {
      m.HEAPU8.set(bytes, p);
      return body(p);
    } finally {
      m._free(p);
    }
  }

  function withString(m, text, body) {
    const size = m.lengthBytesUTF8(text) + 1;
    const p = m._malloc(size);
    if (p === 0) throw new RangeError('no room for a file name in the page\'s memory');
    try {
      m.stringToUTF8(text, p, size);
      return body(p);
    } finally {
      m._free(p);
    }
  }

  // Calls into the instance, with the tool's lines that this call printed.
  // An instance whose memory a large file made grow is retired after the
  // call, and so is one that failed: the next call gets a fresh one, so no
  // file can leave the page with less room than it started with.
  async function call(body) {
    const m = await instance();
    stdout = [];
    try {
      const value = body(m);
      return { value, log: takeStdout() };
    } catch (e) {
      current = null;
      throw e;
    } finally {
      document.body.dataset.heapBytes = String(m.HEAPU8.length);
      if (m.HEAPU8.length > RETIRE_BYTES) current = null;
    }
  }

  // ---- State ----------------------------------------------------------

  const files = { input: null, template: null };  // { name, bytes, url }
  let resultUrl = null;
  let runs = 0;

  function outputName(inputName) {
    const stem = inputName.replace(/\.gif$/i, '') || 'portrait';
    return `${stem}-recoloured.gif`;
  }

  // ---- Showing --------------------------------------------------------

  function showStatus(text) {
    $('status').textContent = text;
  }

  // The tool's refusal texts, told in plain words as well.
  function plainWords(message) {
    if (message === USAGE) return 'This file is not a GIF image.';
    if (message.endsWith(' is not 95x95\n')) return 'This portrait is not 95 × 95 pixels.';
    if (message.endsWith(' is not 256 colors\n')) {
      return 'This portrait does not have a palette of 256 colours.';
    }
    if (message.startsWith('Write Error!')) return 'The result could not be written.';
    return 'The portrait was refused.';
  }

  // A refusal in the tool's words, or one of the page's own in plain words
  // alone.
  function showRefusal(role, message, plain = message && plainWords(message)) {
    const box = $(`${role}-refusal`);
    if (plain === null) {
      box.hidden = true;
      return;
    }
    box.querySelector('.plain').textContent = plain;
    const tool = box.querySelector('.tool');
    tool.textContent = message === null ? '' : message.replace(/\n$/, '');
    tool.parentElement.hidden = message === null;
    box.hidden = false;
  }

  // Tells whoever waits (a user's eyes or a test) that run number n is shown.
  function finished(n) {
    document.body.dataset.runs = String(n);
  }

  function clearResult() {
    if (resultUrl) URL.revokeObjectURL(resultUrl);
    resultUrl = null;
    $('result-img').removeAttribute('src');
    const link = $('download');
    link.removeAttribute('href');
    link.removeAttribute('download');
    link.setAttribute('aria-disabled', 'true');
    $('result-name').textContent = '';
    for (const role of ['input', 'template', 'output']) showRefusal(role, null);
  }

  function showPicture(role, file) {
    const img = $(`${role}-img`);
    if (file.url) URL.revokeObjectURL(file.url);
    file.url = URL.createObjectURL(new Blob([file.bytes], { type: 'image/gif' }));
    img.src = file.url;
    $(`${role}-name`).textContent = file.name;
  }

  // ---- The colour-group chart -----------------------------------------

  let groups = null;  // [[first, last], ...] and each index's group
  // The roles morvweb_roles gives a template index.
  const ROLE_COPIED = 0;
  const ROLE_KEEPS = 2;

  async function loadGroups() {
    if (groups) return groups;
    const { value } = await call((m) => {
      const rows = [];
      const p = m._morvweb_groups() >> 1;
      for (let n = 0; n < m._morvweb_group_count(); n++) {
        rows.push([m.HEAP16[p + 2 * n], m.HEAP16[p + 2 * n + 1]]);
      }
      const of = [];
      for (let i = 0; i < 256; i++) of.push(m._morvweb_group_of(i));
      return { rows, of };
    });
    groups = value;
    const list = $('groups-list');
    list.textContent = '';
    value.rows.forEach(([first, last], n) => {
      const li = document.createElement('li');
      const count = last - first + 1;
      li.textContent = first === last ? `Group ${n}: index ${first}, copied`
        : `Group ${n}: indices ${first} to ${last}, ${count} shades`;
      list.append(li);
    });
    return groups;
  }

  async function showChart(bytes) {
    const g = await loadGroups();
    const r = await call((m) => withBytes(m, bytes, (p) => {
      const count = m._morvweb_read_palette(p, bytes.length);
      const at = m._morvweb_palette();
      const roles = m._morvweb_roles();
      return { count, colors: m.HEAPU8.slice(at, at + 768), roles: m.HEAPU8.slice(roles, roles + 256) };
    }));
    const chart = $('chart');
    chart.textContent = '';
    if (r.value.count < 0) {
      $('chart-note').textContent = 'This template has no palette to show.';
      return;
    }
    const { count, colors, roles } = r.value;
    const keeps = [];
    const copiedInGroup = [];
    const same = (a, b) => b >= 0 && b < 256 && g.of[a] >= 0 && g.of[a] === g.of[b];
    for (let i = 0; i < 256; i++) {
      const cell = document.createElement('div');
      cell.className = 'swatch';
      const [red, green, blue] = colors.subarray(3 * i, 3 * i + 3);
      cell.style.backgroundColor = `rgb(${red} ${green} ${blue})`;
      const group = g.of[i];
      cell.title = group < 0 ? `index ${i}: in no group`
        : `index ${i}: group ${group} (${g.rows[group][0]} to ${g.rows[group][1]})`;
      // What the recolouring does with this index, where it is not what the
      // group table alone says.
      if (roles[i] === ROLE_KEEPS) {
        keeps.push(i);
        cell.classList.add('keeps');
        cell.title += ', the template\'s brightest colour: the input shows through';
      } else if (roles[i] === ROLE_COPIED && group >= 0 && g.rows[group][0] !== g.rows[group][1]) {
        copiedInGroup.push(i);
        cell.classList.add('copied');
        cell.title += ', the template\'s darkest colour: copied';
      }
      if (group >= 0) {
        // Outline the group's range: a side is drawn where the neighbour
        // belongs elsewhere.
        const col = i % 16;
        const edge = '2px solid #000';
        if (col === 0 || !same(i, i - 1)) cell.style.borderLeft = edge;
        if (col === 15 || !same(i, i + 1)) cell.style.borderRight = edge;
        if (!same(i, i - 16)) cell.style.borderTop = edge;
        if (!same(i, i + 16)) cell.style.borderBottom = edge;
        if (g.rows[group][0] === i) {
          cell.classList.add('first');
          cell.textContent = String(group);
        }
      }
      chart.append(cell);
    }
    const list = (indices) => indices.join(', ');
    let note = `The template's palette: ${count} colours.`;
    if (keeps.length) {
      note += ` Where it paints index ${list(keeps)} (dotted), its brightest colour, the input shows`
        + ' through.';
    }
    if (copiedInGroup.length) {
      note += ` Index ${list(copiedInGroup)} (crossed), its darkest colour, is copied although it`
        + ' lies in a group.';
    }
    $('chart-note').textContent = note;
  }

  // ---- Running --------------------------------------------------------

  // The tool's run in the instance: { culprit } for a refusal, else
  // { culprit: 0, bytes } with the result.
  function recolour(m, input, tmpl, outName) {
    return withBytes(m, input.bytes, (ip) => withBytes(m, tmpl.bytes, (tp) =>
      withString(m, input.name, (inp) => withString(m, tmpl.name, (tnp) =>
        withString(m, outName, (onp) => {
          const began = performance.now();
          const culprit = m._morvweb_run(ip, input.bytes.length, inp, tp, tmpl.bytes.length, tnp,
            onp);
          // The tool's own pass alone, beside the time until it is seen.
          document.body.dataset.passMs = (performance.now() - began).toFixed(3);
          if (culprit !== 0) return { culprit };
          const at = m._morvweb_result();
          return { culprit, bytes: m.HEAPU8.slice(at, at + m._morvweb_result_size()) };
        })))));
  }

  async function run(startedAt) {
    const input = files.input;
    const tmpl = files.template;
    const outName = outputName(input.name);
    const mine = ++runs;
    showStatus('Recolouring…');
    let r;
    try {
      r = await call((m) => recolour(m, input, tmpl, outName));
    } catch (e) {
      // Nothing a file holds should get here; the next choice gets a fresh
      // instance all the same.
      if (mine !== runs) return;
      clearResult();
      showStatus(`The recolouring stopped: ${e.message || e}`);
      finished(mine);
      return;
    }
    if (mine !== runs) return;  // a newer choice took over
    const { log } = r;
    $('log').textContent = log;
    const lastLine = log.slice(log.lastIndexOf('\n', log.length - 2) + 1);
    clearResult();
    const { culprit, bytes } = r.value;
    if (culprit !== 0) {
      showRefusal(['', 'input', 'template', 'output'][culprit], lastLine);
      showStatus('Refused.');
      finished(mine);
      return;
    }
    resultUrl = URL.createObjectURL(new Blob([bytes], { type: 'image/gif' }));
    const img = $('result-img');
    img.onload = () => {
      if (mine !== runs) return;
      const ms = performance.now() - startedAt;
      document.body.dataset.resultMs = ms.toFixed(2);
      showStatus(`Recoloured in ${ms.toFixed(1)} ms.`);
      finished(mine);
    };
    img.onerror = () => {
      showStatus('The browser could not show the result.');
      finished(mine);
    };
    img.src = resultUrl;
    const link = $('download');
    link.href = resultUrl;
    link.download = outName;
    link.removeAttribute('aria-disabled');
    $('result-name').textContent = outName;
  }

  async function choose(role, name, bytes, startedAt) {
    files[role] = { name, bytes, url: files[role] && files[role].url };
    showPicture(role, files[role]);
    if (role === 'template') await showChart(bytes);
    if (files.input && files.template) {
      await run(startedAt);
    } else {
      clearResult();
      showStatus('');
    }
  }

  async function chooseFile(role, file, startedAt) {
    if (file.size > MAX_FILE_BYTES) {
      // Beyond what the instance's memory holds twice over; a portrait is a
      // few kilobytes, so this is never the file the user meant.
      files[role] = null;
      clearResult();
      $(`${role}-img`).removeAttribute('src');
      $(`${role}-name`).textContent = file.name;
      showRefusal(role, null, 'This file is far too large to be a portrait (over 16 MiB).');
      finished(++runs);
      return;
    }
    const bytes = new Uint8Array(await file.arrayBuffer());
    await choose(role, file.name, bytes, startedAt);
  }

  // ---- Wiring ---------------------------------------------------------

  for (const role of ['input', 'template']) {
    const field = $(`${role}-file`);
    field.addEventListener('change', () => {
      const startedAt = performance.now();
      if (field.files.length) chooseFile(role, field.files[0], startedAt);
    });
    const pane = $(`${role}-pane`);
    pane.addEventListener('dragover', (e) => {
      e.preventDefault();
      pane.classList.add('dragging');
    });
    pane.addEventListener('dragleave', () => pane.classList.remove('dragging'));
    pane.addEventListener('drop', (e) => {
      const startedAt = performance.now();
      e.preventDefault();
      pane.classList.remove('dragging');
      const file = e.dataTransfer && e.dataTransfer.files[0];
      if (file) chooseFile(role, file, startedAt);
    });
  }

  // The samples are fetched with the page, so that the button works offline.
  const samples = Promise.all(['input.gif', 'template.gif'].map((name) =>
    fetch(name).then((r) => r.arrayBuffer()).then((b) => new Uint8Array(b))));
  samples.catch(() => {});
  $('samples').addEventListener('click', async () => {
    const startedAt = performance.now();
    const [input, tmpl] = await samples;
    files.input = { name: 'input.gif', bytes: input, url: files.input && files.input.url };
    showPicture('input', files.input);
    await choose('template', 'template.gif', tmpl, startedAt);
  });

  // Ready, online or not, once the instance, the group table and the samples
  // are loaded.
  Promise.all([loadGroups(), samples]).then(() => { document.body.dataset.ready = 'true'; },
    (e) => showStatus(`Could not load the recolouring: ${e}`));
})();
