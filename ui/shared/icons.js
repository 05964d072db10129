// The interface's icons: line drawings in the current text colour, so they
// follow the theme and the state of the button that carries them.

const PATHS = {
  up: '<path d="M6 15l6-6 6 6"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
  folder: '<path d="M3 7.5A1.5 1.5 0 0 1 4.5 6H9l2 2h8.5A1.5 1.5 0 0 1 21 9.5v8a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z"/>',
  file: '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/>',
  chevronDown: '<path d="M6 9l6 6 6-6"/>',
  aiHelp: '<circle cx="10.5" cy="10.5" r="6.5"/><path d="M15.5 15.5L21 21"/><path d="M7.5 10.5l2 2 3.5-4"/>',
  pin: '<path d="M9 4h6l-1 6 3 3H7l3-3z"/><path d="M12 13v8"/>',
  close: '<path d="M6 6l12 12M18 6L6 18"/>',
  feedback: '<path d="M4 5h16v11H9l-5 4z"/>',
  wifi: '<path d="M2.5 9a14 14 0 0 1 19 0"/><path d="M5.5 12.5a9.5 9.5 0 0 1 13 0"/><path d="M8.5 16a5 5 0 0 1 7 0"/><circle cx="12" cy="19.5" r="0.6"/>',
  wifiOff: '<path d="M5.5 12.5a9.5 9.5 0 0 1 5-2.6M14.5 10a9.5 9.5 0 0 1 4 2.5"/><path d="M8.5 16a5 5 0 0 1 7 0"/><circle cx="12" cy="19.5" r="0.6"/><path d="M3 3l18 18"/>',
  scissors: '<circle cx="6" cy="6.5" r="2.5"/><circle cx="6" cy="17.5" r="2.5"/><path d="M8 8l12 10M8 16L20 6"/>',
  footnote: '<path d="M4 7h10M4 12h10M4 17h7"/><path d="M18 4.5l1.5-1v5"/>',
  sources: '<path d="M6 10h3v5H5v-3c0-3 1-5 3-6"/><path d="M15 10h3v5h-4v-3c0-3 1-5 3-6"/>',
  structure: '<rect x="4" y="3.5" width="16" height="4.5" rx="1"/><rect x="4" y="10" width="16" height="4.5" rx="1"/><rect x="4" y="16.5" width="16" height="4.5" rx="1"/>',
  language: '<path d="M3 19l5-13 5 13M5 14.5h6"/><path d="M14.5 15l2.5 2.5 4.5-5"/>',
  people: '<circle cx="9" cy="8" r="3.5"/><path d="M2.5 20a6.5 6.5 0 0 1 13 0"/><path d="M15 4.8a3.5 3.5 0 0 1 0 6.4M18 14.5a6.5 6.5 0 0 1 3.5 5.5"/>',
  mic: '<rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21"/>',
  printer: '<path d="M7 9V3h10v6"/><rect x="3" y="9" width="18" height="8" rx="1.5"/><path d="M7 14h10v7H7z"/>',
  undo: '<path d="M9 14L4 9l5-5"/><path d="M4 9h10.5a5.5 5.5 0 0 1 0 11H11"/>',
  more: '<circle cx="5" cy="12" r="1"/><circle cx="12" cy="12" r="1"/><circle cx="19" cy="12" r="1"/>',
  gear: '<circle cx="12" cy="12" r="3"/><path d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1"/>',
};

export const ICON_NAMES = Object.freeze(Object.keys(PATHS));

/** The markup of an icon; an unknown name draws nothing. */
export function iconSvg(name) {
  const body = Object.hasOwn(PATHS, name) ? PATHS[name] : "";
  return (
    '<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 24 24" fill="none" ' +
    'stroke="currentColor" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round" ' +
    `aria-hidden="true" focusable="false">${body}</svg>`
  );
}

/** An icon as an element of `doc`. */
export function icon(name, doc = document) {
  const holder = doc.createElement("span");
  holder.innerHTML = iconSvg(name);
  return holder.firstChild;
}

/** A button of class `icon-btn` with an icon; the title is also its accessible label. */
export function iconButton(name, title, onClick, doc = document) {
  const button = doc.createElement("button");
  button.type = "button";
  button.className = "icon-btn";
  button.title = title;
  button.setAttribute("aria-label", title);
  button.append(icon(name, doc));
  if (onClick) button.addEventListener("click", onClick);
  return button;
}
