// The one way the interface asks which language-model providers are ready.

import { invoke as bridgeInvoke } from "./ipc.js";

/** Invokes "ai_status" with `refresh` (false when left out); the promise as it comes. */
export function askAiStatus(refresh = false, invoke = bridgeInvoke) {
  return invoke("ai_status", { refresh: refresh === true });
}
