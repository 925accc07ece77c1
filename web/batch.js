// "Many portraits at once", appended after the page's other scripts and the
// zip library (fflate) they are bundled with. Several input portraits and
// one template go through the very run the one pair takes (morvPage's
// recolourPair), one input at a time; each result is added to a zip archive
// as soon as it is made and dropped, so that neither the instance nor the
// page holds more than one portrait's run at once however many there are;
// each refusal is listed beside its file in the tool's own words.
(() => {
  'use strict';

  const $ = (id) => document.getElementById(id);
  const { stem } = morvPage;

  let inputs = [];  // Files, in the order chosen
  let template = null;
  // Each batch is numbered; a batch that finds a later one started while it
  // waited stops, and only the latest shows.
  let batches = 0;
  let shownBatches = 0;
  let zipUrl = null;

  const setDownload = (url, name) => morvUi.setLink($('batch-download'), url, name);

  function clearBatch() {
    if (zipUrl) URL.revokeObjectURL(zipUrl);
    zipUrl = null;
    setDownload(null);
    $('batch-list').textContent = '';
  }

  // One line of the list: the file, then what became of it.
  function listItem(name) {
    const li = document.createElement('li');
    li.dataset.name = name;
    const file = document.createElement('span');
    file.className = 'file';
    file.textContent = name;
    li.append(file);
    $('batch-list').append(li);
    return li;
  }

  function showSaved(li, entryName) {
    const saved = document.createElement('span');
    saved.className = 'saved';
    saved.textContent = ` → ${entryName}`;
    li.append(saved);
  }

  // The refusal as the one pair's panes show it: plain words, then the
  // tool's line where the tool ran.
  function showRefused(li, plain, toolLine = null) {
    const box = document.createElement('div');
    box.className = 'refusal';
    const words = document.createElement('p');
    words.className = 'plain';
    words.textContent = plain;
    box.append(words);
    if (toolLine !== null) {
      const said = document.createElement('p');
      const code = document.createElement('code');
      code.className = 'tool';
      code.textContent = toolLine.replace(/\n$/, '');
      said.append('The tool says: ', code);
      box.append(said);
    }
    li.append(box);
  }

  // All the tool's lines for the file, folded away as the one pair's are.
  function showLines(li, log) {
    const details = document.createElement('details');
    const summary = document.createElement('summary');
    summary.textContent = 'The tool\'s lines';
    const pre = document.createElement('pre');
    pre.className = 'log';
    pre.textContent = log;
    details.append(summary, pre);
    li.append(details);
  }

  // The archive's name for an input's result, `name` the one pair's name for it,
  // numbered where two inputs of one name (dropped from two folders) would
  // otherwise overwrite each other when the archive is unpacked.
  function entryName(used, name) {
    let unique = name;
    for (let n = 2; used.has(unique); n++) unique = name.replace(/\.gif$/, `-${n}.gif`);
    used.add(unique);
    return unique;
  }

  // An archive built as results come: each stored as it is (a GIF is
  // compressed already), the archive's pieces kept as the small arrays the
  // library hands out, joined only into the Blob that is saved.
  function newArchive() {
    const pieces = [];
    let failed = null;
    const zip = new fflate.Zip((err, piece) => {
      if (err) failed = err;
      else pieces.push(piece);
    });
    return {
      add(name, bytes) {
        const entry = new fflate.ZipPassThrough(name);
        zip.add(entry);
        entry.push(bytes, true);
      },
      finish() {
        zip.end();
        if (failed) throw failed;
        return new Blob(pieces, { type: 'application/zip' });
      },
    };
  }

  // Runs one input against the template: its result into the archive, or
  // its refusal beside it. Returns whether it was recoloured.
  async function runOne(file, tmpl, archive, used) {
    const li = listItem(file.name);
    if (file.size > morvPage.maxFileBytes) {
      showRefused(li, morvPage.tooLarge);
      return false;
    }
    const input = { name: file.name, bytes: new Uint8Array(await file.arrayBuffer()) };
    const outName = morvPage.outputName(file.name);
    let r;
    try {
      r = await morvPage.recolourPair(input, tmpl, outName);
    } catch (e) {
      showRefused(li, `The recolouring stopped: ${e.message || e}`);
      return false;
    }
    showLines(li, r.log);
    if (r.culprit !== 0) {
      const message = morvPage.lastLine(r.log);
      const whose = morvPage.culpritRole(r.culprit);
      const plain = morvPage.plainWords(message);
      showRefused(li, whose === 'template' ? `The template: ${plain}` : plain, message);
      return false;
    }
    const name = entryName(used, outName);
    archive.add(name, r.bytes);
    showSaved(li, name);
    return true;
  }

  async function runBatch() {
    const mine = ++batches;
    clearBatch();
    if (!template || inputs.length === 0) {
      $('batch-status').textContent = '';
      return;
    }
    const status = $('batch-status');
    if (template.size > morvPage.maxFileBytes) {
      status.textContent = `The template: ${morvPage.tooLarge}`;
      document.body.dataset.batches = String(++shownBatches);
      return;
    }
    const tmpl = { name: template.name, bytes: new Uint8Array(await template.arrayBuffer()) };
    if (mine !== batches) return;
    const archive = newArchive();
    const used = new Set();
    let saved = 0;
    for (const [n, file] of inputs.entries()) {
      if (mine !== batches) return;
      status.textContent = `Recolouring ${n + 1} of ${inputs.length}…`;
      if (await runOne(file, tmpl, archive, used)) saved++;
    }
    if (mine !== batches) return;
    const refused = inputs.length - saved;
    const blob = archive.finish();
    if (saved > 0) {
      zipUrl = URL.createObjectURL(blob);
      setDownload(zipUrl, `recoloured-with-${stem(template.name)}.zip`);
    }
    status.textContent = `${saved} of ${inputs.length} recoloured`
      + `${refused ? `, ${refused} refused` : ''}.`;
    // Tells whoever waits (a user's eyes or a test) that another batch is
    // shown.
    document.body.dataset.batches = String(++shownBatches);
  }

  function chooseInputs(files) {
    inputs = [...files];
    $('batch-inputs-name').textContent = inputs.length === 1 ? '1 portrait'
      : `${inputs.length} portraits`;
    runBatch();
  }

  function chooseTemplate(file) {
    template = file;
    $('batch-template-name').textContent = file.name;
    runBatch();
  }

  // ---- Wiring ---------------------------------------------------------

  morvUi.takeFiles($('batch-inputs'), $('batch-inputs-pane'), chooseInputs);
  morvUi.takeFiles($('batch-template'), $('batch-template-pane'), (files) => chooseTemplate(files[0]));
})();
