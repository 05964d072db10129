/*
 * Turns the bytes of a picture into a file in the "medier" folder beside an open text and answers
 * with the relative link, such as "medier/min-tekst-3-kat.jpg". Three commands supply the bytes
 * (sent by the page, chosen in a dialog, or offered by another program), and all of them end in
 * insert_image, which checks, converts, names and writes. HEIF and TIFF input is decoded to plain
 * RGB, turned upright by its orientation value and encoded as JPEG; the other accepted types are
 * stored as they came. Numbering and writing happen under one process-wide lock, and the
 * conversion before it runs without that lock.
 */
#include "document/images.h"

#include <errno.h>
#include <libheif/heif.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "core/command.h"
#include "core/dispatch.h"
#include "core/language.h"
#include "core/log.h"
#include "document/document.h"
#include "document/image_offer.h"
#include "files/files.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "shell/dialogs.h"

namespace penvik {
namespace fs = std::filesystem;

namespace {

// Decoded images above this many pixels are refused: a small file can claim
// a size whose pixels would not fit in memory.
constexpr std::uint64_t kMaxPixels = 100'000'000;
constexpr int kJpegQuality = 90;

// Changes only A to Z, so the bytes of UTF-8 letters pass through untouched and the result does
// not depend on the locale. Enough for comparing extensions.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Lowers letters beyond ASCII too, so a file "ÆBLE-1.png" on disk is matched against the slug
// "æble". The root locale keeps the result the same whatever language the system runs in.
std::string unicode_lower(std::string_view s) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Name and extension split at the last full stop, when a stem stands before it.
struct NameParts {
  std::string stem;
  std::string extension;  // empty: none
};

// "a.tar.gz" gives "a.tar" and "gz". A name whose only full stop comes first, such as ".png", is
// all stem and has no extension, so insert_image refuses it as no image.
NameParts split_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

// The stored extension for an accepted one, or empty.
std::string stored_extension(std::string_view lower) {
  // "jpeg" only changes its spelling to "jpg". The HEIF and TIFF names also map to "jpg", which
  // holds only because insert_image converts their bytes first; an empty result means the type is
  // refused.
  static const std::set<std::string, std::less<>> same = {"png", "jpg",  "gif", "svg",
                                                          "bmp", "webp", "avif"};
  if (same.contains(lower)) return std::string(lower);
  if (lower == "jpeg" || lower == "heic" || lower == "heif" || lower == "tif" || lower == "tiff") {
    return "jpg";
  }
  return {};
}

// Keep in step with stored_extension: a type that is renamed to "jpg" there without being JPEG
// already must be listed here, or its original bytes would be stored under a JPEG name.
bool needs_conversion(std::string_view lower) {
  return lower == "heic" || lower == "heif" || lower == "tif" || lower == "tiff";
}

// --- Pixels -----------------------------------------------------------------

struct Rgb {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // 3 bytes a pixel, rows top to bottom
};

// Applies an EXIF orientation (2-8) so the picture stands as it was taken.
Rgb orient(Rgb in, int orientation) {
  if (orientation < 2 || orientation > 8) return in;
  // Orientations 5 to 8 involve a quarter turn, so width and height change places; 2 to 4 only
  // mirror or turn the picture by half.
  const bool swap = orientation >= 5;
  Rgb out;
  out.width = swap ? in.height : in.width;
  out.height = swap ? in.width : in.height;
  out.pixels.resize(in.pixels.size());
  const int w = in.width;
  const int h = in.height;
  // Walks the output and looks up the stored pixel that belongs at each place. With orientation 6
  // and a stored picture 4 wide and 3 high, the output is 3 by 4: its corner (0,0) takes stored
  // (0,2), the bottom left, and its corner (2,0) takes stored (0,0), which makes a quarter turn
  // clockwise.
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      int sx = x;
      int sy = y;
      switch (orientation) {
        case 2:
          sx = w - 1 - x;
          break;
        case 3:
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;
        case 4:
          sy = h - 1 - y;
          break;
        case 5:
          sx = y;
          sy = x;
          break;
        case 6:
          sx = y;
          sy = h - 1 - x;
          break;
        case 7:
          sx = w - 1 - y;
          sy = h - 1 - x;
          break;
        case 8:
          sx = w - 1 - y;
          sy = x;
          break;
        default:
          break;
      }
      const std::size_t d = (static_cast<std::size_t>(y) * out.width + x) * 3;
      const std::size_t s = (static_cast<std::size_t>(sy) * w + sx) * 3;
      std::memcpy(&out.pixels[d], &in.pixels[s], 3);
    }
  }
  return out;
}

// Expects tightly packed rows: the pitch of 0 tells TurboJPEG that a row is width times 3 bytes.
// The buffer starts as null so that the library allocates it, which is why it must go back through
// tjFree, on failure as well.
std::expected<std::string, ConvertError> encode_jpeg(const Rgb& image) {
  tjhandle tj = tjInitCompress();
  if (!tj) return std::unexpected(ConvertError{false, tjGetErrorStr2(nullptr)});
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, image.pixels.data(), image.width, 0, image.height, TJPF_RGB,
                             &buffer, &size, TJSAMP_420, kJpegQuality, 0);
  std::expected<std::string, ConvertError> out;
  if (rc != 0) {
    out = std::unexpected(ConvertError{false, tjGetErrorStr2(tj)});
  } else {
    out = std::string(reinterpret_cast<const char*>(buffer), size);
  }
  tjFree(buffer);
  tjDestroy(tj);
  return out;
}

ConvertError too_large() {
  return ConvertError{false, trs("billedet er for stort", "the image is too large")};
}

// --- HEIF ---------------------------------------------------------------------

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Whether the file's own rotation or mirroring (which libheif applies) is
// present: then the EXIF orientation only repeats it and must not be applied
// again.
bool heif_has_transform(std::string_view bytes) {
  // Walks the top-level boxes, each starting with a four-byte big-endian size and a four-byte
  // type, until "meta" is found. A size of 1 means the real size follows in eight more bytes, and
  // 0 means the box reaches the end of the file.
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    std::uint64_t size = be32(data + at);
    const std::string_view type = bytes.substr(at + 4, 4);
    std::size_t header = 8;
    if (size == 1 && at + 16 <= bytes.size()) {
      size = (std::uint64_t{be32(data + at + 8)} << 32) | be32(data + at + 12);
      header = 16;
    } else if (size == 0) {
      size = bytes.size() - at;
    }
    // A size below its own header would keep the walk from moving on, and one beyond the remaining
    // bytes would lead outside the buffer. Both end the search as "no transform".
    if (size < header || size > bytes.size() - at) return false;
    if (type == "meta") {
      const std::string_view meta = bytes.substr(at, static_cast<std::size_t>(size));
      for (std::string_view box : {std::string_view("irot"), std::string_view("imir")}) {
        for (auto p = meta.find(box); p != std::string_view::npos; p = meta.find(box, p + 1)) {
          // The letters alone could turn up inside other data, so the four bytes before them must
          // also read as the box size 9: eight bytes of header and the single byte that "irot" and
          // "imir" carry.
          if (p >= 4 && be32(data + at + p - 4) == 9) return true;
        }
      }
      return false;
    }
    at += static_cast<std::size_t>(size);
  }
  return false;
}

// Answers 1, "as stored", whenever the Exif block is absent, unreadable or of an unlikely size, so
// bad metadata never stops the conversion.
int heif_exif_orientation(heif_image_handle* handle) {
  heif_item_id id = 0;
  if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) < 1) return 1;
  const std::size_t size = heif_image_handle_get_metadata_size(handle, id);
  if (size < 4 || size > (1u << 24)) return 1;
  std::string block(size, '\0');
  if (heif_image_handle_get_metadata(handle, id, block.data()).code != heif_error_Ok) return 1;
  // The block begins with the offset of the TIFF header after these four bytes.
  const std::size_t offset = be32(reinterpret_cast<const unsigned char*>(block.data()));
  std::string_view tiff(block);
  tiff.remove_prefix(4);
  // An offset past the end is ignored and the block is read from its start. Some blocks have
  // "Exif" and two zero bytes before the TIFF header: an offset of 6 skips them here, while with
  // an offset of 0 the next step does.
  if (offset < tiff.size()) tiff.remove_prefix(offset);
  if (tiff.starts_with(std::string_view("Exif\0\0", 6))) tiff.remove_prefix(6);
  return exif_orientation(tiff);
}

std::expected<std::string, ConvertError> heif_to_jpeg(std::string_view bytes) {
  // Frees whatever has been made so far on each way out, the image and the handle before the
  // context they came from. The pointers start as null, so an early return releases only what
  // exists.
  struct Owned {
    heif_context* ctx = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    ~Owned() {
      if (image) heif_image_release(image);
      if (handle) heif_image_handle_release(handle);
      heif_context_free(ctx);
    }
  } h;
  auto failed = [](const heif_error& e) {
    // Sets apart a codec that is not installed from a damaged file, so insert_image can tell the
    // writer which package to install.
    const bool missing =
        e.code == heif_error_Unsupported_feature && e.subcode == heif_suberror_Unsupported_codec;
    return std::unexpected(ConvertError{missing, e.message ? e.message : "libheif"});
  };
  // libheif keeps pointing into `bytes` instead of copying it, so the buffer must outlive the
  // context; it does, since `h` is destroyed when this function returns.
  heif_error e =
      heif_context_read_from_memory_without_copy(h.ctx, bytes.data(), bytes.size(), nullptr);
  if (e.code != heif_error_Ok) return failed(e);
  e = heif_context_get_primary_image_handle(h.ctx, &h.handle);
  if (e.code != heif_error_Ok) return failed(e);
  const int w = heif_image_handle_get_width(h.handle);
  const int hgt = heif_image_handle_get_height(h.handle);
  // Checked before decoding, which is what allocates the pixels. The product is taken in 64 bits:
  // 50,000 by 50,000 is 2.5 billion and would overflow an int.
  if (w <= 0 || hgt <= 0 || static_cast<std::uint64_t>(w) * hgt > kMaxPixels) {
    return std::unexpected(too_large());
  }
  e = heif_decode_image(h.handle, &h.image, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                        nullptr);
  if (e.code != heif_error_Ok) return failed(e);
  int stride = 0;
  const std::uint8_t* plane =
      heif_image_get_plane_readonly(h.image, heif_channel_interleaved, &stride);
  Rgb rgb;
  rgb.width = heif_image_get_width(h.image, heif_channel_interleaved);
  rgb.height = heif_image_get_height(h.image, heif_channel_interleaved);
  if (!plane || rgb.width <= 0 || rgb.height <= 0) {
    return std::unexpected(ConvertError{false, "libheif"});
  }
  rgb.pixels.resize(static_cast<std::size_t>(rgb.width) * rgb.height * 3);
  // Copied row by row because libheif may pad its rows: `stride` is the distance between two rows
  // in its plane and can be larger than width times 3, while Rgb holds no padding.
  for (int y = 0; y < rgb.height; ++y) {
    std::memcpy(&rgb.pixels[static_cast<std::size_t>(y) * rgb.width * 3],
                plane + static_cast<std::size_t>(y) * stride,
                static_cast<std::size_t>(rgb.width) * 3);
  }
  const int orientation = heif_has_transform(bytes) ? 1 : heif_exif_orientation(h.handle);
  return encode_jpeg(orient(std::move(rgb), orientation));
}

// --- TIFF -------------------------------------------------------------------------

struct MemoryFile {
  // The caller's bytes and a read position, which stand in for a file in the libtiff callbacks
  // below. The bytes are not owned, so mem_close has nothing to release.
  std::string_view bytes;
  toff_t at = 0;
};

// Gives fewer bytes than asked for near the end, and 0 at or past it; mem_seek may leave the
// position beyond the end, so that case must be caught before the subtraction.
tmsize_t mem_read(thandle_t fd, void* buf, tmsize_t n) {
  auto* m = static_cast<MemoryFile*>(fd);
  if (n <= 0 || m->at >= m->bytes.size()) return 0;
  const auto count =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(n), m->bytes.size() - m->at);
  std::memcpy(buf, m->bytes.data() + m->at, count);
  m->at += count;
  return static_cast<tmsize_t>(count);
}
tmsize_t mem_write(thandle_t, void*, tmsize_t) { return -1; }
toff_t mem_seek(thandle_t fd, toff_t off, int whence) {
  auto* m = static_cast<MemoryFile*>(fd);
  std::uint64_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->bytes.size() : 0;
  // `off` is unsigned, so a backward step arrives as a huge number and the sum wraps to the right
  // place: 100 plus (2^64 - 20) gives 80.
  m->at = base + off;
  return m->at;
}
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t fd) { return static_cast<MemoryFile*>(fd)->bytes.size(); }
// Answering 0 says that mapping is not available, so libtiff reads through mem_read and mem_seek
// instead.
int mem_map(thandle_t, void**, toff_t*) { return 0; }
void mem_unmap(thandle_t, void*, toff_t) {}

// Keeps only the first message, as later ones tend to follow from it. Returning 1 marks the
// message as handled, so libtiff does not pass it on to its global handler.
int tiff_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* text = static_cast<std::string*>(user);
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  if (text->empty()) *text = buf;
  return 1;
}
int tiff_quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

std::expected<std::string, ConvertError> tiff_to_jpeg(std::string_view bytes) {
  MemoryFile file{bytes};
  // Written to by tiff_error through a pointer for as long as `tif` is open, so it must be
  // declared before the handle and live until TIFFClose.
  std::string error;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_error, &error);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_quiet, nullptr);
  TIFF* tif = TIFFClientOpenExt("image", "rm", &file, mem_read, mem_write, mem_seek, mem_close,
                                mem_size, mem_map, mem_unmap, options);
  TIFFOpenOptionsFree(options);
  auto failed = [&] {
    return std::unexpected(ConvertError{false, error.empty() ? "libtiff" : error});
  };
  if (!tif) return failed();
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  // Besides limiting memory, this makes the casts to int further down fit: neither side is 0, so
  // neither can exceed 100,000,000 when the product does not.
  if (w == 0 || h == 0 || std::uint64_t{w} * h > kMaxPixels) {
    TIFFClose(tif);
    return std::unexpected(too_large());
  }
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  // Read the pixels as stored; the turn is applied below, the same way for
  // every format (libtiff itself would only flip).
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  // One packed 32-bit value for each pixel, with the top row first as ORIENTATION_TOPLEFT asks.
  // The alpha byte is left behind when red, green and blue are copied out below.
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * h);
  const int ok = TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0);
  TIFFClose(tif);
  if (!ok) return failed();
  Rgb rgb;
  rgb.width = static_cast<int>(w);
  rgb.height = static_cast<int>(h);
  rgb.pixels.resize(raster.size() * 3);
  for (std::size_t i = 0; i < raster.size(); ++i) {
    rgb.pixels[i * 3] = static_cast<std::uint8_t>(TIFFGetR(raster[i]));
    rgb.pixels[i * 3 + 1] = static_cast<std::uint8_t>(TIFFGetG(raster[i]));
    rgb.pixels[i * 3 + 2] = static_cast<std::uint8_t>(TIFFGetB(raster[i]));
  }
  return encode_jpeg(orient(std::move(rgb), orientation));
}

bool is_tiff(std::string_view bytes) {
  return bytes.starts_with(std::string_view("II*\0", 4)) ||
         bytes.starts_with(std::string_view("MM\0*", 4));
}

// Inserts run one at a time in this process, so two of them never choose
// the same number; the file is also created exclusively against other
// programs.
std::mutex g_insert_mutex;

Error not_arrived() {
  return Error(trs("Billedet kom uden oplysninger om teksten.",
                   "The image came without information about the text."));
}

// Compares document keys rather than raw paths, for the wanted text and for each open one. Being
// open in some window is enough; which window asks is not looked at.
Status check_open_text(const fs::path& text) {
  const std::string key = document_key(text.native());
  for (const auto& path : open_document_list()) {
    if (document_key(path) == key) return {};
  }
  return fail(trs("Billeder kan kun sættes ind i den åbne tekst.",
                  "Images can only be inserted into the open text."));
}

Error too_big() { return Error(trs("Billedet er over 50 MB.", "The image is over 50 MB.")); }

}  // namespace

// Lower-cases the text, keeps letters and digits of any script, and joins the rest into single
// hyphens: "Café  au lait!" becomes "café-au-lait". May return an empty string, as for "!!!", so
// callers need a fallback.
std::string image_slug(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  icu::UnicodeString out;
  bool pending_hyphen = false;
  for (std::int32_t i = 0; i < u.length();) {
    // Steps by whole code points, as a letter outside the basic plane fills two UTF-16 units and
    // would be cut in half otherwise.
    const UChar32 c = u.char32At(i);
    i += U16_LENGTH(c);
    if (u_isalpha(c) || u_isdigit(c)) {
      // A hyphen is written only when another letter or digit follows, and never first. Runs of
      // spaces and signs therefore collapse into one, and none is left at either end.
      if (pending_hyphen && out.length() > 0) out.append(static_cast<UChar>('-'));
      pending_hyphen = false;
      out.append(c);
    } else {
      pending_hyphen = true;
    }
  }
  // At most 40 characters (code points), then no hyphen at the end.
  if (out.countChar32() > 40) out.truncate(out.moveIndex32(0, 40));
  while (out.length() > 0 && out.charAt(out.length() - 1) == '-') out.truncate(out.length() - 1);
  std::string result;
  out.toUTF8String(result);
  return result;
}

std::string next_image_name(const fs::path& media, std::string_view text_stem,
                            std::string_view image_stem, std::string_view extension) {
  // For the text stem "Min tekst" and the image stem "Kat" the result looks like
  // "min-tekst-3-kat.jpg". The picture's part is dropped when its slug is empty, giving
  // "min-tekst-3.jpg".
  std::string base = image_slug(text_stem);
  if (base.empty()) base = ui_english() ? "image" : "billede";
  const std::string tail = image_slug(image_stem);
  std::set<std::uint64_t> taken;
  // A folder that cannot be listed counts as having no numbers taken. That is only a guess at a
  // free name; the exclusive creation in insert_image is what protects an existing file.
  if (auto names = file_system().list_dir(media)) {
    const std::string prefix = base + "-";
    for (const auto& raw : *names) {
      const std::string name = unicode_lower(raw);
      if (!name.starts_with(prefix)) continue;
      std::size_t end = prefix.size();
      while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
      // Skips names without digits after the prefix, and numbers of more than 18 digits, which
      // keeps std::stoull below within 64 bits.
      if (end == prefix.size() || end == name.size() || end - prefix.size() > 18) continue;
      // The number must end at a hyphen or a full stop, so "min-tekst-2-kat.jpg" takes 2, but
      // "min-tekst-2b.jpg" takes nothing.
      if (name[end] != '-' && name[end] != '.') continue;
      const std::string digits = name.substr(prefix.size(), end - prefix.size());
      if (digits.front() == '0') continue;  // "-01-" is not the number 1
      taken.insert(std::stoull(digits));
    }
  }
  // The smallest free number, counted across all extensions: with 1 and 3 taken the next picture
  // gets 2, even if number 1 is a PNG and this one a JPEG.
  std::uint64_t n = 1;
  while (taken.contains(n)) ++n;
  std::string name = base + "-" + std::to_string(n);
  if (!tail.empty()) name += "-" + tail;
  return name + "." + std::string(extension);
}

// Reads only the first directory of the TIFF structure that Exif data is kept in. Whatever is
// missing, cut short or out of range gives 1, so a caller can pass the result straight to orient.
int exif_orientation(std::string_view tiff) {
  if (tiff.size() < 8) return 1;
  const bool little = tiff.starts_with(std::string_view("II*\0", 4));
  if (!little && !tiff.starts_with(std::string_view("MM\0*", 4))) return 1;
  const auto* d = reinterpret_cast<const unsigned char*>(tiff.data());
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return little ? (d[at] | (d[at + 1] << 8)) : ((d[at] << 8) | d[at + 1]);
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return little ? (std::uint32_t{d[at]} | (std::uint32_t{d[at + 1]} << 8) |
                     (std::uint32_t{d[at + 2]} << 16) | (std::uint32_t{d[at + 3]} << 24))
                  : be32(d + at);
  };
  const std::size_t ifd = u32(4);
  // At least eight bytes are present, so the subtraction cannot go below zero; the test leaves
  // room for the two-byte entry count that is read next.
  if (ifd > tiff.size() - 2) return 1;
  const std::size_t count = u16(ifd);
  for (std::size_t i = 0; i < count; ++i) {
    // The entries follow the count, 12 bytes each: tag (2), type (2), number of values (4) and the
    // value itself (4). With the directory at 8, entry 0 starts at 10 and its value at 18.
    const std::size_t entry = ifd + 2 + i * 12;
    if (entry + 12 > tiff.size()) return 1;
    if (u16(entry) != 0x0112) continue;
    if (u16(entry + 2) != 3 || u32(entry + 4) != 1) return 1;  // one unsigned short
    // A single short sits in the first two bytes of the four-byte value field in either byte
    // order, so reading two bytes is right for both.
    const auto value = static_cast<int>(u16(entry + 8));
    return value >= 1 && value <= 8 ? value : 1;
  }
  return 1;
}

// Chooses by the first bytes and not by the file's name, so a TIFF called ".heic" still goes to
// the TIFF reader. What does not start as a TIFF is tried as HEIF.
std::expected<std::string, ConvertError> heic_to_jpeg(std::string_view bytes) {
  return is_tiff(bytes) ? tiff_to_jpeg(bytes) : heif_to_jpeg(bytes);
}

Result<std::string> image_headers(const std::map<std::string, std::string>& headers,
                                  std::string_view name) {
  auto it = headers.find(std::string(name));
  if (it == headers.end()) return std::unexpected(not_arrived());
  // Only printable ASCII and tabs are let through, so other letters must come percent-encoded: "ø"
  // as "%C3%B8". A missing header and a malformed one give the same message.
  for (unsigned char c : it->second) {
    if ((c < 0x20 || c > 0x7E) && c != '\t') return std::unexpected(not_arrived());
  }
  return percent_decode_text(it->second);
}

Result<std::string> insert_image(const fs::path& text, std::string_view image_name,
                                 std::string bytes) {
  // 1. Only into a text open in a window.
  if (auto open = check_open_text(text); !open) return std::unexpected(open.error());
  // 2. Size.
  if (bytes.size() > kMaxImageBytes) return std::unexpected(too_big());
  // 3. Type.
  const NameParts image = split_name(image_name);
  // The type is judged by the name's extension alone. Bytes that need no conversion are stored
  // without being looked at.
  const std::string lower = ascii_lower(image.extension);
  std::string extension = stored_extension(lower);
  if (extension.empty()) {
    return fail(
        trs("Kun billeder (jpg, png, heic, webp, gif, avif, tiff, bmp, svg) kan sættes ind.",
            "Only images (jpg, png, heic, webp, gif, avif, tiff, bmp, svg) can be inserted."));
  }
  // 4. HEIC, HEIF and TIFF become JPEG.
  if (needs_conversion(lower)) {
    std::expected<std::string, ConvertError> jpeg;
    // A picture near the pixel limit needs large buffers: 100 million pixels take 400 MB as a TIFF
    // raster and 300 MB more as RGB. Failing to get them throws, and that becomes an ordinary
    // error message here.
    try {
      jpeg = heic_to_jpeg(bytes);
    } catch (const std::exception&) {
      return fail(trs("Billedet kunne ikke laves om til JPEG.",
                      "The image could not be converted to JPEG."));
    }
    if (!jpeg) {
      // The hint about the package is given only for HEIC and HEIF names, either because libheif
      // reported the codec as unsupported or because it has no HEVC decoder at all.
      if (lower.starts_with("hei") &&
          (jpeg.error().codec_missing || !heif_have_decoder_for_format(heif_compression_HEVC))) {
        return fail(
            trs("HEIC-billeder kan ikke læses, fordi der mangler en HEVC-afkoder. "
                "Installér pakken »libde265-0«.",
                "HEIC images cannot be read because an HEVC decoder is missing. "
                "Install the package \"libde265-0\"."));
      }
      return fail(trs("Billedet kunne ikke laves om til JPEG: ",
                      "The image could not be converted to JPEG: ") +
                  jpeg.error().text);
    }
    bytes = std::move(*jpeg);
  }
  // 5. The text's folder.
  const fs::path folder = text.parent_path();
  if (folder.empty()) {
    return fail(trs("Tekstens mappe blev ikke fundet.", "The text's folder was not found."));
  }
  // 6. The media folder.
  const fs::path media = folder / "medier";
  if (auto made = make_dirs(media, 0777); !made) {
    return fail(
        trs("Mappen medier kunne ikke laves: ", "The medier folder could not be created: ") +
        errno_text(made.error()));
  }
  // 7. It must be that folder itself, not a link leading elsewhere.
  auto canon_media = file_system().realpath(media);
  if (!canon_media) return fail(errno_text(canon_media.error()));
  // The text's folder is resolved too, since it may itself be reached through a link; comparing a
  // resolved path with an unresolved one would then refuse a proper folder. If "medier" links to
  // "/tmp/x", its resolved parent is "/tmp" and the insert is refused.
  auto canon_folder = file_system().realpath(folder);
  if (!canon_folder) return fail(errno_text(canon_folder.error()));
  if (!same_path(canon_media->parent_path(), *canon_folder)) {
    return fail(
        trs("Mappen medier skal ligge ved teksten.", "The media folder must be beside the text."));
  }
  // 8 and 9. A free name, created exclusively; a name taken meanwhile by
  // another program moves on to the next number.
  const std::string text_stem = split_name(text.filename().native()).stem;
  // Taken only now, so that a slow conversion does not hold up other inserts. It must cover both
  // choosing the name and writing the file.
  std::lock_guard lock(g_insert_mutex);
  // Each round lists the folder again, so a name that was taken meanwhile is counted in the next
  // choice. The limit keeps the loop from going on for ever if the names keep colliding.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = next_image_name(*canon_media, text_stem, image.stem, extension);
    // Into the folder that was checked, also if "medier" is swapped meanwhile.
    auto written = write_new_atomic(*canon_media / name, bytes, 0666, [&](const fs::path& real) {
      return same_path(real.parent_path(), *canon_media);
    });
    if (written) {
      write_log("billede lagt i medier");
      return "medier/" + name;
    }
    if (written.error().os_error == EEXIST) continue;
    if (written.error().kind == SaveError::Kind::Outside) {
      return fail(trs("Mappen medier skal ligge ved teksten.",
                      "The media folder must be beside the text."));
    }
    return fail(trs("Billedet kunne ikke gemmes: ", "The image could not be saved: ") +
                written.error().message());
  }
  return fail(trs("Billedet kunne ikke gemmes: ", "The image could not be saved: ") +
              errno_text(EEXIST));
}

namespace {

// The body is the picture itself, so the text's path and the picture's name travel in the headers
// "x-doc" and "x-name".
Reply save_image_command(const CallContext& ctx, const Json&) {
  if (!ctx.raw) {
    return fail(trs("Billedet kom ikke som data.", "The image did not arrive as data."));
  }
  auto doc = image_headers(ctx.headers, "x-doc");
  if (!doc) return std::unexpected(doc.error());
  auto name = image_headers(ctx.headers, "x-name");
  if (!name) return std::unexpected(name.error());
  auto link = insert_image(fs::path(*doc), *name, ctx.body);
  if (!link) return std::unexpected(link.error());
  return Json(*link);
}

// An image file's bytes for the open text `doc`. One byte more than the limit
// is enough to know it is too large: refused for its size, as a whole read
// would be, without reading it all.
Result<std::string> read_image_file(const std::string& doc, const fs::path& file) {
  auto bytes = read_whole_file(file, nullptr, kMaxImageBytes + 1);
  if (!bytes && bytes.error() == EFBIG) {
    // insert_image asks whether the text is open before it looks at the size. The same order is
    // kept here, so an oversized picture for a closed text gets the same message by either way.
    if (auto open = check_open_text(fs::path(doc)); !open) return std::unexpected(open.error());
    return std::unexpected(too_big());
  }
  if (!bytes) {
    return fail(trs("Billedet kunne ikke læses: ", "The image could not be read: ") +
                errno_text(bytes.error()));
  }
  return std::move(*bytes);
}

Reply pick_image_command(const CallContext& ctx, const Json& args) {
  const std::string doc = args.value("doc", std::string());
  OpenFileRequest request;
  request.owner = ctx.window;
  request.title = trs("Vælg et billede", "Choose an image");
  request.filters.push_back(FileFilter{
      trs("Billeder", "Images"),
      {"png", "jpg", "jpeg", "gif", "webp", "svg", "avif", "bmp", "heic", "heif", "tif", "tiff"}});
  if (const fs::path parent = fs::path(doc).parent_path(); !parent.empty()) {
    request.folder = parent;
  }
  auto picked = dialogs().pick_file(request);
  if (!picked) return std::unexpected(picked.error());
  // Closing the dialog without a choice is no error: the page gets null and has nothing to insert.
  if (!picked->has_value()) return Json(nullptr);
  const fs::path& chosen = **picked;
  auto bytes = read_image_file(doc, chosen);
  if (!bytes) return std::unexpected(bytes.error());
  auto link = insert_image(fs::path(doc), chosen.filename().native(), std::move(*bytes));
  if (!link) return std::unexpected(link.error());
  return Json(*link);
}

// An image another program offered this window (a paste or a drop the shell
// took), stored like a sent one. The page may give it another name (a
// screenshot's); the offer's own type stays.
Reply save_offered_image_command(const CallContext& ctx, const Json& args) {
  const std::string doc = args.value("doc", std::string());
  const double index = args.value("index", -1.0);
  // JSON numbers come as doubles, so the index is checked before it is used as one. A missing
  // index becomes -1 and is refused, as are 1.5 and NaN; the upper bound keeps the cast within
  // range.
  if (!(index >= 0 && index < 1e6) || index != static_cast<double>(static_cast<std::size_t>(index))) {
    return fail(trs("Billedet er ikke længere tilbudt. Sæt det ind eller slip det igen.",
                    "The image is no longer on offer. Paste or drop it again."));
  }
  // Taking the item uses it up, so if reading or storing fails after this the writer must paste or
  // drop the picture again.
  auto item = take_offered(ctx.window, args.value("id", std::string()),
                           static_cast<std::size_t>(index));
  if (!item) return std::unexpected(item.error());
  std::string name = item->name;
  if (const std::string wanted = args.value("name", std::string()); !wanted.empty()) {
    const NameParts mine = split_name(item->name);
    const NameParts theirs = split_name(wanted);
    // The extension decides about conversion and the stored type, so the page may change only the
    // stem. For an offered "image.png" the name "Skitse.PNG" is accepted, while "skitse.svg" is
    // ignored and "image.png" stays.
    if (ascii_lower(theirs.extension) == ascii_lower(mine.extension) && !theirs.stem.empty())
      name = wanted;
  }
  std::string bytes = std::move(item->bytes);
  // An offer with a path is a file on disk that is read only now; without one, the bytes came from
  // the clipboard and are already in the item.
  if (!item->path.empty()) {
    auto read = read_image_file(doc, item->path);
    if (!read) return std::unexpected(read.error());
    bytes = std::move(*read);
  }
  auto link = insert_image(fs::path(doc), name, std::move(bytes));
  if (!link) return std::unexpected(link.error());
  return Json(*link);
}

}  // namespace

void register_image_commands() {
  bind_command("save_image", save_image_command);
  bind_command("pick_image", pick_image_command);
  bind_command("save_offered_image", save_offered_image_command);
}

}  // namespace penvik
