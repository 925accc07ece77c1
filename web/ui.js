// What the page's parts share on screen, appended after instance.js: a
// download link offered or withdrawn, and a file field with the pane around
// it that takes the files chosen or dropped there.
const morvUi = (() => {
  'use strict';

  // Offers `url` as a download named `name`, or with no url withdraws it
  // and shows the link as one that cannot act.
  function setLink(link, url, name) {
    if (url) {
      link.href = url;
      link.download = name;
      link.removeAttribute('aria-disabled');
    } else {
      link.removeAttribute('href');
      link.removeAttribute('download');
      link.setAttribute('aria-disabled', 'true');
    }
  }

  // Calls take(files, startedAt) with the files chosen in `field` or
  // dropped on `pane`, never with none; startedAt is when the choice came,
  // for whoever times what follows.
  function takeFiles(field, pane, take) {
    field.addEventListener('change', () => {
      const startedAt = performance.now();
      const files = [...field.files];
      // Emptied, so that choosing the same file again (mended, say) is a
      // change too.
      field.value = '';
      if (files.length) take(files, startedAt);
    });
    pane.addEventListener('dragover', (e) => {
      e.preventDefault();
      pane.classList.add('dragging');
    });
    pane.addEventListener('dragleave', () => pane.classList.remove('dragging'));
    pane.addEventListener('drop', (e) => {
      const startedAt = performance.now();
      e.preventDefault();
      pane.classList.remove('dragging');
      const files = e.dataTransfer ? [...e.dataTransfer.files] : [];
      if (files.length) take(files, startedAt);
    });
  }

  return { setLink, takeFiles };
})();
