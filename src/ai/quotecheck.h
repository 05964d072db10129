// The check of a model's cited sources: every cited page is fetched once
// (through the guarded page fetch) and each source learns whether its quote
// really stands on its page. Pages are compared in a normalised form, so
// typographic quotes, dashes, white space and letter case do not matter.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/json.h"

namespace penvik {

// One cited source as the model wrote it.
struct SourceIn {
  std::string title;
  std::string url;
  std::string quote;
  std::string publisher;
  std::string date;
};

inline constexpr std::string_view kFound = "fundet";
inline constexpr std::string_view kNotFound = "ikke_fundet";
inline constexpr std::string_view kNotFetched = "kunne_ikke_hentes";

struct CheckedSource {
  SourceIn source;
  std::string check;  // kFound, kNotFound or kNotFetched
};

// {"title","url","quote","publisher","date","check"} in that order.
Json checked_source_json(const CheckedSource& checked);

// Typographic quotes, primes and dashes made straight, every run of Unicode
// White_Space one blank (none at the ends), every character in full lower case.
std::string normalize_quotes(std::string_view text);
// The text without any Unicode White_Space.
std::string strip_whitespace(std::string_view text);

// A page's text in both normalised forms, each made when first needed.
class PageForms {
 public:
  explicit PageForms(std::string_view text) : text_(text) {}
  const std::string& normalized();
  const std::string& stripped();

 private:
  std::string_view text_;
  std::optional<std::string> normalized_;
  std::optional<std::string> stripped_;
};

// The verdict of one quote against its page, or kNotFetched without one.
std::string_view classify_quote(std::string_view quote, PageForms* page);

// The text of a page, or nothing when it could not be had.
using PageFetch = std::function<std::optional<std::string>(std::string_view url)>;

// Fetches every distinct URL once, all at once on threads of their own, and
// answers one checked source per source in input order. Sends the step
// "Tjekker citaterne på {} sider" first unless there are no sources. Throws
// std::system_error only when a fetch thread cannot be started.
std::vector<CheckedSource> check_sources(const std::vector<SourceIn>& sources,
                                         const ProgressChannel& progress);
std::vector<CheckedSource> check_sources(const std::vector<SourceIn>& sources,
                                         const ProgressChannel& progress, const PageFetch& fetch);

}  // namespace penvik
