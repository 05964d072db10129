/*
 * Asks the model for places to cut and answers with those that can be found in the text. The
 * command builds the prompt and schema, runs the request as one step, reads the answer strictly
 * and then filters it against the text. The two stages fail differently: a malformed answer is an
 * error for the whole call, while a well-formed cut that does not stand in the text is dropped in
 * silence.
 */
#include "ai/trim.h"

#include <utility>

#include "ai/prompt.h"
#include "ai/providers.h"
#include "core/command.h"
#include "core/language.h"
#include "core/log.h"
#include "core/text.h"

namespace penvik {
namespace {

// `at` is the item's path in the answer, "/cuts/2" for the third one; given_twice is then asked
// about "/cuts/2/quote", since looking a key up in the parsed object yields a single value.
std::optional<Cut> read_cut(const AiAnswer& answer, const Json& item, const std::string& at) {
  std::optional<Cut> cut;
  if (item.is_array()) {
    // In the pair form position decides: quote first, reason second.
    if (item.size() != 2 || !item[0].is_string() || !item[1].is_string()) return std::nullopt;
    cut = Cut{item[0].get<std::string>(), item[1].get<std::string>()};
  } else {
    if (!item.is_object()) return std::nullopt;
    for (const char* key : {"quote", "reason"}) {
      const auto member = item.find(key);
      if (member == item.end() || !member->is_string()) return std::nullopt;
      if (given_twice(answer, at + "/" + key)) return std::nullopt;
    }
    cut = Cut{item["quote"].get<std::string>(), item["reason"].get<std::string>()};
  }
  // The reason is shown with the dimmed place: a short note, not a text.
  if (!within_chars(cut->reason, kNoteChars)) return std::nullopt;
  return cut;
}

}  // namespace

std::string cut_prompt(std::string_view text, bool much) {
  std::string out = "Du er en erfaren dansk redaktør. Foreslå steder i teksten, der kan skæres: ";
  out += much ? "omkring en fjerdedel af teksten: hele sætninger og afsnit, som teksten kan undvære"
              : "få, tydelige steder: gentagelser, fyldord, sætninger der ikke bærer noget";
  out += ".\n";
  out +=
      "Du må ikke skrive ny tekst og ikke omformulere. Hvert forslag er et ordret uddrag af "
      "teksten, kopieret tegn for tegn, som kan fjernes, uden at resten skal skrives om. "
      "Begrund kort, højst 12 ord.\n";
  out += text_for_prompt(text);
  return out;
}

// Names the object form alone; read_cut also takes the pair form, so the reader accepts more than
// the schema asks for.
Json cut_schema() {
  Json item = Json::object();
  item["type"] = "object";
  item["properties"] = Json{{"quote", {{"type", "string"}}}, {"reason", {{"type", "string"}}}};
  item["required"] = Json::array({"quote", "reason"});
  return list_schema("cuts", item);
}

std::optional<std::vector<Cut>> read_cuts(const AiAnswer& answer) {
  const Json& value = answer.value;
  if (!value.is_object()) return std::nullopt;
  const auto list = value.find("cuts");
  if (list == value.end() || !list->is_array()) return std::nullopt;
  std::vector<Cut> out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    // One bad element discards the whole list, while an empty list is a valid answer without cuts.
    auto cut = read_cut(answer, (*list)[i], "/cuts/" + std::to_string(i));
    if (!cut) return std::nullopt;
    out.push_back(std::move(*cut));
  }
  return out;
}

std::vector<Cut> kept_cuts(std::vector<Cut> cuts, std::string_view text) {
  std::vector<Cut> out;
  for (Cut& cut : cuts) {
    const std::string_view quote = trim_white_space(cut.quote);
    // Characters are counted, not bytes: "æøå" is six bytes in UTF-8 and passes with three, while
    // " ja " trims to two and is dropped. The search compares exact bytes, so a quote with other
    // capitals or inner spacing is dropped too.
    if (count_scalars(quote) < 3 || text.find(quote) == std::string_view::npos) continue;
    out.push_back({std::string(quote), std::move(cut.reason)});
  }
  return out;
}

void register_trim_commands() {
  bind_command("claude_cut", [](const CallContext& ctx, const Json& args) -> Reply {
    const std::string text = args.value("text", "");
    AiRequest request;
    request.prompt = cut_prompt(text, args.value("much", false));
    request.schema = cut_schema();
    request.web_search = false;
    request.time_limit = std::chrono::seconds(180);
    request.progress = ctx.progress;
    request.window = ctx.window;
    send_progress(ctx.progress, StepEvent{trs("Læser teksten", "Reading the text")});

    auto cuts = run_model_step(
        [&request]() -> Result<std::vector<Cut>> {
          auto answer = ask_ai(request);
          if (!answer) return std::unexpected(std::move(answer.error()));
          auto read = read_cuts(*answer);
          if (!read) return fail(answer_form_text());
          // Counts the cuts as read, before kept_cuts drops any.
          write_log("claude: cuts (" + std::to_string(read->size()) + " svar)");
          return std::move(*read);
        },
        trs("Claude-kaldet stoppede uventet: ", "The request to Claude stopped unexpectedly: "));
    if (!cuts) return std::unexpected(std::move(cuts.error()));

    Json out = Json::array();
    for (Cut& cut : kept_cuts(std::move(*cuts), text))
      out.push_back(Json{{"quote", std::move(cut.quote)}, {"reason", std::move(cut.reason)}});
    return out;
  });
}

}  // namespace penvik
