/*
 * Reads a preview, status, tags and deadline from a text's head and tail bytes, and rewrites the
 * status tag on disk. For a listing, one open serves all reads: the head settles the encoding for
 * both ends, since a UTF-16 tail carries no mark of its own, and gives preview and status, while
 * the tail gives tags and deadline. Setting a status instead loads the whole text, swaps its first
 * line and shifts the authorship spans so that they cover the same words as before. Both paths
 * share the tag prefix and the status parser, so a written tag is one a listing can read. Nothing
 * is kept between calls.
 */
#include "library/textmeta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>

#include "core/command.h"
#include "core/language.h"
#include "core/text.h"
#include "files/diff.h"
#include "files/files.h"
#include "history/annotations.h"
#include "library/library.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace penvik {
namespace fs = std::filesystem;

namespace {

// Shared by read_status_tag and set_text_status; with another prefix, the tags already standing in
// texts would no longer be found.
constexpr std::string_view kStatusOpen = "<!-- kx:status vaerdi=";
constexpr std::string_view kGoalOpen = "<!-- kx:maal ";
constexpr std::string_view kBom = "\xEF\xBB\xBF";  // U+FEFF in UTF-8
constexpr std::size_t kPreviewChars = 160;
constexpr std::size_t kHeadBytes = 4096;
constexpr std::size_t kTailBytes = 8192;
constexpr std::size_t kLongTailBytes = 65536;

// Code points of UTF-8 text; invalid bytes become U+FFFD.
std::vector<UChar32> code_points(std::string_view s) {
  std::vector<UChar32> out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    // U8_NEXT advances i itself and sets c negative on an ill-formed sequence, so the loop needs
    // no step of its own.
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

// The three number types let in characters such as "½" and "²" besides the plain digits; U+FFFD is
// neither letter nor number, so names with invalid bytes fail here.
bool is_alphanumeric(UChar32 c) {
  const auto type = u_charType(c);
  const bool numeric =
      type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || numeric;
}

// Lines split at LF, a CR before the LF dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // There is always at least one line: empty text gives one empty line, and "a\n" gives "a" and
  // "". The views point into `text`, which must outlive them. A CR at the very end, with no LF
  // after it, stays.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? lf : lf - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

// Marks each line that belongs to a comment block.
std::vector<bool> comment_lines(const std::vector<std::string_view>& lines) {
  // Works on whole lines. A block opens only where a trimmed line begins with "<!--", and the line
  // holding "-->" is marked to its end, so words after it on that line are left out too. A block
  // that never closes marks the rest.
  std::vector<bool> in(lines.size(), false);
  bool open = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view t = trim_white_space(lines[i]);
    if (!open && t.starts_with("<!--")) open = true;
    if (open) {
      in[i] = true;
      if (t.find("-->") != std::string_view::npos) open = false;
    }
  }
  return in;
}

bool is_blank(std::string_view line) { return trim_white_space(line).empty(); }

std::string_view without_bom(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

// Tests the form only, by length and position: 10 characters for a date, 16 with "T" and a time.
// "2025-03-01T09:30" has its dashes at 4 and 7, "T" at 10 and ":" at 13; month and hour ranges are
// not looked at.
bool valid_deadline(std::string_view v) {
  if (v.size() != 10 && v.size() != 16) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (i == 4 || i == 7) {
      if (c != '-') return false;
    } else if (i == 10) {
      if (c != 'T') return false;
    } else if (i == 13) {
      if (c != ':') return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// How the head and tail bytes become text. Texts are mostly UTF-8; a file
// in UTF-16 or Windows-1252 is read in its own encoding, so its preview
// and tags are its words rather than replacement characters.
struct Decoder {
  TextEncoding encoding = TextEncoding::Utf8;

  static Decoder from_head(std::string_view head) {
    // The 4,096-byte cut can split a surrogate pair and make the decoding fail, which is why the
    // byte order mark is tested next. With neither, UTF-8 is assumed.
    if (auto d = decode_text(head)) return {d->encoding};
    // A UTF-16 head whose last character was cut: the mark decides.
    if (head.starts_with("\xFF\xFE")) return {TextEncoding::Utf16Le};
    if (head.starts_with("\xFE\xFF")) return {TextEncoding::Utf16Be};
    return {};
  }

  // `at_start`: the bytes begin at the start of the file.
  std::string decode(std::string_view bytes, bool at_start) const {
    switch (encoding) {
      case TextEncoding::Utf16Le:
      case TextEncoding::Utf16Be: {
        // The file's own mark is dropped at the start because one is put in front of every piece
        // below; a tail piece has none, and decode_text needs it to recognise UTF-16.
        std::string b(at_start ? bytes.substr(2) : bytes);
        if (b.size() % 2) b.pop_back();  // a cut last unit
        std::string marked = encoding == TextEncoding::Utf16Le ? "\xFF\xFE" : "\xFE\xFF";
        marked += b;
        if (auto d = decode_text(marked)) return d->text;
        // A cut surrogate pair: drop the last unit and try once more.
        if (marked.size() >= 4) marked.resize(marked.size() - 2);
        if (auto d = decode_text(marked)) return d->text;
        return {};
      }
      default:
        // Valid UTF-8 comes through unchanged; stray bytes are read as
        // Windows-1252, as when the text is opened.
        if (auto d = decode_text(bytes)) return d->text;
        return utf8_lossy(bytes);
    }
  }
};

// One read of up to `n` bytes at `offset`; a failed read gives no bytes.
std::string read_at(int fd, std::uint64_t offset, std::size_t n) {
  // Each call seeks first, so head and tail may be read in any order on the one descriptor. A
  // short read is accepted and the buffer shrunk to what came.
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return {};
  std::string buf(n, '\0');
  auto got = file_system().read(fd, buf.data(), n);
  if (!got) return {};
  buf.resize(*got);
  return buf;
}

std::string build_preview(std::string_view head) {
  // The annotations trailer is cut off by its opening text, because the head may end before the
  // trailer does.
  if (const auto cut = head.find("\n---\nAnnotations:"); cut != std::string_view::npos)
    head = head.substr(0, cut);
  const auto lines = lines_of(head);
  const auto comments = comment_lines(lines);
  std::string preview;
  std::size_t chars = 0;
  // Whole lines are added until the count passes 160, so the text can overshoot; the cut at the
  // end trims it.
  for (std::size_t i = 0; i < lines.size() && chars <= kPreviewChars; ++i) {
    if (comments[i]) continue;
    std::string_view t = trim_white_space(lines[i]);
    if (t.empty() || t == "---" || t.starts_with("Annotations:") || parse_hashtags(t)) continue;
    // Leading heading, list and quote marks go first, then emphasis marks anywhere in the line:
    // "## **Hi** there" becomes "Hi** there" and then "Hi there".
    const std::size_t lead = t.find_first_not_of(" #*+->");
    t = lead == std::string_view::npos ? std::string_view{} : t.substr(lead);
    std::string rest;
    for (char c : t)
      if (c != '*' && c != '_' && c != '`' && c != '~') rest += c;
    const std::string_view clean = trim_white_space(rest);
    if (!preview.empty()) {
      preview += ' ';
      ++chars;
    }
    preview += clean;
    chars += code_points(clean).size();
  }
  // Cut to 160 scalar values.
  const auto* p = reinterpret_cast<const uint8_t*>(preview.data());
  const auto n = static_cast<int32_t>(preview.size());
  int32_t i = 0;
  // U8_FWD_1 steps over a whole sequence at a time, so the resize cannot split a character.
  for (std::size_t count = 0; i < n && count < kPreviewChars; ++count) U8_FWD_1(p, i, n);
  preview.resize(static_cast<std::size_t>(i));
  return preview;
}

// Only the last non-blank body line is considered. If it has a word that is not a hashtag, there
// are no tags, even when a hashtag line stands higher up.
std::vector<std::string> tags_of(std::string_view tail) {
  const auto lines = body_lines(tail);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (is_blank(*it)) continue;
    if (auto tags = parse_hashtags(*it)) return *tags;
    return {};
  }
  return {};
}

// The last valid deadline in the tail wins. In each goal tag the first "frist=" word decides; a
// malformed one is passed over, so "frist=2025-03-01" followed by a later tag with "frist=soon"
// still gives 2025-03-01.
std::optional<std::string> deadline_of(std::string_view tail) {
  std::optional<std::string> deadline;
  for (std::size_t at = tail.find(kGoalOpen); at != std::string_view::npos;
       at = tail.find(kGoalOpen, at + 1)) {
    std::string_view rest = tail.substr(at + kGoalOpen.size());
    if (const auto lf = rest.find('\n'); lf != std::string_view::npos) rest = rest.substr(0, lf);
    if (rest.ends_with('\r')) rest.remove_suffix(1);
    for (std::string_view word : split_white_space(rest)) {
      if (!word.starts_with("frist=")) continue;
      if (const auto v = word.substr(6); valid_deadline(v)) deadline = std::string(v);
      break;
    }
  }
  return deadline;
}

// Used for failed reads and writes; a refused location or an invalid name is reported without this
// prefix.
std::string status_save_failed(const std::string& detail) {
  return trs("Statussen kunne ikke gemmes: ", "The status could not be saved: ") + detail;
}

}  // namespace

Json meta_to_json(const Meta& meta) {
  Json out = Json::object();
  add_meta_json(out, meta);
  return out;
}

void add_meta_json(Json& out, const Meta& meta) {
  out["preview"] = meta.preview;
  out["status"] = meta.status ? Json(*meta.status) : Json(nullptr);
  out["tags"] = meta.tags;
  out["deadline"] = meta.deadline ? Json(*meta.deadline) : Json(nullptr);
}

bool is_valid_status(std::string_view name) {
  // Length is counted in code points, not bytes, so "æ" uses one of the 40.
  const auto cps = code_points(name);
  if (cps.empty() || cps.size() > 40) return false;
  for (UChar32 c : cps) {
    if (c == '-') continue;
    if (!is_alphanumeric(c) || u_hasBinaryProperty(c, UCHAR_UPPERCASE)) return false;
  }
  return true;
}

std::optional<std::string> read_status_tag(std::string_view text) {
  text = without_bom(text);
  for (std::string_view line : lines_of(text)) {
    const std::string_view t = trim_white_space(line);
    if (t.empty()) continue;
    // 25 is the 22-byte prefix plus the 3 of "-->". A shorter line could let the two overlap and
    // the length below wrap around. The first non-blank line settles the answer, whatever follows
    // it.
    if (t.size() < 25 || !t.starts_with(kStatusOpen) || !t.ends_with("-->")) return std::nullopt;
    // "<!-- kx:status vaerdi=klar -->" is 30 bytes, so 5 are taken from byte 22: "klar ", trimmed
    // to "klar".
    const std::string_view value =
        trim_white_space(t.substr(kStatusOpen.size(), t.size() - kStatusOpen.size() - 3));
    if (!is_valid_status(value)) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

// All or nothing: one word that is not a hashtag rejects the line. "#a #b/c" gives "a" and "b/c",
// while "# Title" fails on the bare "#", which keeps headings out.
std::optional<std::vector<std::string>> parse_hashtags(std::string_view line) {
  const auto words = split_white_space(line);
  if (words.empty()) return std::nullopt;
  std::vector<std::string> tags;
  for (std::string_view w : words) {
    if (!w.starts_with('#')) return std::nullopt;
    const auto cps = code_points(w.substr(1));
    if (cps.empty() || !is_alphanumeric(cps[0])) return std::nullopt;
    for (UChar32 c : cps)
      if (!is_alphanumeric(c) && c != '_' && c != '/' && c != '-') return std::nullopt;
    tags.emplace_back(w.substr(1));
  }
  return tags;
}

std::vector<std::string> body_lines(std::string_view text) {
  const AnnotatedText parsed = parse_annotations(text, LineEnding::Lf);
  const auto lines = lines_of(parsed.body);
  const auto comments = comment_lines(lines);
  // The lines are views into `parsed`, which ends with this call, so they are copied out.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (!comments[i]) out.emplace_back(lines[i]);
  return out;
}

// Unlike comment_lines this works inside a line: "a<!-- b -->c" gives "ac".
std::string strip_comments(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find("<!--", pos);
    if (open == std::string_view::npos) {
      out += text.substr(pos);
      break;
    }
    out += text.substr(pos, open - pos);
    const std::size_t close = text.find("-->", open);
    if (close == std::string_view::npos) break;
    pos = close + 3;
  }
  return out;
}

Meta read_text_meta(const fs::path& path, std::uint64_t size, std::uint32_t attributes,
                    const RealPathCheck& check) {
  if (attributes & (kAttributeOffline | kAttributeRecallOnDataAccess)) return {};
  if (path.extension() == ".docx") return {};
  // Non-blocking, so a FIFO named like a text cannot hold the listing up;
  // checked where it was opened, so a link swapped meanwhile shows nothing.
  auto opened = open_checked(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, check);
  if (!opened) return {};
  const int fd = opened->fd.get();
  Meta meta;
  // The type is taken from the opened descriptor, not from the path, so it describes the very file
  // that is read.
  if (S_ISREG(opened->status.st_mode)) {
    const std::string head_bytes = read_at(fd, 0, kHeadBytes);
    const Decoder decoder = Decoder::from_head(head_bytes);
    const std::string head(without_bom(decoder.decode(head_bytes, true)));
    std::string tail;
    if (size <= kHeadBytes) {
      // The head already holds the whole file, so a second read is spared.
      tail = head;
    } else {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, kTailBytes));
      // Offsets rest on the caller's `size`. At 6,000 bytes n is 6,000 and the read starts at 0,
      // where a UTF-16 mark must be dropped; at 100,000 it starts at 91,808.
      tail = decoder.decode(read_at(fd, size - n, n), size == n);
      if (size > kTailBytes) {
        const auto body = body_lines(tail);
        // A tail of only comments, blank lines or trailer would hide the hashtag line above it, so
        // a longer tail replaces it.
        if (std::all_of(body.begin(), body.end(),
                        [](const std::string& l) { return is_blank(l); })) {
          const std::size_t m =
              static_cast<std::size_t>(std::min<std::uint64_t>(size, kLongTailBytes));
          tail = decoder.decode(read_at(fd, size - m, m), size == m);
        }
      }
    }
    meta.preview = build_preview(head);
    meta.status = read_status_tag(head);
    meta.tags = tags_of(tail);
    meta.deadline = deadline_of(tail);
  }
  return meta;
}

Status set_text_status(const fs::path& path, const std::optional<std::string>& status) {
  // One canonical path for the check, the read and the write, so a link
  // swapped in between cannot move the write outside the libraries.
  const auto canon = canonical_path(path);
  if (!canon) return std::unexpected(ensure_inside_libraries(path).error());
  if (auto inside = ensure_inside_libraries(*canon); !inside)
    return std::unexpected(inside.error());
  if (status && !is_valid_status(*status))
    return fail(trs("Statussen har et ugyldigt navn.", "The status has an invalid name."));

  // Read and written only where it lies inside the libraries, judged on the
  // file each step opened.
  const ReachPlaces places = ReachPlaces::now();
  // Holds `places` by reference, so `places` must live until the write below is done.
  const RealPathCheck inside = [&places](const fs::path& real) {
    return places.in_libraries(real);
  };
  auto loaded = read_text_file(*canon, inside);
  if (!loaded) return fail(status_save_failed(loaded.error().message()));

  AnnotatedText parsed = parse_annotations(loaded->text, loaded->line_ending);
  const std::string& body = parsed.body;
  // A leading mark stays the first thing in the file; the tag goes after it.
  const std::size_t bom = body.starts_with(kBom) ? kBom.size() : 0;
  const std::string_view rest = std::string_view(body).substr(bom);

  const std::size_t lf = rest.find('\n');
  std::string_view first = rest.substr(0, lf);
  if (first.ends_with('\r')) first.remove_suffix(1);
  std::size_t replaced = 0;
  // The line is replaced together with its LF, as the new line brings its own. If the first line
  // is no status tag, nothing is replaced and the new tag is inserted before it.
  if (read_status_tag(first)) replaced = lf == std::string_view::npos ? rest.size() : lf + 1;

  const std::string new_line =
      status ? std::string(kStatusOpen) + *status + " -->\n" : std::string();
  const std::string new_body = body.substr(0, bom) + new_line + std::string(rest.substr(replaced));

  const std::uint64_t B = bom ? 1 : 0;
  const std::uint64_t R = utf16_length(rest.substr(0, replaced));
  const std::uint64_t N = utf16_length(new_line);
  // Positions count UTF-16 units: B is the mark, R the removed line, N the new one. Changing
  // "klar" to "kladde" gives R 31 and N 33, so 40 moves to 42, while 10, inside the old tag, lands
  // on 33, just after the new one.
  auto move = [&](std::uint64_t p) { return p < B ? p : B + N + (p - B > R ? p - B - R : 0); };
  for (Authorship& a : parsed.authors) {
    std::vector<Span> kept;
    for (const Span& s : a.spans) {
      const Span m{move(s.start), move(s.end)};
      // A span lying wholly in the old tag collapses to nothing and is dropped; one reaching past
      // it keeps the part after the tag.
      if (m.start < m.end) kept.push_back(m);
    }
    a.spans = std::move(kept);
  }

  const std::string text = write_annotations(
      new_body, parsed.authors, parsed.trailer ? &*parsed.trailer : nullptr, loaded->line_ending);
  // Carries the encoding and line endings found at loading over to the write, so that a new status
  // does not convert the file.
  const RecordedForm form{loaded->mixed, loaded->line_ending, loaded->encoding};
  if (auto written = write_text_checked(*canon, text, form, loaded->stamp, false, inside); !written)
    return fail(status_save_failed(written.error().message()));
  return {};
}

void register_textmeta_commands() {
  bind_command("set_status", [](const CallContext&, const Json& args) -> Reply {
    std::optional<std::string> status;
    // A missing, null or non-string "status" leaves the optional empty, which removes the tag.
    if (args.contains("status") && args["status"].is_string())
      status = args["status"].get<std::string>();
    if (auto done = set_text_status(path_from_page(args["path"].get<std::string>()), status); !done)
      return std::unexpected(done.error());
    return Json(nullptr);
  });
}

}  // namespace penvik
