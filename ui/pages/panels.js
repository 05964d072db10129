// The side panels' and the settings' modules, loaded by the text page after
// its first frame: the text shows without waiting for them.
export { createToolPanel } from "./tools.js";
export { OutlineView } from "./outlineView.js";
export { createClippingsTab } from "./clippings.js";
export { createFootnotesTab } from "./footnotes.js";
export { SourcesPanel } from "../commands/sources.js";
export { CommandsPanel, TAB_ID as COMMANDS_TAB } from "../commands/panel.js";
export { createAudioTab, TAB_ID as AUDIO_TAB } from "../audio/audioPanel.js";
export { createAssistantTab, TAB_ID as ASSISTANT_TAB } from "../assistant/tab.js";
export { VersionsTab } from "../history/versions.js";
export { LibraryPanel, WARM_DELAY_MS } from "../library/panel.js";
export { createLanguageTab, setPrecisePanel } from "../spelling/languageTab.js";
export { mountPrecisePanel } from "../spelling/praecisPanel.js";
export { SettingsPanel } from "../shared/settingspanel.js";
export { SynkPanel } from "../sync/synkPanel.js";
export { SharesTab, TAB_ID as SHARES_TAB } from "../sync/sharesTab.js";
export { createUpdateLine } from "../update/updateLine.js";
export { FeedbackDialog } from "../update/feedbackDialog.js";
