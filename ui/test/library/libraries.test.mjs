import { test } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { createLibraryList } from "../../library/libraries.js";

test("library rows: drawn from the list, added, removed through the menu, failures in the banner", async () => {
  const dom = new JSDOM('<div id="libs"></div>');
  const container = dom.window.document.getElementById("libs");
  let libraries = [
    { path: "/home/ann/Bog", name: "Bog", exists: true },
    { path: "/mnt/usb/Gammel", name: "Gammel", exists: false },
  ];
  const calls = [];
  const local = [];
  const banners = [];
  let menu = null;
  const listeners = {};
  const opened = [];
  const invoke = async (name, args) => {
    calls.push([name, args]);
    if (name === "list_libraries") return libraries;
    if (name === "add_library") {
      libraries = [...libraries, { path: "/home/ann/Ny", name: "Ny", exists: true }];
      return libraries.map((l) => l.path);
    }
    if (name === "remove_library") {
      if (args.path === "/home/ann/Bog") throw "Listen kunne ikke gemmes: disken er fuld";
      libraries = libraries.filter((l) => l.path !== args.path);
      return libraries.map((l) => l.path);
    }
    throw new Error(name);
  };
  const list = createLibraryList({
    container,
    invoke,
    listen: (name, fn) => (listeners[name] = fn),
    showMenu: (x, y, items) => (menu = { x, y, items }),
    showBanner: (m) => banners.push(m),
    setLibrariesLocally: (paths) => local.push(paths),
    onOpen: (p) => opened.push(p),
  });
  await list.refresh();
  const rows = () => [...container.querySelectorAll(".lib-root")];
  assert.deepEqual(rows().map((r) => r.textContent), ["Bog", "Gammel"]);
  assert.equal(rows()[1].classList.contains("lib-missing"), true);
  assert.equal(rows()[1].title, "Mappen findes ikke længere: /mnt/usb/Gammel");
  rows()[1].click();
  rows()[0].click();
  assert.deepEqual(opened, ["/home/ann/Bog"]); // a missing folder cannot be opened

  container.querySelector(".lib-add").click();
  await new Promise((r) => setTimeout(r, 10));
  assert.deepEqual(local, [["/home/ann/Bog", "/mnt/usb/Gammel", "/home/ann/Ny"]]);
  assert.deepEqual(rows().map((r) => r.textContent), ["Bog", "Gammel", "Ny"]);

  rows()[1].dispatchEvent(new dom.window.MouseEvent("contextmenu", { clientX: 5, clientY: 6, cancelable: true }));
  assert.equal(menu.items.length, 1);
  assert.equal(menu.items[0].label, "Fjern fra listen (mappen slettes ikke)");
  await menu.items[0].run();
  assert.deepEqual(rows().map((r) => r.textContent), ["Bog", "Ny"]);

  rows()[0].dispatchEvent(new dom.window.MouseEvent("contextmenu", { cancelable: true }));
  await menu.items[0].run();
  assert.deepEqual(banners, ["Listen kunne ikke gemmes: disken er fuld"]);
  assert.equal(rows().length, 2);

  // Another window changed the settings: the list is read again.
  const before = calls.filter(([n]) => n === "list_libraries").length;
  await listeners["settings-changed"]();
  assert.equal(calls.filter(([n]) => n === "list_libraries").length, before + 1);
});
