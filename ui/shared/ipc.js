// The page side of the command bridge.
//
//   invoke(name, args)        -> Promise of the command's JSON answer; rejects with
//                                the failure: a message string, or {kind, message}
//                                for the document commands.
//   invoke(name, bytes, {headers}) the raw-body form ("save_image"), sent as a POST;
//                                `bytes` may be a Blob (a File), sent in pieces when large.
//   listen(eventName, handler) -> unlisten(); handler gets {event, payload}.
//   new Channel(onmessage)     -> pass as the argument `progress`; onmessage gets each
//                                record, in the order the backend sent them.
//
// Calls go to the native handler "penvik" as JSON text; the answer is
// {"ok": value} or {"err": failure}, as its JSON text. The backend reaches the page through
// window.__kxReceive with {"event", "payload"} or {"channel", "payload"}.

const listeners = new Map();
// The names of the page's first commands, in order, for checking the start
// order (the shell's own window requests are left out).
const firstCalls = [];
const channels = new Map();
let nextChannelId = 1;
// What the page still does with events it was sent (a text it was handed to
// open): the shell shows a hidden window once that is done, so that its
// first frame holds what the events brought.
const inHand = new Set();

function keep(result) {
  if (!result || typeof result.then !== 'function') return;
  const done = Promise.resolve(result)
    .catch(() => {})
    .finally(() => inHand.delete(done));
  inHand.add(done);
}

function handled() {
  return Promise.all([...inHand]).then(() => true);
}

// False when nothing on the page listens for the event: the backend then
// does not wait for an answer from this page.
function deliver(message) {
  if (message === null || typeof message !== 'object') return false;
  if ('channel' in message) {
    const channel = channels.get(message.channel);
    if (channel && typeof channel.onmessage === 'function') channel.onmessage(message.payload);
    return true;
  }
  const handlers = listeners.get(message.event);
  if (!handlers || handlers.size === 0) return false;
  for (const handler of [...handlers]) {
    try {
      keep(handler({ event: message.event, payload: message.payload }));
    } catch (err) {
      console.error(err);
    }
  }
  return true;
}

if (typeof window !== 'undefined') {
  window.__kxReceive = deliver;
  window.__kxHandled = handled;
  window.__kxFirstCalls = firstCalls;
}

export class Channel {
  constructor(onmessage) {
    this.id = nextChannelId++;
    this.onmessage = onmessage;
    channels.set(this.id, this);
  }

  // Stops delivery to this channel.
  close() {
    channels.delete(this.id);
  }

  toJSON() {
    return this.id;
  }
}

// Where raw-body calls go: a POST with the bytes as its body. The bridge would
// carry them as a string of one character per byte, seconds for a large image.
const RAW_CALLS = 'ipc://localhost/';

// A file (a Blob) larger than this goes in pieces of this size, each read
// while the one before it crosses: WebKit reads a large file and carries a
// large request body several times slower than the same bytes in slices.
export const RAW_PIECE = 4 << 20;

async function postRaw(name, body, headers) {
  const response = await fetch(RAW_CALLS + encodeURIComponent(name), { method: 'POST', headers, body });
  if (!response.ok) throw `The command bridge refused the call (${response.status})`;
  return response.json();
}

// Numbers of pieced bodies; the prefix keeps a reloaded page's apart.
const rawPrefix = Math.random().toString(36).slice(2, 8);
let nextRaw = 1;

// A file in pieces: every piece but the last has the header "x-piece"
// "p<number>:<index>" and is answered {"ok": null}; the last one, "e…", carries
// the call's headers and gets the call's answer.
async function postPieces(name, file, headers) {
  const id = `${rawPrefix}${nextRaw++}`;
  const count = Math.ceil(file.size / RAW_PIECE);
  let next = file.slice(0, RAW_PIECE).arrayBuffer();
  for (let i = 0; i < count; i++) {
    const bytes = await next;
    const last = i === count - 1;
    if (!last) next = file.slice((i + 1) * RAW_PIECE, (i + 2) * RAW_PIECE).arrayBuffer();
    const piece = `${last ? 'e' : 'p'}${id}:${i}`;
    const answer = await postRaw(name, bytes, last ? { ...headers, 'x-piece': piece } : { 'x-piece': piece });
    if (last || (answer && typeof answer === 'object' && 'err' in answer)) {
      // A read started for a piece not sent is left to finish unheard.
      next.catch(() => {});
      return answer;
    }
  }
  return null;
}

// Raw calls leave one at a time, in the order they were made: the backend
// joins one pieced body per window.
let rawQueue = Promise.resolve();

// A raw-body call, answered as the bridge answers: {"ok": value} or {"err": failure}.
function rawCall(name, data, headers = {}) {
  const mine = rawQueue.then(async () => {
    if (typeof Blob !== 'function' || !(data instanceof Blob)) return postRaw(name, data, headers);
    if (data.size <= RAW_PIECE) return postRaw(name, await data.arrayBuffer(), headers);
    return postPieces(name, data, headers);
  });
  rawQueue = mine.catch(() => {});
  return mine;
}

// Strings longer than this (a whole text being saved) are turned into JSON a
// slice at a time, with the page free to draw between slices.
const LONG_STRING = 1 << 16;
// A call longer than this goes to the native side in pieces of about this
// size: handing one message over costs time in proportion to its length,
// and a key pressed meanwhile must not wait for a whole text.
export const PIECE = 1 << 17;

// Gives the page a chance to draw. Not a timer: those are slowed down to a
// second in a hidden window, and a closing window hides before its last save.
export function yieldToPage() {
  if (typeof MessageChannel !== "function") return Promise.resolve();
  return new Promise((resolve) => {
    const { port1, port2 } = new MessageChannel();
    port1.onmessage = () => {
      port1.close();
      resolve();
    };
    port2.postMessage(null);
  });
}

// A long text given as its slices in order, sent as one JSON string. It is
// never joined here: a whole text saved goes out slice by slice, and joining
// it first would copy it once more, in one go, while keys wait.
export class TextSlices {
  constructor(slices) {
    this.slices = slices;
  }

  toString() {
    return this.slices.join("");
  }
}

// The JSON of a long string (or of TextSlices), as a list of parts.
async function encodeLong(text, parts) {
  parts.push('"');
  let first = true;
  for (const slice of text instanceof TextSlices ? text.slices : [text]) {
    for (let from = 0; from < slice.length; from += LONG_STRING) {
      if (!first) await yieldToPage();
      first = false;
      // A surrogate pair cut in two comes out as two escapes that read back as the pair.
      parts.push(JSON.stringify(slice.slice(from, from + LONG_STRING)).slice(1, -1));
    }
  }
  parts.push('"');
}

// Numbers of long calls: a page loaded again never takes up the pieces of
// its predecessor.
const longCallPrefix = Math.random().toString(36).slice(2, 8);
let nextLongCall = 1;

// Parts of JSON text grouped into pieces of about PIECE characters. The
// parts are whole JSON (a pair of surrogates is never split), and a piece is
// never cut inside a part.
function piecesOf(parts) {
  const pieces = [];
  let piece = [];
  let size = 0;
  for (const part of parts) {
    if (size > 0 && size + part.length > PIECE) {
      pieces.push(piece.join(''));
      piece = [];
      size = 0;
    }
    piece.push(part);
    size += part.length;
  }
  pieces.push(piece.join(''));
  return pieces;
}

// Hands all pieces but the last to the native side, which keeps them until
// the last one ("~p" or "~e", the call's number, ":", the piece); gives the
// last one.
async function sendPieces(handler, parts) {
  const id = `${longCallPrefix}${nextLongCall++}`;
  const pieces = piecesOf(parts);
  for (let i = 0; i < pieces.length - 1; i++) {
    handler.postMessage(`~p${id}:${pieces[i]}`).catch(() => {});
    await yieldToPage();
  }
  return `~e${id}:${pieces[pieces.length - 1]}`;
}

// The call as JSON text, or, when it carries long strings, a promise of its
// JSON as a list of parts.
function encodeCall(name, args) {
  const long = [];
  const tag = `\u0000kx-long-${Math.random().toString(36).slice(2)}-`;
  const json = JSON.stringify({ cmd: name, args }, (key, value) => {
    if (value instanceof TextSlices) {
      long.push(value);
      return tag + (long.length - 1);
    }
    if (typeof value !== 'string' || value.length <= LONG_STRING) return value;
    long.push(value);
    return tag + (long.length - 1);
  });
  if (long.length === 0) return json;
  return (async () => {
    const escapedTag = JSON.stringify(tag).slice(1, -1);
    const parts = [];
    const re = new RegExp(`"${escapedTag.replace(/\\/g, '\\\\')}(\\d+)"`, 'g');
    let at = 0;
    for (let m; (m = re.exec(json)); ) {
      parts.push(json.slice(at, m.index));
      await encodeLong(long[Number(m[1])], parts);
      at = m.index + m[0].length;
    }
    parts.push(json.slice(at));
    return parts;
  })();
}

// The last call still being encoded: calls leave in the order they were made,
// so a short one waits behind it.
let encoding = null;

// A raw-body call ("save_image"): `args` is the bytes (an ArrayBuffer, a
// typed array or a Blob such as a File) and `options.headers` the request
// headers.
export async function invoke(name, args = {}, options = {}) {
  const handler = window.webkit?.messageHandlers?.penvik;
  if (firstCalls.length < 64 && !name.startsWith('window|')) firstCalls.push(name);
  if (!handler) throw 'The command bridge is not available';
  const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args) ||
    (typeof Blob === 'function' && args instanceof Blob);
  if (raw && encoding) await encoding.catch(() => {});
  let message = raw ? null : encodeCall(name, args);
  if (!raw && (typeof message !== 'string' || encoding)) {
    const before = encoding;
    const ready = message;
    const mine = (async () => {
      if (before) await before.catch(() => {});
      const parts = await ready;
      // The pieces of a long call go once the calls before it have gone.
      return typeof parts === 'string' ? parts : sendPieces(handler, parts);
    })();
    encoding = mine;
    try {
      message = await mine;
    } finally {
      if (encoding === mine) encoding = null;
    }
  }
  const reply = raw ? await rawCall(name, args, options.headers) : await handler.postMessage(message);
  // A raw answer (a file's bytes) comes as one character per byte; the caller gets an ArrayBuffer.
  if (reply && typeof reply === 'object' && typeof reply.raw === 'string') {
    const text = reply.raw;
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return bytes.buffer;
  }
  // Answers come as their JSON text.
  const answer = typeof reply === 'string' ? JSON.parse(reply) : reply;
  if (answer && typeof answer === 'object' && 'err' in answer) throw answer.err;
  return answer ? answer.ok : null;
}

export function listen(eventName, handler) {
  let handlers = listeners.get(eventName);
  if (!handlers) {
    handlers = new Set();
    listeners.set(eventName, handlers);
  }
  handlers.add(handler);
  return () => {
    handlers.delete(handler);
    if (handlers.size === 0 && listeners.get(eventName) === handlers) listeners.delete(eventName);
  };
}
