import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { loadUiLanguage } from "../../shared/i18n.js";
import { createUpdateLine } from "../../update/updateLine.js";

const settle = async () => {
  for (let i = 0; i < 4; i++) await new Promise((r) => setTimeout(r, 0));
};

let doc;
let foot;
let calls;
let handlers;

function bridge(answers) {
  return async (name, args) => {
    calls.push([name, args]);
    const a = answers[name];
    if (a instanceof Error) throw a.message;
    return a ?? null;
  };
}

const listen = (name, fn) => {
  handlers.set(name, fn);
  return () => handlers.delete(name);
};
const fire = (name, payload) => handlers.get(name)({ event: name, payload });

beforeEach(async () => {
  await loadUiLanguage(async () => "da");
  doc = new JSDOM('<!doctype html><aside id="left"><div class="panel-foot"></div></aside>').window.document;
  foot = doc.querySelector(".panel-foot");
  calls = [];
  handlers = new Map();
});

test("the line stays hidden until a version comes, then a later event replaces it", async () => {
  const { el } = createUpdateLine({ foot, invoke: bridge({ update_ready: null }), listen });
  await settle();
  assert.equal(el.nextElementSibling, foot, "the line sits just above the foot row");
  assert.equal(el.hidden, true);
  for (const nothing of ["", "  ", null, undefined, 7]) {
    fire("update-ready", nothing);
    assert.equal(el.hidden, true, `payload ${JSON.stringify(nothing)} shows nothing`);
  }
  fire("update-ready", "0.2.36");
  assert.equal(el.hidden, false);
  assert.equal(el.textContent, "Version 0.2.36 er klar. Genstart nu");
  assert.match(el.title, /^Teksten gemmes, og Penvik starter igen/);
  fire("update-ready", "0.2.37");
  assert.equal(el.textContent, "Version 0.2.37 er klar. Genstart nu");
  fire("update-ready", "");
  assert.equal(el.textContent, "Version 0.2.37 er klar. Genstart nu", "an empty version keeps the line");
  assert.equal(el.hidden, false);
});

test("a window opened after the download shows the line at once, in English too", async () => {
  await loadUiLanguage(async () => "en");
  const { el } = createUpdateLine({ foot, invoke: bridge({ update_ready: "0.2.36" }), listen });
  await settle();
  assert.equal(el.hidden, false);
  assert.equal(el.textContent, "Version 0.2.36 is ready. Restart now");
  assert.equal(el.title, "Your text is saved, and Penvik restarts with the new version. Otherwise it happens the next time you quit.");
});

test("a click asks for the restart; a failure goes to the banner", async () => {
  const banners = [];
  const { el } = createUpdateLine({
    foot,
    invoke: bridge({ update_ready: "0.2.36", install_update_now: new Error("kan ikke") }),
    listen,
    banner: { showBanner: (m) => banners.push(m) },
  });
  await settle();
  el.click();
  await settle();
  assert.deepEqual(calls.map((c) => c[0]), ["update_ready", "install_update_now"]);
  assert.deepEqual(banners, ["kan ikke"]);
});

test("a failed question leaves the line hidden", async () => {
  const { el } = createUpdateLine({ foot, invoke: bridge({ update_ready: new Error("nej") }), listen });
  await settle();
  assert.equal(el.hidden, true);
});
