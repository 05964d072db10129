#include "platform/image_offer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "images.h"

namespace penvik::testing {
namespace {

namespace fs = std::filesystem;

TEST(ImageOffer, FilesInUriListAsFileManagersWriteThem) {
  struct Case {
    const char* list;
    std::vector<std::string> files;
  };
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
  const fs::path dir = fs::temp_directory_path() / ("image_offer_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto sized = [&](const std::string& name, std::uintmax_t size) {
    const fs::path p = dir / name;
    std::ofstream(p).put('x');
    fs::resize_file(p, size);  // sparse: no 50 MB written
    return p.string();
  };
  const auto big = sized("stort billede.PNG", kMaxImageBytes + 1);
  const auto limit = sized("lige til grænsen.jpg", kMaxImageBytes);
  const auto big_text = sized("stor.md", kMaxImageBytes + 1);
  const auto big_noext = sized("stort", kMaxImageBytes + 1);
  fs::create_directories(dir / "mappe.png");
  const auto folder = (dir / "mappe.png").string();
  const auto missing = (dir / "væk.png").string();

  EXPECT_TRUE(offers_image_over({big}, kMaxImageBytes));
  EXPECT_TRUE(offers_image_over({limit, missing, big}, kMaxImageBytes));
  EXPECT_FALSE(offers_image_over({limit}, kMaxImageBytes));
  EXPECT_FALSE(offers_image_over({big_text, big_noext, folder, missing}, kMaxImageBytes));
  EXPECT_FALSE(offers_image_over({}, kMaxImageBytes));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace penvik::testing
