/*
 * Assembles the fixed settings the webview shell starts from: the main window's record, the
 * content security policy and the product's names. build_app_context gathers them, taking the
 * script hashes for the policy from the same asset table it points to, and csp_text turns the
 * policy into one line.
 */
#include "core/config.h"

#include "core/datafolder.h"

namespace penvik {

WindowSettings main_window_settings() {
  WindowSettings w;
  w.label = "main";
  w.page = "index.html";
  w.title = kProductName;
  w.width = 1280;
  w.height = 840;
  w.min_width = 640;
  w.min_height = 480;
  w.visible = false;  // shown when the page reports ready
  w.decorations = false;
  w.resizable = true;
  w.focus = true;
  w.background = Rgba{245, 246, 247, 255};
  w.drawn_when_shown = true;
  return w;
}

// A scheme source needs its colon, hence "asset:" beside the full origin. Resource kinds without a
// directive of their own fall back to default-src; base-uri and form-action have no such fallback
// in the standard, so they must be listed to have effect.
std::vector<CspDirective> content_security_policy(const AssetTable& assets) {
  const std::string asset_scheme = std::string(kAssetScheme) + ":";
  std::vector<std::string> scripts{"'self'"};
  for (auto h : assets.script_hashes) scripts.emplace_back(h);
  return {
      {"default-src", {"'self'"}},
      {"script-src", std::move(scripts)},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", asset_scheme, kAssetOrigin, "data:"}},
      // The player reads recordings from the loopback server (its port is chosen at run time).
      {"media-src", {"'self'", asset_scheme, kAssetOrigin, "http://127.0.0.1:*"}},
      {"font-src", {"'self'"}},
      {"connect-src", {"ipc:", kBridgeOrigin}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'none'"}},
      {"form-action", {"'none'"}},
  };
}

std::string csp_text(const std::vector<CspDirective>& directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

// The context keeps a pointer to `assets`, so the table must outlive it; the hashes are copied
// into the policy.
AppContext build_app_context(const AssetTable& assets) {
  AppContext ctx;
  ctx.product_name = kProductName;
  ctx.version = kProductVersion;
  ctx.identifier = kAppIdentifier;
  ctx.main_window = main_window_settings();
  ctx.csp = content_security_policy(assets);
  ctx.assets = &assets;
  return ctx;
}

}  // namespace penvik
