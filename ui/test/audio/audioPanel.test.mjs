// Dates of unsaved transcripts are shown in local time; the test pins it.
process.env.TZ = "UTC";

import { test } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { AudioPanel, audioLink, clockText, createAudioTab, playbackSource, progressText, readRecoveryLine } from "../../audio/audioPanel.js";

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};

const line = (fields) => `<!-- kx:lyd ${JSON.stringify(fields)} -->`;
const X_LINE = line({ audio: "x.mp3", complete: true, duration: 120, version: 1 });

test("the recovery line: invalid lines are skipped for a later valid one; lines in fenced code are not read", () => {
  const valid = { audio: "ok.mp3", complete: false, duration: 30.5, version: 1 };
  for (const bad of [
    { ...valid, version: 2 },
    { ...valid, audio: "c:ok.mp3" },
    { ...valid, audio: "a/ok.mp3" },
    { ...valid, duration: 0 },
    { audio: "ok.mp3", duration: 30.5, version: 1 },
  ]) {
    const text = `# T\n\n${line(bad)}\n\nTekst\n${line(valid)}\n`;
    assert.deepEqual(readRecoveryLine(text), valid, JSON.stringify(bad));
  }
  assert.equal(readRecoveryLine("<!-- kx:lyd {not json} -->\n"), null);
  // The JSON may span lines.
  assert.equal(readRecoveryLine('<!-- kx:lyd {"audio": "a.wav",\n "complete": true, "duration": 5, "version": 1} -->').audio, "a.wav");
  assert.equal(readRecoveryLine("```\n" + X_LINE + "\n```\n"), null);
  assert.equal(readRecoveryLine("```\n" + X_LINE + "\n```\n" + line(valid)).audio, "ok.mp3");
});

test("audio links: the name is decoded and checked, the time limited to six hours", () => {
  const cases = [
    ["x.mp3#t=119.5", { name: "x.mp3", seconds: 119.5 }],
    ["Interview%202.m4a#t=3", { name: "Interview 2.m4a", seconds: 3 }],
    ["x.mp3#t=21600", { name: "x.mp3", seconds: 21600 }],
    ["bad%E0.mp3#t=3", null],
    ["a/b.mp3#t=3", null],
    ["a%2Fb.mp3#t=3", null],
    ["c%3Ax.mp3#t=3", null],
    ["x.mp3#t=abc", null],
    ["x.mp3#t=21601", null],
    ["x.mp3", null],
  ];
  for (const [target, want] of cases) assert.deepEqual(audioLink(target), want, target);
});

test("the clock and the progress texts", () => {
  assert.equal(clockText(0), "0:00");
  assert.equal(clockText(9999), "0:09");
  assert.equal(clockText(61000), "1:01");
  assert.equal(clockText(3725000), "62:05");
  assert.equal(progressText({ done: 1, total: 3, waitSeconds: 0 }), "1 af 3 lyddele klar · 33 procent");
  assert.equal(progressText({ done: 3, total: 3, waitSeconds: 0 }), "3 af 3 lyddele klar · 100 procent");
  assert.equal(
    progressText({ done: 2, total: 5, waitSeconds: 30 }),
    "Venter på Gemini. Pausen varer op til 30 sekunder før næste forsøg. 2 af 5 lyddele er klar.",
  );
});

// A test's own channel: records go to the panel through `send`.
class FakeChannel {
  static all = [];
  constructor(onmessage) {
    this.onmessage = onmessage;
    FakeChannel.all.push(this);
  }
  send(record) {
    this.onmessage(record);
  }
  close() {}
}

const ADDRESS = "http://127.0.0.1:40123/0123456789abcdef0123456789abcdef/audio.wav";
const PREPARED = { id: "j1", name: "x.mp3", duration: 120, playbackPath: "/data/audio-jobs/j1/audio.wav", playbackAddress: ADDRESS, stamp: "ab" };

/**
 * A panel over a fake bridge: `answers` maps a command to its answer or a
 * function of its arguments (which may throw or return a promise). `text`
 * and `path` are the window's open text.
 */
function makePanel(answers = {}, { text = "", path = "/t/x.transskription.md", open } = {}) {
  const dom = new JSDOM("<!doctype html><body><div id=body></div></body>");
  const doc = dom.window.document;
  const calls = [];
  const banners = [];
  const win = { text, path };
  const defaults = {
    audio_recoveries: [],
    audio_support: { provider: "gemini", ready: true, detail: "Lyden sendes til Gemini." },
    ai_status: { chosen: "gemini", providers: [{ id: "gemini", name: "Gemini" }] },
    audio_tools_ready: true,
    audio_prepare: PREPARED,
    close_audio: null,
  };
  const all = { ...defaults, ...answers };
  const panel = new AudioPanel(
    {
      view: () => ({ state: { doc: { toString: () => win.text } } }),
      path: () => win.path,
      open: open ?? (async (p) => void (win.path = p)),
    },
    {
      invoke: async (name, args) => {
        calls.push([name, args]);
        const answer = all[name];
        return typeof answer === "function" ? answer(args) : answer;
      },
      Channel: FakeChannel,
      showBanner: (message, actions = []) => {
        banners.push({ message, actions });
        return banners.length;
      },
      hideBanner() {},
      shown: () => true,
      document: doc,
      window: dom.window,
      timers: { setInterval: () => 1, clearInterval() {} },
    },
  );
  const player = { time: null, plays: 0, pauses: 0 };
  Object.defineProperty(panel.player, "currentTime", { set: (v) => (player.time = v), get: () => player.time ?? 0 });
  panel.player.play = () => void player.plays++;
  panel.player.pause = () => void player.pauses++;
  panel.player.load = () => {};
  const body = doc.getElementById("body");
  body.dataset.tab = "lyd";
  panel.render(body);
  const button = (label) => [...body.querySelectorAll("button")].find((b) => b.textContent === label) ?? null;
  const names = () => calls.map(([n]) => n);
  return { panel, calls, names, banners, win, body, player, button, doc };
}

test("the player reads only the loopback address the backend gave", () => {
  assert.equal(playbackSource(PREPARED), ADDRESS);
  for (const bad of [
    undefined,
    "",
    "asset://localhost/%2Fdata%2Faudio-jobs%2Fj1%2Faudio.wav",
    "http://localhost:40123/0123456789abcdef0123456789abcdef/audio.wav",
    "https://127.0.0.1:40123/0123456789abcdef0123456789abcdef/audio.wav",
    "http://127.0.0.1.example.org:40123/0123456789abcdef0123456789abcdef/audio.wav",
    "http://127.0.0.1:40123/0123/audio.wav",
    "http://127.0.0.1:40123/0123456789abcdef0123456789abcdef/../x.wav",
    "http://127.0.0.1:40123/0123456789abcdef0123456789abcdef/audio.wav?x=1",
    "javascript:alert(1)",
  ]) {
    assert.equal(playbackSource({ ...PREPARED, playbackAddress: bad }), null, String(bad));
  }
});

test("without a playback address the recording still transcribes, and the writer is told it cannot play", async () => {
  const t = makePanel({ pick_audio: "j1", audio_prepare: { ...PREPARED, playbackAddress: "" } });
  await settle();
  await t.panel.pick();
  assert.equal(t.panel.player.hasAttribute("src"), false);
  assert.deepEqual(
    t.banners.map((b) => b.message),
    ["Lyden kunne ikke afspilles. Prøv at åbne optagelsen igen."],
  );
  assert.equal(t.button("Transskriber").disabled, false);
});

test("a time link plays the open transcript's recording from that second, and nothing else does", async () => {
  const t = makePanel({ transcript_audio: "j1" }, { text: `${X_LINE}\n\n[0:02](x.mp3#t=2) Hej` });
  await settle();
  await t.panel.seek("x.mp3", 121);
  await t.panel.seek("y.mp3", 5);
  assert.equal(t.names().includes("transcript_audio"), false);
  assert.equal(t.player.plays, 0);

  await t.panel.seek("x.mp3", 119.5);
  assert.deepEqual(t.calls.find(([n]) => n === "transcript_audio")[1], { doc: "/t/x.transskription.md", name: "x.mp3" });
  assert.equal(t.player.time, 119.5);
  assert.equal(t.player.plays, 1);
  assert.equal(t.panel.player.getAttribute("src"), ADDRESS);
  assert.equal(t.panel.busy, false);

  // The recording is held now: a second link only moves the player.
  await t.panel.seek("x.mp3", 3);
  assert.equal(t.names().filter((n) => n === "transcript_audio").length, 1);
  assert.equal(t.player.time, 3);

  // Without an open text nothing happens.
  t.win.path = null;
  await t.panel.seek("x.mp3", 4);
  assert.equal(t.player.time, 3);
});

test("the tab's link entry decodes the name and leaves undecodable ones alone", async () => {
  const dom = new JSDOM("<!doctype html><body></body>");
  const plays = [];
  Object.assign(dom.window.HTMLMediaElement.prototype, { pause() {}, load() {}, play: () => plays.push(1) });
  const calls = [];
  let shown = 0;
  const tab = createAudioTab({
    view: () => ({ state: { doc: { toString: () => line({ audio: "Interview 2.m4a", complete: true, duration: 60, version: 1 }) } } }),
    path: () => "/t/i.md",
    open: async () => {},
    show: () => shown++,
    invoke: async (name, args) => {
      calls.push([name, args]);
      return { transcript_audio: "j2", audio_prepare: { ...PREPARED, name: "Interview 2.m4a" }, audio_recoveries: [] }[name] ?? null;
    },
    Channel: FakeChannel,
    showBanner: () => 1,
    shown: () => false,
    document: dom.window.document,
    window: dom.window,
    timers: { setInterval: () => 1, clearInterval() {} },
  });
  assert.equal(tab.canLeave(), true);
  await tab.seek("bad%E0.m4a", 3);
  assert.equal(tab.panel, null);
  assert.equal(shown, 0);
  await tab.seek("Interview%202.m4a", 3);
  assert.equal(shown, 1);
  assert.deepEqual(calls.find(([n]) => n === "transcript_audio")[1], { doc: "/t/i.md", name: "Interview 2.m4a" });
  assert.equal(plays.length, 1);
});

// A panel with a prepared recording and a transcription held open by the test.
async function transcribing(answers = {}, options = {}) {
  let finish;
  const t = makePanel(
    {
      pick_audio: "j1",
      audio_transcribe: () => new Promise((resolve, reject) => (finish = { resolve, reject })),
      audio_cancel: null,
      ...answers,
    },
    options,
  );
  await t.panel.pick();
  assert.equal(t.panel.info.name, "x.mp3");
  const running = t.panel.transcribe();
  await settle();
  return { ...t, running, finish: () => finish, channel: FakeChannel.all.at(-1) };
}

test("while transcribing: progress counts, Stop, and the refusals of pick, close and leave", async () => {
  const t = await transcribing();
  assert.equal(t.panel.phase, "transcribe");
  assert.equal(t.body.querySelector("progress").hasAttribute("value"), false);
  t.channel.send({ done: 1, total: 3, waitSeconds: 0, retry: 0 });
  assert.equal(t.panel.partial, true);
  assert.equal(t.body.querySelector("[role=status]").textContent, "1 af 3 lyddele klar · 33 procent");
  assert.equal(t.body.querySelector("progress").value, 1);
  assert.equal(t.body.querySelector("progress").max, 3);
  assert.match(t.body.querySelector(".audio-elapsed").textContent, /^Tid: 0:0\d$/);
  // The language is fixed once segments exist; the speed is not.
  const [speed, language] = t.body.querySelectorAll("select");
  assert.deepEqual([speed.disabled, language.disabled], [false, true]);

  assert.equal(t.panel.canLeave(), false);
  assert.equal(t.banners.at(-1).message, "Stop lydjobbet og gem de færdige dele, før du afslutter.");
  await t.panel.pick();
  assert.equal(t.banners.at(-1).message, "Gem de færdige lyddele, før du vælger en ny optagelse.");
  t.panel.close();
  assert.equal(t.banners.at(-1).message, "Gem de færdige lyddele, før du lukker optagelsen.");
  assert.equal(t.panel.id, "j1");

  t.button("Stop").click();
  await settle();
  assert.deepEqual(t.calls.at(-1), ["audio_cancel", { id: "j1" }]);
  assert.equal(t.body.querySelector("[role=status]").textContent, "Stopper. Venter på det aktuelle svar …");

  t.finish().resolve(`${line({ audio: "x.mp3", complete: false, duration: 120, version: 1 })}\n\nDel 1\n`);
  await t.running;
  assert.equal(t.panel.busy, false);
  assert.equal(t.panel.complete, false);
  assert.equal(t.body.querySelector("[role=status]").textContent, "Transskriptionen er stoppet. Gem de færdige dele, eller fortsæt.");
  assert.ok(t.button("Fortsæt transskription"));
  assert.ok(t.button("Gem og ret teksten"));
  // Records that come after the phase ended are ignored.
  t.channel.send({ done: 2, total: 3, waitSeconds: 0, retry: 0 });
  assert.equal(t.panel.progress.done, 1);
});

test("a failed transcription shows the backend's message; records of an earlier job are ignored", async () => {
  const t = await transcribing();
  const first = t.channel;
  t.finish().reject("Gemini svarede ikke.");
  await t.running;
  assert.equal(t.panel.partial, false);
  assert.equal(t.body.querySelector("[role=status]").textContent, "Gemini svarede ikke.");

  // Another recording, and a transcription of it that is running.
  t.panel.close();
  await t.panel.prepare("j2");
  const running = t.panel.transcribe();
  await settle();
  first.send({ done: 2, total: 2, waitSeconds: 0, retry: 0 });
  assert.equal(t.panel.progress, null);
  assert.equal(t.panel.partial, false);
  FakeChannel.all.at(-1).send({ done: 1, total: 4, waitSeconds: 0, retry: 0 });
  assert.equal(t.panel.progress.done, 1);
  t.finish().resolve(`${line({ audio: "x.mp3", complete: true, duration: 120, version: 1 })}\n\nAlt\n`);
  await running;
  assert.equal(t.panel.complete, true);
  assert.equal(t.button("Fortsæt transskription").disabled, true);
});

test("a save whose text did not open: Save and edit opens the same path again, Save elsewhere asks anew", async () => {
  let opens = 0;
  const saved = [];
  const t = await transcribing(
    {
      save_transcript: (args) => {
        saved.push(args);
        return args.elsewhere ? "/andet/x.transskription.md" : "/lyd/x.transskription.md";
      },
    },
    {
      // The first open fails silently: the window keeps its text.
      open: async (p) => {
        opens++;
        if (opens > 1) t.win.path = p;
      },
    },
  );
  t.finish().resolve(`${line({ audio: "x.mp3", complete: true, duration: 120, version: 1 })}\n\nAlt\n`);
  await t.running;
  await t.panel.save(false);
  assert.deepEqual(saved, [{ id: "j1", elsewhere: false }]);
  assert.equal(t.panel.saveFailed, true);
  assert.equal(t.panel.savedPath, "/lyd/x.transskription.md");
  assert.equal(t.body.querySelector("[role=status]").textContent, "Teksten er gemt, men kunne ikke åbnes her. Prøv igen med Gem og ret teksten.");
  assert.ok(t.button("Gem et andet sted …"));

  // A path differing only in case is another file here.
  t.win.path = "/LYD/x.transskription.md";
  t.button("Gem og ret teksten").click();
  await settle();
  assert.equal(saved.length, 1);
  assert.equal(t.win.path, "/lyd/x.transskription.md");
  assert.equal(t.panel.partial, false);
  assert.equal(t.panel.openedPath, "/lyd/x.transskription.md");
  assert.equal(t.body.querySelector("[role=status]").textContent, "Teksten er gemt og åben til rettelser.");
  assert.equal(t.panel.canLeave(), true);
});

test("Save elsewhere calls the save again with elsewhere set", async () => {
  const saved = [];
  const t = await transcribing({
    save_transcript: (args) => {
      saved.push(args);
      return args.elsewhere ? "/andet/x.md" : "/lyd/x.md";
    },
  }, { open: async () => {} });
  t.finish().resolve(`${line({ audio: "x.mp3", complete: false, duration: 120, version: 1 })}\n`);
  await t.running;
  await t.panel.save(false);
  t.win.open = null;
  t.button("Gem et andet sted …").click();
  await settle();
  assert.deepEqual(saved, [
    { id: "j1", elsewhere: false },
    { id: "j1", elsewhere: true },
  ]);
  assert.equal(t.panel.savedPath, "/andet/x.md");
});

test("discarding asks first, then closes the recording", async () => {
  const t = await transcribing({ audio_discard: null });
  t.finish().resolve(`${line({ audio: "x.mp3", complete: false, duration: 120, version: 1 })}\n`);
  await t.running;
  t.button("Kassér transskription …").click();
  assert.equal(t.banners.at(-1).message, "Kassér den ugemte transskription? Optagelsen bliver liggende.");
  assert.equal(t.names().includes("audio_discard"), false);
  t.banners.at(-1).actions[0].run();
  await settle();
  assert.deepEqual(t.calls.filter(([n]) => n === "audio_discard" || n === "close_audio").map(([n, a]) => [n, a.id]), [
    ["audio_discard", "j1"],
    ["close_audio", "j1"],
  ]);
  assert.equal(t.panel.id, null);
  assert.ok(t.button("Vælg optagelse …"));
});

test("unsaved transcripts: the time of the id, saving and deleting", async () => {
  let ids = ["77-0-1", "77-1700000000000-2"];
  const t = makePanel({
    audio_recoveries: () => ids,
    audio_recover: "/lyd/gendannet.md",
    audio_forget_recovery: (args) => void (ids = ids.filter((id) => id !== args.id)),
  });
  await settle();
  assert.equal(t.body.querySelector(".audio-recoveries summary").textContent, "Ugemte transskriptioner (2)");
  // Opened, it stays open when an answer draws the panel anew.
  assert.equal(t.body.querySelector(".audio-recoveries").open, false);
  t.body.querySelector(".audio-recoveries").open = true;
  // Drawn anew before the toggle event has come, and again after it.
  t.panel.refresh();
  assert.equal(t.body.querySelector(".audio-recoveries").open, true);
  await settle();
  t.panel.refresh();
  assert.equal(t.body.querySelector(".audio-recoveries").open, true);
  const rows = [...t.body.querySelectorAll(".audio-recoveries [data-id]")];
  assert.equal(rows[0].querySelector(".audio-recovery-time").textContent, "01.01.1970, 00.00");
  t.button("Gem …").click();
  await settle();
  assert.deepEqual(t.calls.find(([n]) => n === "audio_recover")[1], { id: "77-0-1" });
  assert.equal(t.win.path, "/lyd/gendannet.md");
  rows[1].querySelector(".settings-link").click();
  assert.match(t.banners.at(-1).message, /^Slet den ugemte transskription fra .+\? Den kan ikke hentes tilbage\.$/);
  await t.banners.at(-1).actions[0].run();
  await settle();
  assert.equal(t.body.querySelector(".audio-recoveries summary").textContent, "Ugemte transskriptioner (1)");
});

test("the empty panel: the service by name, the recording of the open transcript, missing FFmpeg", async () => {
  let installed = false;
  const t = makePanel({ audio_tools_ready: () => installed }, { text: `${X_LINE}\n` });
  await settle();
  // Without FFmpeg: the install text and "Prøv igen", nothing that needs it.
  assert.ok(t.body.textContent.includes("FFmpeg mangler."));
  assert.ok(t.body.textContent.includes("Installér pakken ffmpeg med din pakkehåndtering."));
  for (const label of ["Vælg optagelse …", "Åbn optagelsen", "Vælg FFmpeg …"]) assert.equal(t.button(label), null, label);
  assert.equal(t.body.querySelector(".audio-lead"), null);
  assert.equal(t.calls.some(([n]) => n === "pick_audio_tools"), false);
  t.button("Prøv igen").click();
  await settle();
  assert.ok(t.body.textContent.includes("FFmpeg mangler."), "still missing");
  assert.equal(t.button("Vælg optagelse …"), null);
  installed = true;
  t.button("Prøv igen").click();
  await settle();
  assert.equal(t.body.textContent.includes("FFmpeg mangler."), false);
  assert.equal(t.button("Prøv igen"), null);
  assert.equal(t.body.querySelector(".audio-lead").textContent, "Vælg en optagelse, så skriver Gemini den ud.");
  assert.ok(t.button("Vælg optagelse …"));
  assert.ok(t.button("Åbn optagelsen"));
  assert.equal(t.panel.player.hidden, true);

  const failing = makePanel({ audio_support: { provider: "claude", ready: false, detail: "Ikke afprøvet." }, ai_status: () => Promise.reject("nej") });
  await settle();
  assert.equal(failing.body.querySelector(".audio-lead").textContent, "Vælg en optagelse for at høre den her.", "no promise of a transcript it cannot make");
  assert.equal(failing.body.querySelector(".audio-note").textContent, "Ikke afprøvet.");
});

test("a failed preparation shows its message and checks the tools again", async () => {
  const t = makePanel({ pick_audio: "j1", audio_prepare: () => Promise.reject("Optagelsen kunne ikke læses.") });
  await settle();
  const checks = t.names().filter((n) => n === "audio_tools_ready").length;
  await t.panel.pick();
  await settle();
  assert.equal(t.body.querySelector("[role=status]").textContent, "Optagelsen kunne ikke læses.");
  assert.equal(t.names().filter((n) => n === "audio_tools_ready").length, checks + 1);
  assert.equal(t.panel.busy, false);
});
