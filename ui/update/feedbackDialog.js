// The dialog for writing to the maker: a message, an optional reply
// address and, if the user allows it, the end of the error log. It keeps
// nothing between openings.

import { uiText } from "../shared/i18n.js";
import { invoke as bridgeInvoke } from "../shared/ipc.js";
import { closeBanner, errorText, showBanner, showNotice } from "../shared/banner.js";
import { rememberFocus, trapTab } from "../shared/focus.js";
import { iconButton } from "../shared/icons.js";
import { CONTACT_ADDRESS } from "../shared/greeting.js";

const HIDE_AFTER_MS = 220;
const MESSAGE_LIMIT = 5000;
const MAIL_SUBJECT = "Penvik";

export function feedbackButtonTitle() {
  return uiText("Skriv til Morvela om fejl og ønsker", "Write to Morvela about bugs and wishes");
}

function element(doc, tag, className, text) {
  const el = doc.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

export class FeedbackDialog {
  constructor(options = {}) {
    const doc = options.doc ?? document;
    this.doc = doc;
    this.win = doc.defaultView;
    this.invoke = options.invoke ?? bridgeInvoke;
    this.banner = options.banner ?? { showBanner, showNotice, closeBanner };
    this.raf = options.raf ?? ((fn) => this.win.requestAnimationFrame(fn));
    this.setTimer = options.setTimeout ?? ((fn, ms) => this.win.setTimeout(fn, ms));
    this.clearTimer = options.clearTimeout ?? ((id) => this.win.clearTimeout(id));
    this.opened = false;
    this.giveBack = null;
    this.hideTimer = null;
    this.parts = null;

    const sheet = element(doc, "div", "settings feedback");
    sheet.setAttribute("role", "dialog");
    sheet.setAttribute("aria-modal", "true");
    sheet.hidden = true;
    sheet.addEventListener("keydown", (e) => this.onKey(e));
    sheet.addEventListener("mousedown", (e) => {
      if (e.target === sheet) this.close();
    });
    this.sheet = sheet;
    doc.body.append(sheet);
  }

  /** The foot row's button that opens the dialog. */
  button() {
    return iconButton("feedback", feedbackButtonTitle(), () => this.open(), this.doc);
  }

  isOpen() {
    return this.opened;
  }

  open() {
    if (!this.opened) this.giveBack = rememberFocus(this.doc);
    this.opened = true;
    if (this.hideTimer !== null) {
      this.clearTimer(this.hideTimer);
      this.hideTimer = null;
    }
    this.build();
    this.sheet.hidden = false;
    this.doc.body.classList.add("settings-open");
    this.parts.message.focus();
    this.raf(() => {
      if (this.opened) this.sheet.classList.add("open");
    });
  }

  close() {
    if (!this.opened) return;
    this.opened = false;
    this.doc.body.classList.remove("settings-open");
    const giveBack = this.giveBack;
    this.giveBack = null;
    if (giveBack) giveBack();
    this.sheet.classList.remove("open");
    this.hideTimer = this.setTimer(() => {
      this.hideTimer = null;
      if (!this.opened) this.sheet.hidden = true;
    }, HIDE_AFTER_MS);
  }

  onKey(e) {
    if (e.key === "Escape" && !e.ctrlKey && !e.altKey && !e.metaKey) {
      e.preventDefault();
      e.stopPropagation();
      this.close();
      return;
    }
    trapTab(this.sheet, e);
    e.stopPropagation();
  }

  build() {
    const doc = this.doc;
    const title = uiText("Skriv til Morvela", "Write to Morvela");
    this.sheet.setAttribute("aria-label", title);
    const box = element(doc, "div", "settings-box feedback-box");

    const head = element(doc, "div", "settings-head");
    head.append(element(doc, "span", "", title), iconButton("close", uiText("Luk (Esc)", "Close (Esc)"), () => this.close(), doc));

    const message = element(doc, "textarea", "feedback-message");
    message.maxLength = MESSAGE_LIMIT;
    message.placeholder = uiText("Hvad virker, hvad driller, og hvad mangler du?", "What works, what bugs you, and what are you missing?");
    message.setAttribute("aria-label", uiText("Besked", "Message"));

    const reply = element(doc, "input", "settings-name");
    reply.type = "email";
    reply.placeholder = uiText("Din mail, hvis du vil have svar", "Your email, if you want a reply");
    reply.setAttribute("aria-label", uiText("Din mail (valgfri)", "Your email (optional)"));

    const check = element(doc, "label", "feedback-check");
    const includeLog = element(doc, "input");
    includeLog.type = "checkbox";
    includeLog.checked = false;
    check.append(
      includeLog,
      uiText(
        " Send fejlloggen med. Den indeholder ingen tekst fra dine dokumenter.",
        " Include the error log. It contains no text from your documents.",
      ),
    );

    const preview = element(doc, "button", "settings-link", uiText("Se, hvad der sendes", "See what will be sent"));
    preview.type = "button";
    const log = element(doc, "pre", "settings-licenses");
    log.hidden = true;
    preview.addEventListener("click", () => this.togglePreview());

    const actions = element(doc, "div", "feedback-actions");
    const mail = element(doc, "button", "settings-link", uiText("Eller skriv en mail til ", "Or write an email to ") + CONTACT_ADDRESS);
    mail.type = "button";
    mail.addEventListener("click", () => this.mailInstead());
    const send = element(doc, "button", "feedback-send", uiText("Send", "Send"));
    send.type = "button";
    send.addEventListener("click", () => this.send());
    actions.append(mail, send);

    box.append(head, message, reply, check, preview, log, actions);
    this.sheet.replaceChildren(box);
    this.parts = { message, reply, includeLog, preview, log, mail, send };
  }

  async togglePreview() {
    const parts = this.parts;
    if (!parts.log.hidden) {
      parts.log.hidden = true;
      return;
    }
    // Fetched each time it is shown: the log goes on growing while the dialog is open.
    let text;
    try {
      text = await this.invoke("feedback_log");
    } catch (err) {
      this.banner.showBanner(errorText(err));
      return;
    }
    parts.log.textContent = typeof text === "string" && text !== "" ? text : uiText("Loggen er tom.", "The log is empty.");
    parts.log.hidden = false;
  }

  async send() {
    const { message, reply, includeLog, send } = this.parts;
    if (send.disabled) return;
    send.disabled = true;
    send.textContent = uiText("Sender …", "Sending …");
    try {
      await this.invoke("send_feedback", { message: message.value, replyTo: reply.value, includeLog: includeLog.checked });
    } catch (err) {
      send.disabled = false;
      send.textContent = uiText("Send", "Send");
      this.showSendFailure(errorText(err));
      return;
    }
    this.close();
    this.banner.showNotice(uiText("Tak. Beskeden er sendt.", "Thanks. Your message has been sent."));
  }

  showSendFailure(text) {
    const id = this.banner.showBanner(text, [
      { label: uiText("Skriv en mail i stedet", "Write an email instead"), run: () => this.writeMail() },
      { label: uiText("OK", "OK"), run: () => this.banner.closeBanner(id) },
    ]);
  }

  async writeMail() {
    try {
      await this.invoke("write_feedback_mail", { subject: MAIL_SUBJECT });
    } catch (err) {
      this.banner.showBanner(errorText(err));
    }
  }

  async mailInstead() {
    await this.writeMail();
    this.close();
  }
}
