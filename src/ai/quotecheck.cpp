/*
 * Decides for each cited source whether its quote stands on the page it names. check_sources
 * reduces the sources to their distinct URLs, fetches those at the same time, wraps each text it
 * got in a PageForms and hands quote and page to classify_quote. Quote and page are folded by the
 * same functions before they are compared, so a change to the folding must reach both sides.
 * PageForms only views its text, so the fetched pages have to outlive the forms.
 */
#include "ai/quotecheck.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <thread>

#include "ai/ai.h"
#include "ai/pagetext.h"
#include "core/language.h"

namespace penvik {
namespace {

bool is_white_space(UChar32 c) {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0;
}

// Maps one character to one, so „Hej“, »Hej« and "Hej" end up alike, and 1990–95 with an en dash
// reads as 1990-95.
UChar32 straighten(UChar32 c) {
  switch (c) {
    case 0x2018:
    case 0x2019:
    case 0x201A:
    case 0x2032:
    case 0x0060:
      return '\'';
    case 0x201C:
    case 0x201D:
    case 0x201E:
    case 0x2033:
    case 0x00AB:
    case 0x00BB:
      return '"';
    case 0x2212:
      return '-';
    default:
      return (c >= 0x2010 && c <= 0x2015) ? '-' : c;
  }
}

// The macro checks nothing, so `c` must be a valid scalar value; for_each_scalar sees to that by
// replacing ill-formed input.
void append_utf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, c);
  out.append(buf, static_cast<std::size_t>(n));
}

// The full lower-case mapping of one character on its own (so no context
// such as a word-final sigma; the quote and its page get the same mapping).
void append_lower(std::string& out, UChar32 c) {
  if (c < 0x80) {
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return;
  }
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, c);
  // Room for a mapping that grows: U+0130 becomes an i and a combining dot.
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status)) {
    append_utf8(out, c);
    return;
  }
  for (int32_t i = 0; i < len;) {
    UChar32 lower;
    U16_NEXT(dst, i, len, lower);
    append_utf8(out, lower);
  }
}

// Calls `fn` with each scalar value; an ill-formed byte reads as U+FFFD.
template <typename Fn>
void for_each_scalar(std::string_view text, Fn&& fn) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    fn(c < 0 ? 0xFFFD : c);
  }
}

bool contains(std::string_view haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(),
                     std::boyer_moore_horspool_searcher(needle.begin(), needle.end())) !=
         haystack.end();
}

}  // namespace

Json checked_source_json(const CheckedSource& checked) {
  Json out = Json::object();
  out["title"] = checked.source.title;
  out["url"] = checked.source.url;
  out["quote"] = checked.source.quote;
  out["publisher"] = checked.source.publisher;
  out["date"] = checked.source.date;
  out["check"] = checked.check;
  return out;
}

std::string normalize_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A run of white space is only remembered here and written as one blank when the next visible
  // character arrives. That drops it at the end, and the test for an empty `out` drops it at the
  // start: "  A \n B " gives "a b".
  bool pending = false;
  for_each_scalar(text, [&](UChar32 c) {
    c = straighten(c);
    if (is_white_space(c)) {
      pending = true;
      return;
    }
    if (pending && !out.empty()) out += ' ';
    pending = false;
    append_lower(out, c);
  });
  return out;
}

std::string strip_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // An ill-formed sequence reads as a negative value; it is kept byte for byte and never looked
    // up as a character.
    if (c >= 0 && is_white_space(c)) continue;
    out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

const std::string& PageForms::normalized() {
  if (!normalized_) normalized_ = normalize_quotes(text_);
  return *normalized_;
}

const std::string& PageForms::stripped() {
  // Built from the normalised form, so case and quotation marks are already folded as they are on
  // the quote's side.
  if (!stripped_) stripped_ = strip_whitespace(normalized());
  return *stripped_;
}

// Without a page there is no verdict on the quote itself. Otherwise blanks, quotation marks and
// full stops are cut from its ends, since a model may add them: »Det regner i dag.« is looked up
// as det regner i dag.
std::string_view classify_quote(std::string_view quote, PageForms* page) {
  if (page == nullptr) return kNotFetched;
  const std::string normalized = normalize_quotes(quote);
  std::string_view form = normalized;
  auto trimmed = [](char c) { return c == ' ' || c == '"' || c == '\'' || c == '.'; };
  while (!form.empty() && trimmed(form.front())) form.remove_prefix(1);
  while (!form.empty() && trimmed(form.back())) form.remove_suffix(1);
  std::size_t scalars = 0;
  for_each_scalar(form, [&](UChar32) { ++scalars; });
  // So short a fragment could stand on a page by chance. Scalars are counted, not bytes, so æ
  // counts once; "12 pct." is cut to six and refused.
  if (scalars < 8) return kNotFound;
  if (contains(page->normalized(), form)) return kFound;
  // Second try for text that is spaced differently: "i alt 5 000 kroner" and "i alt 5000 kroner"
  // both become ialt5000kroner.
  if (contains(page->stripped(), strip_whitespace(form))) return kFound;
  return kNotFound;
}

std::vector<CheckedSource> check_sources(const std::vector<SourceIn>& sources,
                                         const ProgressChannel& progress) {
  const HttpRequest client = page_client();
  return check_sources(sources, progress,
                       [&client](std::string_view url) { return fetch_page_text(client, url); });
}

std::vector<CheckedSource> check_sources(const std::vector<SourceIn>& sources,
                                         const ProgressChannel& progress, const PageFetch& fetch) {
  std::vector<CheckedSource> out;
  if (sources.empty()) return out;

  std::vector<std::string> urls;
  urls.reserve(sources.size());
  for (const SourceIn& s : sources) urls.push_back(s.url);
  // std::unique removes only neighbours, hence the sort. `urls` must not change after this, as the
  // threads and the map keys refer to its strings.
  std::sort(urls.begin(), urls.end());
  urls.erase(std::unique(urls.begin(), urls.end()), urls.end());

  const std::string count = std::to_string(urls.size());
  send_progress(progress, StepEvent{trs("Tjekker citaterne på " + count + " sider",
                                        "Checking the quotes on " + count + " pages")});

  // Each thread writes only its own slot; the slots are read after all joined.
  std::vector<std::optional<std::string>> pages(urls.size());
  std::vector<std::thread> threads;
  threads.reserve(urls.size());
  auto join_all = [&threads] {
    for (std::thread& t : threads) t.join();
  };
  try {
    for (std::size_t i = 0; i < urls.size(); ++i) {
      threads.emplace_back([&fetch, &url = urls[i], &page = pages[i]] {
        // An exception leaving a thread function would end the process, so a failed fetch becomes
        // an empty slot and later kNotFetched.
        try {
          page = fetch(url);
        } catch (...) {
          page.reset();
        }
      });
    }
  } catch (...) {
    // Threads already running still use `urls` and `pages`, and destroying an unjoined std::thread
    // ends the process, so they are joined before the exception goes on.
    join_all();
    throw;
  }
  join_all();

  std::map<std::string_view, PageForms> forms;
  for (std::size_t i = 0; i < urls.size(); ++i)
    if (pages[i]) forms.emplace(urls[i], PageForms(*pages[i]));

  out.reserve(sources.size());
  for (const SourceIn& s : sources) {
    // Sources citing the same URL share one PageForms, so its page is normalised once.
    auto it = forms.find(s.url);
    PageForms* page = it == forms.end() ? nullptr : &it->second;
    out.push_back({s, std::string(classify_quote(s.quote, page))});
  }
  return out;
}

}  // namespace penvik
