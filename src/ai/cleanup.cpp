/*
 * Carries out the claude_clean command: one model request that corrects a hastily typed text and
 * returns it with a comment listing the unclear places. clean_prompt and clean_schema describe the
 * wanted answer, ask_ai fetches it, read_cleaned checks its shape, and append_unclear_block writes
 * the final text, which clean_fits then measures. The names tekst and uklare stand in the
 * instructions, the schema and the reader alike, so a change to one must reach them all.
 */
#include "ai/cleanup.h"

#include <limits>
#include <utility>

#include "ai/prompt.h"
#include "ai/providers.h"
#include "core/command.h"
#include "core/language.h"
#include "core/text.h"

namespace penvik {
namespace {

// The [?1] marks asked for here carry the numbers that append_unclear_block repeats in its list,
// so both must keep the same form.
constexpr std::string_view kInstructions =
    "Du renskriver en tekst, der er skrevet hurtigt: noter, et udkast eller et interview. Den har "
    "tastefejl, og tegnsætningen halter.\n"
    "Regler for renskriften:\n"
    "- Ret stave- og tastefejl, tegnsætning (især kommaer), store begyndelsesbogstaver og "
    "mellemrum. Skriv forkortelser fra tastningen ud (ift. bliver til i forhold til), men lad "
    "almindelige forkortelser stå.\n"
    "- Bevar ordlyden, rækkefølgen og skribentens stemme. Omskriv ikke, forkort ikke, og læg intet "
    "til. Fjern kun ord, der er tastet to gange.\n"
    "- Gør en halv sætning hel med små ord, kun når meningen er sikker.\n"
    "- Del teksten i afsnit, hvor emnet skifter. Behold overskrifter og lister, der står i "
    "teksten. "
    "Lav ikke nye overskrifter.\n"
    "- Er teksten noter fra et interview, så skriv kilden i første person uden anførselstegn og "
    "journalistens spørgsmål i kursiv (*…*), der hvor de blev stillet. Ændr aldrig, hvad kilden "
    "sagde, og læg aldrig ord i munden på kilden.\n"
    "- Behold markdown og programmets mærker præcis, som de står: [^1], {--…--}, <!-- … -->, links "
    "og billeder.\n"
    "- Er et sted utydeligt, så skriv dit bedste bud og sæt [?1], [?2] og så videre lige efter. "
    "Forklar hvert sted i 'uklare' med tekstens ordlyd og dit bud.\n"
    "Felterne:\n"
    "- 'tekst': hele den renskrevne tekst i markdown, på tekstens eget sprog.\n"
    "- 'uklare': de utydelige steder, tomt hvis der ingen er.\n";

// A JSON integer that fits 32 bits unsigned; 1.0, -1 and "1" do not.
std::optional<std::uint32_t> read_nr(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // 4294967295 is the largest number taken; 4294967296 is refused rather than cut to 0.
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
      v.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<Unclear> read_unclear(const AiAnswer& answer, const Json& item,
                                    const std::string& at) {
  const Json* nr = nullptr;
  const Json* teksten = nullptr;
  const Json* bud = nullptr;
  // An item may come as [nr, teksten, bud] or as an object with those names; extra members of an
  // object are ignored.
  if (item.is_array()) {
    if (item.size() != 3) return std::nullopt;
    nr = &item[0];
    teksten = &item[1];
    bud = &item[2];
  } else if (item.is_object()) {
    const std::pair<const char*, const Json**> fields[] = {
        {"nr", &nr}, {"teksten", &teksten}, {"bud", &bud}};
    for (const auto& [key, slot] : fields) {
      const auto member = item.find(key);
      // A member given twice is refused, as nothing tells which value was meant. For the first
      // item of an object answer the pointer is "/uklare/0/nr".
      if (member == item.end() || given_twice(answer, at + "/" + key)) return std::nullopt;
      *slot = &*member;
    }
  } else {
    return std::nullopt;
  }
  const auto number = read_nr(*nr);
  if (!number || !teksten->is_string() || !bud->is_string()) return std::nullopt;
  return Unclear{*number, teksten->get<std::string>(), bud->get<std::string>()};
}

// The one full stop an item ends with: those the model put there go first.
std::string_view without_final_stops(std::string_view s) {
  while (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

// Nothing the model wrote may close the comment early.
std::string defused(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t at = 0; at < s.size();) {
    // Looking at each position rather than each group of three catches overlaps: "--->" becomes
    // "--- >".
    if (s.substr(at).starts_with("-->")) {
      out += "-- >";
      at += 3;
    } else {
      out += s[at++];
    }
  }
  return out;
}

}  // namespace

bool clean_fits(std::string_view cleaned, std::string_view text) {
  // Both sizes are bytes. A text of 1,000 bytes allows 3 × 1,000 + 8,192 = 11,192, and an empty
  // one still 8,192.
  return cleaned.size() <= kCleanFactor * text.size() + kCleanSlackBytes;
}

std::string clean_prompt(std::string_view text) {
  std::string out(kInstructions);
  if (ui_english()) out += "Write 'bud' in the same language as the text.\n";
  out += text_for_prompt(text);
  return out;
}

Json clean_schema() {
  Json item = Json::object();
  item["type"] = "object";
  item["properties"] = Json{{"nr", {{"type", "integer"}}},
                            {"teksten", {{"type", "string"}}},
                            {"bud", {{"type", "string"}}}};
  item["required"] = Json::array({"nr", "teksten", "bud"});
  Json out = Json::object();
  out["type"] = "object";
  out["properties"] =
      Json{{"tekst", {{"type", "string"}}}, {"uklare", {{"type", "array"}, {"items", item}}}};
  // The schema asks for both members, while read_cleaned also takes an answer without uklare.
  out["required"] = Json::array({"tekst", "uklare"});
  return out;
}

std::optional<Cleaned> read_cleaned(const AiAnswer& answer) {
  const Json& v = answer.value;
  const Json* tekst = nullptr;
  const Json* uklare = nullptr;
  if (v.is_array()) {
    // The array form is [tekst] or [tekst, uklare]; an empty or longer one is refused.
    if (v.empty() || v.size() > 2) return std::nullopt;
    tekst = &v[0];
    if (v.size() == 2) uklare = &v[1];
  } else if (v.is_object()) {
    if (given_twice(answer, "/tekst") || given_twice(answer, "/uklare")) return std::nullopt;
    const auto t = v.find("tekst");
    if (t == v.end()) return std::nullopt;
    tekst = &*t;
    if (const auto u = v.find("uklare"); u != v.end()) uklare = &*u;
  } else {
    return std::nullopt;
  }
  if (!tekst->is_string()) return std::nullopt;
  Cleaned out{tekst->get<std::string>(), {}};
  // A missing list means no unclear places; a null one is refused by the next test.
  if (uklare == nullptr) return out;
  if (!uklare->is_array()) return std::nullopt;
  // Start of the pointer that given_twice needs: item 0 is "/1/0" in an array answer and
  // "/uklare/0" in an object.
  const std::string base = v.is_array() ? "/1/" : "/uklare/";
  for (std::size_t i = 0; i < uklare->size(); ++i) {
    auto item = read_unclear(answer, (*uklare)[i], base + std::to_string(i));
    // One bad item refuses the whole answer, so no unclear place is dropped unnoticed.
    if (!item) return std::nullopt;
    out.uklare.push_back(std::move(*item));
  }
  return out;
}

std::string append_unclear_block(const Cleaned& cleaned) {
  std::string out(trim_white_space(cleaned.tekst));
  if (cleaned.uklare.empty()) return out;
  const bool english = ui_english();
  out += english ? "\n\n<!-- Unclear passages:" : "\n\n<!-- Uklare steder:";
  for (const Unclear& u : cleaned.uklare) {
    const std::string_view teksten = trim_white_space(u.teksten);
    // Full stops are taken off here and one is put back below: "København..." ends as
    // "København.".
    const std::string_view bud = without_final_stops(trim_white_space(u.bud));
    std::string item = "\n[?" + std::to_string(u.nr);
    item += english ? "] It said: “" : "] Der stod: »";
    item += teksten;
    item += english ? "”. Best guess: " : "«. Bud: ";
    item += bud;
    item += ".";
    // The items go through defused, but the closing mark below must not, or the comment would stay
    // open.
    out += defused(item);
  }
  out += "\n-->";
  return out;
}

void register_cleanup_commands() {
  bind_command("claude_clean", [](const CallContext& ctx, const Json& args) -> Reply {
    const std::string text = args.value("text", "");
    AiRequest request;
    request.prompt = clean_prompt(text);
    request.schema = clean_schema();
    request.web_search = false;
    request.time_limit = std::chrono::seconds(420);
    request.progress = ctx.progress;
    request.window = ctx.window;
    send_progress(ctx.progress, StepEvent{trs("Læser teksten", "Reading the text")});

    auto cleaned = run_model_step(
        [&request]() -> Result<Cleaned> {
          auto answer = ask_ai(request);
          if (!answer) return std::unexpected(std::move(answer.error()));
          auto read = read_cleaned(*answer);
          // An ordinary failure passes through run_model_step as it is; the "stopped unexpectedly"
          // prefix is for exceptions.
          if (!read) return fail(answer_form_text());
          return std::move(*read);
        },
        trs("Renskrivningen stoppede uventet: ", "Clean up stopped unexpectedly: "));
    if (!cleaned) return std::unexpected(std::move(cleaned.error()));
    // Tested before the list is added, since an answer with unclear places but no text would no
    // longer look empty.
    if (trim_white_space(cleaned->tekst).empty())
      return fail(trs("Der kom ingen renskrevet tekst tilbage.", "No cleaned-up text came back."));
    // The list is added before the size test, so an answer with far too many unclear places is
    // refused as well.
    std::string out = append_unclear_block(*cleaned);
    // A clean-up fixes a text; one many times its size is no clean-up of it.
    if (!clean_fits(out, text)) return fail(answer_form_text());
    return Json(std::move(out));
  });
}

}  // namespace penvik
