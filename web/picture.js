// "Start from your own picture", appended after the page's other scripts.
// morvkit's own ReadPicture, in a WebAssembly instance of its own, decodes
// the picture and holds its pixels, or refuses it in morvkit's words; the
// page draws those very pixels for the user to crop, and the kit's
// FitPortrait makes them into a portrait on the chosen palette whenever the
// crop, the dithering, the palette or the transparent index change. The
// portrait then goes to the input pane as a chosen file would, and the
// chosen palette can be saved as palette files.
(() => {
  'use strict';

  // Where the picture's bytes wait for ReadPicture, which opens its input by
  // name.
  const PICTURE_PATH = '/morvweb-picture';
  const PALETTE_FORMATS = [['gpl', 0], ['pal', 1], ['act', 2]];
  const $ = (id) => document.getElementById(id);
  const { withBytes, withString } = morvInstances;
  const { setLink } = morvUi;

  // Holds the picture until the next one replaces it, when it is retired
  // with all the memory that picture made it grow by. ReadPicture's limits
  // and decoding budget bound what a picture costs, as SECURITY.md gives
  // it: at the size limit up to about 330 MiB natively, which the ceiling holds with
  // room for the allocator's slack, so that the page takes every picture
  // morvkit takes.
  const instance = morvInstances.slot('pictureHeapBytes',
    (e) => refuse(`Could not load the fitting: ${e}`), { ceilingBytes: 2 * 1024 * 1024 * 1024 });

  // ---- State ----------------------------------------------------------

  let picture = null;  // { name, width, height, bitmap }
  // The square as the next fit asks for it (-1, -1, 0: the largest,
  // centred), made concrete by each fit.
  let crop = { x: -1, y: -1, size: 0 };
  // Where the user put the square's centre, kept apart from the whole
  // pixels of `crop` so that resizing step by step does not drift it.
  let centre = null;
  let choices = 0;
  let fits = 0;
  let fitting = false;
  let fitAgain = false;
  let fittedUrl = null;
  let fittedBytes = null;
  let fittedName = null;
  const paletteUrls = [];
  // Each palette offered: { name, table }, or null while there is none.
  const palettes = { template: null, input: null, samples: null };

  const stem = (name) => name.replace(/\.[^.]*$/, '') || 'picture';
  // The portrait is named after the picture and the palette it is on, so
  // that fits of one photo on several palettes can be told apart and kept
  // side by side: photo.jpg on template.gif's palette is
  // photo-on-template.gif.
  const portraitName = (pictureName, palette) => `${stem(pictureName)}-on-${stem(palette.name)}.gif`;

  // ---- Showing --------------------------------------------------------

  // Shows why the picture was refused, with morvkit's own line for it
  // where morvkit would refuse it too.
  function refuse(text, kitLine = null) {
    const box = $('picture-refusal');
    box.querySelector('.plain').textContent = text;
    box.querySelector('.tool').textContent = kitLine || '';
    box.querySelector('.said').hidden = kitLine === null;
    box.hidden = text === null;
  }

  // Scale and place of the picture in its square box, for drawing it and
  // its crop.
  function layout() {
    const box = $('original').getBoundingClientRect();
    const scale = Math.min(box.width / picture.width, box.height / picture.height);
    const width = picture.width * scale;
    const height = picture.height * scale;
    return { scale, left: (box.width - width) / 2, top: (box.height - height) / 2, width, height };
  }

  function drawOriginal() {
    const canvas = $('original-canvas');
    if (!picture) {
      canvas.width = canvas.height = 0;
      $('crop').hidden = true;
      $('picture-placeholder').hidden = false;
      return;
    }
    const at = layout();
    // Only as many pixels as the screen shows, whatever the picture's size.
    const dpr = window.devicePixelRatio || 1;
    canvas.width = Math.max(1, Math.round(at.width * dpr));
    canvas.height = Math.max(1, Math.round(at.height * dpr));
    Object.assign(canvas.style, { left: `${at.left}px`, top: `${at.top}px`,
      width: `${at.width}px`, height: `${at.height}px` });
    const ctx = canvas.getContext('2d');
    ctx.imageSmoothingQuality = 'high';
    ctx.drawImage(picture.bitmap, 0, 0, canvas.width, canvas.height);
    $('picture-placeholder').hidden = true;
    drawCrop();
  }

  function drawCrop() {
    const frame = $('crop');
    if (!picture || crop.size === 0) {
      frame.hidden = true;
      return;
    }
    const at = layout();
    Object.assign(frame.style, {
      left: `${at.left + crop.x * at.scale}px`, top: `${at.top + crop.y * at.scale}px`,
      width: `${crop.size * at.scale}px`, height: `${crop.size * at.scale}px` });
    frame.hidden = false;
    $('crop-text').textContent = `The square of ${crop.size} pixels at (${crop.x}, ${crop.y}) of `
      + `${picture.width} × ${picture.height}.`;
  }

  // ---- The palette ----------------------------------------------------

  function chosenPalette() {
    const radio = document.querySelector('input[name=palette]:checked');
    return radio && palettes[radio.value];
  }

  // Offers each palette there is; where the chosen one went, the first
  // there is instead.
  function offerPalettes() {
    const radios = [...document.querySelectorAll('input[name=palette]')];
    for (const radio of radios) radio.disabled = !palettes[radio.value];
    if (!chosenPalette()) {
      const first = radios.find((r) => !r.disabled);
      if (first) first.checked = true;
    }
    paletteChanged();
  }

  // A portrait's palette is its 256 colours; a table of other sizes offers
  // none.
  const asPalette = (entry) => (entry && entry.table && entry.table.count === 256 ? entry : null);

  let shownPalette = null;

  async function paletteChanged() {
    const palette = chosenPalette();
    if (palette === shownPalette) return;
    shownPalette = palette;
    // A fit is due from now, though the palette files come first.
    document.body.dataset.fitPending = 'true';
    for (const url of paletteUrls.splice(0)) URL.revokeObjectURL(url);
    for (const [ext] of PALETTE_FORMATS) setLink($(`palette-${ext}`), null);
    if (!palette) {
      requestFit();
      return;
    }
    const name = stem(palette.name);
    const { value } = await instance.call((m) => withBytes(m, palette.table.colors, (p) =>
      withString(m, name, (np) => PALETTE_FORMATS.map(([, format]) => {
        const size = m._morvweb_palette_file(p, format, np);
        const at = m._morvweb_palette_file_bytes();
        return m.HEAPU8.slice(at, at + size);
      }))));
    if (palette !== shownPalette) return;  // a later choice's files are on their way
    PALETTE_FORMATS.forEach(([ext], n) => {
      const url = URL.createObjectURL(new Blob([value[n]], { type: 'application/octet-stream' }));
      paletteUrls.push(url);
      setLink($(`palette-${ext}`), url, `${name}.${ext}`);
    });
    requestFit();
  }

  // ---- Fitting --------------------------------------------------------

  // One fit at a time, and after it one more if anything changed meanwhile:
  // a drag asks many times a frame.
  function requestFit() {
    // Whoever waits on the last fit (a test) waits while one is due.
    document.body.dataset.fitPending = 'true';
    if (fitting) {
      fitAgain = true;
      return;
    }
    fitting = true;
    setTimeout(() => fit().finally(() => {
      fitting = false;
      if (fitAgain) {
        fitAgain = false;
        requestFit();
      } else {
        delete document.body.dataset.fitPending;
      }
    }), 0);
  }

  async function fit() {
    const palette = chosenPalette();
    if (!picture || !palette) return;
    const transparent = Math.min(255, Math.max(0, Math.trunc(Number($('transparent').value)) || 0));
    const dither = $('dither').checked;
    const held = picture;
    let r;
    try {
      r = await instance.call((m) => withBytes(m, palette.table.colors, (p) => {
        const size = m._morvweb_fit(p, crop.x, crop.y, crop.size, dither ? 1 : 0, transparent);
        if (size < 0) return null;
        const at = m._morvweb_fitted();
        const square = m._morvweb_fitted_crop() >> 2;
        return { bytes: m.HEAPU8.slice(at, at + size),
          crop: { x: m.HEAPU32[square], y: m.HEAPU32[square + 1], size: m.HEAPU32[square + 2] } };
      }));
    } catch (e) {
      if (held === picture) dropPicture('The picture could not be made into a portrait here.');
      return;
    }
    if (held !== picture) return;
    if (!r.value) {
      dropPicture('The picture could not be made into a portrait here.');
      return;
    }
    crop = r.value.crop;
    if (!centre) centre = { x: crop.x + crop.size / 2, y: crop.y + crop.size / 2 };
    fittedBytes = r.value.bytes;
    if (fittedUrl) URL.revokeObjectURL(fittedUrl);
    fittedUrl = URL.createObjectURL(new Blob([fittedBytes], { type: 'image/gif' }));
    $('fitted-img').src = fittedUrl;
    fittedName = portraitName(held.name, palette);
    setLink($('fitted-download'), fittedUrl, fittedName);
    $('use-fitted').disabled = false;
    const range = $('crop-size');
    range.value = String(crop.size);
    drawCrop();
    // For whoever waits on the result (a user's eyes or a test).
    document.body.dataset.crop = `${crop.x},${crop.y},${crop.size}`;
    document.body.dataset.fits = String(++fits);
  }

  // ---- Choosing a picture ---------------------------------------------

  // Forgets the picture, and with its instance all the memory it grew by.
  function forgetPicture() {
    if (picture) picture.bitmap.close();
    picture = null;
    instance.retire();
  }

  function dropPicture(why, kitLine = null) {
    forgetPicture();
    fittedBytes = null;
    if (fittedUrl) URL.revokeObjectURL(fittedUrl);
    fittedUrl = null;
    $('fitted-img').removeAttribute('src');
    setLink($('fitted-download'), null);
    $('use-fitted').disabled = true;
    $('crop-size').disabled = true;
    $('crop-text').textContent = '';
    delete document.body.dataset.crop;
    drawOriginal();
    refuse(why, kitLine);
    // A refusal is an outcome too.
    document.body.dataset.fits = String(++fits);
  }

  // The most of a file that ReadPicture reads, asked of it once.
  let fileLimit = null;

  // Reads the picture as morvkit fit reads it, in a fresh instance: its
  // pixels, or morvkit's sentence about the file. Throws when the page
  // has no room for it.
  function readPicture(m, bytes) {
    m.FS.writeFile(PICTURE_PATH, bytes);
    if (!withString(m, PICTURE_PATH, (p) => m._morvweb_read_picture(p))) {
      return { error: m.UTF8ToString(m._morvweb_picture_error()) };
    }
    const width = m._morvweb_picture_width();
    const height = m._morvweb_picture_height();
    const at = m._morvweb_picture_rgba();
    // A copy, since the instance's memory may move as it grows.
    const rgba = new Uint8ClampedArray(m.HEAPU8.subarray(at, at + width * height * 4));
    return { width, height, rgba };
  }

  async function choosePicture(file) {
    const mine = ++choices;
    refuse(null);
    $('picture-name').textContent = file.name;
    let bytes;
    try {
      if (fileLimit === null) {
        ({ value: fileLimit } = await instance.call((m) => m._morvweb_picture_max_file_bytes()));
      }
      // ReadPicture refuses a file once it has read past its limit, so one
      // byte more than that tells it all a larger file would, and the page
      // never holds more.
      bytes = new Uint8Array(await file.slice(0, fileLimit + 1).arrayBuffer());
    } catch {
      if (mine === choices) dropPicture('The browser cannot read this file.');
      return;
    }
    if (mine !== choices) return;
    // The last picture goes before this one is read, so that its memory
    // is not held twice.
    forgetPicture();
    let read;
    try {
      ({ value: read } = await instance.call((m) => readPicture(m, bytes)));
    } catch (e) {
      read = { failure: e };
    }
    if (mine !== choices) return;
    if (read.failure) {
      // The reader's own sentence, where it gave one, is shown below; this
      // is a reading that ended without one.
      dropPicture(morvInstances.isOutOfRoom(read.failure) ? 'The page has no room for this picture.'
        : `The page's reader stopped on ${file.name} without saying why (${read.failure}).`);
      return;
    }
    if (read.error !== undefined) {
      dropPicture(`${file.name} ${read.error}.`, `morvkit: ${file.name}: ${read.error}`);
      return;
    }
    // What the user crops is drawn from the very pixels that are fitted.
    let bitmap;
    try {
      bitmap = await createImageBitmap(new ImageData(read.rgba, read.width, read.height));
    } catch {
      bitmap = null;
    }
    if (mine !== choices) {
      if (bitmap) bitmap.close();
      return;
    }
    if (!bitmap) {
      dropPicture('The page has no room to show this picture.');
      return;
    }
    picture = { name: file.name, width: read.width, height: read.height, bitmap };
    crop = { x: -1, y: -1, size: 0 };
    centre = null;
    const range = $('crop-size');
    const shorter = Math.min(picture.width, picture.height);
    range.min = String(Math.min(16, shorter));
    range.max = String(shorter);
    range.value = String(shorter);
    range.disabled = false;
    drawOriginal();
    requestFit();
  }

  // ---- Moving the crop ------------------------------------------------

  // Moves the square of side `size` to (x, y), kept inside the picture.
  function placeCrop(x, y, size) {
    crop = {
      size,
      x: Math.round(Math.min(Math.max(0, x), picture.width - size)),
      y: Math.round(Math.min(Math.max(0, y), picture.height - size)),
    };
    drawCrop();
    requestFit();
  }

  function moveCrop(x, y) {
    if (!picture || crop.size === 0) return;
    placeCrop(x, y, crop.size);
    centre = { x: crop.x + crop.size / 2, y: crop.y + crop.size / 2 };
  }

  const frame = $('crop');
  let drag = null;
  frame.addEventListener('pointerdown', (e) => {
    if (!picture) return;
    e.preventDefault();
    frame.focus();
    frame.setPointerCapture(e.pointerId);
    drag = { pointer: e.pointerId, startX: e.clientX, startY: e.clientY, x: crop.x, y: crop.y };
  });
  frame.addEventListener('pointermove', (e) => {
    if (!drag || e.pointerId !== drag.pointer) return;
    const { scale } = layout();
    moveCrop(drag.x + (e.clientX - drag.startX) / scale, drag.y + (e.clientY - drag.startY) / scale);
  });
  const endDrag = (e) => { if (drag && e.pointerId === drag.pointer) drag = null; };
  frame.addEventListener('pointerup', endDrag);
  frame.addEventListener('pointercancel', endDrag);
  frame.addEventListener('keydown', (e) => {
    const moves = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
    const move = moves[e.key];
    if (!move || !picture) return;
    e.preventDefault();
    // A twentieth of the square a press, one pixel with Shift.
    const step = e.shiftKey ? 1 : Math.max(1, Math.round(crop.size / 20));
    moveCrop(crop.x + move[0] * step, crop.y + move[1] * step);
  });

  // A new size keeps the square's centre where it can.
  $('crop-size').addEventListener('input', (e) => {
    if (!picture || !centre) return;
    const size = Number(e.target.value);
    placeCrop(centre.x - size / 2, centre.y - size / 2, size);
  });
  for (const id of ['dither', 'transparent']) $(id).addEventListener('change', requestFit);
  $('palette-choice').addEventListener('change', paletteChanged);

  // ---- Wiring ---------------------------------------------------------

  morvUi.takeFiles($('picture-file'), $('picture-pane'), (chosen) => choosePicture(chosen[0]));
  new ResizeObserver(() => { if (picture) drawOriginal(); }).observe($('original'));

  $('use-fitted').addEventListener('click', () => {
    if (fittedBytes) morvPage.useAsInput(fittedName, fittedBytes);
  });

  morvPage.onTables(({ input, template }) => {
    palettes.input = asPalette(input);
    palettes.template = asPalette(template);
    offerPalettes();
  });
  morvPage.samples.then(async ([input]) => {
    // Named after the file it comes from, as morvkit names a palette, so
    // that its .gpl is the one `morvkit palette input.gif` writes.
    palettes.samples = asPalette({ name: 'input.gif', table: await morvPage.readPalette(input) });
    offerPalettes();
  }, () => {});
})();
