/*
 * Turns what a drag or a paste brings along into images that can be fetched later. A URI list is
 * read into local paths, files are measured against the size limit, and items are kept under an id
 * until the window they were offered to takes them. The kept offers are shared by the whole
 * process, so the tests that use them call forget_offers before and after. Time is passed in as an
 * argument, so expiry is tested without waiting.
 */
#include "document/image_offer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "document/images.h"

namespace penvik::testing {
namespace {

namespace fs = std::filesystem;

TEST(ImageOffer, FilesInUriListAsFileManagersWriteThem) {
  struct Case {
    const char* list;
    std::vector<std::string> files;
  };
  // Lines may end in CRLF, in LF or with the text. Escapes are bytes of UTF-8: %C3%A6 becomes æ,
  // and %23 becomes a # that does not start a comment. A file URI that names another host is left
  // out too.
  const Case cases[] = {
      {"file:///home/a/billede.png\r\n", {"/home/a/billede.png"}},
      {"file:///home/a/billede.png", {"/home/a/billede.png"}},
      // Escaped names come back as the file system spells them.
      {"file:///home/a/min%20rejse%20%C3%A6%C3%B8%C3%A5%23.png\n", {"/home/a/min rejse æøå#.png"}},
      {"# kopieret\r\nfile:///a.png\r\nfile:///b.jpg\r\n", {"/a.png", "/b.jpg"}},
      // Other schemes and what is no URI at all name no local file.
      {"https://example.com/a.png\r\nfile://andenmaskine/a.png\r\n/tmp/a.png\r\n", {}},
      {"", {}},
      {"\r\n\r\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(files_in_uri_list(c.list), c.files) << c.list;
}

TEST(ImageOffer, OnlyAnImageFileOverTheLimitCounts) {
  // The process id keeps test runs at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("image_offer_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto sized = [&](const std::string& name, std::uintmax_t size) {
    const fs::path p = dir / name;
    // The stream is a temporary and closes at the end of this statement, so the byte is written
    // before the file is resized.
    std::ofstream(p).put('x');
    fs::resize_file(p, size);  // sparse: no 50 MB written
    return p.string();
  };
  // The upper-case ending must count as an image too.
  const auto big = sized("stort billede.PNG", kMaxImageBytes + 1);
  const auto limit = sized("lige til grænsen.jpg", kMaxImageBytes);
  const auto big_text = sized("stor.md", kMaxImageBytes + 1);
  const auto big_noext = sized("stort", kMaxImageBytes + 1);
  fs::create_directories(dir / "mappe.png");
  const auto folder = (dir / "mappe.png").string();
  const auto missing = (dir / "væk.png").string();

  EXPECT_TRUE(offers_image_over({big}, kMaxImageBytes));
  // One file over the limit is enough, and a missing file before it does not end the search.
  EXPECT_TRUE(offers_image_over({limit, missing, big}, kMaxImageBytes));
  EXPECT_FALSE(offers_image_over({limit}, kMaxImageBytes));
  // Each falls on one point: a text ending, no ending, a folder with an image's name, and a file
  // that does not exist.
  EXPECT_FALSE(offers_image_over({big_text, big_noext, folder, missing}, kMaxImageBytes));
  EXPECT_FALSE(offers_image_over({}, kMaxImageBytes));
  fs::remove_all(dir);
}

TEST(ImageOffer, KeptOfferIsTakenOnceByItsOwnWindowBeforeItExpires) {
  forget_offers();
  const auto t0 = OfferClock::time_point{} + std::chrono::hours(1);
  const std::string gone = "Billedet er ikke længere tilbudt. Sæt det ind eller slip det igen.";
  // Folds an item into "name|path|bytes", or gives the error text, so one comparison covers both
  // outcomes.
  auto taken = [&](std::string_view window, std::string_view id, std::size_t index,
                   OfferClock::time_point at) -> std::string {
    auto item = take_offered(window, id, index, at);
    return item ? item->name + "|" + item->path + "|" + item->bytes : item.error().message;
  };
  const std::string id = keep_offer(
      "tekst-1", {{"a.png", "/x/a.png", ""}, {"image.png", "", "PNGBYTES"}}, t0);
  const std::string other = keep_offer("tekst-1", {{"b.png", "/x/b.png", ""}}, t0);
  EXPECT_NE(id, other);
  EXPECT_GE(id.size(), 32u);
  // Another window, an unknown id, an item the offer does not have.
  EXPECT_EQ(taken("tekst-2", id, 0, t0), gone);
  EXPECT_EQ(taken("tekst-1", "ukendt", 0, t0), gone);
  EXPECT_EQ(taken("tekst-1", id, 2, t0), gone);
  // Each item once, in any order; the foreign tries above took nothing.
  EXPECT_EQ(taken("tekst-1", id, 1, t0), "image.png||PNGBYTES");
  EXPECT_EQ(taken("tekst-1", id, 1, t0), gone);
  // The lifetime includes its last moment: exactly kOfferLifetime later the item can still be
  // taken, one second more and it is gone.
  EXPECT_EQ(taken("tekst-1", id, 0, t0 + kOfferLifetime), "a.png|/x/a.png|");
  // Asked at t0 again, so the refusal comes from the item being taken and not from its age.
  EXPECT_EQ(taken("tekst-1", id, 0, t0), gone);
  // Past its lifetime an offer is gone.
  EXPECT_EQ(taken("tekst-1", other, 0, t0 + kOfferLifetime + std::chrono::seconds(1)), gone);
  forget_offers();
}

TEST(ImageOffer, AWindowKeepsOnlyItsLatestOffers) {
  forget_offers();
  const auto t0 = OfferClock::time_point{} + std::chrono::hours(1);
  // Made first, so it would be the first to give way if the limit were counted across windows.
  const std::string elsewhere = keep_offer("tekst-2", {{"c.png", "/c.png", ""}}, t0);
  std::vector<std::string> ids;
  // Six offers for one window leave four, ids[2] to ids[5].
  for (int i = 0; i < 6; ++i) ids.push_back(keep_offer("tekst-1", {{"a.png", "/a.png", ""}}, t0));
  // The two oldest gave way; the rest and the other window's are kept.
  EXPECT_FALSE(take_offered("tekst-1", ids[0], 0, t0));
  EXPECT_FALSE(take_offered("tekst-1", ids[1], 0, t0));
  for (int i = 2; i < 6; ++i) EXPECT_TRUE(take_offered("tekst-1", ids[i], 0, t0)) << i;
  EXPECT_TRUE(take_offered("tekst-2", elsewhere, 0, t0));
  forget_offers();
}

}  // namespace
}  // namespace penvik::testing
