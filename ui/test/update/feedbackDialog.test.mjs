import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { loadUiLanguage } from "../../shared/i18n.js";
import { configureFocus } from "../../shared/focus.js";
import { FeedbackDialog } from "../../update/feedbackDialog.js";

const settle = async () => {
  for (let i = 0; i < 4; i++) await new Promise((r) => setTimeout(r, 0));
};

let dom;
let doc;
let calls;
let shown;
let notices;
let frames;
let timers;
let answers;

const banner = {
  showBanner(message, actions = []) {
    const entry = { id: shown.length + 1, message, actions, closed: false };
    shown.push(entry);
    return entry.id;
  },
  closeBanner(id) {
    shown.find((e) => e.id === id).closed = true;
  },
  showNotice: (m) => notices.push(m),
};

function make() {
  const invoke = async (name, args) => {
    calls.push([name, args]);
    const a = answers[name];
    if (typeof a === "function") return a(args);
    if (a instanceof Error) throw a.message;
    return a ?? null;
  };
  return new FeedbackDialog({
    doc,
    invoke,
    banner,
    raf: (fn) => frames.push(fn),
    setTimeout: (fn, ms) => timers.push({ fn, ms }) - 1,
    clearTimeout: (i) => (timers[i] = null),
  });
}

const parts = (d) => d.parts;
const runFrames = () => frames.splice(0).forEach((f) => f());
const runTimers = () => timers.splice(0).forEach((t) => t && t.fn());
const blanks = (args) => {
  if (args.message.trim() === "") throw "Skriv først en besked.";
  return null;
};

beforeEach(async () => {
  await loadUiLanguage(async () => "da");
  dom = new JSDOM('<!doctype html><body><button id="before">x</button><div id="banner"></div></body>', { pretendToBeVisual: true });
  doc = dom.window.document;
  configureFocus({ onScreen: () => true });
  calls = [];
  shown = [];
  notices = [];
  frames = [];
  timers = [];
  answers = { send_feedback: blanks, feedback_log: "1 a\n2 b" };
});

test("opening builds the sheet, focuses the message; closing gives focus back and hides 220 ms later", () => {
  const d = make();
  const sheet = doc.querySelector(".settings.feedback");
  assert.equal(sheet.getAttribute("role"), "dialog");
  assert.equal(sheet.getAttribute("aria-modal"), "true");
  assert.equal(sheet.hidden, true);
  doc.getElementById("before").focus();
  d.open();
  assert.equal(sheet.getAttribute("aria-label"), "Skriv til Morvela");
  assert.equal(sheet.hidden, false);
  assert.ok(doc.body.classList.contains("settings-open"));
  assert.equal(doc.activeElement, parts(d).message);
  assert.equal(sheet.classList.contains("open"), false, "the class comes on the next frame");
  runFrames();
  assert.ok(sheet.classList.contains("open"));
  const box = sheet.querySelector(".settings-box.feedback-box");
  assert.deepEqual(
    [...box.children].map((c) => c.className),
    ["settings-head", "feedback-message", "settings-name", "feedback-check", "settings-link", "settings-licenses", "feedback-actions"],
  );
  assert.equal(parts(d).message.maxLength, 5000);
  assert.equal(parts(d).reply.type, "email");
  assert.equal(parts(d).mail.textContent, "Eller skriv en mail til feedback@penvik.dk");

  sheet.dispatchEvent(new dom.window.KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
  assert.equal(d.isOpen(), false);
  assert.equal(doc.activeElement.id, "before");
  assert.equal(doc.body.classList.contains("settings-open"), false);
  assert.equal(sheet.classList.contains("open"), false);
  assert.equal(sheet.hidden, false, "still there while it fades");
  assert.equal(timers[0].ms, 220);
  runTimers();
  assert.equal(sheet.hidden, true);
});

test("reopened within the fade it stays shown; a press on the backdrop closes, one in the box does not", () => {
  const d = make();
  const sheet = d.sheet;
  d.open();
  d.close();
  d.open();
  runTimers();
  assert.equal(sheet.hidden, false);
  sheet.querySelector(".feedback-box").dispatchEvent(new dom.window.MouseEvent("mousedown", { bubbles: true }));
  assert.equal(d.isOpen(), true);
  sheet.dispatchEvent(new dom.window.MouseEvent("mousedown", { bubbles: true }));
  assert.equal(d.isOpen(), false);
  d.open();
  sheet.querySelector(".settings-head button").click();
  assert.equal(d.isOpen(), false, "the close button closes");
});

test("Tab stays inside the dialog", () => {
  const d = make();
  d.open();
  parts(d).send.focus();
  const tab = new dom.window.KeyboardEvent("keydown", { key: "Tab", bubbles: true, cancelable: true });
  parts(d).send.dispatchEvent(tab);
  assert.equal(tab.defaultPrevented, true);
  assert.equal(doc.activeElement, d.sheet.querySelector(".settings-head button"));
});

test("Send pressed twice sends once, shows Sender … meanwhile, and a success closes with the notice", async () => {
  let finish;
  answers.send_feedback = () => new Promise((r) => (finish = r));
  const d = make();
  d.open();
  const { message, reply, includeLog, send } = parts(d);
  message.value = "Det virker fint.";
  reply.value = "ida@example.org";
  includeLog.checked = true;
  send.click();
  send.click();
  await settle();
  assert.equal(send.disabled, true);
  assert.equal(send.textContent, "Sender …");
  assert.deepEqual(calls, [["send_feedback", { message: "Det virker fint.", replyTo: "ida@example.org", includeLog: true }]]);
  finish(null);
  await settle();
  assert.equal(d.isOpen(), false);
  assert.deepEqual(notices, ["Tak. Beskeden er sendt."]);
});

test("a message of blanks gets the failure banner with the mail action; the dialog keeps its text", async () => {
  const d = make();
  d.open();
  const { message, send } = parts(d);
  message.value = "  \n ";
  send.click();
  await settle();
  assert.equal(d.isOpen(), true);
  assert.equal(message.value, "  \n ");
  assert.equal(send.disabled, false);
  assert.equal(send.textContent, "Send");
  assert.equal(shown.length, 1);
  assert.equal(shown[0].message, "Skriv først en besked.");
  assert.deepEqual(shown[0].actions.map((a) => a.label), ["Skriv en mail i stedet", "OK"]);

  answers.write_feedback_mail = new Error("Mailprogrammet kunne ikke åbnes. Skriv til feedback@penvik.dk. (intet program)");
  await shown[0].actions[0].run();
  assert.deepEqual(calls.at(-1), ["write_feedback_mail", { subject: "Penvik" }]);
  assert.equal(shown[0].closed, false, "the mail action leaves the banner");
  assert.match(shown[1].message, /^Mailprogrammet kunne ikke åbnes/);
  assert.deepEqual(shown[1].actions, [], "a mail failure gets the banner's OK");
  shown[0].actions[1].run();
  assert.equal(shown[0].closed, true, "OK closes the failure banner");
  assert.equal(d.isOpen(), true);
});

test("the preview fetches the log each time it is shown; an empty log says so", async () => {
  const d = make();
  d.open();
  const { preview, log } = parts(d);
  preview.click();
  await settle();
  assert.equal(log.hidden, false);
  assert.equal(log.textContent, "1 a\n2 b");
  preview.click();
  await settle();
  assert.equal(log.hidden, true);
  answers.feedback_log = "";
  preview.click();
  await settle();
  assert.equal(log.textContent, "Loggen er tom.");
  assert.deepEqual(calls.map((c) => c[0]), ["feedback_log", "feedback_log"]);
});

test("the mail link asks for the mail and closes the dialog, also when it fails", async () => {
  for (const answer of [null, new Error("Mailprogrammet kunne ikke åbnes.")]) {
    answers.write_feedback_mail = answer;
    shown = [];
    const d = make();
    d.open();
    parts(d).mail.click();
    await settle();
    assert.deepEqual(calls.at(-1), ["write_feedback_mail", { subject: "Penvik" }]);
    assert.equal(d.isOpen(), false);
    assert.deepEqual(shown.map((s) => s.message), answer ? ["Mailprogrammet kunne ikke åbnes."] : []);
  }
});

test("a new opening has empty fields, an unticked box and a hidden preview", async () => {
  const d = make();
  d.open();
  let p = parts(d);
  p.message.value = "noget";
  p.reply.value = "a@b.dk";
  p.includeLog.checked = true;
  p.preview.click();
  await settle();
  d.close();
  d.open();
  p = parts(d);
  assert.equal(p.message.value, "");
  assert.equal(p.reply.value, "");
  assert.equal(p.includeLog.checked, false);
  assert.equal(p.log.hidden, true);
  assert.equal(d.sheet.querySelectorAll(".feedback-box").length, 1);
});

test("every text is English when the interface is", async () => {
  await loadUiLanguage(async () => "en");
  const d = make();
  const button = d.button();
  assert.equal(button.title, "Write to Morvela about bugs and wishes");
  d.open();
  const p = parts(d);
  assert.equal(d.sheet.getAttribute("aria-label"), "Write to Morvela");
  assert.equal(d.sheet.querySelector(".settings-head button").title, "Close (Esc)");
  assert.equal(p.message.placeholder, "What works, what bugs you, and what are you missing?");
  assert.equal(p.message.getAttribute("aria-label"), "Message");
  assert.equal(p.reply.placeholder, "Your email, if you want a reply");
  assert.equal(p.reply.getAttribute("aria-label"), "Your email (optional)");
  assert.equal(d.sheet.querySelector(".feedback-check").textContent, " Include the error log. It contains no text from your documents.");
  assert.equal(p.preview.textContent, "See what will be sent");
  assert.equal(p.mail.textContent, "Or write an email to feedback@penvik.dk");
  answers.feedback_log = "";
  p.preview.click();
  await settle();
  assert.equal(p.log.textContent, "The log is empty.");
  p.message.value = "Hi";
  answers.send_feedback = () => new Promise(() => {});
  p.send.click();
  assert.equal(p.send.textContent, "Sending …");
});
