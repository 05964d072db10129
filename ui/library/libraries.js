// The rows of library folders at the top of the library panel: read from
// "list_libraries", a folder added with "add_library", removed from the list
// (never deleted) with "remove_library" through a row's context menu.

import { errorText } from "../shared/banner.js";
import { uiText } from "../shared/i18n.js";

/**
 * deps: container (element), invoke, listen, showMenu(x, y, items),
 * showBanner(message), setLibrariesLocally(list), onOpen(path) (optional).
 * Returns {refresh}.
 */
export function createLibraryList(deps) {
  const { container, invoke, listen, showMenu, showBanner, setLibrariesLocally } = deps;
  const doc = container.ownerDocument;
  let drawn = Promise.resolve();

  function fail(err) {
    showBanner(errorText(err));
  }

  async function changeList(call) {
    try {
      const list = await call();
      if (Array.isArray(list)) setLibrariesLocally(list);
    } catch (err) {
      fail(err);
      return;
    }
    await refresh();
  }

  function row(info) {
    const el = doc.createElement("button");
    el.type = "button";
    el.className = "lib-root";
    el.textContent = info.name;
    el.dataset.path = info.path;
    if (info.exists === false) {
      el.classList.add("lib-missing");
      el.setAttribute("aria-disabled", "true");
      el.title = uiText(`Mappen findes ikke længere: ${info.path}`, `The folder no longer exists: ${info.path}`);
    } else {
      el.title = info.path;
      el.addEventListener("click", () => deps.onOpen && deps.onOpen(info.path));
    }
    el.addEventListener("contextmenu", (event) => {
      event.preventDefault();
      showMenu(event.clientX, event.clientY, [
        {
          label: uiText("Fjern fra listen (mappen slettes ikke)", "Remove from the list (the folder is not deleted)"),
          run: () => changeList(() => invoke("remove_library", { path: info.path })),
        },
      ]);
    });
    return el;
  }

  async function draw() {
    let list;
    try {
      list = await invoke("list_libraries");
    } catch (err) {
      fail(err);
      return;
    }
    const add = doc.createElement("button");
    add.type = "button";
    add.className = "lib-add";
    add.textContent = uiText("Tilføj mappe …", "Add folder …");
    add.addEventListener("click", () => changeList(() => invoke("add_library")));
    container.replaceChildren(...(Array.isArray(list) ? list : []).map(row), add);
  }

  function refresh() {
    drawn = drawn.then(draw, draw);
    return drawn;
  }

  if (listen) listen("settings-changed", () => refresh());
  return { refresh };
}
