// The program's built-in configuration for the webview shell: product, the
// main window's record, the content security policy and the asset table.
// Fixed at build time; built once at start and read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/assets.h"

namespace penvik {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowSettings {
  std::string label;
  std::string page;  // key in the asset table without the leading "/"
  std::string title;
  double width = 800, height = 600;
  double min_width = 0, min_height = 0;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool focus = true;
  Rgba background;
  // A prepared text window: its page loads and waits, hidden, for a text.
  bool waits_for_text = false;
  // The page lays out at the window's size while hidden, and the first show
  // waits (briefly) for the page's first frame: the window never appears empty.
  bool drawn_when_shown = false;
};

// The schemes our shell registers, and their origins as pages see them.
inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kAssetScheme = "asset";
// Raw-body calls (an image's bytes) as POST requests from the program's pages.
inline constexpr const char* kBridgeScheme = "ipc";
inline constexpr const char* kAppOrigin = "app://localhost";
inline constexpr const char* kAssetOrigin = "asset://localhost";
inline constexpr const char* kBridgeOrigin = "ipc://localhost";

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowSettings main_window;
  std::vector<CspDirective> csp;  // in header order
  const AssetTable* assets = nullptr;
};

WindowSettings main_window_settings();

// The ten directives; script-src carries 'self' and then every script hash.
std::vector<CspDirective> content_security_policy(const AssetTable& assets);

// "name src src; name src ..." with nothing after the last directive.
std::string csp_text(const std::vector<CspDirective>& directives);

AppContext build_app_context(const AssetTable& assets);

}  // namespace penvik
