// Quiet mode ("Ro på") of a text window: full screen with only the text, and
// the Wi-Fi button that lets the writer keep the network off meanwhile.
import { iconSvg } from "../shared/icons.js";
import { uiText } from "../shared/i18n.js";

// While one of these is open, Escape belongs to it, not to quiet mode.
const ESCAPE_OWNERS = [".cm-panels", ".menu", "#overlay:not([hidden])", ".settings:not([hidden])", ".keys"];

/**
 * parts: document, invoke, listen, notify(text), settings { current(), patch(changes),
 * onChange(listener) }, closePanels(), view() -> the editor view or null.
 */
export function createQuietMode(parts) {
  const { document, invoke, listen, notify, settings, closePanels, view } = parts;
  const body = document.body;
  const button = document.createElement("button");
  button.id = "ro-wifi";
  button.type = "button";
  body.append(button);

  const isOn = () => body.classList.contains("ro");
  const wifiOff = () => !!settings.current()?.roWifi;

  function refocus() {
    const v = view();
    if (!v) return;
    v.requestMeasure();
    v.focus();
  }

  function set(on) {
    body.classList.toggle("ro", on);
    body.classList.toggle("fullscreen", on);
    body.classList.remove("ro-typing");
    closePanels();
    invoke("ro_set", { on }).catch(() => {});
    if (on) notify(uiText("Ro på. Esc bringer det hele tilbage.", "Quiet mode. Esc brings everything back."));
    refocus();
  }

  function updateButton() {
    const off = wifiOff();
    button.innerHTML = iconSvg(off ? "wifiOff" : "wifi");
    const label = off
      ? uiText("Wifi er slukket i Ro på. Klik for at tænde det igen.", "Wi-Fi is off in Quiet mode. Click to turn it back on.")
      : uiText("Sluk wifi, mens Ro på er slået til", "Turn off Wi-Fi while Quiet mode is on");
    button.title = label;
    button.setAttribute("aria-label", label);
    button.setAttribute("aria-pressed", off ? "true" : "false");
  }

  async function clickWifi() {
    const off = !wifiOff();
    try {
      await settings.patch({ roWifi: off });
    } catch (err) {
      notify(typeof err === "string" ? err : String(err?.message ?? err));
    }
    if (isOn()) invoke("ro_wifi", { off }).catch(() => {});
    updateButton();
    notify(off ? uiText("Wifi er slukket, til du går ud af Ro på.", "Wi-Fi is off until you leave Quiet mode.") : uiText("Wifi er tændt igen.", "Wi-Fi is back on."));
    refocus();
  }

  button.addEventListener("click", () => {
    clickWifi();
  });
  // The pointer hides while the writer types, and comes back with the mouse.
  document.addEventListener(
    "keydown",
    (e) => {
      if (!isOn() || e.ctrlKey || e.altKey || e.metaKey) return;
      const v = view();
      if (!v || !v.dom.contains(e.target)) return;
      if (e.key.length === 1 || e.key === "Enter" || e.key === "Backspace") body.classList.add("ro-typing");
    },
    true,
  );
  document.addEventListener("mousemove", () => body.classList.remove("ro-typing"), { passive: true });
  // Leaving first switches Wi-Fi back on before the window goes.
  listen("close-requested", () => {
    if (isOn()) set(false);
  });
  settings.onChange(updateButton);
  updateButton();

  return {
    isOn,
    set,
    toggle: () => set(!isOn()),
    // Whether Escape should leave quiet mode now.
    escapeLeaves: () => isOn() && !ESCAPE_OWNERS.some((selector) => document.querySelector(selector)),
    updateButton,
  };
}
