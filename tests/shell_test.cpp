// The pure parts of the shell: page lookup, content types, the asset scheme's
// allow-list and byte ranges, and the start-up argument check.
#include <brotli/encode.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/assets.h"
#include "shell/asset_scheme.h"
#include "start/lib.h"

namespace fs = std::filesystem;
using namespace penvik;

namespace {

// The encoder takes the buffer's capacity in `size` and replaces it with the number of bytes
// written, so the string must be cut to that length afterwards. Otherwise the stream would be
// followed by zero bytes.
std::string brotli(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                        text.size(), reinterpret_cast<const uint8_t*>(text.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// Builds an asset table from key and content pairs. The struct owns the strings and must outlive
// any use of the table made from them.
struct TestTable {
  std::vector<std::string> keys, data;
  std::vector<AssetEntry> entries;
  AssetTable table;

  explicit TestTable(std::vector<std::pair<std::string, std::string>> files) {
    // Puts the table in key order whatever order a test lists its files in.
    std::sort(files.begin(), files.end());
    for (auto& [k, d] : files) {
      keys.push_back(k);
      data.push_back(d);
    }
    // A second pass, made once both vectors are full. Growing a vector moves its strings, and a
    // view taken earlier into a short string would then dangle.
    for (size_t i = 0; i < keys.size(); ++i) entries.push_back({keys[i], data[i]});
    table.entries = entries;
  }
};

TEST(AppScheme, RequestPathDropsQueryFragmentAndSlashesAndDecodes) {
  // The query and fragment are cut off, the outer slashes go, and an empty rest becomes
  // index.html. An encoded slash inside the path is decoded and stays, so "/a%20b%2Fc.js" gives "a
  // b/c.js". A percent sign without two hex digits after it is kept as it stands.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html?x=1#y", "index.html"},
      {"/", "index.html"},
      {"", "index.html"},
      {"/note", "note"},
      {"/note/", "note"},
      {"/a%20b%2Fc.js", "a b/c.js"},
      {"/assets/x.js#frag", "assets/x.js"},
      {"/bad%zz", "bad%zz"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(app_request_path(in), out) << in;
}

TEST(AppScheme, LookupFallsBackToHtmlThenIndexThenMainPage) {
  TestTable t({{"/index.html", brotli("<!doctype html>main")},
               {"/note.html", brotli("<!doctype html>note")},
               {"/sub/index.html", brotli("<!doctype html>sub")},
               {"/assets/main-ABCDEFGH.js", brotli("export {}")},
               {"/broken.js", "not brotli at all"}});
  // The name is tried as it is, then with .html, then as a folder with index.html, and last comes
  // the main page. For "sub" neither /sub nor /sub.html exists, so /sub/index.html is found.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"index.html", "/index.html"},
      {"note", "/note.html"},
      {"note.html", "/note.html"},
      {"sub", "/sub/index.html"},
      {"assets/main-ABCDEFGH.js", "/assets/main-ABCDEFGH.js"},
      {"assets/main-STALE000.js", "/index.html"},  // a stale hash gets the main page
      {"broken.js", "/index.html"},                // an undecodable entry counts as missing
      {"Note", "/index.html"},                     // keys are case-sensitive
  };
  for (auto [path, key] : cases) {
    auto found = find_asset(t.table, path);
    // Stops here on a failure, since the next line dereferences the result.
    ASSERT_TRUE(found) << path;
    EXPECT_EQ(found->key, key) << path;
  }
  auto note = find_asset(t.table, "note");
  // The table holds the packed form, so equality with the plain text shows that the lookup also
  // decompresses.
  EXPECT_EQ(note->bytes, "<!doctype html>note");
}

// With no /index.html in the table the last fallback is gone, and the lookup must give an error
// with a text rather than an empty page.
TEST(AppScheme, NoMainPageIsAFailure) {
  TestTable t({{"/note.html", brotli("note")}});
  auto found = find_asset(t.table, "missing");
  ASSERT_FALSE(found);
  EXPECT_FALSE(found.error().message.empty());
}

TEST(AppScheme, BrotliRoundTripAndDamagedStreams) {
  // 300,000 bytes, mostly one letter, with every seventh replaced by a varying one: position 7
  // gets 'h', position 14 gets 'o'. The packed form is far shorter than the text, so the result's
  // size cannot be taken from the input's.
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  const std::string packed = brotli(big);
  EXPECT_EQ(brotli_decompress(packed).value(), big);
  // Half a stream ends before its end marker. It must count as a failure, not as a shorter text.
  EXPECT_FALSE(brotli_decompress(packed.substr(0, packed.size() / 2)));
  EXPECT_FALSE(brotli_decompress("garbage"));
}

TEST(ContentType, SignatureFirstThenExtension) {
  // Recognised bytes outrank the name: /page.txt is HTML because of its doctype, even after spaces
  // and in capitals, and /photo is PNG without any extension. With empty bytes the extension
  // decides, in either case of letters. An unknown extension or none gives an empty type. The
  // font's bytes carry an explicit length because a plain literal would end at its first NUL.
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"/assets/main-AAAAAAAA.js", "export const a = 1;", "text/javascript"},
      {"/x.mjs", "", "text/javascript"},
      {"/assets/styles-AAAAAAAA.css", "body{}", "text/css"},
      {"/index.html", "<!doctype html><p>", "text/html"},
      {"/page.txt", "  <!DOCTYPE html>", "text/html"},
      {"/assets/Font-AAAAAAAA.woff2", std::string_view("wOF2\0\1\0\0", 8), "application/font-woff"},
      {"/data.json", "{}", "application/json"},
      {"/icon.svg", "<svg/>", "image/svg+xml"},
      {"/favicon.ico", "", "image/vnd.microsoft.icon"},
      {"/notes.txt", "plain", "text/plain"},
      {"/blob.bin", "", "application/octet-stream"},
      {"/photo", "\x89PNG\r\n\x1a\n....", "image/png"},
      {"/IMG.JPG", "", "image/jpeg"},
      {"/lyd.wav", "RIFF\0\0\0\0WAVEfmt ", "audio/wav"},
      {"/unknown.xyz", "", ""},
      {"/noext", "", ""},
  };
  for (auto [path, bytes, type] : cases) EXPECT_EQ(content_type_for(path, bytes), type) << path;
}

// The file's path is encoded whole, with its leading slash as %2F, so the slash after the host is
// only a separator and is dropped before decoding. Query and fragment are cut off, and escaped
// bytes are joined as UTF-8: %C3%A6 becomes æ.
TEST(AssetScheme, RequestPathIsTheDecodedFullPath) {
  EXPECT_EQ(asset_request_path("asset://localhost/%2Fhome%2Fa%20b%2Fbillede.png"),
            "/home/a b/billede.png");
  EXPECT_EQ(asset_request_path("asset://localhost/%2Ftmp%2Fx.wav?t=3#t=10"), "/tmp/x.wav");
  EXPECT_EQ(asset_request_path("asset://localhost/%2Ftmp%2F%C3%A6%C3%B8.md"), "/tmp/æø.md");
}

TEST(AssetScheme, RangeHeaders) {
  using K = RangeRequest::Kind;
  // Both ends of a range are inclusive, so {0, 99} is 100 bytes. The list is empty unless the kind
  // is kRanges.
  struct Case {
    std::string_view header;
    std::uint64_t size;
    K kind;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  };
  // For 1000 bytes, "-10" means the last ten, 990 to 999, and ends past the file are pulled back
  // to 999. A well-formed range outside the file is dropped if another one fits, as with
  // 2000-3000; if none fits, the request is unsatisfiable. One malformed part, as in "0-9,x",
  // makes the whole header ignored, and the entire file is meant.
  const Case cases[] = {
      {"", 1000, K::kWhole, {}},
      {"bytes=0-99", 1000, K::kRanges, {{0, 99}}},
      {"bytes=100-", 1000, K::kRanges, {{100, 999}}},
      {"bytes=-10", 1000, K::kRanges, {{990, 999}}},
      {"bytes=-5000", 1000, K::kRanges, {{0, 999}}},
      {"bytes=900-5000", 1000, K::kRanges, {{900, 999}}},
      {"BYTES=0-0", 1000, K::kRanges, {{0, 0}}},
      {"bytes=0-9, 20-29", 1000, K::kRanges, {{0, 9}, {20, 29}}},
      {"bytes=0-9,2000-3000", 1000, K::kRanges, {{0, 9}}},
      {"bytes=1000-", 1000, K::kUnsatisfiable, {}},
      {"bytes=-0", 1000, K::kUnsatisfiable, {}},
      {"bytes=0-", 0, K::kUnsatisfiable, {}},
      {"bytes=9-1", 1000, K::kWhole, {}},  // malformed: ignored
      {"bytes=a-b", 1000, K::kWhole, {}},
      {"bytes=5", 1000, K::kWhole, {}},
      {"items=0-9", 1000, K::kWhole, {}},
      {"bytes=0-9,x", 1000, K::kWhole, {}},
      {"bytes=+1-2", 1000, K::kWhole, {}},
  };
  for (const auto& c : cases) {
    auto r = parse_range_header(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    for (auto& br : r.ranges) got.emplace_back(br.first, br.last);
    EXPECT_EQ(got, c.ranges) << c.header;
  }
  EXPECT_EQ(content_range({0, 99}, 1000), "bytes 0-99/1000");
}

TEST(AssetScheme, MultipartBody) {
  const std::string file = "0123456789";
  auto body =
      multipart_byteranges({{0, 1}, {8, 9}}, "audio/wav", 10, "B",
                           [&](std::uint64_t off, std::uint64_t len) -> Result<std::string> {
                             return file.substr(off, len);
                           });
  ASSERT_TRUE(body);
  EXPECT_EQ(*body,
            "--B\r\nContent-Type: audio/wav\r\nContent-Range: bytes 0-1/10\r\n\r\n01\r\n"
            "--B\r\nContent-Type: audio/wav\r\nContent-Range: bytes 8-9/10\r\n\r\n89\r\n"
            "--B--\r\n");
}

// A real folder tree, because admission depends on how the file system resolves links. Tests allow
// `lib` or parts of it. `library` shares its prefix, `link.txt` and `door` lead from inside to
// outside, and `into-lib.md` leads from outside in.
class AllowList : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/penvik-allow-XXXXXX";
    // mkdtemp fills in the X characters in tmpl itself, so it needs a writable array. Each test
    // gets a folder of its own.
    root_ = fs::path(::mkdtemp(tmpl));
    fs::create_directories(root_ / "lib" / "medier");
    fs::create_directories(root_ / "library");
    fs::create_directories(root_ / "outside");
    for (auto p : {"lib/medier/a.png", "lib/b.md", "library/c.png", "outside/secret.txt"}) {
      std::ofstream(root_ / p) << "x";
    }
    fs::create_symlink(root_ / "outside" / "secret.txt", root_ / "lib" / "link.txt");
    fs::create_directory_symlink(root_ / "outside", root_ / "lib" / "door");
    fs::create_symlink(root_ / "lib" / "b.md", root_ / "outside" / "into-lib.md");
  }
  // remove_all deletes the links themselves and does not follow them.
  void TearDown() override { fs::remove_all(root_); }
  std::string p(std::string_view rel) const { return (root_ / rel).string(); }
  fs::path root_;
};

TEST_F(AllowList, FolderTreeAdmitsOnlyWhatLiesBelowIt) {
  AssetAllowList list;
  // With true the whole tree below the folder is allowed; with false, as in the next test, only
  // the one file.
  list.allow(root_ / "lib", true);
  EXPECT_TRUE(list.admit(p("lib/medier/a.png")));
  EXPECT_TRUE(list.admit(p("lib/b.md")));
  // The path is judged after ".." is resolved: this one comes out as lib/b.md, while the two
  // further down end in outside/secret.txt.
  EXPECT_TRUE(list.admit(p("lib/medier/../b.md")));
  // A sibling whose name shares the prefix is another folder.
  EXPECT_FALSE(list.admit(p("library/c.png")));
  EXPECT_FALSE(list.admit(p("lib/../outside/secret.txt")));
  EXPECT_FALSE(list.admit(p("lib/medier/../../outside/secret.txt")));
  // Symbolic links inside point out: refused.
  EXPECT_FALSE(list.admit(p("lib/link.txt")));
  EXPECT_FALSE(list.admit(p("lib/door/secret.txt")));
  // A link outside that resolves into the folder names an allowed file.
  EXPECT_EQ(list.admit(p("outside/into-lib.md")), fs::canonical(root_ / "lib" / "b.md").string());
  // Lies below the allowed folder but does not exist, and is refused all the same.
  EXPECT_FALSE(list.admit(p("lib/missing.png")));
  EXPECT_FALSE(list.admit("lib/b.md"));  // relative
  EXPECT_FALSE(list.admit(""));
}

TEST_F(AllowList, SingleFileAndWithdrawal) {
  AssetAllowList list;
  list.allow(root_ / "lib" / "medier" / "a.png", false);
  EXPECT_TRUE(list.admit(p("lib/medier/a.png")));
  EXPECT_FALSE(list.admit(p("lib/b.md")));
  // Allowed in a roundabout form and then admitted under its plain name, so the allowed path is
  // resolved as well as the requested one.
  list.allow(root_ / "lib" / "medier" / ".." / "b.md", false);
  EXPECT_TRUE(list.admit(p("lib/b.md")));
  // Withdrawal takes out this file alone; the other one stays allowed.
  list.withdraw(root_ / "lib" / "medier" / "a.png");
  EXPECT_FALSE(list.admit(p("lib/medier/a.png")));
  EXPECT_TRUE(list.admit(p("lib/b.md")));
}

TEST_F(AllowList, AllowedThroughASymlinkedFolderAdmitsItsTarget) {
  AssetAllowList list;
  fs::create_directory_symlink(root_ / "lib", root_ / "genvej");
  // The link is resolved when it is allowed, so the files are admitted both by their real path and
  // through the link.
  list.allow(root_ / "genvej", true);
  EXPECT_TRUE(list.admit(p("lib/b.md")));
  EXPECT_TRUE(list.admit(p("genvej/b.md")));
  EXPECT_FALSE(list.admit(p("outside/secret.txt")));
}

// A folder of the allowed tree swapped back and forth with a link to a folder
// outside by another thread while files are opened: what is opened is judged
// by where the descriptor really lies, so a file from outside never comes
// back, and the names give no path around the check.
TEST_F(AllowList, AFolderSwappedWhileOpeningNeverHandsOverAFileOutside) {
  // The two files named a.png differ in content, so the bytes read tell which one was opened.
  std::ofstream(root_ / "lib" / "medier" / "a.png", std::ios::trunc) << "inde";
  fs::create_directories(root_ / "ude");
  std::ofstream(root_ / "ude" / "a.png") << "hemmelig";
  fs::create_directory_symlink(root_ / "ude", root_ / "lib" / "reserve");
  AssetAllowList list;
  list.allow(root_ / "lib", true);
  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE swaps the two names in one step, so neither is ever missing. lib/medier is
  // therefore the real folder at one moment and the link to `ude` the next.
  std::thread swapper([&] {
    const std::string a = p("lib/medier"), b = p("lib/reserve");
    while (!stop) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int inside = 0;
  for (int round = 0; round < 2000; ++round) {
    auto opened = list.open_admitted(p("lib/medier/a.png"));
    // A refusal is a correct answer while the name leads outside; only what was opened is checked.
    if (!opened) continue;
    char buf[16] = {};
    // Reads through the descriptor, not by name, since the name may already lead elsewhere. The
    // caller owns the descriptor and closes it before the checks, which may leave the test early.
    const ssize_t n = ::pread(opened->fd, buf, sizeof buf - 1, 0);
    ::close(opened->fd);
    ASSERT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "inde")
        << "round " << round;
    ASSERT_TRUE(opened->path.starts_with(p("lib/")));
    ++inside;
  }
  // Must be set before the join, or the swapping loop would never end.
  stop = true;
  swapper.join();
  // Without this the test would also pass if every open had been refused.
  EXPECT_GT(inside, 0);
}

TEST(RawPieces, HeadersReadOrAreRefused) {
  struct Case {
    std::string_view header;
    std::optional<std::tuple<std::string, std::uint64_t, bool>> want;
  };
  // A header is 'p' or 'e', an id, a colon and a decimal index, with spaces around it ignored. 'e'
  // marks the last piece: "ex9:12" gives id x9, index 12 and last true.
  const Case cases[] = {
      {"pab12:0", std::tuple{"ab12", 0, false}},
      {"ex9:12", std::tuple{"x9", 12, true}},
      {" pq:3 ", std::tuple{"q", 3, false}},
      {"p:1", std::nullopt},         // no id
      {"qab:1", std::nullopt},       // neither p nor e
      {"pab:", std::nullopt},        // no number
      {"pab:-1", std::nullopt},      // not a count
      {"pab:1x", std::nullopt},      // trailing text
      {"pa/b:1", std::nullopt},      // an id of letters and digits only
      {"pab", std::nullopt},         // no colon
      {"pab:99999999999999999999", std::nullopt},  // beyond 64 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header));
    auto piece = parse_raw_piece(c.header);
    // Compares first whether there is a result at all; refused headers then have no fields to
    // check.
    ASSERT_EQ(piece.has_value(), c.want.has_value());
    if (!piece) continue;
    EXPECT_EQ(piece->id, std::get<0>(*c.want));
    EXPECT_EQ(piece->index, std::get<1>(*c.want));
    EXPECT_EQ(piece->last, std::get<2>(*c.want));
  }
}

TEST(RawPieces, JoinedInOrderPerWindow) {
  // accept() returns the string to append the piece's bytes to, or null when the piece is refused.
  // finish() hands over the window's joined body and removes it.
  RawBodyPieces pieces(100);
  auto add = [&](const std::string& window, std::string_view header, std::string_view bytes) {
    std::string* into = pieces.accept(window, *parse_raw_piece(header));
    if (into) into->append(bytes);
    return into != nullptr;
  };
  // Two windows at once, each joined on its own.
  ASSERT_TRUE(add("main", "pa:0", "ab"));
  ASSERT_TRUE(add("note-1", "pz:0", "xy"));
  // The explicit length of 2 keeps the NUL byte, which would otherwise end the text.
  ASSERT_TRUE(add("main", "pa:1", std::string("\0\xff", 2)));
  ASSERT_TRUE(add("main", "ea:2", "cd"));
  // The literal is split because 'c' and 'd' are hex digits and would be read as part of \xff. The
  // result is six bytes: a, b, NUL, 0xff, c, d.
  EXPECT_EQ(pieces.finish("main"), std::string("ab\0\xff" "cd", 6));
  // Taken out: a second finish finds nothing.
  EXPECT_EQ(pieces.finish("main"), "");
  ASSERT_TRUE(add("note-1", "ez:1", "z"));
  EXPECT_EQ(pieces.finish("note-1"), "xyz");
}

TEST(RawPieces, APieceOutOfOrderDropsTheBody) {
  // After "pa:0": the piece that breaks the order, then the one that would
  // have followed it, refused as well since the body is gone.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"pa:2", "pa:3"},  // one skipped
      {"pb:1", "pa:1"},  // of another body
      {"pa:5", "pa:1"},  // far ahead
  };
  for (const auto& [breaking, after] : cases) {
    SCOPED_TRACE(std::string(breaking));
    // A new object for each case, so a dropped body cannot influence the next one.
    RawBodyPieces pieces(100);
    pieces.accept("main", *parse_raw_piece("pa:0"))->append("old");
    EXPECT_EQ(pieces.accept("main", *parse_raw_piece(breaking)), nullptr);
    EXPECT_EQ(pieces.accept("main", *parse_raw_piece(after)), nullptr);
    EXPECT_EQ(pieces.finish("main"), "");
  }
  // A piece repeated.
  RawBodyPieces pieces(100);
  pieces.accept("main", *parse_raw_piece("pa:0"))->append("a");
  ASSERT_NE(pieces.accept("main", *parse_raw_piece("pa:1")), nullptr);
  // After index 1 the next expected is 2, so the same piece again breaks the order just as a
  // skipped one does.
  EXPECT_EQ(pieces.accept("main", *parse_raw_piece("pa:1")), nullptr);
  // No first piece at all.
  EXPECT_EQ(pieces.accept("note-2", *parse_raw_piece("ea:1")), nullptr);
}

// A piece with index 0 is accepted whatever came before and discards the unfinished body, so
// "gammel" and "side" never reach the new one.
TEST(RawPieces, AFirstPieceStartsOverAfterAnUnfinishedBody) {
  RawBodyPieces pieces(100);
  pieces.accept("main", *parse_raw_piece("pa:0"))->append("gammel");
  pieces.accept("main", *parse_raw_piece("pa:1"))->append("side");
  // The page was loaded again and sends a new image.
  std::string* fresh = pieces.accept("main", *parse_raw_piece("eb:0"));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(*fresh, "");
  fresh->append("ny");
  EXPECT_EQ(pieces.finish("main"), "ny");
  // The old body's next piece must not attach itself to anything after the new body has been
  // finished.
  EXPECT_EQ(pieces.accept("main", *parse_raw_piece("pa:2")), nullptr);
}

TEST(RawPieces, AClosedWindowsBodyIsForgotten) {
  RawBodyPieces pieces(100);
  pieces.accept("main", *parse_raw_piece("pa:0"))->append("abc");
  // Called for a window that is gone. The piece that would have completed the body is refused
  // afterwards, and finish() gives an empty string.
  pieces.forget("main");
  EXPECT_EQ(pieces.accept("main", *parse_raw_piece("ea:1")), nullptr);
  EXPECT_EQ(pieces.finish("main"), "");
}

TEST(Start, UpdaterArgumentIsLookedForAfterTheProgramPath) {
  // The cast gives the arguments the char* type that main's argv has; the strings are literals and
  // must not be written to.
  auto check = [](std::vector<const char*> argv) {
    std::vector<char*> args;
    for (auto* a : argv) args.push_back(const_cast<char*>(a));
    return started_by_updater(args);
  };
  EXPECT_TRUE(check({"penvik", "--efter-opdatering"}));
  EXPECT_TRUE(check({"penvik", "x.md", "--efter-opdatering", "--efter-opdatering"}));
  EXPECT_FALSE(check({"penvik"}));
  // The first element is the program path and is skipped, unlike in start_action, where it counts
  // too.
  EXPECT_FALSE(check({"--efter-opdatering"}));
  // The match is exact: a trailing space or a capital letter is enough to miss.
  EXPECT_FALSE(check({"penvik", "--efter-opdatering ", "--Efter-opdatering"}));
}

}  // namespace
