// The body of "Præcise ord" in the language tab: a legend, the level chips,
// the card of the mark at the cursor with its inflected suggestions, and the
// writer's own list of accepted words. All texts are Danish, like the marks.
// Everything is built with textContent; nothing from the text or the data
// reaches the page as markup.

import {
  PRECISE_EVENT,
  applyPrecise,
  jumpPrecise,
  preciseAt,
  preciseHead,
  preciseList,
  preciseReady,
  preciseSettings,
  preciseSuggestions,
  skipPrecise,
} from "./praecis.js";

const LEVELS = [
  [1, "Få", "De ord, der oftest er værd at se på, og ord der går igen i samme afsnit"],
  [2, "Flere", "Også ord, der er værd at se på cirka hver anden gang"],
  [3, "Alle", "Også de almindeligste ord som glad, god, gå og ting. Mange markeringer"],
];

function el(doc, tag, cls, text) {
  const node = doc.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined) node.textContent = text;
  return node;
}

function link(doc, text, title, onClick) {
  const a = el(doc, "button", "kx-praecis-link", text);
  a.type = "button";
  a.title = title;
  a.addEventListener("click", (e) => {
    e.preventDefault();
    onClick();
  });
  return a;
}

/**
 * Mounts the panel in `root` for the editor `view`. `settings` is
 * {current(), patch(changes)}; the panel re-renders on "kx-praecis".
 * Answers {render, destroy}.
 */
export function mountPrecisePanel(root, view, { settings } = {}) {
  const doc = root.ownerDocument;
  const win = doc.defaultView;
  const current = () => settings?.current?.() ?? {};
  const patch = (changes) => {
    try {
      const done = settings?.patch?.(changes);
      if (done && typeof done.catch === "function") done.catch((err) => console.error(err));
    } catch (err) {
      console.error(err);
    }
  };
  const focusEditor = () => view.focus();

  function jumpFrom(pos) {
    jumpPrecise(view, pos);
    focusEditor();
    render();
  }

  function render() {
    root.replaceChildren();
    root.classList.add("kx-praecis-panel");
    const ready = preciseReady(view);
    const marks = preciseList(view.state);
    const pos = view.state.selection.main.head;

    // 1. The legend.
    const legend = el(doc, "div", "kx-praecis-legend");
    const sample = el(doc, "span", "kx-praecis", "Brede ord");
    sample.title = "Almindelige ord, hvor et mere præcist ord eller en konkret beskrivelse ofte siger mere";
    legend.append(sample);
    if (ready) legend.append(el(doc, "span", "kx-praecis-count", String(marks.length)));
    if (ready && marks.length) legend.append(link(doc, "Næste", "Gå til næste brede ord", () => jumpFrom(pos)));
    root.append(legend);

    // 2. The level chips.
    const level = preciseSettings(view).level;
    const chips = el(doc, "div", "kx-praecis-levels");
    for (const [n, label, title] of LEVELS) {
      const chip = el(doc, "button", "chip", label);
      chip.type = "button";
      chip.title = title;
      chip.setAttribute("aria-pressed", String(level === n));
      chip.addEventListener("click", () => patch({ preciseLevel: n }));
      chips.append(chip);
    }
    root.append(chips);

    // 3. The card of the mark at the cursor, or 4. a line without one.
    const mark = preciseAt(view.state, pos);
    const card = mark ? preciseSuggestions(view.state, mark) : null;
    if (mark && card) root.append(cardOf(mark, card, marks));
    else {
      const text = !ready
        ? "Læser teksten …"
        : marks.length
          ? "Klik på et ord med grøn streg, eller tryk Næste."
          : "Ingen brede ord fra listen i teksten.";
      root.append(el(doc, "p", "kx-praecis-hint", text));
    }

    // 5. The accepted words.
    const ignore = Array.isArray(current().preciseIgnore) ? current().preciseIgnore.filter((w) => typeof w === "string") : [];
    if (ignore.length) {
      const p = el(doc, "p", "kx-praecis-ignore", `Fint hos dig: ${ignore.join(", ")}. `);
      p.append(link(doc, "Vis dem igen", "Markér også disse ord igen", () => patch({ preciseIgnore: [] })));
      root.append(p);
    }
  }

  function chip(mark, w) {
    const b = el(doc, "button", w.inflected ? "chip kx-praecis-ord" : "chip kx-praecis-ord kx-praecis-grundform", w.text);
    b.type = "button";
    b.title = w.inflected ? `Skriv »${w.text}«` : `Skriv »${w.text}« i grundform, og ret selv bøjningen`;
    b.addEventListener("click", () => {
      if (applyPrecise(view, mark, w.text)) jumpFrom(mark.from + w.text.length);
      else render();
    });
    return b;
  }

  function cardOf(mark, card, marks) {
    const box = el(doc, "div", "kx-praecis-card");
    const title = el(doc, "div", "kx-praecis-word", card.word);
    if (mark.inParagraph >= 2) title.append(el(doc, "span", "kx-praecis-times", ` ${mark.inParagraph} gange i afsnittet`));
    box.append(title, el(doc, "p", "kx-praecis-q", card.q));
    const group = (label, words) => {
      const g = el(doc, "div", "kx-praecis-sense");
      g.append(el(doc, "div", "kx-praecis-label", label));
      const list = el(doc, "div", "kx-praecis-words");
      for (const w of words) list.append(chip(mark, w));
      g.append(list);
      box.append(g);
    };
    if (mark.strong && card.stronger.length) group("I ét ord", card.stronger);
    for (const s of card.senses) group(s.label, s.words);
    const links = el(doc, "div", "kx-praecis-links");
    links.append(
      link(doc, "Næste", "Gå til næste brede ord", () => jumpFrom(view.state.selection.main.head)),
      link(doc, "Spring over", "Lad ordet stå her", () => {
        skipPrecise(view, mark);
        jumpFrom(mark.to);
      }),
      link(doc, "Fint hos mig", `Markér ikke »${preciseHead(mark)}« igen`, () => {
        const list = Array.isArray(current().preciseIgnore) ? current().preciseIgnore : [];
        if (!list.includes(preciseHead(mark))) patch({ preciseIgnore: [...list, preciseHead(mark)] });
        focusEditor();
      }),
    );
    box.append(links);
    if (marks.length > 1) {
      const after = marks.filter((m) => m.from > mark.from).length;
      box.append(
        el(doc, "p", "kx-praecis-more", after ? `${after} brede ord længere nede.` : "Det sidste brede ord. Næste starter forfra."),
      );
    }
    return box;
  }

  const onEvent = () => render();
  win.addEventListener(PRECISE_EVENT, onEvent);
  render();
  return {
    render,
    destroy() {
      win.removeEventListener(PRECISE_EVENT, onEvent);
      root.replaceChildren();
    },
  };
}
