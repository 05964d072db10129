// Every command the interface calls is built: the names used in ui/ are
// collected from the source and looked up in the real dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "core/command.h"
#include "core/dispatch.h"

namespace penvik {
namespace {

namespace stdfs = std::filesystem;

// Commands the interface calls whose work is still open elsewhere. This list
// only shrinks: a command leaves it when its body is bound.
const std::set<std::string> kStillOpen = {
};

// The providers whose key commands the settings panel names as
// `${id}_set_key` / `${id}_clear_key`.
const char* const kKeyProviders[] = {"gemini", "mistral"};

// Command name -> the first file that calls it.
std::map<std::string, std::string> commands_called_by_the_interface() {
  const stdfs::path ui = stdfs::path(PENVIK_TEST_DATA) / ".." / ".." / "ui";
  const std::regex call(R"(invoke\(\s*["']([a-z_0-9]+)["'])");
  // A name built from a provider's id, as in `${p.id}_set_key`.
  const std::regex built(R"((?:invoke|run)\(\s*`\$\{[^}`]+\}([a-z_0-9]+)`)");
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(ui); it != stdfs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == "test" || name == "dist" || name == "node_modules")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->path().extension() != ".js") continue;
    std::ifstream in(it->path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    for (std::sregex_iterator m(source.begin(), source.end(), call), end; m != end; ++m) {
      out.emplace((*m)[1].str(), stdfs::relative(it->path(), ui).string());
    }
    for (std::sregex_iterator m(source.begin(), source.end(), built), end; m != end; ++m) {
      for (const char* id : kKeyProviders)
        out.emplace(id + (*m)[1].str(), stdfs::relative(it->path(), ui).string());
    }
  }
  return out;
}

TEST(InterfaceCommands, EveryCommandTheInterfaceCallsIsBuilt) {
  register_all_commands();
  const auto called = commands_called_by_the_interface();
  ASSERT_GT(called.size(), 10u) << "the scan found the interface's calls";
  for (const auto& [name, file] : called) {
    EXPECT_NE(find_command(name), nullptr) << name << " (called in " << file << ") is no command";
    const bool bound = find_bound_command(name) != nullptr;
    if (kStillOpen.contains(name)) {
      EXPECT_FALSE(bound) << name << " is built now: take it off the list";
    } else {
      EXPECT_TRUE(bound) << name << " (called in " << file << ") answers \"not available\"";
    }
  }
}

TEST(InterfaceCommands, TheOpenListNamesOnlyCommandsTheInterfaceCalls) {
  const auto called = commands_called_by_the_interface();
  for (const std::string& name : kStillOpen) {
    EXPECT_TRUE(called.contains(name)) << name << " is no longer called: take it off the list";
  }
}

}  // namespace
}  // namespace penvik
