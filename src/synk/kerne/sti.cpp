/*
 * Turns relative paths into one checked spelling, builds the folded keys, converts between
 * relative strings and file system paths below a root, and names conflict copies. check_rel_path
 * unifies separators, checks UTF-8, normalizes to NFC and only then measures the path and tests it
 * segment by segment; its result is the normalized path or the first problem found. path_key,
 * join_rel_path and synk_path_in_root do not run those name checks. Characters are read through
 * one decoding helper, and where an ICU call fails the text is handed on unconverted. Nothing here
 * touches the disk or keeps state between calls.
 */
#include "synk/kerne/sti.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>

#include "core/language.h"
#include "core/text.h"

namespace penvik::synk {
namespace {

constexpr std::size_t kMaxPathChars = 200;
constexpr std::size_t kMaxSegmentBytes = 255;
constexpr std::size_t kMaxDeviceChars = 40;
// Neither slash is listed: check_rel_path has turned "\" into "/" and split at "/" before a
// segment is tested.
constexpr std::string_view kRefusedChars = "<>:\"|?*";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Windows' device names, compared with a name's upper-cased stem.
constexpr std::array<std::string_view, 30> kReserved = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM0", "COM1", "COM2", "COM3", "COM4", "COM5",
    "COM6", "COM7", "COM8", "COM9", "COM¹", "COM²", "COM³", "LPT0", "LPT1", "LPT2",
    "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", "LPT¹", "LPT²", "LPT³"};

icu::StringPiece piece(std::string_view s) {
  return icu::StringPiece(s.data(), static_cast<int32_t>(s.size()));
}

// The next character at `i`, advancing `i`; an invalid sequence gives -1.
UChar32 next_char(std::string_view s, std::size_t& i) {
  // Needs i < s.size(). U8_NEXT moves at least one byte forward even on an invalid sequence, which
  // is what lets the loops over i end.
  int32_t at = static_cast<int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), at, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(at);
  return c;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (next_char(s, i) < 0) return false;
  return true;
}

// Counts code points, with an invalid sequence as one.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next_char(s, i);
  return n;
}

std::string utf8_of(UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), len, U8_MAX_LENGTH, c, error);
  // A value that is no encodable character, such as -1 or a surrogate, becomes U+FFFD.
  if (error) return std::string(kReplacement);
  return std::string(buf, static_cast<std::size_t>(len));
}

bool is_white(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// "e" followed by U+0301 becomes the single character "é", so both spellings end as the same
// bytes. Text already in NFC is returned without running the conversion.
std::string nfc(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(s);
  if (norm->isNormalizedUTF8(piece(s), status) && U_SUCCESS(status)) return std::string(s);
  // ICU functions do nothing when handed a failed status, so an error from the quick check must be
  // cleared before normalizing.
  status = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  norm->normalizeUTF8(0, piece(s), sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(s);
  return out;
}

std::string upper(std::string_view s) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToUpper("", 0, piece(s), sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(s);
  return out;
}

// The text without White_Space characters at its end.
std::string_view trim_end(std::string_view s) {
  // `end` moves only past characters that are not white space, so blanks inside the text stay and
  // a text of blanks alone gives an empty view. An invalid sequence counts as text.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    UChar32 c = next_char(s, i);
    if (!is_white(c)) end = i;
  }
  return s.substr(0, end);
}

NameProblem problem(NameProblem::Kind kind, std::string detail = {}) {
  return NameProblem{kind, std::move(detail)};
}

// Expects valid UTF-8 in NFC without separators. The empty test must come first, since seg.back()
// below needs at least one byte.
std::optional<NameProblem> check_segment(std::string_view seg) {
  using Kind = NameProblem::Kind;
  if (seg.empty()) return problem(Kind::Empty);
  if (seg == "." || seg == "..") return problem(Kind::DotName);
  // Measured in bytes, unlike the limit for the whole path: 127 times "æ" is 254 bytes and passes,
  // 128 times is 256 and fails.
  if (seg.size() > kMaxSegmentBytes) return problem(Kind::TooLong);
  for (std::size_t i = 0; i < seg.size();) {
    // next_char moves i on, while joins_emoji needs the position where the character starts.
    const std::size_t at = i;
    UChar32 c = next_char(seg, i);
    // A control or format character (a direction mark, a zero-width space)
    // would make the name read as another on some device; an emoji's joiner
    // is part of the emoji.
    if ((c >= 0 && hidden_control(static_cast<char32_t>(c)) && !joins_emoji(seg, at)) ||
        (c < 0x80 && kRefusedChars.find(static_cast<char>(c)) != std::string_view::npos))
      return problem(Kind::BadChar, utf8_of(c));
  }
  if (seg.back() == '.' || seg.back() == ' ') return problem(Kind::EndsBadly, std::string(seg));
  // The stem ends at the first dot, not the last: "con .tar.gz" gives "con ", then "con", then
  // "CON", and is refused. "console" matches no entry and passes.
  const std::string stem = upper(trim_end(seg.substr(0, seg.find('.'))));
  for (std::string_view name : kReserved)
    if (stem == name) return problem(Kind::Reserved, std::string(seg));
  return std::nullopt;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string NameProblem::message() const {
  switch (kind) {
    case Kind::Empty:
      return trs("Navnet er tomt.", "The name is empty.");
    case Kind::Absolute:
      return trs("Stien skal ligge i synkmappen.", "The path must lie in the sync folder.");
    case Kind::DotName:
      return trs("Et navn må ikke være ».« eller »..«.", "A name cannot be ».« or »..«.");
    case Kind::BadChar: {
      std::size_t i = 0;
      const UChar32 c = next_char(detail, i);
      // A detail that is exactly one hidden character gets its own text, as printing it between
      // the quotes would show nothing.
      if (c >= 0 && i == detail.size() && hidden_control(static_cast<char32_t>(c)))
        return trs("Navnet indeholder et usynligt tegn.", "The name holds an invisible character.");
      return trs("Windows tillader ikke tegnet »", "Windows does not allow the character »") +
             detail + trs("« i et navn.", "« in a name.");
    }
    case Kind::Reserved:
      return "»" + detail +
             trs("« er et navn, Windows har reserveret.", "« is a name that Windows reserves.");
    case Kind::EndsBadly:
      return "»" + detail +
             trs("« slutter med punktum eller mellemrum, og det tåler Windows ikke.",
                 "« ends in a full stop or a blank, which Windows does not allow.");
    case Kind::TooLong:
      return trs("Navnet eller stien er for lang til Windows.",
                 "The name or the path is too long for Windows.");
  }
  return {};
}

std::expected<std::string, NameProblem> check_rel_path(std::string_view path) {
  using Kind = NameProblem::Kind;
  std::string copy(path);
  for (char& c : copy)
    if (c == '\\') c = '/';
  // A name from the server or the disk that is not UTF-8 cannot be one key.
  if (!valid_utf8(copy)) return std::unexpected(problem(Kind::BadChar, std::string(kReplacement)));
  std::string s = nfc(copy);
  if (s.empty()) return std::unexpected(problem(Kind::Empty));
  // "/x", "C:" and "C:/x" stop here. "C:x" goes on and is refused by check_segment for its colon.
  if (s[0] == '/' ||
      (s.size() >= 2 && ascii_letter(s[0]) && s[1] == ':' && (s.size() == 2 || s[2] == '/')))
    return std::unexpected(problem(Kind::Absolute));
  if (char_count(s) > kMaxPathChars) return std::unexpected(problem(Kind::TooLong));
  std::size_t start = 0;
  // Each piece between slashes is tested, also an empty one, so "a//b" and "a/" both fail as
  // Empty.
  while (true) {
    const std::size_t slash = s.find('/', start);
    const std::string_view seg = std::string_view(s).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    if (auto bad = check_segment(seg)) return std::unexpected(std::move(*bad));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return s;
}

std::string lower_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, piece(path), sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(path);
  return out;
}

// Composed and decomposed forms of "Å.txt" both give the key "å.txt".
std::string path_key(std::string_view path) { return lower_path(nfc(path)); }

// Compares names as written, with case, and resolves neither links nor "..". Root "/a/b/" and full
// "/a/b/c/d" give "c/d"; a path equal to the root or outside it gives nothing.
std::optional<std::string> join_rel_path(const std::filesystem::path& root,
                                         const std::filesystem::path& full) {
  auto r = root.begin();
  auto f = full.begin();
  // A trailing "/" shows as an empty last name; it changes nothing here.
  auto skip_empty = [](auto& it, const auto& end) {
    while (it != end && it->empty()) ++it;
  };
  for (skip_empty(r, root.end()); r != root.end(); ++r, ++f, skip_empty(r, root.end())) {
    skip_empty(f, full.end());
    if (f == full.end() || f->native() != r->native()) return std::nullopt;
  }
  std::string rel;
  for (skip_empty(f, full.end()); f != full.end(); ++f, skip_empty(f, full.end())) {
    const std::string& name = f->native();
    // With an empty root the loop above consumes nothing, so an absolute `full` is caught here by
    // its root directory.
    if (name == "." || name == ".." || f->has_root_directory() || f->has_root_name() ||
        name.find('/') != std::string::npos || !valid_utf8(name))
      return std::nullopt;
    if (!rel.empty()) rel += '/';
    rel += name;
  }
  if (rel.empty()) return std::nullopt;
  return rel;
}

// An empty `rel` gives one empty name, and "a//b" gives three with an empty one in the middle.
std::vector<std::string> rel_path_names(std::string_view rel) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    names.emplace_back(rel.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return names;
    start = slash + 1;
  }
}

std::filesystem::path synk_path_in_root(const std::filesystem::path& root, std::string_view rel) {
  std::filesystem::path out = root;
  // Appending an absolute path would replace `out`; names split at "/" cannot begin with one. A
  // ".." is appended as it stands, so `rel` must have been checked before.
  for (const std::string& name : rel_path_names(rel)) out /= name;
  return out;
}

// "noter/plan.txt" from "laptop" with stamp S becomes "noter/plan (konflikt fra laptop S).txt".
// The stamp goes in unfiltered, so it must already suit a file name.
std::string conflict_name(std::string_view path, std::string_view device, std::string_view stamp) {
  const std::size_t slash = path.rfind('/');
  const std::string_view folder =
      slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A dot in first place starts no extension: ".env" is all stem, while "a.tar.gz" splits into
  // "a.tar" and ".gz".
  const bool has_ext = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_ext ? name.substr(0, dot) : name;
  const std::string_view ext = has_ext ? name.substr(dot) : std::string_view{};

  // The device name as it may stand in a file name on any device.
  constexpr std::string_view kDropped = "<>:\"/\\|?*";
  std::string cleaned;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < device.size() && kept < kMaxDeviceChars;) {
    const std::size_t at = i;
    const UChar32 c = next_char(device, i);
    // The characters a name refuses as invisible go, as in check_rel_path.
    if (c >= 0 && hidden_control(static_cast<char32_t>(c)) && !joins_emoji(device, at)) continue;
    // Slashes go too, since one in the device name would add a folder level. Dropped characters do
    // not count towards kMaxDeviceChars.
    if (c >= 0 && c < 0x80 && kDropped.find(static_cast<char>(c)) != std::string_view::npos)
      continue;
    cleaned += c < 0 ? std::string(kReplacement) : utf8_of(c);
    ++kept;
  }
  // A view into `cleaned`, which must stay unchanged until `out` is built.
  std::string_view trimmed = trim_end(cleaned);
  std::size_t begin = 0;
  for (std::size_t i = 0; i < trimmed.size();) {
    const std::size_t at = i;
    if (!is_white(next_char(trimmed, i))) {
      begin = at;
      break;
    }
    begin = i;
  }
  trimmed = trimmed.substr(begin);
  // Also reached when the device name held only blanks or dropped characters.
  const std::string_view who = trimmed.empty() ? std::string_view("anden enhed") : trimmed;

  std::string out;
  out.reserve(path.size() + who.size() + stamp.size() + 16);
  out.append(folder).append(stem).append(" (konflikt fra ").append(who).append(" ");
  out.append(stamp).append(")").append(ext);
  return out;
}

}  // namespace penvik::synk
