// The page's own code, appended to Emscripten's loader so that the page needs
// one script. It keeps the two chosen portraits, runs the tool's pass in
// WebAssembly whenever both are there, and shows the result or the refusal
// beside the file that caused it.
const morvPage = (() => {
  'use strict';

  const USAGE = 'morvport <output GIF> <input GIF> <template GIF>\n';
  // Of the library's four storage failures only this one comes from the file
  // alone (an image 0 pixels wide that has rows), so the tool meets it
  // whatever its memory; the other three, here, say only that the page has
  // less memory than the tool.
  const ALWAYS_UNSTORABLE = 'Can\'t Set Height1\n';
  // A portrait is a few kilobytes; the page copies a file into its memory
  // twice over, and stops well short of its ceiling. The tool has no limit.
  const MAX_FILE_MIB = 16;
  const MAX_FILE_BYTES = MAX_FILE_MIB * 1024 * 1024;
  const $ = (id) => document.getElementById(id);
  const { withBytes, withString } = morvInstances;
  // Who a run's culprit number names.
  const CULPRITS = ['', 'input', 'template', 'output'];

  // Two portraits need well under a megabyte of the instance's memory; two
  // files at the page's limit made it grow to 49 MiB, which the ceiling
  // holds with room for the allocator's slack. A file may declare an image
  // of any size, whose pixels the library takes from this memory in one
  // block; past the ceiling the storage cannot be had, which morvweb_run
  // turns into the tool's own lines, so that a declared size costs neither
  // the memory nor the time to clear it. Past `retireBytes` an instance is
  // replaced rather than kept.
  const instance = morvInstances.slot('heapBytes',
    (e) => showStatus(`Could not load the recolouring: ${e}`),
    { ceilingBytes: 64 * 1024 * 1024, retireBytes: 32 * 1024 * 1024 });
  const call = instance.call;

  // ---- State ----------------------------------------------------------

  // Each chosen portrait: { name, bytes, url, table } (table as readPalette
  // gives it).
  const files = { input: null, template: null };
  // Choices made per pane. Reading a file takes longer the larger it is, so
  // a choice that finds a later one made for its pane while it waited drops
  // out: the latest choice wins, whatever resolves first.
  const choices = { input: 0, template: 0 };
  let resultUrl = null;
  let runs = 0;
  const listeners = [];

  // A portrait's name without its picture extension.
  const stem = (name) => name.replace(/\.(gif|png|jpe?g)$/i, '') || 'portrait';

  function outputName(inputName) {
    return `${stem(inputName)}-recoloured.gif`;
  }

  // The colour tables the panes hold now, for whoever shows them elsewhere.
  function tablesChanged() {
    const tables = { input: files.input && files.input.table,
      template: files.template && files.template.table };
    const named = {};
    for (const role of ['input', 'template']) {
      named[role] = tables[role] && { name: files[role].name, table: tables[role] };
    }
    for (const fn of listeners) fn(named);
    showTablesNote(tables);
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
    if (message === ALWAYS_UNSTORABLE) {
      return 'This image is 0 pixels wide: the tool cannot store it, and stops.';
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
    morvUi.setLink($('download'), null);
    $('result-name').textContent = '';
    for (const role of ['input', 'template', 'output']) showRefusal(role, null);
  }

  // A picture the browser cannot show gets a plain placeholder, never the
  // broken-image icon.
  function showImage(role, url) {
    const img = $(`${role}-img`);
    const placeholder = $(`${role}-placeholder`);
    placeholder.hidden = true;
    if (!url) {
      img.removeAttribute('src');
      return;
    }
    img.onerror = () => {
      if (img.getAttribute('src') !== url) return;
      img.removeAttribute('src');
      placeholder.hidden = false;
    };
    img.src = url;
  }

  function showPicture(role, file) {
    if (file.url) URL.revokeObjectURL(file.url);
    file.url = URL.createObjectURL(new Blob([file.bytes], { type: 'image/gif' }));
    showImage(role, file.url);
    $(`${role}-name`).textContent = file.name;
  }

  // Where both tables are there and differ, says what that does to the
  // result, beside the two panes.
  function showTablesNote({ input, template }) {
    const note = $('tables-note');
    if (!input || !template) {
      note.hidden = true;
      return;
    }
    let differ = 0;
    for (let i = 0; i < 256; i++) {
      const a = input.colors.subarray(3 * i, 3 * i + 3);
      const b = template.colors.subarray(3 * i, 3 * i + 3);
      if (a[0] !== b[0] || a[1] !== b[1] || a[2] !== b[2]) differ++;
    }
    if (differ === 0 && input.count === template.count) {
      note.hidden = true;
      return;
    }
    const entries = differ === 1 ? '1 of their 256 entries' : `${differ} of their 256 entries`;
    note.textContent = `The input's and the template's colour tables differ (${entries}`
      + `${input.count !== template.count ? `; ${input.count} and ${template.count} colours` : ''}). `
      + 'The result keeps the input\'s table: it shows the template\'s indices through the '
      + 'input\'s colours, so where the template paints an index the two tables colour '
      + 'differently, the result looks unlike the template. Make both portraits on one palette '
      + '(“Start from your own picture” does) to avoid this.';
    note.hidden = false;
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

  // The colour table that the first image of a GIF indexes: { count,
  // colors (768 bytes), roles (what the recolouring does with each index) },
  // or null where there is none.
  async function readPalette(bytes) {
    const { value } = await call((m) => withBytes(m, bytes, (p) => {
      const count = m._morvweb_read_palette(p, bytes.length);
      const at = m._morvweb_palette();
      const roles = m._morvweb_roles();
      return { count, colors: m.HEAPU8.slice(at, at + 768), roles: m.HEAPU8.slice(roles, roles + 256) };
    }));
    return value.count < 0 ? null : value;
  }

  function showChart(g, table) {
    const chart = $('chart');
    chart.textContent = '';
    if (!table) {
      $('chart-note').textContent = 'This template has no palette to show.';
      return;
    }
    const { count, colors, roles } = table;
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

  // The tool's run in the instance: { culprit } for a refusal, with whether
  // the refused portrait had no image, else { culprit: 0, bytes } with the
  // result.
  function recolour(m, input, tmpl, outName, asTool) {
    return withBytes(m, input.bytes, (ip) => withBytes(m, tmpl.bytes, (tp) =>
      withString(m, input.name, (inp) => withString(m, tmpl.name, (tnp) =>
        withString(m, outName, (onp) => {
          const began = performance.now();
          const culprit = m._morvweb_run(ip, input.bytes.length, inp, tp, tmpl.bytes.length, tnp,
            onp, asTool ? 1 : 0);
          // The tool's own pass alone, beside the time until it is seen.
          document.body.dataset.passMs = (performance.now() - began).toFixed(3);
          if (culprit !== 0) return { culprit, withoutImage: m._morvweb_refused_without_image() };
          const at = m._morvweb_result();
          return { culprit, bytes: m.HEAPU8.slice(at, at + m._morvweb_result_size()) };
        })))));
  }

  // The run again as the tool makes it, for a portrait refused without an
  // image: where the tool's storage fails too, its lines and the portrait
  // that made it stop ({ log, culprit }), else null.
  async function runAsTool(input, tmpl, outName) {
    try {
      await call((m) => recolour(m, input, tmpl, outName, true));
      return null;
    } catch (e) {
      if (!morvInstances.isToolExit(e) || !e.log.endsWith(ALWAYS_UNSTORABLE)) return null;
      // The title, a "Reading" line per portrait begun, and the message.
      const reading = e.log.split('\n').length - 3;
      return { log: e.log, culprit: reading };
    }
  }

  // The last line of the tool's lines: its message, where it refused.
  const lastLine = (log) => log.slice(log.lastIndexOf('\n', log.length - 2) + 1);

  // One pair, { name, bytes } each, through the tool as the tool runs it:
  // { log, culprit, bytes } with the tool's lines, who refused (0 none, 1
  // the input, 2 the template, 3 the output) and the result's bytes where
  // there is one. The page's one pair and its many portraits at once both
  // run here, so that both say what the tool says.
  async function recolourPair(input, tmpl, outName) {
    let r = await call((m) => recolour(m, input, tmpl, outName, false));
    if (r.value.culprit !== 0 && r.value.culprit !== 3 && r.value.withoutImage) {
      const tool = await runAsTool(input, tmpl, outName);
      if (tool) r = { log: tool.log, value: { culprit: tool.culprit } };
    }
    return { log: r.log, culprit: r.value.culprit, bytes: r.value.bytes };
  }

  async function run(startedAt) {
    const input = files.input;
    const tmpl = files.template;
    const outName = outputName(input.name);
    const mine = ++runs;
    showStatus('Recolouring…');
    let r;
    try {
      r = await recolourPair(input, tmpl, outName);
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
    const { log, culprit, bytes } = r;
    $('log').textContent = log;
    clearResult();
    if (culprit !== 0) {
      showRefusal(CULPRITS[culprit], lastLine(log));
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
      if (mine !== runs) return;
      showStatus('The browser could not show the result.');
      finished(mine);
    };
    img.src = resultUrl;
    morvUi.setLink($('download'), resultUrl, outName);
    $('result-name').textContent = outName;
  }

  // Takes `bytes` as the role's portrait, unless a later choice for that
  // pane (numbered above `mine`) came in while this one waited.
  async function choose(role, name, bytes, startedAt, mine = ++choices[role]) {
    const table = await readPalette(bytes);
    if (mine !== choices[role]) return;
    files[role] = { name, bytes, url: files[role] && files[role].url, table };
    showPicture(role, files[role]);
    if (role === 'template') showChart(await loadGroups(), table);
    if (mine !== choices[role]) return;
    tablesChanged();
    if (files.input && files.template) {
      await run(startedAt);
    } else {
      clearResult();
      showStatus('');
    }
  }

  // The page's own refusal of a file too large for it, in plain words.
  const TOO_LARGE = `This file is larger than the page takes (${MAX_FILE_MIB} MiB); a `
    + 'portrait is a few kilobytes. The morvport command has no such limit.';

  async function chooseFile(role, file, startedAt) {
    const mine = ++choices[role];
    if (file.size > MAX_FILE_BYTES) {
      // The tool did not run: no lines, and nothing of the last run stays.
      ++runs;
      if (files[role] && files[role].url) URL.revokeObjectURL(files[role].url);
      files[role] = null;
      tablesChanged();
      clearResult();
      showImage(role, null);
      $(`${role}-name`).textContent = file.name;
      $('log').textContent = '';
      showRefusal(role, null, TOO_LARGE);
      showStatus('Refused.');
      finished(runs);
      return;
    }
    const bytes = new Uint8Array(await file.arrayBuffer());
    if (mine !== choices[role]) return;
    await choose(role, file.name, bytes, startedAt, mine);
  }

  // ---- Wiring ---------------------------------------------------------

  for (const role of ['input', 'template']) {
    morvUi.takeFiles($(`${role}-file`), $(`${role}-pane`),
      (chosen, startedAt) => chooseFile(role, chosen[0], startedAt));
  }

  // The samples are fetched with the page, so that the button works offline.
  const samples = Promise.all(['input.gif', 'template.gif'].map((name) =>
    fetch(name).then((r) => r.arrayBuffer()).then((b) => new Uint8Array(b))));
  samples.catch(() => {});
  $('samples').addEventListener('click', async () => {
    const startedAt = performance.now();
    const mine = ++choices.input;
    const [input, tmpl] = await samples;
    const table = await readPalette(input);
    if (mine !== choices.input) return;
    files.input = { name: 'input.gif', bytes: input, url: files.input && files.input.url, table };
    showPicture('input', files.input);
    await choose('template', 'template.gif', tmpl, startedAt);
  });

  // Ready, online or not, once the instance, the group table and the samples
  // are loaded.
  const ready = Promise.all([loadGroups(), samples]);
  ready.then(() => { document.body.dataset.ready = 'true'; },
    (e) => showStatus(`Could not load the recolouring: ${e}`));

  return {
    ready,
    samples,
    readPalette,
    // Takes a portrait made in the page as the input, as a choice of a file.
    useAsInput: (name, bytes) => choose('input', name, bytes, performance.now()),
    // Calls fn with { input, template } (each { name, table } where the
    // pane's portrait has a table, else null) whenever a pane's portrait
    // changes.
    onTables: (fn) => listeners.push(fn),
    // What the many portraits at once share with the one pair: its run,
    // its names, its plain words and its file limit.
    recolourPair,
    outputName,
    stem,
    lastLine,
    plainWords,
    culpritRole: (culprit) => CULPRITS[culprit],
    maxFileBytes: MAX_FILE_BYTES,
    tooLarge: TOO_LARGE,
  };
})();
