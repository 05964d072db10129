// The web process extension collects the page's garbage while the writer
// pauses (webext/collector.h) and reports each collection, and each time it
// hands the C heap's free pages back, to its window; here the reports are
// kept per window, for the test commands. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace penvik {

// Once per webview, right after it is made.
void install_page_memory_watch(WebKitWebView* view, const char* label);

// KX_TEST: "test_page_collections" ({label}): how many collections the
// window's page has had, and the last one's memory before and after (MB)
// and length (ms). "test_page_trims" ({label}): the same for the releases
// of the C heap's free pages.
void register_page_memory_test_commands();

}  // namespace penvik
