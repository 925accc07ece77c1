// The page as a folder to open with a double click, with no server: a
// browser refuses fetch() on file:// addresses, and the page fetches its
// module (instance.js) and its samples (page.js). Put ahead of the page's
// scripts in morvport.js, this answers those fetches from the bytes built
// into the script beside it, morvOfflineFiles (made by
// web/single_file.cmake: each file's name in the built site and its bytes
// in hexadecimal); every other fetch goes to the browser as before.
(() => {
  'use strict';

  const here = document.currentScript.src;
  const bytesOf = new Map();
  for (const [name, hex] of Object.entries(morvOfflineFiles)) {
    const bytes = new Uint8Array(hex.length / 2);
    for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(hex.substr(2 * i, 2), 16);
    bytesOf.set(new URL(name, here).href, bytes);
  }

  const browserFetch = window.fetch.bind(window);
  window.fetch = (resource, init) => {
    const address = resource instanceof Request ? resource.url : String(resource);
    let href;
    try {
      href = new URL(address, document.baseURI).href;
    } catch {
      return browserFetch(resource, init);
    }
    const bytes = bytesOf.get(href);
    // A copy each time: whoever fetched may transfer or change its buffer.
    if (bytes) return Promise.resolve(new Response(bytes.slice()));
    return browserFetch(resource, init);
  };
})();
