// Where the keyboard focus goes back to when a dialog, panel or menu closes
// or redraws, and Tab kept inside a dialog.

let fallback = () => {};

const FOCUSABLE =
  'button, input, select, textarea, a[href], [tabindex], [contenteditable="true"]';

/** What `rememberFocus` falls back on when the element is gone (the text page: the editor). */
export function setFocusFallback(fn) {
  fallback = typeof fn === "function" ? fn : () => {};
}

function usable(el) {
  if (!el || !el.isConnected) return false;
  const doc = el.ownerDocument;
  if (el === doc.body || el === doc.documentElement) return false;
  return !el.closest("[inert]");
}

/** Notes the focused element; the returned function focuses it again, or calls the fallback. */
export function rememberFocus(doc = globalThis.document) {
  const el = doc ? doc.activeElement : null;
  return () => {
    // Back where it was, without scrolling: a text focused anew would
    // otherwise be scrolled to its top.
    if (usable(el) && typeof el.focus === "function") el.focus({ preventScroll: true });
    else fallback();
  };
}

function takesFocus(el) {
  return typeof el.focus === "function" && el.matches(FOCUSABLE) && !el.disabled && !el.closest("[hidden], [inert]");
}

function firstFocusable(root) {
  for (const el of root.querySelectorAll(FOCUSABLE)) if (takesFocus(el) && el.getAttribute("tabindex") !== "-1") return el;
  return null;
}

/**
 * Notes the path from `container` to the focused element inside it (child
 * indices) and, for a field, its selection; the returned function finds the
 * element along the same path again and focuses it without scrolling.
 */
export function rememberFocusWithin(container) {
  const doc = container?.ownerDocument;
  const active = doc?.activeElement;
  if (!container || !active || active === container || !container.contains(active)) return () => {};
  const path = [];
  for (let n = active; n && n !== container; n = n.parentElement) {
    path.unshift(Array.prototype.indexOf.call(n.parentElement.children, n));
  }
  const field = active.tagName === "INPUT" || active.tagName === "TEXTAREA";
  let start = null;
  let end = null;
  if (field) {
    try {
      start = active.selectionStart;
      end = active.selectionEnd;
    } catch {
      start = end = null;
    }
  }
  return () => {
    if (container.closest("[hidden]")) return;
    // Along the same path; where the redraw took the element away (a restored
    // item gone from its list, a button that became a form), the first control
    // left in the nearest part still drawn, so that the focus stays in the
    // dialog and its keys (Escape) still work.
    let reached = container;
    let n = container;
    for (const i of path) {
      n = n?.children?.[i];
      if (!n) break;
      reached = n;
    }
    if (!n || !takesFocus(n)) {
      n = null;
      for (let at = reached; at && !n; at = at === container ? null : at.parentElement) n = firstFocusable(at);
      if (!n) {
        const holder = container.closest("[tabindex], [role='dialog']");
        if (holder && typeof holder.focus === "function") holder.focus({ preventScroll: true });
        return;
      }
    }
    n.focus({ preventScroll: true });
    if ((n.tagName === "INPUT" || n.tagName === "TEXTAREA") && start !== null && end !== null) {
      try {
        n.setSelectionRange(start, end);
      } catch {
        // a field kind without a selection
      }
    }
  };
}

const env = {
  // An element has a layout box on screen.
  onScreen: (el) => typeof el.getClientRects !== "function" || el.getClientRects().length > 0,
};

/** Replaces the layout check (a DOM without layout in tests). */
export function configureFocus(parts) {
  Object.assign(env, parts);
}

/** The elements Tab can reach inside `container`, in document order. */
export function focusable(container) {
  if (!container) return [];
  return [...container.querySelectorAll(FOCUSABLE)].filter((el) => {
    // An editable element without its own tab index is reachable, as browsers make it.
    const index =
      !el.hasAttribute("tabindex") && el.getAttribute("contenteditable") === "true" ? 0 : el.tabIndex;
    if (index < 0 || el.disabled) return false;
    for (let n = el; n; n = n.parentElement) {
      if (n.hidden || n.hasAttribute("inert")) return false;
      if (n === container) break;
    }
    return env.onScreen(el);
  });
}

/**
 * Whether a key event is Tab or Shift+Tab. Shift+Tab from the X server is
 * the keysym ISO_Left_Tab, for which WebKitGTK gives no key name, only
 * "Unidentified" with the Tab key's code and key code.
 */
export function isTabKey(event) {
  return event.key === "Tab" || (event.key === "Unidentified" && (event.code === "Tab" || event.keyCode === 9));
}

/** Keeps Tab and Shift+Tab inside `container`: call it from the container's key handler. */
export function trapTab(container, event) {
  if (!isTabKey(event) || event.ctrlKey || event.altKey || event.metaKey) return;
  const list = focusable(container);
  const active = container.ownerDocument.activeElement;
  const edge = event.shiftKey ? list[0] : list[list.length - 1];
  // The container itself (a sheet focused as it opens, a dialog that took a
  // press on what takes no focus) is no place inside to move on from.
  if (list.length === 0 || active === edge || active === container || !container.contains(active)) {
    event.preventDefault();
    const target = event.shiftKey ? list[list.length - 1] : list[0];
    if (target) target.focus();
  }
}
