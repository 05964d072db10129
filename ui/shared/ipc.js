// The page side of the command bridge.
//
//   invoke(name, args)        -> Promise of the command's JSON answer; rejects with
//                                the failure: a message string, or {kind, message}
//                                for the document commands.
//   listen(eventName, handler) -> unlisten(); handler gets {event, payload}.
//   new Channel(onmessage)     -> pass as the argument `progress`; onmessage gets each
//                                record, in the order the backend sent them.
//
// Calls go to the native handler "penvik" as JSON text; the answer is
// {"ok": value} or {"err": failure}, a large one as its JSON text. The backend reaches the page through
// window.__kxReceive with {"event", "payload"} or {"channel", "payload"}.

const listeners = new Map();
// The names of the page's first commands, in order, for checking the start
// order (the shell's own window requests are left out).
const firstCalls = [];
const channels = new Map();
let nextChannelId = 1;

function deliver(message) {
  if (message === null || typeof message !== 'object') return;
  if ('channel' in message) {
    const channel = channels.get(message.channel);
    if (channel && typeof channel.onmessage === 'function') channel.onmessage(message.payload);
    return;
  }
  const handlers = listeners.get(message.event);
  if (!handlers) return;
  for (const handler of [...handlers]) {
    try {
      handler({ event: message.event, payload: message.payload });
    } catch (err) {
      console.error(err);
    }
  }
}

if (typeof window !== 'undefined') {
  window.__kxReceive = deliver;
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

export async function invoke(name, args = {}) {
  const handler = window.webkit?.messageHandlers?.penvik;
  if (firstCalls.length < 64 && !name.startsWith('window|')) firstCalls.push(name);
  if (!handler) throw 'The command bridge is not available';
  const reply = await handler.postMessage(JSON.stringify({ cmd: name, args }));
  // Large answers come as their JSON text.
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
