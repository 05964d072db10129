/*
 * Stores images in the folder "medier" beside an open text and checks the files that come out.
 * HEIC and TIFF pictures are built in memory or on disk with a known orientation, sent through the
 * same commands the page calls, and the resulting JPEG is decoded and sampled by colour. ImageBed
 * opens the text first, since the commands refuse a text that is not open. Images arrive as a raw
 * body, as an offer kept under an id, or from a file dialog, and in each case the answer is a link
 * relative to the text.
 */
#include "document/images.h"

#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <thread>

#include "document/image_offer.h"
#include "document_env.h"
#include "shell/dialogs_fake.h"

namespace penvik::testing {
namespace {

// A picture as packed RGB, three bytes a pixel, with the rows from the top down.
struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
  // The colour at a point: 'r', 'b' or '?'.
  char at(int x, int y) const {
    // The point must lie inside the picture; nothing checks it. In a picture 32 wide, (16, 8)
    // starts at byte (8 * 32 + 16) * 3 = 816.
    const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    // The limits are wide because JPEG shifts colours a little: red goes in as 230, 20, 20 and
    // only has to come back above 160 in red and below 90 in blue.
    if (p[0] > 160 && p[2] < 90) return 'r';
    if (p[2] > 160 && p[0] < 90) return 'b';
    return '?';
  }
};

Decoded decode_jpeg(const std::string& bytes) {
  Decoded d;
  tjhandle tj = tjInitDecompress();
  int sub = 0;
  int space = 0;
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (tjDecompressHeader3(tj, data, bytes.size(), &d.width, &d.height, &sub, &space) == 0) {
    d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
    // A pitch of 0 means rows without padding, which is how rgb was sized.
    tjDecompress2(tj, data, bytes.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0);
  }
  tjDestroy(tj);
  return d;
}

// 64 x 32 pixels as stored: the left half red, the right half blue.
std::vector<unsigned char> landscape_pixels() {
  // A quarter turn shows in the swapped width and height, a half turn only in the swapped colours,
  // so the two halves must differ.
  std::vector<unsigned char> px(64 * 32 * 3);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 64; ++x) {
      unsigned char* p = &px[(static_cast<std::size_t>(y) * 64 + x) * 3];
      p[0] = x < 32 ? 230 : 20;
      p[1] = 20;
      p[2] = x < 32 ? 20 : 230;
    }
  }
  return px;
}

// An EXIF block (TIFF form, big-endian) holding only the orientation.
std::string exif_block(int orientation) {
  // The length is given because the block holds zero bytes, and the string would otherwise end at
  // the first. The last four bytes are the offset 8, where the directory begins right after this
  // header.
  std::string t("MM\0*\0\0\0\x08", 8);
  t += std::string("\0\x01", 2);                    // one entry
  t += std::string("\x01\x12\0\x03\0\0\0\x01", 8);  // tag 274, SHORT, count 1
  // The value field is four bytes with a SHORT at its front, so orientation 6 is written 0, 6, 0,
  // 0.
  t += std::string(1, '\0') + static_cast<char>(orientation) + std::string(2, '\0');
  t += std::string(4, '\0');  // no next IFD
  return t;
}

// libheif hands back the pointer given to heif_context_write, here the string to fill. Appending
// keeps the file whole however many pieces it comes in.
heif_error write_to_string(heif_context*, const void* data, size_t size, void* user) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
}

// A HEIC photo taken upright in portrait and stored lying, as cameras do,
// with the turn only in its EXIF orientation.
// With `boxed`, the turn is also in the file's own rotation box, as phones
// write it; it must then be applied once, not twice.
std::string heic_with_orientation(int orientation, bool boxed = false) {
  heif_context* ctx = heif_context_alloc();
  heif_image* image = nullptr;
  heif_image_create(64, 32, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
  heif_image_add_plane(image, heif_channel_interleaved, 64, 32, 8);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  const auto px = landscape_pixels();
  // Copied row by row, because the plane's stride may be larger than the 192 bytes of a row.
  for (int y = 0; y < 32; ++y) std::memcpy(plane + y * stride, &px[y * 64 * 3], 64 * 3);
  heif_encoder* encoder = nullptr;
  heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder);
  heif_encoder_set_lossy_quality(encoder, 90);
  heif_image_handle* handle = nullptr;
  heif_encoding_options* options = heif_encoding_options_alloc();
  // libheif numbers its orientations as EXIF does, so the value can be cast.
  if (boxed) options->image_orientation = static_cast<heif_orientation>(orientation);
  heif_context_encode_image(ctx, image, encoder, options, &handle);
  heif_encoding_options_free(options);
  const std::string exif = exif_block(orientation);
  // The EXIF block is tied to the encoded image's handle, so it can only be added after the
  // encoding and must be in place before the context is written.
  heif_context_add_exif_metadata(ctx, handle, exif.data(), static_cast<int>(exif.size()));
  std::string out;
  heif_writer writer{1, write_to_string};
  heif_context_write(ctx, &writer, &out);
  heif_image_handle_release(handle);
  heif_encoder_release(encoder);
  heif_image_release(image);
  heif_context_free(ctx);
  return out;
}

std::string tiff_with_orientation(const stdfs::path& where, int orientation) {
  TIFF* tif = TIFFOpen(where.c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 64);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 32);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 32);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, orientation);
  auto px = landscape_pixels();
  for (int y = 0; y < 32; ++y) TIFFWriteScanline(tif, &px[y * 64 * 3], y, 0);
  // Closing writes out what is still buffered and the directory, so the file is whole only after
  // this and may then be read.
  TIFFClose(tif);
  return read_bytes(where);
}

// The image commands' test bed: an open text "Min rejse.md" in the library.
class ImageBed : public DocumentBed {
 public:
  ImageBed() {
    // A static initialiser runs once, so the commands are registered by the first bed and not
    // again by each later one.
    static const bool registered = [] {
      register_image_commands();
      return true;
    }();
    (void)registered;
    doc_ = text("Min rejse.md", "Hej\n");
    EXPECT_TRUE(invoke("open_document", open_args(doc_)));
  }
  const stdfs::path& doc() const { return doc_; }
  stdfs::path media() const { return library() / "medier"; }

  // "save_image" as the shell delivers a raw body.
  Reply save(std::string_view bytes, std::string name, std::optional<std::string> doc = {}) {
    CallContext ctx;
    ctx.raw = true;
    ctx.body = std::string(bytes);
    ctx.headers["x-doc"] = doc.value_or(doc_.string());
    ctx.headers["x-name"] = std::move(name);
    return call("save_image", Json::object(), std::move(ctx));
  }
  // The answer comes through a callback, so run_until waits for it. The slot is shared with the
  // callback, which can then still write to it if the answer comes after the wait was given up.
  static Reply call(std::string_view cmd, const Json& args, CallContext ctx) {
    auto answer = std::make_shared<std::optional<Reply>>();
    dispatch_command(cmd, args, std::move(ctx), [answer](Reply r) { *answer = std::move(r); });
    if (!run_until([&] { return answer->has_value(); })) return fail("no answer");
    return std::move(**answer);
  }

 private:
  stdfs::path doc_;
};

// A success is dumped as JSON, so a link keeps its quotes and a cancel reads null, while an error
// is plain text. The expected strings below differ in the same way.
std::string message(const Reply& r) { return r ? r->dump() : r.error().message; }

TEST(SaveImage, HeicBecomesUprightJpegNamedAfterTextAndImage) {
  ImageBed bed;
  auto link = bed.save(heic_with_orientation(6), "IMG_0042.HEIC");
  ASSERT_TRUE(link) << link.error().message;
  // The name is made of the text's name, a number and the image's name, with letters lower-cased
  // and the underscore turned into a hyphen.
  EXPECT_EQ(*link, Json("medier/min-rejse-1-img-0042.jpg"));
  const std::string jpeg = read_bytes(bed.media() / "min-rejse-1-img-0042.jpg");
  // A JPEG starts with the bytes FF D8, so the data was really converted and not just renamed.
  ASSERT_TRUE(jpeg.starts_with("\xff\xd8"));
  const Decoded d = decode_jpeg(jpeg);
  // Turned a quarter clockwise: 32 wide, 64 high, the red left half now on top.
  EXPECT_EQ(d.width, 32);
  EXPECT_EQ(d.height, 64);
  // Both points lie well away from the edge between the colours, which is at y = 32 after the
  // turn.
  EXPECT_EQ(d.at(16, 8), 'r');
  EXPECT_EQ(d.at(16, 56), 'b');

  auto boxed = bed.save(heic_with_orientation(6, true), "IMG_0043.heic");
  ASSERT_TRUE(boxed) << boxed.error().message;
  EXPECT_EQ(*boxed, Json("medier/min-rejse-2-img-0043.jpg"));
  // Turned twice, the picture would be 64 x 32 again, so the size alone gives a double turn away.
  const Decoded once = decode_jpeg(read_bytes(bed.media() / "min-rejse-2-img-0043.jpg"));
  EXPECT_EQ(once.width, 32);
  EXPECT_EQ(once.height, 64);
  EXPECT_EQ(once.at(16, 8), 'r');
}

TEST(SaveImage, TiffIsTurnedByItsOrientationTag) {
  ImageBed bed;
  // 3 is a half turn, where the size stays and the colours change places. 6 is a quarter turn
  // clockwise, which puts red on top, and 8 a quarter turn the other way, which puts blue there.
  struct Case {
    int orientation;
    int width, height;
    char top_left, bottom_right;
  } cases[] = {
      {1, 64, 32, 'r', 'b'},
      {3, 64, 32, 'b', 'r'},
      {6, 32, 64, 'r', 'b'},
      {8, 32, 64, 'b', 'r'},
  };
  for (const Case& c : cases) {
    const std::string tiff = tiff_with_orientation(bed.home() / "t.tif", c.orientation);
    auto link = bed.save(tiff, "scan.TIFF");
    ASSERT_TRUE(link) << link.error().message;
    // The link is relative to the text's folder, here the library.
    const Decoded d = decode_jpeg(read_bytes(bed.library() / link->get<std::string>()));
    EXPECT_EQ(d.width, c.width) << c.orientation;
    EXPECT_EQ(d.height, c.height) << c.orientation;
    EXPECT_EQ(d.at(4, 4), c.top_left) << c.orientation;
    EXPECT_EQ(d.at(d.width - 5, d.height - 5), c.bottom_right) << c.orientation;
  }
}

TEST(SaveImage, FiftyMebibytesAcceptedOneByteMoreRefused) {
  ImageBed bed;
  // The bytes are no real PNG: a type that needs no conversion is stored as it came, without being
  // decoded.
  std::string bytes(kMaxImageBytes, 'x');
  auto ok = bed.save(bytes, "stor.png");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(stdfs::file_size(bed.library() / ok->get<std::string>()), kMaxImageBytes);
  bytes.push_back('x');
  EXPECT_EQ(message(bed.save(bytes, "stor.png")), "Billedet er over 50 MB.");
}

// The threads ask for the same name at the same time. If two of them found the same number free,
// one image would overwrite the other.
TEST(SaveImage, ConcurrentInsertsKeepEveryImage) {
  ImageBed bed;
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and the vector never moves.
  std::vector<Result<std::string>> links(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(
        [&, i] { links[i] = insert_image(bed.doc(), "foto.png", "billede " + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> contents;
  std::set<std::string> names;
  for (const auto& l : links) {
    ASSERT_TRUE(l) << l.error().message;
    names.insert(*l);
    contents.insert(read_bytes(bed.library() / *l));
  }
  // Different links alone would not show that each holds its own image, so the contents are
  // counted too. The count of files shows that nothing else was left in the folder.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(contents.size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(files_in(bed.media()).size(), static_cast<std::size_t>(kThreads));
}

TEST(SaveImage, NamesTakeTheFirstFreeNumber) {
  ImageBed bed;
  stdfs::create_directories(bed.media());
  EXPECT_EQ(next_image_name(bed.media(), "Min rejse", "foto", "png"), "min-rejse-1-foto.png");
  write_bytes(bed.media() / "min-rejse-1-img-0042.jpg", "x");
  // Number 1 is taken by another image of another type, and still counts: the numbers run per
  // text, not per image name.
  EXPECT_EQ(next_image_name(bed.media(), "Min rejse", "foto", "png"), "min-rejse-2-foto.png");
  // Counts as number 2 in spite of its upper-case letters and the lack of an image name after the
  // number.
  write_bytes(bed.media() / "Min-Rejse-2.PNG", "x");
  write_bytes(bed.media() / "min-rejse-03-x.png", "x");  // not the number 3
  EXPECT_EQ(next_image_name(bed.media(), "Min rejse", "foto", "png"), "min-rejse-3-foto.png");
  // A text name without letters or digits falls back to "billede", and an empty image name goes
  // away together with its hyphen.
  EXPECT_EQ(next_image_name(bed.media(), "!!!", "", "gif"), "billede-1.gif");
  // The fallback word follows the interface language, so it is switched for one check and put
  // back.
  set_ui_english(true);
  EXPECT_EQ(next_image_name(bed.media(), "!!!", "x", "gif"), "image-1-x.gif");
  set_ui_english(false);
  // A folder that does not exist yet has no numbers taken, so the count begins at 1.
  EXPECT_EQ(next_image_name(bed.home() / "ingen", "a", "b", "png"), "a-1-b.png");

  // Letters are lower-cased beyond ASCII too, and a run of other characters becomes one hyphen,
  // with none at either end. İ lower-cases to an i and a combining dot, and the dot is what parts
  // "i-stanbul". The long name is cut after 39 letters, where a hyphen would have been last.
  struct Slug {
    const char* in;
    const char* out;
  } slugs[] = {
      {"Min rejse", "min-rejse"},
      {"IMG_0042", "img-0042"},
      {"--Æblegrød!! ", "æblegrød"},
      {"ΣΟΦΙΑ και İstanbul", "σοφια-και-i-stanbul"},
      {"a b", "a-b"},
      {"", ""},
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklm-xyz", "abcdefghijklmnopqrstuvwxyzabcdefghijklm"},
  };
  for (const Slug& s : slugs) EXPECT_EQ(image_slug(s.in), s.out) << s.in;
}

TEST(SaveImage, TypesAndHeaders) {
  ImageBed bed;
  // The name header is percent-encoded: min%20fil.png is read as "min fil.png", while a bare æ is
  // refused as if the header were missing. The numbers 1 to 3 go to the images that are stored.
  // "data" is no picture, which only the types that need converting, heic and tif, notice.
  struct Case {
    const char* name;
    const char* answer;
  } cases[] = {
      {"photo.JPEG", "\"medier/min-rejse-1-photo.jpg\""},
      {"min%20fil.png", "\"medier/min-rejse-2-min-fil.png\""},
      {"tegning.svg", "\"medier/min-rejse-3-tegning.svg\""},
      {"noter.txt",
       "Kun billeder (jpg, png, heic, webp, gif, avif, tiff, bmp, svg) kan sættes ind."},
      {".png", "Kun billeder (jpg, png, heic, webp, gif, avif, tiff, bmp, svg) kan sættes ind."},
      {"png", "Kun billeder (jpg, png, heic, webp, gif, avif, tiff, bmp, svg) kan sættes ind."},
      {"æ.png", "Billedet kom uden oplysninger om teksten."},
      {"%C3%B8delagt.heic", "Billedet kunne ikke laves om til JPEG: "},
      {"%C3%B8delagt.tif", "Billedet kunne ikke laves om til JPEG: "},
  };
  // Exact answers; a converter's own error text follows its prefix.
  for (const Case& c : cases) {
    const std::string got = message(bed.save("data", c.name));
    EXPECT_TRUE(std::string_view(c.answer).ends_with(": ") ? got.starts_with(c.answer)
                                                           : got == c.answer)
        << c.name << ": " << got;
  }

  // A JSON call, a missing header, and a text that is not open.
  CallContext json_call;
  // The fields do not help when the call is JSON: the image itself must come as a raw body.
  EXPECT_EQ(message(ImageBed::call("save_image", Json{{"x-doc", "a"}}, json_call)),
            "Billedet kom ikke som data.");
  CallContext no_doc;
  no_doc.raw = true;
  no_doc.headers["x-name"] = "a.png";
  EXPECT_EQ(message(ImageBed::call("save_image", Json::object(), no_doc)),
            "Billedet kom uden oplysninger om teksten.");
  const stdfs::path closed = bed.text("Lukket/Anden.md", "x");
  EXPECT_EQ(message(bed.save("data", "a.png", closed.string())),
            "Billeder kan kun sættes ind i den åbne tekst.");
  // The refusal comes before the folder is made, so a closed text gets no empty "medier" beside
  // it.
  EXPECT_FALSE(stdfs::exists(closed.parent_path() / "medier"));
}

TEST(SaveImage, MediaFolderMustLieBesideTheText) {
  ImageBed bed;
  const stdfs::path elsewhere = bed.home() / "andetsteds";
  stdfs::create_directories(elsewhere);
  // The folder has the right name but leads out of the text's folder, and storing through it would
  // put the image elsewhere.
  stdfs::create_directory_symlink(elsewhere, bed.media());
  EXPECT_EQ(message(bed.save("data", "a.png")), "Mappen medier skal ligge ved teksten.");
  EXPECT_TRUE(files_in(elsewhere).empty());
  // A file where the folder should be.
  stdfs::remove(bed.media());
  write_bytes(bed.media(), "x");
  EXPECT_TRUE(message(bed.save("data", "a.png")).starts_with("Mappen medier kunne ikke laves: "));
}

TEST(SaveOfferedImage, OfferedFilesAndBytesAreStoredOnceForTheirWindow) {
  ImageBed bed;
  forget_offers();
  const std::string gone = "Billedet er ikke længere tilbudt. Sæt det ind eller slip det igen.";
  const stdfs::path photo = bed.home() / "Billeder" / "Ferie i Bergen.PNG";
  write_bytes(photo, "png-bytes");
  // The index is a double because JSON numbers can be fractions, and 0.5 is tried below.
  auto save = [&](const std::string& id, double index, std::string_view window = "main",
                  std::optional<std::string> name = {}) {
    Json args{{"doc", bed.doc().string()}, {"id", id}, {"index", index}};
    if (name) args["name"] = *name;
    return message(invoke("save_offered_image", args, window));
  };
  // An offer of a file has a path and no bytes; pasted images have bytes and no path.
  const std::string files = keep_offer("main", {{"Ferie i Bergen.PNG", photo.string(), ""}});
  EXPECT_EQ(save(files, 0), "\"medier/min-rejse-1-ferie-i-bergen.png\"");
  EXPECT_EQ(read_bytes(bed.media() / "min-rejse-1-ferie-i-bergen.png"), "png-bytes");
  EXPECT_EQ(save(files, 0), gone);

  // Pasted bytes under the page's name for a screenshot; a name of another
  // type is not taken.
  const std::string shot = keep_offer("main", {{"image.png", "", "shot-1"}, {"image.png", "", "shot-2"}});
  EXPECT_EQ(save(shot, 0, "main", "skærmbillede.png"), "\"medier/min-rejse-2-skærmbillede.png\"");
  // The suggested name ends in svg while the offer is a png, so the offer's own name is used and
  // the stored ending still fits the bytes.
  EXPECT_EQ(save(shot, 1, "main", "skærmbillede.svg"), "\"medier/min-rejse-3-image.png\"");
  EXPECT_EQ(read_bytes(bed.media() / "min-rejse-3-image.png"), "shot-2");

  // Another window's offer, and indexes that name no item.
  const std::string theirs = keep_offer("tekst-2", {{"a.png", "", "a"}});
  EXPECT_EQ(save(theirs, 0), gone);
  EXPECT_EQ(save(theirs, -1, "tekst-2"), gone);
  EXPECT_EQ(save(theirs, 0.5, "tekst-2"), gone);
  // The failed tries above, from the wrong window and with bad indexes, did not use the item up.
  EXPECT_EQ(save(theirs, 0, "tekst-2"), "\"medier/min-rejse-4-a.png\"");
  forget_offers();
}

TEST(SaveOfferedImage, AFileThatChangedOrCannotBeStoredFailsClearly) {
  ImageBed bed;
  forget_offers();
  const stdfs::path big = bed.home() / "stort.png";
  write_bytes(big, "x");
  stdfs::resize_file(big, kMaxImageBytes + 1);  // sparse
  const stdfs::path fifo = bed.home() / "rør.png";
  // A pipe has an image's name but is no regular file. Opening one to read normally waits for a
  // writer, so the command must answer with an error instead of hanging.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Never created: it stands for a file that went away between the offer and the call.
  const stdfs::path removed = bed.home() / "væk.png";
  const stdfs::path text = bed.home() / "noter.png";
  write_bytes(text, "x");
  const std::string closed = bed.text("Lukket/Anden.md", "x").string();
  const std::string id = keep_offer("main", {{"stort.png", big.string(), ""},
                                             {"rør.png", fifo.string(), ""},
                                             {"væk.png", removed.string(), ""},
                                             {"noter.png", text.string(), ""}});
  auto save = [&](double index, const std::string& doc) {
    return message(invoke("save_offered_image", Json{{"doc", doc}, {"id", id}, {"index", index}}));
  };
  EXPECT_EQ(save(0, bed.doc().string()), "Billedet er over 50 MB.");
  EXPECT_TRUE(save(1, bed.doc().string()).starts_with("Billedet kunne ikke læses: "));
  EXPECT_TRUE(save(2, bed.doc().string()).starts_with("Billedet kunne ikke læses: "));
  // This file can be read and is small, so the closed text is the only reason left to refuse it.
  EXPECT_EQ(save(3, closed), "Billeder kan kun sættes ind i den åbne tekst.");
  // None of the failures above left a media folder beside the open text.
  EXPECT_FALSE(stdfs::exists(bed.media()));
  // Without an id or a text the call does not reach the store.
  EXPECT_FALSE(invoke("save_offered_image", Json{{"doc", bed.doc().string()}, {"index", 0}}));
  forget_offers();
}

TEST(PickImage, ChosenFileIsStoredCancelAnswersNull) {
  ImageBed bed;
  register_image_commands();
  ScriptedDialogs dialogs;
  ScopedDialogsForTesting scoped(dialogs);
  const stdfs::path photo = bed.home() / "Billeder" / "Ferie.PNG";
  write_bytes(photo, "png-bytes");
  const stdfs::path fifo = bed.home() / "rør.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The picks are handed out in this order, one for each call: a file, a cancel, and a pipe that
  // cannot be read.
  dialogs.script_pick(photo);
  dialogs.script_pick(std::nullopt);
  dialogs.script_pick(fifo);
  const Json args{{"doc", bed.doc().string()}};
  EXPECT_EQ(message(invoke("pick_image", args)), "\"medier/min-rejse-1-ferie.png\"");
  EXPECT_EQ(read_bytes(bed.media() / "min-rejse-1-ferie.png"), "png-bytes");
  // A cancel is a success that answers null, so the page has no error to show.
  EXPECT_EQ(message(invoke("pick_image", args)), "null");
  EXPECT_TRUE(message(invoke("pick_image", args)).starts_with("Billedet kunne ikke læses: "));
  const auto asked = dialogs.asked();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].title, "Vælg et billede");
  ASSERT_EQ(asked[0].filters.size(), 1u);
  EXPECT_EQ(asked[0].filters[0].name, "Billeder");
  EXPECT_EQ(asked[0].filters[0].extensions,
            (std::vector<std::string>{"png", "jpg", "jpeg", "gif", "webp", "svg", "avif", "bmp",
                                      "heic", "heif", "tif", "tiff"}));
  // The dialog opens in the folder where the text lies.
  EXPECT_EQ(asked[0].folder, bed.library());
}

TEST(ExifOrientation, ReadsTheTagOrOne) {
  EXPECT_EQ(exif_orientation(exif_block(6)), 6);
  // EXIF knows the values 1 to 8, so 9 is treated as no turn, which is 1.
  EXPECT_EQ(exif_orientation(exif_block(9)), 1);
  // 14 of the 26 bytes: the header, the entry count and the entry's tag and type, but not its
  // value.
  EXPECT_EQ(exif_orientation(exif_block(6).substr(0, 14)), 1);  // cut short
  EXPECT_EQ(exif_orientation("garbage"), 1);
  // The same layout in little-endian order: the tag 0x0112 is written 12 01, and the value 8 has
  // its low byte first.
  std::string little("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x08\0\0\0\0\0\0\0", 26);
  EXPECT_EQ(exif_orientation(little), 8);
}

}  // namespace
}  // namespace penvik::testing
