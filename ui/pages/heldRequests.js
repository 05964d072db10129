// Requests for a handler that is built later (the AI help tab comes with the
// side panels, after the first frame): held in the order they came and handed
// on once the handler is attached, then passed straight through. A request
// chosen in the first moment after a start is run late rather than lost.
//
// `onHeld()` is called when a request starts waiting, so the caller can start
// building the handler at once; `onError(err)` gets what a request threw, so
// one failing request does not keep the ones after it from running.
export function heldRequests({ onHeld = () => {}, onError = reportLater } = {}) {
  let handler = null;
  let draining = false;
  const held = [];
  // A request made while earlier ones are handed on waits its turn.
  const drain = () => {
    if (draining) return;
    draining = true;
    try {
      while (held.length > 0) {
        const detail = held.shift();
        try {
          handler(detail);
        } catch (err) {
          onError(err);
        }
      }
    } finally {
      draining = false;
    }
  };
  return {
    push(detail) {
      held.push(detail);
      if (handler) drain();
      else if (held.length === 1) onHeld();
    },
    attach(fn) {
      handler = fn;
      drain();
    },
    get attached() {
      return handler !== null;
    },
  };
}

function reportLater(err) {
  setTimeout(() => {
    throw err;
  }, 0);
}
