// The settings tab "synk": joining a sync server, the dry run before the
// first round, and once syncing runs its status, the delete brake, pairing
// codes, the log, the server's trash and disconnecting. All of it goes
// through the backend's sync commands; the panel keeps only what it shows.

import { uiLocale, uiText } from "../shared/i18n.js";
import { invoke as bridgeInvoke, listen as bridgeListen } from "../shared/ipc.js";
import { closeBanner, errorText, showBanner, showNotice } from "../shared/banner.js";
import { rememberFocusWithin } from "../shared/focus.js";
import { shownMessage } from "../shared/shownText.js";
import { twiceText } from "./sharing.js";
import { settingsGroup, settingsLink, settingsRow, settingsTabPanel } from "../shared/settingspanel.js";

export const TAB_ID = "synk";

/** The maker's own sync service, offered until the writer types another address. */
export const DEFAULT_SERVER = "https://synk.morvela.dk";

const SKIPPED_SHOWN = 5;
const TRASH_SHOWN = 100;

/** n, a blank and `one` when n is 1, else `many`. */
export function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

/** The dry run's answer as the lines shown under it, in the interface language. */
export function previewLines(preview) {
  const p = preview ?? {};
  const count = (key) => (Number.isFinite(p[key]) ? p[key] : 0);
  const lines = [];
  const same = count("same");
  const upload = count("upload");
  const download = count("download");
  const merge = count("merge");
  const deletions = count("deleteLocal") + count("deleteRemote");
  if (same) lines.push(uiText(`${plural(same, "fil er", "filer er")} ens begge steder.`, `${same} files are the same in both places.`));
  if (upload) lines.push(uiText(`${plural(upload, "fil", "filer")} sendes herfra.`, `${upload} files will be sent from here.`));
  if (download) lines.push(uiText(`${plural(download, "fil", "filer")} hentes fra serveren.`, `${download} files will be fetched.`));
  if (merge) {
    lines.push(
      uiText(
        `${plural(merge, "fil findes", "filer findes")} begge steder med forskelligt indhold. Din udgave bliver en kopi ved siden af, så intet går tabt.`,
        `${merge} files differ. Your version is kept as a copy next to it.`,
      ),
    );
  }
  if (deletions) lines.push(uiText(`${deletions} sletninger.`, `${deletions} deletions.`));
  const skipped = Array.isArray(p.skipped) ? p.skipped : [];
  for (const pair of skipped.slice(0, SKIPPED_SHOWN)) {
    const [name, reason] = Array.isArray(pair) ? pair : [String(pair), ""];
    lines.push(uiText(`Kommer ikke med: ${name}. ${reason}`, `Not synced: ${name}. ${reason}`));
  }
  if (skipped.length > SKIPPED_SHOWN) {
    const more = skipped.length - SKIPPED_SHOWN;
    lines.push(uiText(`… og ${more} filer mere, der ikke kan komme med.`, `… and ${more} more.`));
  }
  if (lines.length === 0) lines.push(uiText("Der er ingen tekster at synkronisere endnu.", "There is nothing to sync yet."));
  return lines;
}

function localDay(date) {
  const two = (n) => String(n).padStart(2, "0");
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}`;
}

/**
 * The time of the last round ("YYYY-MM-DD HH.MM", local): only the time when
 * it is today, else the day and short month for `locale`, then the time.
 */
export function formatLastSync(lastSync, now = new Date(), locale = uiLocale()) {
  const text = String(lastSync ?? "");
  const day = text.slice(0, 10);
  const time = text.slice(11);
  if (day === localDay(now)) return time;
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  if (!m) return text;
  const date = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return `${date.toLocaleDateString(locale, { day: "numeric", month: "short" })} ${time}`;
}

/** The shares that still work for their guests: not stopped and not expired at `now` (ms). */
export async function liveShares(invoke, now = Date.now()) {
  const list = await invoke("share_list");
  return (Array.isArray(list) ? list : []).filter(
    (s) => s && s.revoked !== true && Number(s.expires) * 1000 >= now,
  );
}

// A trash entry's name: the file's name without a text extension.
function trashName(path) {
  const last = String(path ?? "").split("/").pop();
  return last.replace(/\.(md|markdown|txt)$/i, "");
}

function trashFolders(path) {
  return String(path ?? "").split("/").slice(0, -1).filter(Boolean).join(" › ");
}

/**
 * The tab's panel. `options` (tests): doc, invoke, listen, showBanner,
 * closeBanner, showNotice, now (ms).
 */
export class SynkPanel {
  constructor(options = {}) {
    this.doc = options.doc ?? document;
    this.invoke = options.invoke ?? bridgeInvoke;
    this.banner = options.showBanner ?? ((message) => showBanner(message));
    this.closeBanner = options.closeBanner ?? ((id) => closeBanner(id));
    this.notice = options.showNotice ?? ((message) => showNotice(message));
    // The banner of the last failed status question: the settings mount
    // every tab at each open and save, and one such banner is enough.
    this.statusBanner = null;
    this.now = options.now ?? (() => Date.now());
    this.el = this.doc.createElement("div");
    this.el.className = "synk";
    this.status = null;
    this.preview = null;
    this.pairing = null;
    this.form = { server: DEFAULT_SERVER, name: null, code: "" };
    this.confirmDeletes = false;
    this.offAsk = null;
    this.trash = null;
    this.busy = false;
    this.showServer = false;
    // The owner key lives only in this field; it is kept across redraws so
    // that a connect that fails does not make the writer type it again.
    this.keyField = this.input("", "", { type: "password" });
    this.keyField.autocomplete = "off";
    const listen = options.listen ?? bridgeListen;
    listen("synk-status", (event) => {
      this.status = event?.payload ?? null;
      if (this.el.isConnected) this.render();
    });
  }

  /** The settings tab that shows this panel. */
  tab() {
    return { id: TAB_ID, label: uiText("Synkronisering", "Sync"), mount: (host) => this.mount(host) };
  }

  mount(host) {
    host.replaceChildren(this.el);
    return this.refresh();
  }

  async refresh() {
    try {
      this.status = await this.invoke("synk_status");
    } catch (err) {
      if (this.statusBanner !== null) this.closeBanner(this.statusBanner);
      this.statusBanner = this.banner(errorText(err));
    }
    this.render();
  }

  /** Runs one action unless another is under way; a failure goes to the banner. */
  async act(action) {
    if (this.busy) return;
    this.busy = true;
    this.render();
    try {
      await action();
    } catch (err) {
      this.banner(errorText(err));
    } finally {
      this.busy = false;
      this.render();
    }
  }

  render() {
    const keep = rememberFocusWithin(this.el);
    const s = this.status;
    let groups;
    if (!s || s.connected !== true) groups = this.connectForm();
    else if (s.started !== true) groups = this.previewView();
    else groups = this.statusView();
    const panel = settingsTabPanel(groups, this.doc);
    // The settings sheet's own container is the tab panel.
    panel.removeAttribute("role");
    this.el.replaceChildren(panel);
    keep();
  }

  // ---- pieces

  element(tag, className, text) {
    const el = this.doc.createElement(tag);
    if (className) el.className = className;
    if (text !== undefined) el.textContent = text;
    return el;
  }

  note(text) {
    return this.element("p", "st-note", text);
  }

  button(text, onClick, primary = false) {
    const b = this.element("button", primary ? "st-primary" : "", text);
    b.type = "button";
    b.addEventListener("click", onClick);
    return b;
  }

  actions(buttons) {
    const row = this.element("div", "st-actions");
    row.append(...buttons);
    return row;
  }

  input(label, value, options = {}) {
    const el = this.doc.createElement("input");
    el.type = options.type ?? "text";
    el.className = "st-input";
    el.spellcheck = false;
    el.setAttribute("spellcheck", "false");
    el.setAttribute("aria-label", label);
    el.value = value ?? "";
    if (options.placeholder) el.placeholder = options.placeholder;
    if (options.onInput) el.addEventListener("input", () => options.onInput(el.value));
    return el;
  }

  row(label, control, hint) {
    return settingsRow(label, control, hint ? { hint } : {}, this.doc);
  }

  // ---- not connected

  connectForm() {
    const t = uiText;
    const intro = settingsGroup(t("Dine tekster på flere computere", "Your texts on more than one computer"), [
      this.note(
        t(
          "Læg biblioteket i en mappe, som et synkroniseringsprogram holder ens på dine computere, fx Dropbox, Nextcloud eller Syncthing. Teksterne er almindelige filer, så programmet synkroniserer dem som alle andre. På den anden computer installerer du Penvik og tilføjer den samme mappe som bibliotek.",
          "Put your library in a folder that a sync program keeps the same on your computers, such as Dropbox, Nextcloud or Syncthing. The texts are ordinary files, so the program syncs them like any other. On the other computer, install Penvik and add the same folder as a library.",
        ),
      ),
      this.note(
        t(
          "Bliver en tekst ændret på en anden computer, mens den er åben her, spørger Penvik, før noget bliver overskrevet.",
          "If a text is changed on another computer while it is open here, Penvik asks before anything is overwritten.",
        ),
      ),
    ], this.doc);
    const title = t("Synkserver", "Sync server");
    if (!this.showServer && !this.busy) {
      const unfold = settingsLink(t("Forbind til en synkserver …", "Connect to a sync server …"), () => {
        this.showServer = true;
        this.render();
      }, this.doc);
      const row = this.row(
        unfold,
        null,
        t(
          "Kræver en parringskode fra en enhed, der allerede er forbundet, eller serverens ejernøgle.",
          "Needs a pairing code from a device that is already connected, or the server's owner key.",
        ),
      );
      return [intro, settingsGroup(title, [row], this.doc)];
    }
    const server = this.input(t("Serverens adresse", "Server address"), this.form.server, {
      onInput: (v) => (this.form.server = v),
    });
    const name = this.input(t("Enhedens navn", "Device name"), this.form.name ?? t("Pc", "PC"), {
      onInput: (v) => (this.form.name = v),
    });
    const code = this.input(t("Parringskode", "Pairing code"), this.form.code, {
      placeholder: "ABCD-EFGH",
      onInput: (v) => (this.form.code = v),
    });
    this.keyField.setAttribute("aria-label", t("Ejernøgle", "Owner key"));
    const connect = this.button(this.busy ? t("Forbinder …", "Connecting …") : t("Forbind", "Connect"), () => this.connect(), true);
    const cancel = this.button(t("Fortryd", "Cancel"), () => {
      this.showServer = false;
      this.keyField.value = "";
      this.render();
    });
    const rows = [
      this.note(
        t(
          "Med en synkserver kommer teksterne i Dokumenter også på telefonen og i browseren. Kun tekst og billeder i medier-mapper kommer med.",
          "With a sync server, your texts in Documents also reach the phone and the browser. Only text and images in media folders are included.",
        ),
      ),
      this.row(t("Serverens adresse", "Server address"), server),
      this.row(t("Enhedens navn", "Device name"), name, t("Står i navnet på en konfliktkopi.", "Used in the name of a conflict copy.")),
      this.row(t("Parringskode", "Pairing code"), code, t("Lav koden på en enhed, der allerede er forbundet.", "Create the code on a device that is already connected.")),
      this.row(t("Ejernøgle", "Owner key"), this.keyField, t("Kun til den første enhed.", "Only for the first device.")),
      this.row(null, this.actions([connect, cancel])),
    ];
    return [intro, settingsGroup(title, rows, this.doc)];
  }

  connect() {
    const t = uiText;
    return this.act(async () => {
      const code = String(this.form.code ?? "").trim();
      const admin = this.keyField.value.trim();
      const answer = await this.invoke("synk_connect", {
        server: this.form.server,
        name: this.form.name ?? t("Pc", "PC"),
        code: code === "" ? null : code,
        admin: admin === "" ? null : admin,
      });
      this.status = answer;
      this.keyField.value = "";
      this.form.code = "";
      this.showServer = false;
      this.preview = null;
    });
  }

  // ---- connected, not started

  previewView() {
    const t = uiText;
    const s = this.status;
    const server = s.server ?? "";
    const device = s.device ?? "";
    const root = s.root ?? "";
    const children = [
      this.note(t(`Forbundet til ${server} som »${device}«. Mappen er ${root}.`, `Connected to ${server} as "${device}". Folder: ${root}.`)),
      this.note(
        t(
          "Prøvekørslen tæller, hvad den første synkronisering vil gøre, uden at ændre noget. Den første synkronisering sletter aldrig. Den lægger kun sammen.",
          "The dry run counts what the first sync will do without changing anything. The first sync never deletes.",
        ),
      ),
    ];
    if (this.preview) for (const line of previewLines(this.preview)) children.push(this.note(line));
    const dryRun = this.button(
      this.busy && !this.preview ? t("Tæller …", "Counting …") : t("Lav en prøvekørsel", "Do a dry run"),
      () =>
        this.act(async () => {
          this.preview = await this.invoke("synk_preview");
        }),
    );
    const buttons = [dryRun];
    if (this.preview) {
      buttons.push(
        this.button(
          t("Start synkroniseringen", "Start syncing"),
          () =>
            this.act(async () => {
              this.status = await this.invoke("synk_start");
            }),
          true,
        ),
      );
    }
    children.push(this.row(null, this.actions(buttons)));
    return [settingsGroup(t("Før den første synkronisering", "Before the first sync"), children, this.doc), this.disconnectGroup()];
  }

  // ---- syncing

  statusText() {
    const s = this.status;
    if (s.running === true) return uiText("Synkroniserer …", "Syncing …");
    if (s.error) return String(s.error);
    if (s.lastSync) {
      const time = formatLastSync(s.lastSync, new Date(this.now()));
      return uiText(`Synkroniseret ${time}`, `Synced ${time}`);
    }
    return uiText("Venter på første runde.", "Waiting for the first round.");
  }

  // A call whose answer does not matter; only a failed call is told.
  fire(name) {
    Promise.resolve()
      .then(() => this.invoke(name))
      .catch((err) => this.banner(errorText(err)));
  }

  statusView() {
    const t = uiText;
    const s = this.status;
    const held = Number(s.heldDeletes) || 0;
    if (held === 0) this.confirmDeletes = false;
    const text = (value) => this.element("span", "", String(value ?? ""));
    const rows = [
      this.row(t("Status", "Status"), text(this.statusText())),
      this.row(t("Server", "Server"), text(s.server ?? "")),
      this.row(t("Enhed", "Device"), text(s.device)),
      this.row(t("Mappe", "Folder"), text(s.root)),
      this.row(null, this.button(t("Synkronisér nu", "Sync now"), () => this.fire("synk_now"))),
    ];
    if (held > 0) {
      const buttons = this.confirmDeletes
        ? [
            this.button(t("Ja, slet på alle enheder", "Yes, delete on all devices"), () => {
              // The next status from the service draws the panel again.
              this.confirmDeletes = false;
              this.fire("synk_allow_deletes");
            }),
            this.button(t("Fortryd", "Cancel"), () => {
              this.confirmDeletes = false;
              this.render();
            }),
          ]
        : [
            this.button(t("Slet dem", "Delete them"), () => {
              this.confirmDeletes = true;
              this.render();
            }),
          ];
      rows.push(
        this.row(
          t("Bremsen", "Brake"),
          this.actions(buttons),
          t(
            `${held} filer er slettet på én gang. Synkroniseringen holder sletningerne tilbage, til du siger ja. Var det en fejl, så hent filerne tilbage fra papirkurven først.`,
            `${held} files were deleted at once. The deletions wait until you confirm.`,
          ),
        ),
      );
    }
    // The texts a round found standing twice (while both are there), in the
    // interface language.
    const twice = Array.isArray(s.twice) ? s.twice : [];
    for (const pair of twice) {
      if (!Array.isArray(pair) || pair.length !== 2) continue;
      rows.push(this.row(t("To steder", "Twice"), text(shownMessage(twiceText({ renamed: String(pair[0]), newer: String(pair[1]) })))));
    }
    const groups = [settingsGroup(t("Synkronisering af Dokumenter", "Sync Documents"), rows, this.doc)];
    if (s.owner === true) groups.push(this.pairingGroup());
    const log = Array.isArray(s.log) ? s.log : [];
    let recent;
    if (log.length === 0) recent = this.note(t("Intet endnu.", "Nothing yet."));
    else {
      recent = this.element("ul", "st-log");
      // A line may name a file from outside: its hidden characters show.
      for (const line of log) recent.append(this.element("li", "", shownMessage(String(line))));
    }
    groups.push(settingsGroup(t("Sidst", "Recent"), [recent], this.doc));
    groups.push(this.trashGroup(), this.disconnectGroup());
    return groups;
  }

  pairingGroup() {
    const t = uiText;
    const control = this.element("span", "st-pairing");
    if (this.pairing) {
      control.append(this.element("strong", "", String(this.pairing.code ?? "")), this.doc.createTextNode(" "));
    }
    control.append(
      this.button(this.pairing ? t("Ny kode", "New code") : t("Lav en parringskode", "Create a pairing code"), () =>
        this.act(async () => {
          this.pairing = await this.invoke("synk_pairing_code");
        }),
      ),
    );
    return settingsGroup(t("Ny enhed", "New device"), [
      this.row(
        t("Parringskode", "Pairing code"),
        control,
        t("Tast koden på telefonen inden for ti minutter. Den virker én gang.", "Enter the code on the phone within ten minutes. It works once."),
      ),
    ], this.doc);
  }

  trashGroup() {
    const t = uiText;
    const show = this.button(this.trash ? t("Opdatér", "Refresh") : t("Vis papirkurven", "Show the trash"), () =>
      this.act(async () => {
        const list = await this.invoke("synk_trash");
        this.trash = Array.isArray(list) ? list : [];
      }),
    );
    const children = [
      this.row(
        null,
        show,
        t(
          "En tekst, der er slettet på en af enhederne, kan hentes tilbage i 30 dage. Derefter fjerner serveren den.",
          "A text deleted on any device can be brought back for 30 days. Then the server removes it.",
        ),
      ),
    ];
    if (this.trash && this.trash.length === 0) children.push(this.note(t("Papirkurven er tom.", "The trash is empty.")));
    else if (this.trash) {
      const list = this.element("ul", "st-trash");
      const when = (seconds) =>
        new Date(Number(seconds) * 1000).toLocaleString(uiLocale(), {
          day: "numeric",
          month: "short",
          hour: "2-digit",
          minute: "2-digit",
        });
      for (const item of this.trash.slice(0, TRASH_SHOWN)) {
        const name = trashName(item?.path);
        const deleted = t(`slettet ${when(item?.deleted)} på ${item?.device}`, `deleted ${when(item?.deleted)} on ${item?.device}`);
        const folders = trashFolders(item?.path);
        const li = this.element("li");
        li.append(
          this.element("div", "st-trash-name", name),
          this.element("div", "st-trash-meta", folders ? `${folders} · ${deleted}` : deleted),
          this.button(t("Hent tilbage", "Restore"), () =>
            this.act(async () => {
              await this.invoke("synk_restore", { item });
              this.trash = (this.trash ?? []).filter((e) => e !== item);
              this.notice(t(`»${name}« kommer tilbage ved næste synkronisering.`, `“${name}” comes back with the next sync.`));
            }),
          ),
        );
        list.append(li);
      }
      children.push(list);
      if (this.trash.length > TRASH_SHOWN) {
        const more = this.trash.length - TRASH_SHOWN;
        children.push(this.note(t(`… og ${more} mere.`, `… and ${more} more.`)));
      }
    }
    return settingsGroup(t("Papirkurv på serveren", "Trash on the server"), children, this.doc);
  }

  // ---- disconnecting

  async disconnect() {
    this.status = await this.invoke("synk_disconnect");
    this.preview = null;
    this.pairing = null;
    this.offAsk = null;
    // A later connection may be to another server: its trash is another.
    this.trash = null;
  }

  disconnectGroup() {
    const t = uiText;
    const label = t("Kobl enheden fra", "Disconnect this device");
    if (this.offAsk === null) {
      const off = this.button(t("Kobl fra", "Disconnect"), () =>
        this.act(async () => {
          if (this.status?.owner === true) {
            let live = 0;
            try {
              live = (await liveShares(this.invoke, this.now())).length;
            } catch {
              live = 0;
            }
            if (live > 0) {
              this.offAsk = live;
              return;
            }
          }
          await this.disconnect();
        }),
      );
      return settingsGroup(null, [
        this.row(label, off, t("Filerne på denne pc bliver liggende, og serveren beholder sin kopi.", "Files stay on this computer, and the server keeps its copy.")),
      ], this.doc);
    }
    const r = this.offAsk;
    const count = r === 1 ? t("1 deling virker", "1 share still works") : t(`${r} delinger virker`, `${r} shares still work`);
    const them = r === 1 ? t("den", "it") : t("dem", "them");
    const buttons = [
      this.button(t("Stop dem, og kobl fra", "Stop them and disconnect"), () =>
        this.act(async () => {
          const shares = await liveShares(this.invoke, this.now());
          for (const share of shares) await this.invoke("share_end", { id: share.id, delete: false });
          await this.disconnect();
        }),
      ),
      this.button(t("Kobl fra, og lad dem virke", "Disconnect and keep them"), () => this.act(() => this.disconnect())),
      this.button(t("Fortryd", "Cancel"), () => {
        this.offAsk = null;
        this.render();
      }),
    ];
    return settingsGroup(null, [
      this.row(
        label,
        this.actions(buttons),
        t(
          `${count} stadig for gæsterne. Kobler du fra, kan du først stoppe ${them} igen, når enheden er forbundet.`,
          `${count} for the guests. Once disconnected, you can only stop ${them} after connecting again.`,
        ),
      ),
    ], this.doc);
  }
}
