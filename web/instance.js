// The page's WebAssembly instances, appended to Emscripten's loader with the
// page's other scripts. The module is compiled once; each slot holds at most
// one instance of it, made afresh after the slot retired the last one, so
// that no file can leave the page with less room than it started with.
const morvInstances = (() => {
  'use strict';

  const wasmUrl = new URL('morvport.wasm', document.currentScript.src).href;

  // Compiled once, so that a fresh instance needs no network.
  let compiled = null;

  // Where each instance's memory starts: the module's INITIAL_MEMORY, as
  // web/CMakeLists.txt links it.
  const WASM_PAGE_BYTES = 64 * 1024;
  const INITIAL_BYTES = 16 * 1024 * 1024;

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

  // A slot of its own for each part of the page, `name` telling whoever
  // watches (a test) its memory's size in document.body.dataset[name].
  // `ceilingBytes`: the most each of its instances' memory may grow to (a
  // multiple of 64 KiB, at most the module's MAXIMUM_MEMORY); storage
  // asked for beyond it is refused as storage that cannot be had.
  // `retireBytes`: a WebAssembly memory only ever grows, so an instance
  // whose memory grew past this is replaced after the call instead of kept;
  // null keeps it until retire(). An instance whose call threw is always
  // replaced: the tool's own end (exit status 1) arrives as such a throw.
  function slot(name, onLoadError, { ceilingBytes, retireBytes = null }) {
    let current = null;
    let stdout = [];
    let refusedRoom = false;

    // A memory that notes each growth refused it, past its ceiling or by a
    // browser short of memory: the allocator then hands back null, and what
    // follows may be a refusal in the file's words or a trap. A call that
    // throws after a refused growth ran out of room; any other throw is a
    // fault of its own, which the page must not pass off as memory.
    function watchedMemory() {
      const memory = new WebAssembly.Memory({
        initial: INITIAL_BYTES / WASM_PAGE_BYTES,
        maximum: ceilingBytes / WASM_PAGE_BYTES,
      });
      const grow = memory.grow.bind(memory);
      memory.grow = (pages) => {
        try {
          return grow(pages);
        } catch (e) {
          refusedRoom = true;
          throw e;
        }
      };
      return memory;
    }

    function instance() {
      if (!current) {
        current = createMorvport({
          wasmMemory: watchedMemory(),
          // The tool's lines, byte for byte; null marks a flush.
          stdout: (c) => { if (c !== null) stdout.push(c); },
          stderr: () => {},
          instantiateWasm(imports, receive) {
            compile()
              .then((module) => WebAssembly.instantiate(module, imports)
                .then((inst) => receive(inst, module)))
              .catch((e) => { current = null; onLoadError(e); });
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

    // Calls body(module), with the lines that this call printed. A throw
    // carries them too, as `log`, and whether it came of memory refused, as
    // `outOfRoom` (see isOutOfRoom).
    async function call(body) {
      const m = await instance();
      stdout = [];
      refusedRoom = false;
      try {
        const value = body(m);
        return { value, log: takeStdout() };
      } catch (e) {
        current = null;
        if (e && typeof e === 'object') {
          e.log = takeStdout();
          e.outOfRoom = refusedRoom;
        }
        throw e;
      } finally {
        document.body.dataset[name] = String(m.HEAPU8.length);
        if (retireBytes !== null && m.HEAPU8.length > retireBytes) current = null;
      }
    }

    return { call, retire: () => { current = null; } };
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

  // What the tool's end (its exit) looks like when it reaches the page.
  const isToolExit = (e) => e && e.name === 'ExitStatus';

  // Whether a call's throw means the page ran out of memory: a growth of the
  // instance's memory was refused, or the page's own copies could not be
  // had (a RangeError: withBytes' null, or a typed array the browser
  // refused).
  const isOutOfRoom = (e) => Boolean(e && (e.outOfRoom || e instanceof RangeError));

  return { slot, withBytes, withString, isToolExit, isOutOfRoom };
})();
