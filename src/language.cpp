/*
 * Keeps the one interface-language flag, atomic so that threads may share it; it starts as Danish.
 */
#include "language.h"

#include <atomic>

namespace penvik {
namespace {
std::atomic<bool> g_english{false};
}

bool ui_english() { return g_english.load(std::memory_order_relaxed); }
void set_ui_english(bool english) { g_english.store(english, std::memory_order_relaxed); }

}  // namespace penvik
