#include "core/datafolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "core/language.h"
#include "core_env.h"
#include "platform/fs.h"

namespace fs = std::filesystem;

namespace {

TEST(DataFolder, XdgDataHomeElseHomeLocalShare) {
  penvik::testing::TempHome home;
  auto dir = penvik::data_folder();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, home.home() / ".local/share/dk.morvela.penvik");
  // Resolving creates nothing; writers make what they need.
  EXPECT_FALSE(fs::exists(*dir));

  home.env().set("XDG_DATA_HOME", (home.home() / "xdg").string());
  EXPECT_EQ(*penvik::data_folder(), home.home() / "xdg/dk.morvela.penvik");

  // A relative XDG_DATA_HOME is not valid and is passed over, as is an empty one.
  for (const char* bad : {"rel/data", ""}) {
    home.env().set("XDG_DATA_HOME", bad);
    EXPECT_EQ(*penvik::data_folder(), home.home() / ".local/share/dk.morvela.penvik") << bad;
  }
}

TEST(DataFolder, EnsureCreatesTheFolder) {
  penvik::testing::TempHome home;
  auto dir = penvik::ensure_data_folder();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(fs::is_directory(*dir));
}

TEST(DataFolder, FailureCarriesTheReasonInTheInterfaceLanguage) {
  penvik::testing::ScopedEnv env;
  env.unset("XDG_DATA_HOME");
  env.unset("HOME");
  auto da = penvik::data_folder();
  ASSERT_FALSE(da);
  EXPECT_TRUE(da.error().message.starts_with("Programmets datamappe blev ikke fundet: "));
  EXPECT_GT(da.error().message.size(),
            std::string("Programmets datamappe blev ikke fundet: ").size());

  penvik::set_ui_english(true);
  auto en = penvik::data_folder();
  penvik::set_ui_english(false);
  ASSERT_FALSE(en);
  EXPECT_TRUE(en.error().message.starts_with("The app's data folder was not found: "));
}

TEST(DataFolder, EnsureReportsAFolderThatCannotBeMade) {
  penvik::testing::TempHome home;
  fs::create_directories(home.home() / ".local");
  std::ofstream(home.home() / ".local/share") << "a file in the way";
  auto dir = penvik::ensure_data_folder();
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().message.starts_with("Programmets datamappe blev ikke fundet: "));
}

TEST(DataFolder, ErrorTextIsTheSystemsInTheInterfaceLanguageOrNothing) {
  EXPECT_EQ(penvik::error_text({}), std::nullopt);
  auto ec = std::make_error_code(std::errc::permission_denied);
  EXPECT_EQ(penvik::error_text(ec), penvik::errno_text(EACCES));
}

}  // namespace
