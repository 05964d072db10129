// The shared pop-up menu: opened at a point, kept 8 pixels inside the window;
// items are {label, run, checked} or separators ("-" or {separator: true}).
// The first item takes the focus, the arrow keys move between items (round
// the ends), and Escape or a press outside closes it.

const MARGIN = 8;
let open = null; // {el, close}

function isSeparator(item) {
  return item === "-" || item === null || (item && item.separator === true);
}

/** Closes the open menu, if any. */
export function closeMenu() {
  if (open) open.close();
}

/** Opens the menu at (x, y) in the page's coordinates; returns its element. */
export function showMenu(x, y, items, doc = document) {
  closeMenu();
  const win = doc.defaultView;
  const el = doc.createElement("div");
  el.className = "menu";
  el.setAttribute("role", "menu");
  const buttons = [];
  for (const item of items ?? []) {
    if (isSeparator(item)) {
      const hr = doc.createElement("div");
      hr.setAttribute("role", "separator");
      el.append(hr);
      continue;
    }
    const button = doc.createElement("button");
    button.type = "button";
    const checkable = typeof item.checked === "boolean";
    button.setAttribute("role", checkable ? "menuitemcheckbox" : "menuitem");
    if (checkable) {
      button.setAttribute("aria-checked", String(item.checked));
      const mark = doc.createElement("span");
      mark.className = "check";
      mark.textContent = item.checked ? "✓" : "";
      button.append(mark);
    }
    button.append(doc.createTextNode(item.label));
    button.addEventListener("click", () => {
      close();
      try {
        const result = item.run && item.run();
        if (result && typeof result.catch === "function") result.catch((e) => console.error(e));
      } catch (e) {
        console.error(e);
      }
    });
    buttons.push(button);
    el.append(button);
  }
  el.style.left = `${x}px`;
  el.style.top = `${y}px`;
  doc.body.append(el);
  // Kept inside the window once its size is known.
  const rect = el.getBoundingClientRect();
  const width = win?.innerWidth ?? 0;
  const height = win?.innerHeight ?? 0;
  if (width > 0) el.style.left = `${Math.max(MARGIN, Math.min(x, width - rect.width - MARGIN))}px`;
  if (height > 0) el.style.top = `${Math.max(MARGIN, Math.min(y, height - rect.height - MARGIN))}px`;

  const onKey = (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      close();
      return;
    }
    if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
    event.preventDefault();
    if (buttons.length === 0) return;
    const at = buttons.indexOf(doc.activeElement);
    const step = event.key === "ArrowDown" ? 1 : -1;
    const next = at < 0 ? (step > 0 ? 0 : buttons.length - 1) : (at + step + buttons.length) % buttons.length;
    buttons[next].focus();
  };
  const onPress = (event) => {
    if (!el.contains(event.target)) close();
  };
  function close() {
    if (!open || open.el !== el) return;
    open = null;
    doc.removeEventListener("keydown", onKey, true);
    doc.removeEventListener("mousedown", onPress, true);
    el.remove();
  }
  doc.addEventListener("keydown", onKey, true);
  doc.addEventListener("mousedown", onPress, true);
  open = { el, close };
  if (buttons[0]) buttons[0].focus();
  return el;
}
