// What both note pages do with the settings before they draw: the theme (the
// shared page settings) and the writing font as --skrift, again after every
// "settings-changed".

import { startPageSettings } from "../shared/pagesettings.js";
import { currentSettings, onSettings } from "../shared/settings.js";
import { editorFontStack } from "../shared/theme.js";

export async function startNotePageSettings({ document, invoke, listen }) {
  const setFont = (record) => document.documentElement.style.setProperty("--skrift", editorFontStack(record?.font));
  onSettings(setFont);
  await startPageSettings({ invoke, listen });
  let record = null;
  try {
    record = currentSettings();
  } catch {
    // the settings could not be read: the default font
  }
  setFont(record);
}
