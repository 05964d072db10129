// Relative paths of the synchronisation: Windows' name rules with their
// Danish texts, keys, paths below the sync root and conflict-copy names.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "synk/kerne/sti.h"

namespace penvik::synk {
namespace {

using Kind = NameProblem::Kind;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct PathCase {
  std::string in;
  std::optional<std::string> accepted;  // the normalised path, when accepted
  Kind kind = Kind::Empty;
  std::string message;
};

PathCase ok(std::string in, std::string out) {
  return {std::move(in), std::move(out), Kind::Empty, {}};
}
PathCase bad(std::string in, Kind kind, std::string message) {
  return {std::move(in), std::nullopt, kind, std::move(message)};
}

TEST(CheckRelPath, AcceptsOrRefusesWithTheKindAndTheDanishText) {
  const std::string ae = "æ";  // two bytes, one character
  const PathCase cases[] = {
      // Accepted, normalised.
      ok("a\\b.md", "a/b.md"),
      ok("Caf\x65\xCC\x81.md", "Café.md"),  // e + combining acute becomes é
      ok("COM10.md", "COM10.md"),
      ok("console.md", "console.md"),
      ok(".con", ".con"),
      // 200 characters pass, 201 do not: characters, not bytes, are counted.
      ok(repeat(ae, 100) + "/" + repeat(ae, 96) + ".md",
         repeat(ae, 100) + "/" + repeat(ae, 96) + ".md"),
      bad(repeat(ae, 100) + "/" + repeat(ae, 97) + ".md", Kind::TooLong,
          "Navnet eller stien er for lang til Windows."),
      // A segment may hold 255 bytes; 128 two-byte letters are 256.
      ok(repeat(ae, 126) + ".md", repeat(ae, 126) + ".md"),
      bad(repeat(ae, 128), Kind::TooLong, "Navnet eller stien er for lang til Windows."),
      // Empty names.
      bad("", Kind::Empty, "Navnet er tomt."),
      bad("a//b.md", Kind::Empty, "Navnet er tomt."),
      bad("a/", Kind::Empty, "Navnet er tomt."),
      // Outside the sync root.
      bad("/a.md", Kind::Absolute, "Stien skal ligge i synkmappen."),
      bad("\\a.md", Kind::Absolute, "Stien skal ligge i synkmappen."),
      bad("C:", Kind::Absolute, "Stien skal ligge i synkmappen."),
      bad("C:/a.md", Kind::Absolute, "Stien skal ligge i synkmappen."),
      bad("c:\\a.md", Kind::Absolute, "Stien skal ligge i synkmappen."),
      bad("C:a.md", Kind::BadChar, "Windows tillader ikke tegnet »:« i et navn."),
      // Dot names and bad endings.
      bad("a/../b.md", Kind::DotName, "Et navn må ikke være ».« eller »..«."),
      bad("./a.md", Kind::DotName, "Et navn må ikke være ».« eller »..«."),
      bad("a./b.md", Kind::EndsBadly,
          "»a.« slutter med punktum eller mellemrum, og det tåler Windows ikke."),
      bad("noter/plan ", Kind::EndsBadly,
          "»plan « slutter med punktum eller mellemrum, og det tåler Windows ikke."),
      // Device names, by the upper-cased stem without trailing white space.
      bad("LPT¹.md", Kind::Reserved, "»LPT¹.md« er et navn, Windows har reserveret."),
      bad("com9.txt", Kind::Reserved, "»com9.txt« er et navn, Windows har reserveret."),
      bad("nul .md", Kind::Reserved, "»nul .md« er et navn, Windows har reserveret."),
      bad("Aux.tar.gz", Kind::Reserved, "»Aux.tar.gz« er et navn, Windows har reserveret."),
      bad("noter/con.d/x.md", Kind::Reserved, "»con.d« er et navn, Windows har reserveret."),
      bad("prn\u2003.md", Kind::Reserved, "»prn\u2003.md« er et navn, Windows har reserveret."),
      // Characters Windows refuses; the first one is named.
      bad("a\tb.md", Kind::BadChar, "Navnet indeholder et usynligt tegn."),
      // Direction marks and other invisible format characters, as controls:
      // "Faktura" U+202E "dm.jpg" would read as "Fakturagpj.md".
      bad("Faktura\u202Edm.jpg", Kind::BadChar, "Navnet indeholder et usynligt tegn."),
      bad("a\u200Bb.md", Kind::BadChar, "Navnet indeholder et usynligt tegn."),
      bad("noter\u2066/a.md", Kind::BadChar, "Navnet indeholder et usynligt tegn."),
      bad("\uFEFFa.md", Kind::BadChar, "Navnet indeholder et usynligt tegn."),
      bad("a\x7F.md", Kind::BadChar, "Navnet indeholder et usynligt tegn."),
      bad("a\u0085.md", Kind::BadChar, "Navnet indeholder et usynligt tegn."),
      // An emoji's joiner is part of the emoji.
      ok("\U0001F469\u200D\U0001F4BB.md", "\U0001F469\u200D\U0001F4BB.md"),
      bad("\U0001F469\u200Da.md", Kind::BadChar, "Navnet indeholder et usynligt tegn."),
      bad("hvad?.md", Kind::BadChar, "Windows tillader ikke tegnet »?« i et navn."),
      bad("a*b|c.md", Kind::BadChar, "Windows tillader ikke tegnet »*« i et navn."),
      // The first failing segment decides.
      bad("a?/con", Kind::BadChar, "Windows tillader ikke tegnet »?« i et navn."),
      // Bytes that are not UTF-8 cannot be a name on every device.
      bad("a\xFF.md", Kind::BadChar, "Windows tillader ikke tegnet »\uFFFD« i et navn."),
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = check_rel_path(c.in);
    if (c.accepted) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.accepted);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().kind, c.kind);
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
}

TEST(PathKey, IsNfcThenFullLowerCasingInTheRootLocale) {
  const struct {
    std::string in;
    std::string key;
  } cases[] = {
      {"Noter/Plan.MD", "noter/plan.md"},
      // A capital sigma ending a word becomes the final sigma.
      {"ΟΔΟΣ/Plan.md", "οδος/plan.md"},
      {"ΟΔΟΣ", "οδος"},
      {"ΟΔΟΣ 2.md", "οδος 2.md"},
      // A full stop between letters joins them into one word (Unicode's rule):
      // the sigma is not final there.
      {"ΟΔΟΣ.md", "οδοσ.md"},
      // Full mappings, not simple ones: İ becomes i + combining dot above.
      {"İ.md", "i\xCC\x87.md"},
      {"ẞ.md", "ß.md"},
      // Precomposed and decomposed forms give one key.
      {"Caf\u00E9.md", "caf\u00E9.md"},
      {"Cafe\u0301.md", "caf\u00E9.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_key(c.in), c.key) << c.in;
  // lower_path does not normalise.
  EXPECT_EQ(lower_path("CAFE\u0301"), "cafe\u0301");
}

TEST(JoinRelPath, GivesTheNamesBelowTheRootOrNothing) {
  const std::filesystem::path root = "/home/u/Dokumenter";
  const struct {
    std::filesystem::path root;
    std::filesystem::path full;
    std::optional<std::string> rel;
  } cases[] = {
      {root, "/home/u/Dokumenter/a.md", "a.md"},
      {root, "/home/u/Dokumenter/Rejse/medier/foto.png", "Rejse/medier/foto.png"},
      {"/home/u/Dokumenter/", "/home/u/Dokumenter/x/a.md", "x/a.md"},
      {root, "/home/u/Dokumenter", std::nullopt},
      {root, "/home/u/Dokumenter/", std::nullopt},
      {root, "/home/u/Dokumenterne/a.md", std::nullopt},  // a longer name is not below
      {root, "/home/u/a.md", std::nullopt},
      {root, "Dokumenter/a.md", std::nullopt},
      {root, "/home/u/Dokumenter/x/../a.md", std::nullopt},
      {root, "/home/u/Dokumenter/./a.md", std::nullopt},
      {root, "/home/u/Dokumenter/x/\xFF.md", std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(join_rel_path(c.root, c.full), c.rel) << c.full;
}

TEST(SynkPathInRoot, AppendsEachPiece) {
  EXPECT_EQ(synk_path_in_root("/home/u/Dokumenter", "Rejse/medier/foto.png"),
            std::filesystem::path("/home/u/Dokumenter/Rejse/medier/foto.png"));
  EXPECT_EQ(synk_path_in_root("/r", "a.md"), std::filesystem::path("/r/a.md"));
}

TEST(ConflictName, KeepsFolderAndExtensionAroundTheCleanedDeviceAndStamp) {
  const std::string stamp = "2025-03-03 14.05";
  const struct {
    std::string path;
    std::string device;
    std::string stamp;
    std::string want;
  } cases[] = {
      {"noter/Plan.md", "Bærbar", stamp, "noter/Plan (konflikt fra Bærbar 2025-03-03 14.05).md"},
      // A counter appended to the stamp to find a free name.
      {"Plan.md", "Pc", stamp + " 2", "Plan (konflikt fra Pc 2025-03-03 14.05 2).md"},
      // Without an extension the name ends with ")".
      {"noter/LÆSMIG", "Pc", stamp, "noter/LÆSMIG (konflikt fra Pc 2025-03-03 14.05)"},
      {"a.b/LÆSMIG", "Pc", stamp, "a.b/LÆSMIG (konflikt fra Pc 2025-03-03 14.05)"},
      // A name that begins with its only "." is all stem.
      {"noter/.md", "Pc", stamp, "noter/.md (konflikt fra Pc 2025-03-03 14.05)"},
      {"arkiv.tar.gz", "Pc", stamp, "arkiv.tar (konflikt fra Pc 2025-03-03 14.05).gz"},
      // Control characters and "*" only: the generic name.
      {"a.md", "\x01\x1F*\t*", stamp, "a (konflikt fra anden enhed 2025-03-03 14.05).md"},
      {"a.md", "Pc\u202E\u200B2", stamp, "a (konflikt fra Pc2 2025-03-03 14.05).md"},
      {"a.md", "   ", stamp, "a (konflikt fra anden enhed 2025-03-03 14.05).md"},
      // The nine characters are dropped, then white space trimmed.
      {"a.md", "  Min<>:\"/\\|?* pc\n ", stamp, "a (konflikt fra Min pc 2025-03-03 14.05).md"},
      // At most 40 characters are kept (not bytes), before trimming.
      {"a.md", repeat("æ", 45), stamp,
       "a (konflikt fra " + repeat("æ", 40) + " 2025-03-03 14.05).md"},
      {"a.md", repeat("x", 39) + "  yz", stamp,
       "a (konflikt fra " + repeat("x", 39) + " 2025-03-03 14.05).md"},
  };
  for (const auto& c : cases) EXPECT_EQ(conflict_name(c.path, c.device, c.stamp), c.want) << c.path;
}

}  // namespace
}  // namespace penvik::synk
