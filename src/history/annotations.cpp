#include "history/annotations.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <span>

#include "core/text.h"
#include "platform/hash.h"

namespace penvik {
namespace {

constexpr std::string_view kDefaultName = "Annotations";
constexpr unsigned kNewHashLength = 20;
constexpr unsigned kMinHashLength = 20;
constexpr unsigned kMaxHashLength = 64;

// --- Unicode white space over UTF-8 -------------------------------------

bool is_space_at(std::string_view s, std::size_t i, std::size_t* next) {
  UChar32 c = 0;
  auto pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  *next = static_cast<std::size_t>(pos);
  return c >= 0 && u_isUWhiteSpace(c);
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    auto pos = static_cast<int32_t>(s.size());
    UChar32 c = 0;
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, pos, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    s = s.substr(0, static_cast<std::size_t>(pos));
  }
  return s;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = 0;
    if (!is_space_at(s, i, &next)) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Lines split at LF, a CR before the LF dropped; no empty last line after a
// final LF.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t lf = s.find('\n', start);
    if (lf == std::string_view::npos) {
      out.push_back(s.substr(start));
      break;
    }
    std::string_view line = s.substr(start, lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    start = lf + 1;
  }
  return out;
}

// --- UTF-16 lengths and grapheme clusters --------------------------------

// Counted from the UTF-8 bytes: lead bytes below 0xF0 and ASCII give one
// unit, four-byte leads two, continuation bytes none.
std::uint64_t utf16_units(unsigned char b) {
  if (b < 0x80) return 1;
  if (b < 0xC0) return 0;
  if (b < 0xF0) return 1;
  return 2;
}

// Calls `visit` with the byte offset of every cluster boundary after the
// start, the end of the text included.
template <typename Visit>
void for_each_cluster_end(std::string_view text, Visit visit) {
  if (text.empty()) return;
  thread_local std::unique_ptr<icu::BreakIterator> iter = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (!iter || U_FAILURE(status)) {
    // No segmenter: fall back to code points, never to nothing.
    if (ut) utext_close(ut);
    for (std::size_t i = 1; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) visit(i);
    }
    visit(text.size());
    return;
  }
  iter->setText(ut, status);
  std::size_t last = 0;
  for (int32_t b = iter->next(); b != icu::BreakIterator::DONE; b = iter->next()) {
    last = static_cast<std::size_t>(b);
    visit(last);
  }
  utext_close(ut);
  if (last != text.size()) visit(text.size());
}

// --- Small parsers -------------------------------------------------------

std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool all_ranges(std::string_view s) {
  auto pieces = split_white_space(s);
  if (pieces.empty()) return false;
  return std::all_of(pieces.begin(), pieces.end(),
                     [](std::string_view p) { return parse_range(p).has_value(); });
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

bool digest_matches(std::string_view joined, LineEnding ending, const AnnotationHeader& header) {
  auto check = [&](std::string_view text) {
    std::string hex = sha256_hex(text);
    return hex.compare(0, header.digest.size(), header.digest) == 0;
  };
  if (check(to_line_ending(joined, ending))) return true;
  return ending != LineEnding::Lf && check(joined);
}

// Keys escape what the reader treats specially: "\\\\", "\\:", "\\<" and "\\>"
// stand for the character itself, "\\u{hex}" for any character (line breaks,
// other controls, and white space at either end, which the reader trims).
// A backslash before anything else is kept as it stands, so keys written
// before there was escaping read as they always did.
std::string unescape_key_part(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const char next = s[i + 1];
    if (next == '\\' || next == ':' || next == '<' || next == '>') {
      out += next;
      ++i;
      continue;
    }
    if (next == 'u' && i + 2 < s.size() && s[i + 2] == '{') {
      const std::size_t close = s.find('}', i + 3);
      const std::size_t digits = close == std::string_view::npos ? 0 : close - (i + 3);
      if (digits >= 1 && digits <= 6) {
        char32_t cp = 0;
        bool ok = true;
        for (char c : s.substr(i + 3, digits)) {
          const int v = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
          if (v < 0) ok = false;
          cp = cp * 16 + static_cast<char32_t>(v < 0 ? 0 : v);
        }
        if (ok && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) {
          char buf[4];
          int len = 0;
          UBool error = false;
          U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, static_cast<UChar32>(cp), error);
          if (!error) {
            out.append(buf, static_cast<std::size_t>(len));
            i = close;
            continue;
          }
        }
      }
    }
    out += s[i];
  }
  return out;
}

// Whether s[pos] stands unescaped: an even number of backslashes before it.
bool unescaped_at(std::string_view s, std::size_t pos) {
  std::size_t n = 0;
  while (n < pos && s[pos - 1 - n] == '\\') ++n;
  return n % 2 == 0;
}

Author author_from_key(std::string_view rest) {
  Author author;
  rest = trim(rest);
  if (rest.empty()) return author;
  std::optional<std::size_t> lt;
  if (rest.ends_with('>') && unescaped_at(rest, rest.size() - 1)) {
    for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
      if (rest[i] == '\\') {
        ++i;
      } else if (rest[i] == '<') {
        lt = i;
      }
    }
  }
  if (lt) {
    author.identifier = unescape_key_part(rest.substr(*lt + 1, rest.size() - *lt - 2));
    author.name = unescape_key_part(trim(rest.substr(0, *lt)));
  } else {
    author.name = unescape_key_part(rest);
  }
  return author;
}

// A name or identifier as it stands in a key, escaped so that the reader
// gives back exactly these characters.
std::string key_part(std::string_view s) {
  // White space at the ends would be trimmed away.
  const std::size_t lead = s.size() - trim_start(s).size();
  const std::size_t keep_end = trim_end(s).size();
  std::string out;
  out.reserve(s.size());
  auto hex = [&](UChar32 c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%X}", static_cast<unsigned>(c));
    out += buf;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, s.size(), c);
    if (c < 0) {  // not UTF-8: kept as it is
      out.append(s.substr(at, i - at));
    } else if (c == '\\' || c == ':' || c == '<' || c == '>') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F || at < lead || at >= keep_end) {
      hex(c);
    } else {
      out.append(s.substr(at, i - at));
    }
  }
  return out;
}

std::string entry_key(const Author& author) {
  std::string key;
  switch (author.kind) {
    case AuthorKind::Human:
      key = "@";
      break;
    case AuthorKind::Ai:
      key = "&";
      break;
    case AuthorKind::Reference:
      key = "*";
      break;
  }
  if (author.identifier && !author.name.empty()) {
    key += key_part(author.name) + " <" + key_part(*author.identifier) + ">";
  } else if (author.identifier) {
    key += "<" + key_part(*author.identifier) + ">";
  } else {
    key += key_part(author.name);
  }
  return key;
}

std::optional<AnnotationHeader> header_of_line(std::string_view line) {
  auto kv = parse_annotation_line(line);
  if (!kv) return std::nullopt;
  return parse_annotation_header(kv->second);
}

std::string_view line_at(std::string_view text, std::size_t start) {
  std::size_t lf = text.find('\n', start);
  std::string_view line =
      lf == std::string_view::npos ? text.substr(start) : text.substr(start, lf - start);
  if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::vector<std::uint64_t> grapheme_offsets(std::string_view text) {
  std::vector<std::uint64_t> out;
  // Most texts are nearly one cluster per byte: one allocation, no regrowth.
  out.reserve(text.size() + 1);
  out.push_back(0);
  std::uint64_t units = 0;
  std::size_t pos = 0;
  for_each_cluster_end(text, [&](std::size_t b) {
    for (; pos < b; ++pos) units += utf16_units(static_cast<unsigned char>(text[pos]));
    out.push_back(units);
  });
  return out;
}

std::optional<std::pair<std::string, std::string>> parse_annotation_line(std::string_view line) {
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\') {
      ++i;
    } else if (line[i] == ':') {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos) return std::nullopt;
  std::string key;
  std::string_view raw = line.substr(0, colon);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == ':') {
      key += ':';
      ++i;
    } else {
      key += raw[i];
    }
  }
  return std::pair{std::string(trim(key)), std::string(trim(line.substr(colon + 1)))};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view token) {
  std::size_t comma = token.find(',');
  auto start = parse_number(token.substr(0, comma));
  if (!start) return std::nullopt;
  if (comma == std::string_view::npos) return std::pair{*start, std::uint64_t{1}};
  auto length = parse_number(token.substr(comma + 1));
  if (!length) return std::nullopt;
  return std::pair{*start, *length};
}

std::optional<AnnotationHeader> parse_annotation_header(std::string_view value) {
  auto pieces = split_white_space(value);
  if (pieces.size() < 3) return std::nullopt;
  auto range = parse_range(pieces[0]);
  if (!range || pieces[1] != "SHA-256") return std::nullopt;
  std::string digest(pieces[2]);
  if (digest.size() < kMinHashLength || digest.size() > kMaxHashLength) return std::nullopt;
  for (char& c : digest) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return AnnotationHeader{range->first, range->second, std::move(digest)};
}

namespace {

// A line that may stand in a block below its header: blank, a continuation
// of ranges, or a key with ranges.
bool is_block_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (trim(line).empty()) return true;
  if (line.starts_with("  ")) return all_ranges(trim(line));
  auto kv = parse_annotation_line(line);
  return kv && !kv->second.empty() && all_ranges(kv->second);
}

// The start of the last line in text[from, to) that cannot stand in a block,
// the line that begins at `from` not counted; `from` when there is none.
// Scans backwards and stops at the first such line.
std::size_t last_non_block_line(std::string_view text, std::size_t from, std::size_t to) {
  std::size_t end = to;
  while (end > from) {
    const std::size_t lf = text.rfind('\n', end - 1);
    const std::size_t start = lf == std::string_view::npos || lf < from ? from : lf + 1;
    if (start == from) break;
    if (!is_block_line(text.substr(start, end - start))) return start;
    end = start - 1;
  }
  return from;
}

}  // namespace

bool is_annotation_block(std::string_view block) {
  auto lines = split_lines(block);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!is_block_line(lines[i])) return false;
  }
  return true;
}

std::vector<Span> find_annotation_blocks(std::string_view text) {
  std::vector<Span> out;
  std::size_t pos = 0;
  std::size_t counted = 0;  // bytes already turned into UTF-16 units
  std::uint64_t units = 0;
  auto units_at = [&](std::size_t b) {
    for (; counted < b; ++counted) units += utf16_units(static_cast<unsigned char>(text[counted]));
    return units;
  };
  // Every candidate up to the next closing line shares that line, and the
  // lines before it are judged once per closing line: one pass in all.
  std::size_t r = 0;
  bool have_close = false;
  std::size_t bad = 0;  // start of the last line before `r` no block may hold
  while (true) {
    std::size_t q = text.find("---\n", pos);
    if (q == std::string_view::npos) break;
    std::size_t header = q + 4;
    bool candidate = (q == 0 || text[q - 1] == '\n') && header_of_line(line_at(text, header));
    if (candidate) {
      if (!have_close || (r != std::string_view::npos && r < q + 3)) {
        have_close = true;
        r = text.find("\n...", q + 3);
        if (r != std::string_view::npos && r >= header) bad = last_non_block_line(text, header, r);
      }
      if (r != std::string_view::npos && (r + 4 == text.size() || text[r + 4] == '\n') &&
          r >= header && bad <= header) {
        std::size_t end = r + 4 < text.size() ? r + 5 : r + 4;
        std::uint64_t from = units_at(q);
        out.push_back(Span{from, units_at(end)});
        pos = end;
        continue;
      }
    }
    pos = header;
  }
  return out;
}

AnnotatedText parse_annotations(std::string_view text, LineEnding ending) {
  AnnotatedText out;
  auto no_trailer = [&] {
    out.body = std::string(text);
    out.blocks = find_annotation_blocks(text);
    return out;
  };
  std::string_view trimmed = trim_end(text);
  if (!trimmed.ends_with("\n...")) return no_trailer();
  const std::size_t d = trimmed.size() - 3;

  // The nearest "\n---\n" before the closing line whose header and lines are valid.
  std::size_t open = std::string_view::npos;
  std::size_t header_start = 0;
  std::string_view before = text.substr(0, d);
  // A line that no block may hold ends the search: every opening before it
  // would hold it too.
  const std::size_t bad = last_non_block_line(text, 0, d - 1);
  std::size_t search = before.size();
  while (search >= 5) {
    std::size_t p = before.rfind("\n---\n", search - 5);
    if (p == std::string_view::npos) break;
    std::size_t h = p + 5;
    if (h < bad) break;
    if (header_of_line(line_at(text, h)) && h <= d - 1) {
      open = p + 1;
      header_start = h;
      break;
    }
    search = p + 4;  // go on backwards from the start of this occurrence
    if (p == 0) break;
  }
  if (open == std::string_view::npos) return no_trailer();

  std::size_t body_end = open;
  while (body_end > 0 && text[body_end - 1] == '\n') --body_end;

  ParsedTrailer trailer;
  trailer.separator = std::string(text.substr(body_end, open - body_end));
  trailer.text = std::string(text.substr(open));
  trailer.tail = std::string(text.substr(trimmed.size()));
  trailer.body = std::string(text.substr(0, body_end));

  // Key lines, with continuation lines appended to the key line before them.
  // The header line was checked above; it is always the first pair.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::string_view> lines = split_lines(text.substr(header_start, d - header_start));
  pairs.push_back(*parse_annotation_line(lines.front()));
  for (std::string_view line : std::span(lines).subspan(1)) {
    if (line.size() > 1 && line.starts_with("  ")) {
      if (!pairs.empty()) {
        pairs.back().second += ' ';
        pairs.back().second += trim(line);
      }
      continue;
    }
    if (auto kv = parse_annotation_line(line)) pairs.push_back(std::move(*kv));
  }
  auto header = parse_annotation_header(pairs.front().second);
  trailer.name = pairs.front().first;
  trailer.hash_length = static_cast<unsigned>(header->digest.size());

  // One walk over the clusters of the body and separator: the digest's
  // stretch, and the UTF-16 offsets of the body's clusters, a prefix of them
  // because a line feed always ends a cluster.
  std::string_view head = text.substr(0, open);
  const std::uint64_t digest_end = saturating_add(header->start, header->length);
  std::optional<std::size_t> digest_from;
  std::optional<std::size_t> digest_to;
  std::optional<std::uint64_t> body_clusters;
  std::vector<std::uint64_t> offsets;
  offsets.reserve(head.size() + 1);
  offsets.push_back(0);
  if (header->start == 0) digest_from = 0;
  if (body_end == 0) body_clusters = 0;
  std::uint64_t units = 0;
  std::size_t pos = 0;
  for_each_cluster_end(head, [&](std::size_t b) {
    for (; pos < b; ++pos) units += utf16_units(static_cast<unsigned char>(head[pos]));
    offsets.push_back(units);
    const std::uint64_t index = offsets.size() - 1;
    if (index == header->start) digest_from = b;
    if (index == digest_end) digest_to = b;
    if (b == body_end) body_clusters = index;
  });
  if (digest_from) {
    if (!digest_to || digest_end < header->start) digest_to = head.size();
    if (header->length == 0) digest_to = digest_from;
    trailer.verified =
        digest_matches(head.substr(*digest_from, *digest_to - *digest_from), ending, *header);
  }
  if (body_clusters) {
    offsets.resize(*body_clusters + 1);
  } else {
    offsets = grapheme_offsets(head.substr(0, body_end));
  }
  const std::uint64_t clusters = offsets.size() - 1;

  for (std::size_t i = 1; i < pairs.size(); ++i) {
    const auto& [key, value] = pairs[i];
    if (key.empty()) continue;
    Authorship record;
    switch (key[0]) {
      case '@':
        record.author.kind = AuthorKind::Human;
        break;
      case '&':
        record.author.kind = AuthorKind::Ai;
        break;
      case '*':
        record.author.kind = AuthorKind::Reference;
        break;
      default:
        continue;
    }
    Author parsed = author_from_key(std::string_view(key).substr(1));
    record.author.name = std::move(parsed.name);
    record.author.identifier = std::move(parsed.identifier);
    for (std::string_view token : split_white_space(value)) {
      auto range = parse_range(token);
      if (!range) continue;
      std::uint64_t end = std::min(saturating_add(range->first, range->second), clusters);
      if (range->first < end) record.spans.push_back(Span{offsets[range->first], offsets[end]});
    }
    trailer.entries.push_back(std::move(record));
  }

  out.body = trailer.body;
  out.blocks = find_annotation_blocks(out.body);
  out.authors = trailer.entries;
  out.trailer = std::move(trailer);
  return out;
}

std::string write_annotations(std::string_view body, const std::vector<Authorship>& authors,
                              const ParsedTrailer* previous, LineEnding ending) {
  if (!previous) {
    bool any_span = std::any_of(authors.begin(), authors.end(),
                                [](const Authorship& a) { return !a.spans.empty(); });
    if (!any_span) return std::string(body);
  } else if (body == previous->body && authors == previous->entries) {
    std::string out;
    out.reserve(body.size() + previous->separator.size() + previous->text.size());
    out.append(body).append(previous->separator).append(previous->text);
    return out;
  }

  std::string_view trimmed = body;
  while (trimmed.ends_with('\n')) trimmed.remove_suffix(1);
  std::vector<std::uint64_t> offsets = grapheme_offsets(trimmed);
  const std::uint64_t clusters = offsets.size() - 1;
  const std::uint64_t units = offsets.back();

  unsigned hash_length = kNewHashLength;
  if (previous) hash_length = std::clamp(previous->hash_length, kMinHashLength, kMaxHashLength);
  std::string digest = sha256_hex(to_line_ending(trimmed, ending)).substr(0, hash_length);

  std::string trailer = "---\n";
  trailer += previous ? previous->name : std::string(kDefaultName);
  trailer += ": 0," + std::to_string(clusters) + " SHA-256 " + digest + "  \n";

  if (clusters > 0) {
    for (const auto& record : authors) {
      std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
      for (const auto& span : record.spans) {
        std::uint64_t end = std::min(span.end, units);
        // Floor for the start, ceiling for the end: a span that cuts into a
        // cluster covers all of it.
        auto first = std::upper_bound(offsets.begin(), offsets.end(), span.start) - 1;
        auto last = std::lower_bound(offsets.begin(), offsets.end(), end);
        auto s = static_cast<std::uint64_t>(first - offsets.begin());
        auto e = static_cast<std::uint64_t>(last - offsets.begin());
        if (s < e) ranges.emplace_back(s, e);
      }
      if (ranges.empty()) continue;
      std::sort(ranges.begin(), ranges.end());
      std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
      for (const auto& r : ranges) {
        if (!merged.empty() && r.first <= merged.back().second) {
          merged.back().second = std::max(merged.back().second, r.second);
        } else {
          merged.push_back(r);
        }
      }
      trailer += entry_key(record.author) + ": ";
      for (std::size_t i = 0; i < merged.size(); ++i) {
        if (i > 0) trailer += ' ';
        std::uint64_t length = merged[i].second - merged[i].first;
        trailer += std::to_string(merged[i].first);
        if (length != 1) trailer += "," + std::to_string(length);
      }
      trailer += "  \n";
    }
  }
  trailer += "...";

  std::string out;
  out.reserve(trimmed.size() + trailer.size() + 8);
  out.append(trimmed);
  out.append(previous ? previous->separator : std::string("\n\n"));
  out.append(trailer);
  out.append(previous ? previous->tail : std::string("\n"));
  return out;
}

}  // namespace penvik
