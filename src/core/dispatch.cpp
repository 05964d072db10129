/*
 * Takes a command call from the page by name, checks its arguments and runs the handler bound to
 * that name. kTable declares the commands; index() turns it once into a lookup by name length,
 * which find_command reads. dispatch_command then checks the arguments, fetches the handler and
 * either runs it on the calling thread or hands it to a worker whose answer returns through the
 * main-thread queue. Handlers have to be bound by register_all_commands before calls arrive, or
 * known commands answer that they are not available. A separate helper at the end decodes
 * percent-encoded text into valid UTF-8.
 */
#include "core/dispatch.h"

#include <array>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "ai/claude.h"
#include "ai/cleanup.h"
#include "ai/providers.h"
#include "ai/research.h"
#include "ai/trim.h"
#include "audio/jobs.h"
#include "audio/prepare.h"
#include "audio/recovery.h"
#include "audio/tools.h"
#include "audio/transcription.h"
#include "commands/aicommand.h"
#include "commands/commandfiles.h"
#include "commands/doi.h"
#include "commands/structure.h"
#include "core/language.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/uri.h"
#include "document/document.h"
#include "document/draft.h"
#include "document/export.h"
#include "document/images.h"
#include "document/rename.h"
#include "files/merge.h"
#include "history/history.h"
#include "history/seal.h"
#include "library/library.h"
#include "library/search.h"
#include "library/textmeta.h"
#include "library/watcher.h"
#include "notes/notes.h"
#include "notes/tray.h"
#include "settings/settings.h"
#include "spelling/spelling.h"
#include "start/app.h"
#include "start/starttext.h"
#include "synk/commands.h"
#include "synk/delinger.h"
#include "update/feedback.h"
#include "update/update.h"
#include "windows/autostart.h"
#include "windows/quiet.h"
#include "windows/quit.h"
#include "windows/session.h"
#include "windows/windows.h"

namespace penvik {
namespace {

// Room for arguments in each row. A fifth one would write past the array during constant
// evaluation, so the build stops there; raise this number first.
constexpr std::size_t kMaxArgs = 4;
// The bounds come from the table's own names: "ro_set" has 6 bytes and "restore_document_window"
// has 23. A shorter or longer new name needs them changed, and by_length takes its size from the
// upper one.
constexpr std::size_t kShortestName = 6;
constexpr std::size_t kLongestName = 23;

// One row of the table; the arguments live inside the row so that the
// table is one static array.
struct Entry {
  std::string_view name;
  CommandKind kind;
  std::array<ArgSpec, kMaxArgs> args{};
  std::size_t count = 0;

  // `count` tells how many places of `args` are in use; the rest stay default-made and must not be
  // read as arguments.
  constexpr Entry(std::string_view n, CommandKind k, std::initializer_list<ArgSpec> a = {})
      : name(n), kind(k) {
    for (const ArgSpec& spec : a) args[count++] = spec;
  }
};

// The last field says whether the key is required. The opt_ forms let the key be missing or null,
// but a value that is present must still have the right type.
constexpr ArgSpec str(std::string_view key) { return {key, ArgType::String, true}; }
constexpr ArgSpec opt_str(std::string_view key) { return {key, ArgType::String, false}; }
constexpr ArgSpec boolean(std::string_view key) { return {key, ArgType::Bool, true}; }
constexpr ArgSpec opt_bool(std::string_view key) { return {key, ArgType::Bool, false}; }
constexpr ArgSpec num(std::string_view key) { return {key, ArgType::Number, true}; }
constexpr ArgSpec opt_num(std::string_view key) { return {key, ArgType::Number, false}; }
constexpr ArgSpec arr(std::string_view key) { return {key, ArgType::Array, true}; }
constexpr ArgSpec obj(std::string_view key) { return {key, ArgType::Object, true}; }
constexpr ArgSpec progress() { return {"progress", ArgType::Progress, true}; }

// dispatch_command treats D and A alike, running both on the calling thread before it returns;
// only T moves the work to a worker.
constexpr CommandKind D = CommandKind::Dispatcher;
constexpr CommandKind A = CommandKind::AtOnce;
constexpr CommandKind T = CommandKind::Task;

// Arguments are the ones the dispatcher checks before a body runs; a body
// may read further keys itself.
constexpr Entry kTable[] = {
    // Application core and command bridge.
    {"log_line", D, {str("text")}},
    {"request_quit", D, {opt_bool("anyway")}},
    {"quit_app", A},
    {"cancel_quit", A},
    {"app_info", A},
    {"test_mode", A},
    {"open_url", A, {str("url")}},
    {"open_licenses", A},
    {"ui_language", A},
    {"flush_done", A, {opt_bool("complete"), opt_bool("copy")}},
    {"flush_progress", A},
    // Text files and documents.
    {"rename_open_document", D, {str("path"), str("newName"), opt_bool("numbered")}},
    {"restore_document_window", D, {str("path")}},
    {"release_document", A, {str("path")}},
    {"draft_changes", A, {str("path"), num("gen"), num("length"), arr("changes")}},
    {"draft_set", A, {str("path"), str("text")}},
    {"draft_hold", A, {str("path"), num("gen"), num("length")}},
    {"watch_folder", A, {str("path")}},
    {"open_last_export", A},
    {"seal_text", A, {str("text")}},
    {"seal_check", A, {str("text"), str("seal")}},
    {"open_document", T, {str("path")}},
    {"initial_document", T},
    {"pick_document", T},
    {"save_document", T, {obj("req")}},
    {"backup_text", T, {str("path"), str("text")}},
    {"check_open_file", T},
    {"merge_texts", T, {str("base"), str("mine"), str("theirs")}},
    {"word_diff", T, {str("old"), str("new")}},
    {"pick_image", T, {str("doc")}},
    {"save_image", T},  // raw body and the headers "x-doc" and "x-name"
    {"save_offered_image", T, {str("doc"), str("id"), num("index"), opt_str("name")}},
    {"pick_export_path", T, {str("source"), str("kind"), opt_str("title")}},
    {"print_copy", T, {opt_str("html"), {"parts", ArgType::Array, false}}},
    {"drop_print_copy", A},
    {"export_pdf", T, {{"margins", ArgType::Any, true}}},
    {"write_export", T, {arr("bytes")}},
    // User settings.
    {"get_settings", A},
    {"save_settings", A, {obj("settings")}},
    {"greeting_due", A, {opt_num("legacyFirst"), boolean("legacyShown")}},
    {"list_libraries", A},
    {"remove_library", A, {str("path")}},
    {"add_library", T},
    // Windows, session and desktop shell.
    {"app_ready", D},
    {"toggle_fullscreen", D},
    {"focus_if_open", A, {str("path")}},
    {"set_titlebar", A, {str("theme")}},
    {"overview_ready", A},
    {"overview_hide", A},
    {"new_window", T, {opt_str("path")}},
    {"close_window", T},
    {"recent_documents", T},
    {"ro_set", T, {boolean("on")}},
    {"ro_wifi", T, {boolean("off")}},
    // Library and search.
    {"list_folder", T, {str("path")}},
    {"library_index", T},
    {"list_all_files", T},
    {"search_library", T, {str("query")}},
    {"new_text", T, {opt_str("near")}},
    {"create_file", T, {str("dir")}},
    {"create_folder", T, {str("dir")}},
    {"create_text", T, {str("dir"), str("name"), str("text")}},
    {"create_import", T, {str("source"), str("text")}},
    {"read_docx", T, {str("path")}},
    {"read_text", T, {str("path")}},
    {"read_chapters", T, {str("path"), arr("names")}},
    {"read_clipping", T, {str("path")}},
    {"sibling_clippings", T, {str("path")}},
    {"reveal_entry", T, {str("path")}},
    {"delete_entry", T, {str("path")}},
    {"rename_entry", T, {str("path"), str("newName")}},
    {"move_entry", T, {str("path"), str("dir")}},
    // Version history and text annotations.
    {"history_get", A, {num("id")}},
    {"history_label", A, {num("id"), str("label")}},
    {"history_keep", A, {str("path"), str("text"), arr("authors")}},
    {"set_status", A, {str("path"), opt_str("status")}},
    {"history_list", T, {str("path")}},
    // Spelling and style checks.
    {"spell_check", T, {str("text")}},
    {"spell_check_words", T, {arr("words")}},
    {"spell_suggest", T, {str("word")}},
    {"spell_add", T, {str("word")}},
    // Desktop notes.
    {"note_close", A, {boolean("empty")}},
    {"note_delete", A},
    {"note_on_top", A, {boolean("on")}},
    {"note_roll", A, {boolean("rolled")}},
    {"note_state", A},
    {"note_spare", A},
    {"note_list_close", A},
    {"notes_list", T},
    {"note_open", T, {str("path")}},
    {"note_new", T},
    {"note_trash", T, {str("path")}},
    {"note_restore", T, {str("id")}},
    {"notes_trashed", T},
    {"note_as_text", T},
    {"confirm_note_delete", T},
    {"note_list_open", T},
    // Language-model assistance.
    {"claude_cancel", A},
    {"gemini_clear_key", T},
    {"mistral_clear_key", T},
    {"ai_status", T, {boolean("refresh")}},
    {"claude_cut", T, {str("text"), boolean("much"), progress()}},
    {"claude_factcheck", T, {str("text"), progress()}},
    {"claude_clean", T, {str("text"), progress()}},
    {"claude_research", T, {str("question"), str("text"), progress()}},
    {"gemini_set_key", T, {str("key")}},
    {"mistral_set_key", T, {str("key")}},
    // Structure, sources and user commands.
    {"structure_suggest", T, {str("text"), arr("parts"), str("model")}},
    {"lookup_doi", T, {str("doi")}},
    {"commands_dir", T},
    {"commands_list", T},
    {"command_save", T, {str("fileName"), str("text"), opt_str("previousPath")}},
    {"command_delete", T, {str("path")}},
    {"ai_command", T, {str("instruction"), str("output"), str("text"), boolean("builtin")}},
    {"ai_design_command", T, {str("description"), str("catalog")}},
    // Audio transcription.
    {"audio_forget_recovery", D, {str("id")}},
    {"transcript_audio", A, {str("doc"), str("name")}},
    {"audio_cancel", A, {str("id")}},
    {"close_audio", A, {str("id")}},
    {"audio_recoveries", A},
    {"audio_discard", A, {str("id")}},
    {"pick_audio", T},
    {"audio_prepare", T, {str("id")}},
    {"audio_transcribe", T, {str("id"), str("language"), progress()}},
    {"save_transcript", T, {str("id"), boolean("elsewhere")}},
    {"audio_recover", T, {str("id")}},
    {"audio_tools_ready", T},
    {"audio_support", T},
    // Sharing and synchronisation.
    {"synk_status", A},
    {"synk_start", A},
    {"synk_now", A},
    {"synk_allow_deletes", A},
    {"synk_disconnect", T},
    {"synk_connect", T, {str("server"), str("name"), opt_str("code"), opt_str("admin")}},
    {"synk_pairing_code", T},
    {"synk_preview", T},
    {"synk_trash", T},
    {"synk_restore", T, {obj("item")}},
    {"synk_keep_outside", T, {str("path")}},
    {"share_create", T, {obj("req")}},
    {"share_list", T},
    {"share_fetched", T, {str("id"), str("link"), str("shadow"), num("rev")}},
    {"share_merge", T, {str("id"), str("link"), str("current")}},
    {"share_end", T, {str("id"), boolean("delete")}},
    // Update and feedback.
    {"install_update_now", D},
    {"write_feedback_mail", D, {str("subject")}},
    {"update_ready", A},
    {"portable", A},
    {"crash_pending", A},
    {"feedback_log", A},
    {"send_feedback", T, {str("message"), str("replyTo"), boolean("includeLog")}},
    {"answer_crash", T, {boolean("send")}},
};

// Applies the same length rule as find_command while compiling. Without it, a row whose name has,
// say, 22 bytes would build and then never be found at run time.
constexpr bool table_names_fit() {
  for (const Entry& e : kTable) {
    const std::size_t n = e.name.size();
    if (n < kShortestName || n > kLongestName || n == 22) return false;
  }
  return true;
}
static_assert(table_names_fit(), "a command name of a length the matcher refuses");

struct Index {
  // by_length points into this vector, so it must not grow or be reordered once the index is
  // built.
  std::vector<CommandSpec> specs;
  // Positions in `specs` by name length.
  std::array<std::vector<const CommandSpec*>, kLongestName + 1> by_length;
};

// Built on first use; the language guarantees that a function's static is initialised once even
// when threads race for it. The object is never deleted, so specs handed out stay valid while the
// program shuts down.
const Index& index() {
  static const Index* idx = [] {
    auto* out = new Index();
    out->specs.reserve(std::size(kTable));
    for (const Entry& e : kTable) {
      // The span refers to the arguments inside the static row and copies nothing. The loop must
      // therefore take rows by reference: a span into a local copy would dangle.
      out->specs.push_back({e.name, e.kind, std::span<const ArgSpec>(e.args.data(), e.count)});
    }
    // A second pass, after `specs` has all its elements, so no later push_back can move what these
    // pointers refer to.
    for (const CommandSpec& s : out->specs) out->by_length[s.name.size()].push_back(&s);
    return out;
  }();
  return *idx;
}

std::string_view expected_text(ArgType type) {
  switch (type) {
    case ArgType::String:
      return "a string";
    case ArgType::Bool:
      return "a boolean";
    case ArgType::Number:
      return "a number";
    case ArgType::Array:
      return "a sequence";
    case ArgType::Object:
      return "a map";
    case ArgType::Progress:
      return "a progress channel";
    case ArgType::Any:
      break;
  }
  return "any value";
}

// Number takes whole and fractional values alike, so a handler needing a whole or non-negative one
// has to check that itself. Any accepts null too. Progress is settled in check_arguments from the
// call's context and does not reach this function from there.
bool matches(const Json& value, ArgType type) {
  switch (type) {
    case ArgType::String:
      return value.is_string();
    case ArgType::Bool:
      return value.is_boolean();
    case ArgType::Number:
      return value.is_number();
    case ArgType::Array:
      return value.is_array();
    case ArgType::Object:
      return value.is_object();
    case ArgType::Any:
    case ArgType::Progress:
      return true;
  }
  return false;
}

// Gives dispatch_command a lasting object to bind a reference to when the call brought no
// arguments.
const Json& empty_object() {
  static const Json* e = new Json(Json::object());
  return *e;
}

}  // namespace

std::span<const CommandSpec> command_table() { return index().specs; }

// The length test also guards the array access, as by_length has no place beyond kLongestName.
// "quit_app" is then compared only with the other names of 8 bytes, exactly and with regard to
// case.
const CommandSpec* find_command(std::string_view name) {
  const std::size_t n = name.size();
  if (n < kShortestName || n > kLongestName || n == 22) return nullptr;
  for (const CommandSpec* s : index().by_length[n]) {
    if (s->name == name) return s;
  }
  return nullptr;
}

std::string command_not_found_text(std::string_view name) {
  std::string out = "Command ";
  out += name;
  out += " not found";
  return out;
}

// For example: invalid args `path` for command `open_document`: followed by the reason, which
// comes from check_arguments as a missing key or a wrong type.
Error invalid_args_error(std::string_view name, std::string_view key, std::string_view reason) {
  std::string msg = "invalid args `";
  msg += key;
  msg += "` for command `";
  msg += name;
  msg += "`: ";
  msg += reason;
  return Error(std::move(msg));
}

// The number 5 where text is wanted gives: invalid type: integer `5`, expected a string. Scalars
// are quoted with their value, while arrays and objects are named by kind only, which keeps their
// contents out of the message.
std::string type_mismatch_reason(const Json& value, ArgType expected) {
  std::string got;
  switch (value.type()) {
    case Json::value_t::null:
      got = "null";
      break;
    case Json::value_t::boolean:
      got = "boolean `" + value.dump() + "`";
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      got = "integer `" + value.dump() + "`";
      break;
    case Json::value_t::number_float:
      got = "floating point `" + value.dump() + "`";
      break;
    case Json::value_t::string:
      // The replace handler matters: by default dump throws on text that is not valid UTF-8, and
      // building an error message would then raise an exception of its own.
      got = "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
      break;
    case Json::value_t::array:
      got = "sequence";
      break;
    case Json::value_t::object:
      got = "map";
      break;
    default:
      got = "value";
      break;
  }
  std::string out = "invalid type: ";
  out += got;
  out += ", expected ";
  out += expected_text(expected);
  return out;
}

// Goes through the arguments in declared order and reports the first fault only. When `args` is
// not an object, required keys count as missing.
Status check_arguments(const CommandSpec& spec, const Json& args, const CallContext& ctx) {
  const bool is_object = args.is_object();
  for (const ArgSpec& arg : spec.args) {
    const Json* value = nullptr;
    if (is_object) {
      auto it = args.find(arg.key);
      if (it != args.end()) value = &*it;
    }
    // Only optional keys get this leniency. A required key holding null goes on to the type check
    // and fails with "invalid type: null", unless its type is Any, which lets null through to the
    // handler.
    if (value != nullptr && value->is_null() && !arg.required) continue;  // null is absent
    if (value == nullptr) {
      if (!arg.required) continue;
      std::string reason = "command ";
      reason += spec.name;
      reason += " missing required key ";
      reason += arg.key;
      return std::unexpected(invalid_args_error(spec.name, arg.key, reason));
    }
    // The value under the key is not judged at all; what counts is whether the context carries a
    // channel. A call that has the key but no channel is refused with the type message.
    if (arg.type == ArgType::Progress) {
      // The shell turns the page's handle into the call's channel.
      if (!ctx.progress) {
        return std::unexpected(
            invalid_args_error(spec.name, arg.key, type_mismatch_reason(*value, arg.type)));
      }
      continue;
    }
    if (!matches(*value, arg.type)) {
      return std::unexpected(
          invalid_args_error(spec.name, arg.key, type_mismatch_reason(*value, arg.type)));
    }
  }
  return {};
}

Error not_available_error() {
  return Error(
      trs("Denne funktion er ikke tilgængelig endnu.", "This feature isn't available yet."));
}

Error internal_error() {
  return Error(trs("Der opstod en intern fejl.", "An internal error occurred."));
}

// The page gets a bare string for an ordinary error and an object for one with a kind, so code
// reading the answer must be ready for both shapes.
Json failure_json(const Error& error) {
  if (error.kind.empty()) return Json(error.message);
  Json out = Json::object();
  out["kind"] = error.kind;
  out["message"] = error.message;
  return out;
}

// False means the name is unknown and `respond` was not called, so the caller has to answer. True
// means the call was taken on here: the answer has been given already or, for a Task, will come
// later through the main-thread queue.
bool dispatch_command(std::string_view name, const Json& args, CallContext ctx, Responder respond) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return false;

  // Keys a command does not declare are ignored; anything that is not an
  // object (no arguments at all) reads as {}.
  const Json& call_args = args.is_object() ? args : empty_object();
  // Checked before the handler is looked up, so a faulty call to a command without a handler gets
  // the argument error rather than the "not available" one.
  if (auto checked = check_arguments(*spec, call_args, ctx); !checked) {
    respond(std::unexpected(std::move(checked.error())));
    return true;
  }

  // The pointer leads into the map of bindings, whose elements stay in place when the map grows.
  // That is why the task below can carry the pointer instead of a copy of the handler.
  const CommandHandler* handler = find_bound_command(spec->name);
  if (handler == nullptr) {
    respond(std::unexpected(not_available_error()));
    return true;
  }

  if (spec->kind != CommandKind::Task) {
    // Runs on the delivering thread and answers before returning. An exception
    // here is an internal error of the main thread and is not caught.
    respond((*handler)(ctx, call_args));
    return true;
  }

  if (ctx.progress) {
    // Records go through the same main-thread queue as the answer, so they
    // reach the page in the order sent and before the answer.
    auto send = std::make_shared<std::function<void(const Json&)>>(std::move(ctx.progress.send_fn));
    ctx.progress.send_fn = [send](const Json& record) {
      post_to_main([send, record] { (*send)(record); });
    };
  }
  // The task outlives this call, so it takes the context and the responder over and makes a real
  // copy of the arguments: call_args may refer to the caller's object. `mutable` is needed because
  // the responder is moved out again at the end.
  runtime().spawn_blocking([handler, ctx = std::move(ctx), call_args = Json(call_args),
                            respond = std::move(respond)]() mutable {
    Reply reply;
    // Anything thrown is caught here, so that the call still gets an answer. The exception's text
    // goes to report_task_failure only, and the page sees just the general message.
    try {
      reply = (*handler)(ctx, call_args);
    } catch (const std::exception& e) {
      report_task_failure(e.what());
      reply = std::unexpected(internal_error());
    } catch (...) {
      report_task_failure("unknown exception");
      reply = std::unexpected(internal_error());
    }
    // Posted last, after the records the handler sent while it ran, and this keeps the answer
    // behind them in the queue. Both objects are moved, so the worker must not touch them
    // afterwards.
    post_to_main([respond = std::move(respond), reply = std::move(reply)]() mutable {
      respond(std::move(reply));
    });
  });
  return true;
}

void register_all_commands() {
  // A command without a bound body answers not_available_error().
  register_log_commands();
  // bind_command overwrites, so if two modules bind the same name, the one later in this list
  // wins. A bound name also needs a row in kTable; without it dispatch_command does not find the
  // command.
  register_language_commands();
  register_merge_commands();
  register_settings_commands();
  register_document_commands();
  register_draft_commands();
  register_export_commands();
  register_watcher_commands();
  register_app_commands();
  register_starttext_commands();
  register_search_commands();
  register_library_entry_commands();
  register_quit_commands();
  register_textmeta_commands();
  register_library_listing_commands();
  register_session_commands();
  register_edition_commands();
  register_window_commands();
  register_history_commands();
  register_spelling_commands();
  register_quiet_commands();
  register_tray_commands();
  register_image_commands();
  register_rename_commands();
  register_seal_commands();
  register_provider_commands();
  register_claude_commands();
  register_research_commands();
  register_trim_commands();
  register_cleanup_commands();
  register_note_commands();
  register_command_file_commands();
  register_audio_job_commands();
  register_audio_tool_commands();
  register_audio_prepare_commands();
  register_audio_transcription_commands();
  register_audio_recovery_commands();
  register_doi_commands();
  register_ai_command_commands();
  register_feedback_commands();
  register_update_commands();
  register_structure_commands();
  synk::register_share_commands();
  synk::register_synk_commands();
}

namespace {

// Bytes of a valid UTF-8 sequence starting with `lead`, 0 when `lead` cannot
// start one; `lo`/`hi` bound the second byte.
std::size_t utf8_length(unsigned char lead, unsigned char& lo, unsigned char& hi) {
  lo = 0x80;
  hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead == 0xE0) {
    // After E0 a second byte below A0 would spell a character that fits in two bytes.
    lo = 0xA0;
    return 3;
  }
  if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) return 3;
  if (lead == 0xED) {
    // After ED a second byte above 9F would encode a surrogate, U+D800 to U+DFFF, which UTF-8 does
    // not allow.
    hi = 0x9F;
    return 3;
  }
  if (lead == 0xF0) {
    // After F0 a second byte below 90 would spell a character below U+10000, which belongs in
    // three bytes.
    lo = 0x90;
    return 4;
  }
  if (lead >= 0xF1 && lead <= 0xF3) return 4;
  if (lead == 0xF4) {
    // After F4 a second byte above 8F would pass U+10FFFF, the last code point.
    hi = 0x8F;
    return 4;
  }
  return 0;
}

}  // namespace

// The result is valid UTF-8 whatever the input holds. "%E2%82A" decodes to E2 82 41: the first two
// bytes begin a three-byte character that "A" does not complete, so the output is one U+FFFD and
// then "A".
std::string percent_decode_text(std::string_view encoded) {
  const std::string bytes = percent_decode(encoded);

  // Invalid sequences become U+FFFD, one for each maximal ill-formed part.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  // A first guess only: a single bad byte becomes three bytes of output, so the text can grow
  // beyond this.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    }
    unsigned char lo = 0;
    unsigned char hi = 0;
    const std::size_t len = utf8_length(lead, lo, hi);
    // Such a byte is replaced alone. "%C0%AF" thus gives two replacement characters, since neither
    // byte can start a sequence.
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k, ++j) {
      // Only the second byte has the narrowed range from utf8_length; later ones may be anything
      // from 80 to BF.
      const unsigned char first_lo = k == 1 ? lo : 0x80;
      const unsigned char first_hi = k == 1 ? hi : 0xBF;
      if (j >= bytes.size()) {
        ok = false;
        break;
      }
      const auto c = static_cast<unsigned char>(bytes[j]);
      if (c < first_lo || c > first_hi) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(bytes, i, len);
    } else {
      out += kReplacement;
    }
    // After a failure `j` stands on the byte that did not fit, which is then read again as a
    // possible start, so a valid character behind a broken one is kept. `j` is at least i + 1, so
    // the loop moves forward each time.
    i = j;
  }
  return out;
}

}  // namespace penvik
