/*
 * Checks how the interface language, Danish or English, is chosen from the locale variables, the
 * saved setting and, at program start, the two KX_ test variables. The functions that take their
 * inputs as arguments are tested with plain values. The tests on the fixture set real environment
 * variables and the language of the whole process, so the fixture clears the variables before a
 * test and resets the language after it.
 */
#include "core/language.h"

#include <gtest/gtest.h>

#include "core/command.h"
#include "core_env.h"

using penvik::Json;
using penvik::LocaleVars;

namespace {

class LanguageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A locale or KX_ variable from the shell that runs the tests would otherwise take part in the
    // choice and change the outcome.
    for (const char* v : {"KX_TEST", "KX_SPROG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
      env_.unset(v);
  }
  // The language belongs to the process, so without this a test that ends in English would change
  // the texts later tests see.
  void TearDown() override { penvik::set_ui_english(false); }
  penvik::testing::ScopedEnv env_;
};

TEST(LanguageOs, FirstSetLocaleVariableDecides) {
  struct Case {
    LocaleVars vars;
    bool english;
  };
  // The first variable that is set and not empty decides alone: language goes before lang, lc_all
  // before lc_messages, and lc_messages before lang. In a list only the first entry counts, so
  // "en:da" is English even with a Danish lang. The code must be exactly "da", alone or before a
  // region: "dan" gives English, as does no variable at all.
  const Case cases[] = {
      {{}, true},
      {{.lang = "da_DK.UTF-8"}, false},
      {{.lang = "da"}, false},
      {{.lang = "da_DK@euro"}, false},
      {{.lang = "de_DE.UTF-8"}, true},
      {{.lang = "C.UTF-8"}, true},
      {{.lang = "dan"}, true},
      {{.language = "da:en", .lang = "en_US.UTF-8"}, false},
      {{.language = "en:da", .lang = "da_DK.UTF-8"}, true},
      {{.language = "", .lc_all = "da_DK.UTF-8", .lang = "en_GB"}, false},  // empty is passed over
      {{.lc_all = "en_US.UTF-8", .lc_messages = "da_DK.UTF-8"}, true},
      {{.lc_messages = "da_DK.UTF-8", .lang = "en_US"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(penvik::os_english_for(c.vars), c.english)
        << c.vars.language.value_or("-") << " " << c.vars.lc_all.value_or("-") << " "
        << c.vars.lc_messages.value_or("-") << " " << c.vars.lang.value_or("-");
  }
}

TEST(LanguageSetting, DaAndEnDecideExactlyElseTheSystem) {
  EXPECT_FALSE(penvik::english_for("da", true));
  EXPECT_TRUE(penvik::english_for("en", false));
  // Both system answers are tried, so a setting that is not recognised must follow the system and
  // cannot pass with a fixed answer.
  for (bool os : {false, true}) {
    EXPECT_EQ(penvik::english_for("auto", os), os);
    EXPECT_EQ(penvik::english_for("EN", os), os);
    EXPECT_EQ(penvik::english_for("", os), os);
    EXPECT_EQ(penvik::english_for(std::nullopt, os), os);
  }
}

TEST(LanguageStart, TestVariablesDecideWithoutReadingTheSettings) {
  int loads = 0;
  // Builds a settings reader that counts its calls, which tells "never read" from "read and
  // overruled". The value is captured by copy because the parameter is gone when the reader runs;
  // the counter is captured by reference and shared by all the readers.
  auto loader = [&](std::optional<std::string> value) {
    return [&loads, value] {
      ++loads;
      return value;
    };
  };
  // KX_TEST and KX_SPROG "en" on a Danish system with "da" in the settings: English.
  EXPECT_TRUE(penvik::english_at_start(true, "en", loader("da"), false));
  EXPECT_FALSE(penvik::english_at_start(true, "da", loader("en"), true));
  // Any other KX_SPROG (capitals, empty): the system language, settings unread.
  EXPECT_TRUE(penvik::english_at_start(true, "EN", loader("da"), true));
  EXPECT_FALSE(penvik::english_at_start(true, "", loader("en"), false));
  EXPECT_EQ(loads, 0);
  // KX_SPROG without KX_TEST: ignored, the settings decide.
  EXPECT_FALSE(penvik::english_at_start(false, "en", loader("da"), true));
  // KX_TEST without KX_SPROG: the settings decide, then the system.
  EXPECT_TRUE(penvik::english_at_start(true, std::nullopt, loader("en"), false));
  EXPECT_FALSE(penvik::english_at_start(true, std::nullopt, loader("auto"), false));
  // The three starts since the last check read the settings once each.
  EXPECT_EQ(loads, 3);
}

TEST_F(LanguageTest, StartReadsTheEnvironment) {
  env_.set("KX_TEST", "");  // present, even empty, counts
  env_.set("KX_SPROG", "en");
  env_.set("LANG", "da_DK.UTF-8");
  penvik::set_ui_language_at_start([] { return std::optional<std::string>("da"); });
  EXPECT_TRUE(penvik::ui_english());

  env_.unset("KX_TEST");  // KX_SPROG alone is ignored
  penvik::set_ui_language_at_start([] { return std::optional<std::string>("auto"); });
  EXPECT_FALSE(penvik::ui_english());

  env_.set("LANG", "sv_SE.UTF-8");
  penvik::set_ui_language_at_start([] { return std::optional<std::string>(); });
  EXPECT_TRUE(penvik::ui_english());
}

TEST_F(LanguageTest, SavedSettingReplacesTheTestChoiceAndTheCommandReportsIt) {
  penvik::register_language_commands();
  const auto* cmd = penvik::find_bound_command("ui_language");
  ASSERT_NE(cmd, nullptr);
  env_.set("KX_TEST", "1");
  env_.set("KX_SPROG", "da");
  // No settings reader is given, since the two test variables decide before one would be needed.
  penvik::set_ui_language_at_start(nullptr);
  EXPECT_EQ(*(*cmd)(penvik::CallContext{}, Json::object()), Json("da"));
  EXPECT_EQ(penvik::tr("Gem", "Save"), "Gem");

  // KX_TEST and KX_SPROG still say "da" here, so the English answer shows that a setting applied
  // later wins over them.
  penvik::set_ui_language_from_setting("en");
  EXPECT_EQ(*(*cmd)(penvik::CallContext{}, Json::object()), Json("en"));
  EXPECT_EQ(penvik::trs("Gem", "Save"), "Save");

  env_.set("LANG", "da_DK.UTF-8");
  penvik::set_ui_language_from_setting("auto");
  EXPECT_EQ(*(*cmd)(penvik::CallContext{}, Json{{"x", 1}}), Json("da"));
}

}  // namespace
