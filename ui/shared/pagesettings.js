// What every page but the text page does with the settings: fetch them once,
// show their theme, and follow "settings-changed".

import { applyTheme, configureTheme, themeSetting } from "./theme.js";
import { fetchSettings, onSettings, refetchSettings } from "./settings.js";

export async function startPageSettings({ invoke, listen }) {
  configureTheme({ invoke });
  onSettings((record) => applyTheme(themeSetting(record)));
  listen("settings-changed", () => refetchSettings().catch(() => {}));
  try {
    applyTheme(themeSetting(await fetchSettings()));
  } catch {
    applyTheme("lys");
  }
}
