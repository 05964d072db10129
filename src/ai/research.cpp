/*
 * Carries out two commands that let a model search the web and then test what it cites. Each sends
 * a prompt and a JSON schema through ask_ai, reads the answer into structs, has check_sources look
 * up the cited quotes, and returns a JSON array with the verdicts put back by position. The first
 * step that fails ends the command with its error, and one malformed element refuses the whole
 * answer. The fact check also drops claims that do not quote the user's text, before any of their
 * sources is fetched.
 */
#include "ai/research.h"

#include <array>
#include <chrono>
#include <exception>
#include <utility>

#include "ai/prompt.h"
#include "ai/providers.h"
#include "core/command.h"
#include "core/language.h"
#include "core/log.h"
#include "core/text.h"

namespace penvik {
namespace {

// Beyond these the answer is refused: the prompts ask for at most eight
// claims and six findings, each with a few sources.
constexpr std::size_t kMostClaims = 50;
constexpr std::size_t kMostFindings = 50;
// Holds for the source list of each claim on its own; a finding has exactly one source.
constexpr std::size_t kMostSources = 20;

Json string_type() { return Json{{"type", "string"}}; }

// Nothing is converted: a number or null where text is expected gives nothing, which the readers
// below turn into a refusal.
std::optional<std::string> text_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// The list under `name` of an answer object, or nothing.
const Json* answer_list(const Json& answer, std::string_view name) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find(name);
  if (it == answer.end() || !it->is_array()) return nullptr;
  // Points into `answer`, which must stay alive while the list is read.
  return &*it;
}

// Takes a finding as an object or as the pair [summary, source]. Both shapes end in the same two
// pointers, so the checks below are written once. Other members of an object are ignored.
std::optional<FindingIn> read_finding_in(const Json& value) {
  const Json* summary = nullptr;
  const Json* source = nullptr;
  if (value.is_object()) {
    auto s = value.find("summary");
    auto src = value.find("source");
    if (s == value.end() || src == value.end()) return std::nullopt;
    summary = &*s;
    source = &*src;
  } else if (value.is_array() && value.size() == 2) {
    summary = &value[0];
    source = &value[1];
  } else {
    return std::nullopt;
  }
  auto text = text_of(*summary);
  auto read = read_source_in(*source);
  if (!text || !read || !within_chars(*text, kNoteChars)) return std::nullopt;
  return FindingIn{std::move(*text), std::move(*read)};
}

// All or nothing: one bad source refuses the list, while an empty array is a valid list of none.
std::optional<std::vector<SourceIn>> read_sources(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  if (value.size() > kMostSources) return std::nullopt;
  std::vector<SourceIn> out;
  for (const Json& element : value) {
    auto source = read_source_in(element);
    if (!source) return std::nullopt;
    out.push_back(std::move(*source));
  }
  return out;
}

// Takes a claim as an object or as an array in the order quote, verdict, explanation and, if
// given, sources. Missing sources leave the list empty, but the three texts must be there in both
// shapes.
std::optional<ClaimIn> read_claim_in(const Json& value) {
  std::array<const Json*, 3> texts{};
  const Json* sources = nullptr;
  if (value.is_object()) {
    constexpr std::array<std::string_view, 3> names{"quote", "verdict", "explanation"};
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto it = value.find(names[i]);
      if (it == value.end()) return std::nullopt;
      texts[i] = &*it;
    }
    if (auto it = value.find("sources"); it != value.end()) sources = &*it;
  } else if (value.is_array() && (value.size() == 3 || value.size() == 4)) {
    for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = &value[i];
    if (value.size() == 4) sources = &value[3];
  } else {
    return std::nullopt;
  }
  ClaimIn claim;
  // Same order as `texts`, so index i joins a value to its field; a change to one array must be
  // made in the other.
  std::array<std::string*, 3> into{&claim.quote, &claim.verdict, &claim.explanation};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto text = text_of(*texts[i]);
    if (!text) return std::nullopt;
    *into[i] = std::move(*text);
  }
  // The quote has no limit here, because claims_in_text later keeps it only if it is a part of the
  // text and so no longer than that.
  if (!within_chars(claim.verdict, kShortChars) || !within_chars(claim.explanation, kNoteChars))
    return std::nullopt;
  // Only an absent member counts as no sources. A member that is present but null reaches
  // read_sources and refuses the claim.
  if (sources != nullptr) {
    auto read = read_sources(*sources);
    if (!read) return std::nullopt;
    claim.sources = std::move(*read);
  }
  return claim;
}

// Whether a member of a claim object itself ("/claims/N/name") came twice.
bool claim_member_repeated(const std::vector<std::string>& repeated) {
  constexpr std::string_view prefix = "/claims/";
  for (std::string_view pointer : repeated) {
    if (!pointer.starts_with(prefix)) continue;
    pointer.remove_prefix(prefix.size());
    // From "/claims/0/quote" the rest is "0/quote": the index is 0 and no further slash follows,
    // so the claim's own member was repeated. "/claims/0/sources/1/url" has more slashes and is
    // passed over, as is "/claims/0", which has none after the index.
    const auto slash = pointer.find('/');
    if (slash == std::string_view::npos || slash == 0) continue;
    const std::string_view index = pointer.substr(0, slash);
    if (index.find_first_not_of("0123456789") != std::string_view::npos) continue;
    if (pointer.find('/', slash + 1) == std::string_view::npos) return true;
  }
  return false;
}

// A model or quote-check job: an exception that escapes it ends the command
// with the job's "stopped unexpectedly" message.
template <typename T, typename Fn>
Result<T> run_job(std::string_view da, std::string_view en, Fn&& fn) {
  std::string why;
  try {
    // An error that `fn` returns passes through as it is; only exceptions get the `da` or `en`
    // text in front.
    return fn();
  } catch (const std::exception& e) {
    // Copied, since the text belongs to the exception, which is gone by the time the message is
    // put together.
    why = e.what();
  } catch (...) {
    why = "ukendt undtagelse";
  }
  return fail(trs(std::string(da) + why, std::string(en) + why));
}

// These four end in a colon and a blank because run_job puts the reason straight after them.
constexpr std::string_view kModelStoppedDa = "Claude-kaldet stoppede uventet: ";
constexpr std::string_view kModelStoppedEn = "The request to Claude stopped unexpectedly: ";
constexpr std::string_view kCheckStoppedDa = "Citattjekket stoppede uventet: ";
constexpr std::string_view kCheckStoppedEn = "The quote check stopped unexpectedly: ";

AiRequest web_request(std::string prompt, Json schema, const CallContext& ctx) {
  AiRequest request;
  request.prompt = std::move(prompt);
  request.schema = std::move(schema);
  request.web_search = true;
  // Seven minutes, against the 180 seconds of ask_ai_simple, as the searching takes place within
  // this one request.
  request.time_limit = std::chrono::seconds(420);
  request.progress = ctx.progress;
  request.window = ctx.window;
  return request;
}

// Logs how many elements were read and nothing of their content.
void log_answer_count(std::string_view member, std::size_t count) {
  write_log("claude: " + std::string(member) + " (" + std::to_string(count) + " svar)");
}

Result<std::vector<CheckedSource>> run_check(const std::vector<SourceIn>& sources,
                                             const ProgressChannel& progress) {
  // check_sources throws when a fetch thread cannot be started; run_job turns that into an error
  // the commands can return.
  return run_job<std::vector<CheckedSource>>(kCheckStoppedDa, kCheckStoppedEn,
                                             [&] { return check_sources(sources, progress); });
}

Reply claude_research(const CallContext& ctx, const Json& args) {
  const std::string question(trim_white_space(args.at("question").get_ref<const std::string&>()));
  // Refers into `args`, which lives through the whole call, so the text is not copied.
  const std::string& text = args.at("text").get_ref<const std::string&>();

  // Asking and reading sit in the same job, so an exception from either gets the same message. An
  // error from ask_ai is handed on unchanged, and an answer of the wrong form becomes
  // answer_form_text.
  auto findings = run_job<std::vector<FindingIn>>(
      kModelStoppedDa, kModelStoppedEn, [&]() -> Result<std::vector<FindingIn>> {
        auto answer = ask_ai(web_request(research_prompt(question, text),
                                         list_schema("findings", finding_schema()), ctx));
        if (!answer) return std::unexpected(answer.error());
        auto read = read_findings(*answer);
        if (!read) return fail(answer_form_text());
        log_answer_count("findings", read->size());
        return std::move(*read);
      });
  if (!findings) return std::unexpected(findings.error());

  std::vector<SourceIn> sources;
  sources.reserve(findings->size());
  // One source per finding in the same order, so index i below means the same finding in both
  // lists. With no findings nothing is fetched and the command answers an empty array.
  for (const FindingIn& f : *findings) sources.push_back(f.source);
  auto checked = run_check(sources, ctx.progress);
  if (!checked) return std::unexpected(checked.error());

  Json out = Json::array();
  for (std::size_t i = 0; i < findings->size(); ++i) {
    Json finding = Json::object();
    finding["summary"] = (*findings)[i].summary;
    finding["source"] = checked_source_json((*checked)[i]);
    out.push_back(std::move(finding));
  }
  return out;
}

Reply claude_factcheck(const CallContext& ctx, const Json& args) {
  const std::string& text = args.at("text").get_ref<const std::string&>();

  auto claims = run_job<std::vector<ClaimIn>>(
      kModelStoppedDa, kModelStoppedEn, [&]() -> Result<std::vector<ClaimIn>> {
        auto answer =
            ask_ai(web_request(factcheck_prompt(text), list_schema("claims", claim_schema()), ctx));
        if (!answer) return std::unexpected(answer.error());
        auto read = read_claims(*answer);
        if (!read) return fail(answer_form_text());
        log_answer_count("claims", read->size());
        return std::move(*read);
      });
  if (!claims) return std::unexpected(claims.error());

  // Must come before the sources are gathered: dropped claims then cost no fetches, and `checked`
  // lines up with `kept`.
  std::vector<ClaimIn> kept = claims_in_text(std::move(*claims), text);
  std::vector<SourceIn> sources;
  for (const ClaimIn& c : kept) sources.insert(sources.end(), c.sources.begin(), c.sources.end());
  auto checked = run_check(sources, ctx.progress);
  if (!checked) return std::unexpected(checked.error());

  Json out = Json::array();
  // Walks the flat list of checked sources across the claims. With claims of 2, 0 and 1 sources,
  // the first takes 0 and 1, the second none and the third 2. This relies on check_sources
  // answering one entry per source in input order, and on `kept` staying as it was when the
  // sources were gathered.
  std::size_t next = 0;
  for (const ClaimIn& c : kept) {
    Json claim = Json::object();
    claim["quote"] = c.quote;
    claim["verdict"] = c.verdict;
    claim["explanation"] = c.explanation;
    Json cited = Json::array();
    for (std::size_t i = 0; i < c.sources.size(); ++i)
      cited.push_back(checked_source_json((*checked)[next++]));
    claim["sources"] = std::move(cited);
    out.push_back(std::move(claim));
  }
  return out;
}

}  // namespace

Json source_schema() {
  Json quote = string_type();
  // Asks for exact wording and a whole sentence because classify_quote looks for the quote as one
  // unbroken run on the page and refuses fewer than eight characters.
  quote["description"] = "Ordret citat fra siden, kopieret tegn for tegn, mindst en hel sætning";
  return Json{{"type", "object"},
              {"properties",
               {{"title", string_type()},
                {"url", string_type()},
                {"quote", std::move(quote)},
                {"publisher", string_type()},
                {"date", string_type()}}},
              {"required", Json::array({"title", "url", "quote"})}};
}

namespace {

// Whether every field of a source fits the length it may have in the text.
bool source_fits(const SourceIn& s) {
  // A field that is too long refuses the source; it is never shortened.
  return within_chars(s.title, kTitleChars) && within_chars(s.url, kUrlChars) &&
         within_chars(s.quote, kQuoteChars) && within_chars(s.publisher, kTitleChars) &&
         within_chars(s.date, kShortChars);
}

// Takes a source as an object or as an array of three to five texts in the order of `fields`. An
// array of three fills title, URL and quote and leaves publisher and date empty.
std::optional<SourceIn> read_source_fields(const Json& value) {
  SourceIn out;
  std::array<std::string*, 5> fields{&out.title, &out.url, &out.quote, &out.publisher, &out.date};
  if (value.is_object()) {
    constexpr std::array<std::string_view, 5> names{"title", "url", "quote", "publisher", "date"};
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto it = value.find(names[i]);
      if (it == value.end()) {
        // The first three names are the ones source_schema requires. Publisher and date may be
        // absent, yet a value that is present must still be a string.
        if (i < 3) return std::nullopt;
        continue;
      }
      auto text = text_of(*it);
      if (!text) return std::nullopt;
      *fields[i] = std::move(*text);
    }
    return out;
  }
  if (value.is_array() && value.size() >= 3 && value.size() <= 5) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto text = text_of(value[i]);
      if (!text) return std::nullopt;
      *fields[i] = std::move(*text);
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

// Sources of findings and of claims both come through here, so the length limits apply to them
// alike.
std::optional<SourceIn> read_source_in(const Json& value) {
  auto source = read_source_fields(value);
  if (!source || !source_fits(*source)) return std::nullopt;
  return source;
}

// The member names are those read_finding_in looks up, so the two have to change together.
Json finding_schema() {
  return Json{{"type", "object"},
              {"properties", {{"summary", string_type()}, {"source", source_schema()}}},
              {"required", Json::array({"summary", "source"})}};
}

// Stricter than read_claim_in, which lets `sources` be missing. The four verdict words also stand
// in factcheck_prompt and must be kept the same there.
Json claim_schema() {
  return Json{{"type", "object"},
              {"properties",
               {{"quote", string_type()},
                {"verdict",
                 {{"type", "string"},
                  {"enum", Json::array({"korrekt", "forkert", "upræcis", "kan ikke afgøres"})}}},
                {"explanation", string_type()},
                {"sources", {{"type", "array"}, {"items", source_schema()}}}}},
              {"required", Json::array({"quote", "verdict", "explanation", "sources"})}};
}

// An empty list is a valid answer with no findings; nothing is returned only when the form is
// wrong, which the command reports as an error.
std::optional<std::vector<FindingIn>> read_findings(const AiAnswer& answer) {
  const Json* list = answer_list(answer.value, "findings");
  if (list == nullptr || list->size() > kMostFindings) return std::nullopt;
  std::vector<FindingIn> out;
  out.reserve(list->size());
  for (const Json& element : *list) {
    auto finding = read_finding_in(element);
    if (!finding) return std::nullopt;
    out.push_back(std::move(*finding));
  }
  return out;
}

// Works as read_findings does, but also refuses an answer in which a claim names one of its
// members twice, since it would be unclear which value was meant.
std::optional<std::vector<ClaimIn>> read_claims(const AiAnswer& answer) {
  const Json* list = answer_list(answer.value, "claims");
  if (list == nullptr || list->size() > kMostClaims || claim_member_repeated(answer.repeated))
    return std::nullopt;
  std::vector<ClaimIn> out;
  out.reserve(list->size());
  for (const Json& element : *list) {
    auto claim = read_claim_in(element);
    if (!claim) return std::nullopt;
    out.push_back(std::move(*claim));
  }
  return out;
}

// The instructions are Danish in both interface languages. Only the reader and the kinds of
// sources vary, so the English interface does not steer the model towards Danish sources. The
// user's text comes last and is introduced as background, so that the question stays the task.
std::string research_prompt(std::string_view question, std::string_view text) {
  const std::string who = trs("en dansk journalist", "en journalist");
  const std::string kinds =
      trs("(myndigheder, Folketinget, Danmarks Statistik, forskning), og helst danske",
          "(myndigheder, parlamenter, statistikkontorer, forskning)");
  std::string prompt = "Undersøg dette spørgsmål for " + who + ": " + std::string(question) + "\n";
  prompt += "Find 3 til 6 gode kilder, helst primære " + kinds +
            ". For hver: et kort resumé på højst 40 ord af, hvad kilden siger om spørgsmålet, og "
            "kilden med titel, udgiver, dato (hvis den står der), URL og et ordret citat fra "
            "siden, kopieret tegn for tegn. Opfind aldrig et citat eller en URL.\n";
  prompt += "Teksten nedenfor er kun baggrund, så du ved, hvad journalisten skriver om.\n";
  prompt += text_for_prompt(text);
  return prompt;
}

// The word-for-word extract asked for here is what claims_in_text searches for afterwards; a
// looser wording would make it drop more claims. The limit of eight is only a request to the
// model, as read_claims accepts up to kMostClaims.
std::string factcheck_prompt(std::string_view text) {
  std::string prompt =
      "Faktatjek teksten. Find de påstande, der kan tjekkes: tal, datoer, navne, citater og "
      "årsagssammenhænge. Højst 8, de vigtigste først. Tjek hver med WebSearch og WebFetch, "
      "helst i primære kilder (myndigheder, Folketinget, Danmarks Statistik, forskning).\n"
      "For hver påstand: et ordret uddrag af teksten med påstanden, en vurdering (korrekt, "
      "forkert, upræcis eller kan ikke afgøres), en kort forklaring på højst 40 ord, og "
      "kilderne med titel, URL og et ordret citat fra siden, kopieret tegn for tegn. Opfind "
      "aldrig et citat eller en URL. Kan du ikke finde en kilde, så skriv »kan ikke afgøres« og "
      "ingen kilder.\n";
  prompt += text_for_prompt(text);
  return prompt;
}

std::vector<ClaimIn> claims_in_text(std::vector<ClaimIn> claims, std::string_view text) {
  std::vector<ClaimIn> kept;
  for (ClaimIn& claim : claims) {
    const std::string_view quote = trim_white_space(claim.quote);
    // The match is byte for byte, without the folding used for web pages. In the text "Prisen steg
    // 5 %" the quote " steg 5 % " is trimmed and kept, while "Steg 5 %" is dropped for its
    // capital. Quotes under three characters, such as "12", are dropped even when they occur.
    if (count_scalars(quote) < 3 || text.find(quote) == std::string_view::npos) continue;
    // `quote` is a view into the string being replaced, so a new string is built first and then
    // moved in. The claim now holds the trimmed wording, which can be found in the text as it
    // stands.
    claim.quote = std::string(quote);
    kept.push_back(std::move(claim));
  }
  return kept;
}

// The command names mention one provider, but ask_ai sends the request to whichever is chosen.
void register_research_commands() {
  bind_command("claude_research", claude_research);
  bind_command("claude_factcheck", claude_factcheck);
}

}  // namespace penvik
