/*
 * Checks the built-in configuration: the content security policy, the main window's settings and
 * the embedded asset table. The policy is first built from a small hand-made table, so its text
 * can be compared exactly. The real table is then walked entry by entry, checking key order, page
 * placement and decompression. Script hashes are recomputed from the decompressed bytes and
 * compared with the list that also feeds script-src.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <regex>
#include <string>

#include "core/assets.h"

namespace {

using penvik::AssetEntry;
using penvik::AssetTable;

std::string sha256_base64(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  // Base64 turns each group of 3 bytes, or a shorter last group, into 4 characters: a 32-byte
  // SHA-256 digest gives 4 * ((32 + 2) / 3) = 44. EVP_EncodeBlock also writes a terminating NUL,
  // which lands on the string's own terminator.
  std::string out(4 * ((len + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len));
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(Config, PolicyTextHasTheTenDirectivesInOrderWithTheScriptHashes) {
  const std::string_view hashes[] = {"'sha256-AAAA'", "'sha256-BBBB'"};
  AssetTable table{{}, hashes};
  EXPECT_EQ(penvik::csp_text(penvik::content_security_policy(table)),
            "default-src 'self'; "
            "script-src 'self' 'sha256-AAAA' 'sha256-BBBB'; "
            "style-src 'self' 'unsafe-inline'; "
            "img-src 'self' asset: asset://localhost data:; "
            "media-src 'self' asset: asset://localhost http://127.0.0.1:*; "
            "font-src 'self'; "
            "connect-src ipc: ipc://localhost; "
            "object-src 'none'; "
            "base-uri 'none'; "
            "form-action 'none'");
}

TEST(Config, ContextCarriesProductAndMainWindow) {
  const auto ctx = penvik::build_app_context(penvik::embedded_assets());
  EXPECT_EQ(ctx.product_name, "Penvik");
  EXPECT_EQ(ctx.version, "0.2.35");
  EXPECT_EQ(ctx.identifier, "dk.morvela.penvik");
  const auto& w = ctx.main_window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Penvik");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 840);
  EXPECT_EQ(w.min_width, 640);
  EXPECT_EQ(w.min_height, 480);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_EQ(w.background.r, 245);
  EXPECT_EQ(w.background.g, 246);
  EXPECT_EQ(w.background.b, 247);
  EXPECT_EQ(w.background.a, 255);
  // The page policy's script-src is 'self' and the table's hashes, nothing else.
  const auto& script = ctx.csp[1];
  ASSERT_EQ(script.name, "script-src");
  ASSERT_EQ(script.sources.size(), 1 + ctx.assets->script_hashes.size());
  EXPECT_EQ(script.sources[0], "'self'");
}

TEST(EmbeddedAssets, TableIsSortedDecompressesAndHasTheMainPage) {
  const auto& table = penvik::embedded_assets();
  ASSERT_FALSE(table.entries.empty());
  EXPECT_TRUE(
      std::is_sorted(table.entries.begin(), table.entries.end(),
                     [](const AssetEntry& a, const AssetEntry& b) { return a.key < b.key; }));
  ASSERT_NE(table.find("/index.html"), nullptr);
  // A key such as /assets/main-Ab3_x9Zk.js passes: one folder level, a dash, exactly eight hash
  // characters and a lower-case extension.
  const std::regex hashed(R"(^/assets/[^/]+-[A-Za-z0-9_-]{8}\.[a-z0-9]+$)");
  for (const auto& e : table.entries) {
    EXPECT_TRUE(penvik::brotli_decompress(e.brotli)) << e.key;
    const bool page = e.key.ends_with(".html");
    if (page) {
      // The search starts at 1 to pass the leading slash, so /index.html gives npos while
      // /sub/index.html would fail.
      EXPECT_EQ(e.key.find('/', 1), std::string_view::npos) << "pages live at the top: " << e.key;
    } else {
      EXPECT_TRUE(std::regex_match(std::string(e.key), hashed)) << e.key;
    }
  }
}

TEST(EmbeddedAssets, EveryScriptHashIsTheDigestOfAScriptAndPagesHaveNoInlineScript) {
  const auto& table = penvik::embedded_assets();
  std::vector<std::string> expected;
  for (const auto& e : table.entries) {
    auto bytes = penvik::brotli_decompress(e.brotli);
    ASSERT_TRUE(bytes) << e.key;
    if (e.key.ends_with(".js") || e.key.ends_with(".mjs")) {
      // The digest covers the decompressed script, since a browser compares a policy hash with the
      // script text and not with its Brotli form.
      expected.push_back("'sha256-" + sha256_base64(*bytes) + "'");
    }
    if (e.key.ends_with(".html")) {
      const std::regex script_tag(R"(<script\b([^>]*)>)", std::regex::icase);
      for (std::sregex_iterator it(bytes->begin(), bytes->end(), script_tag), end; it != end;
           ++it) {
        EXPECT_NE((*it)[1].str().find("src="), std::string::npos) << e.key << ": " << it->str();
      }
    }
  }
  std::vector<std::string> actual(table.script_hashes.begin(), table.script_hashes.end());
  // A full entry is the opening quote with sha256- (8 characters), 44 of Base64 and the closing
  // quote: 8 + 44 + 1 = 53.
  for (const auto& h : actual) EXPECT_EQ(h.size(), 53u) << h;
  // Sorting both sides makes the table's order irrelevant, while a missing, extra or repeated hash
  // still fails.
  std::sort(expected.begin(), expected.end());
  std::sort(actual.begin(), actual.end());
  EXPECT_EQ(actual, expected);
}

}  // namespace
