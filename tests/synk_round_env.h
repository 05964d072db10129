// A sync root in a throw-away HOME (with its marker file), synk.sqlite in
// that HOME's data folder, and an owner device's client of the sync test
// server running as a real process on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "core/language.h"
#include "core_env.h"
#include "synk/db.h"
#include "synk/klient.h"
#include "synk_server_env.h"

namespace penvik::testing {

class SynkRoundTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (SynkServer::available()) server_ = new SynkServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!SynkServer::available()) GTEST_SKIP() << "synk_testserver not built (cpp-httplib)";
    ASSERT_EQ(server_->error(), "");
    server_->reset();
    set_ui_english(false);
    home_ = std::make_unique<TempHome>();
    root_ = home_->home() / "Documents";
    write(".penviksynk", "");
    auto db = synk::open_synk_db();
    ASSERT_TRUE(db) << db.error().message;
    db_.emplace(std::move(*db));
    auto token = synk::register_device(synk::synk_agent(server_->base(), SynkServer::kOwnerKey),
                                       "Pc", std::nullopt);
    ASSERT_TRUE(token) << token.error().message;
    client_ = synk::synk_agent(server_->base(), token->token);
  }
  void TearDown() override {
    db_.reset();
    home_.reset();
    set_ui_english(false);
  }

  // Writes a file below the sync root, its folders included.
  std::filesystem::path write(const std::string& rel, const std::string& content) {
    const std::filesystem::path p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Commits a text on the server as another device.
  void server_commit(const std::string& path, const std::string& text) {
    const Json answer =
        server_->control("POST", "commit", Json{{"path", path}, {"text", text}, {"device", "Mac"}});
    ASSERT_TRUE(answer.is_object()) << answer.dump();
  }

  // How many requests of the device's reached `target_prefix` so far.
  int requests_to(const std::string& target_prefix) {
    int n = 0;
    const Json state = server_->state();
    for (const Json& r : state["requests"])
      n += r["target"].get<std::string>().starts_with(target_prefix);
    return n;
  }

  synk::SynkDb& db() { return *db_; }

  static SynkServer* server_;
  std::unique_ptr<TempHome> home_;
  std::filesystem::path root_;
  std::optional<synk::SynkDb> db_;
  synk::SynkClient client_;
};

inline SynkServer* SynkRoundTest::server_ = nullptr;

}  // namespace penvik::testing
