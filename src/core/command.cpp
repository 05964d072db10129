#include "core/command.h"

#include <mutex>
#include <unordered_map>

namespace penvik {
namespace {
struct Bindings {
  std::mutex mutex;
  std::unordered_map<std::string, CommandHandler> map;
};
Bindings& bindings() {
  static Bindings b;
  return b;
}
}  // namespace

void bind_command(std::string_view name, CommandHandler handler) {
  auto& b = bindings();
  std::lock_guard lock(b.mutex);
  b.map[std::string(name)] = std::move(handler);
}

const CommandHandler* find_bound_command(std::string_view name) {
  auto& b = bindings();
  std::lock_guard lock(b.mutex);
  auto it = b.map.find(std::string(name));
  // Bindings are made at start-up and never removed, so the pointer stays valid.
  return it == b.map.end() ? nullptr : &it->second;
}

}  // namespace penvik
