/*
 * Adds commands that let a test drive and inspect the running program from a page: echoing calls,
 * failing on demand, streaming progress, opening notes and reading window state. `run` registers
 * them only when KX_TEST is set, after the ordinary commands and before the shell is built. A
 * handler reads its settings from the JSON arguments, mostly with a default such as the window
 * "main", and replies through its `Responder`. Simple ones reply before they return; slow ones
 * move the responder into a thread or pool task, or pass it on. The note and keeper groups are
 * registered last, through functions of their own.
 */
#include "start/shell_testing.h"

#include <chrono>
#include <thread>

#include "core/events.h"
#include "core/runtime.h"
#include "document/document.h"
#include "document/draft.h"
#include "document/image_offer.h"
#include "notes/notes.h"
#include "platform/zorder.h"
#include "shell/asset_scheme.h"
#include "shell/page_memory.h"
#include "shell/shell.h"
#include "shell/webview_menu.h"
#include "windows/desktop.h"

namespace penvik {

// Only binds names to handlers; no handler runs here. Windows, notes and the search for a label
// are therefore looked up at the time of a call, not at registration, when the shell does not
// exist yet.
void register_shell_test_commands() {
  register_context_menu_test_commands();
  register_page_memory_test_commands();
  register_first_frame_test_command();
  register_image_offer_test_command();
  bind_shell_test_command(
      "test_echo", [](const CallContext&, const Json& args, Responder respond) { respond(args); });
  // Gives the two forms of failure a page can meet: one with a kind and a message, one with a
  // message alone. A `kind` that is not a string counts as absent, so {"kind": 5} fails with just
  // "test failure".
  bind_shell_test_command("test_fail", [](const CallContext&, const Json& args, Responder respond) {
    const std::string message = args.value("message", "test failure");
    if (args.contains("kind") && args["kind"].is_string()) {
      respond(fail(args["kind"].get<std::string>(), message));
    } else {
      respond(fail(message));
    }
  });
  bind_shell_test_command(
      "test_progress", [](const CallContext& ctx, const Json& args, Responder respond) {
        // Read out before the thread starts, since `args` is a reference and the detached thread
        // may outlive this call. The closure owns its own progress sender and responder for the
        // same reason. A count of 3 sends the steps 0, 1 and 2 and then answers 3; zero or less
        // sends no step and answers the count as given.
        const int count = args.value("count", 10);
        std::thread([progress = ctx.progress, count, respond = std::move(respond)] {
          for (int i = 0; i < count; ++i) progress.send(Json{{"kind", "step"}, {"text", i}});
          respond(Json(count));
        }).detach();
      });
  // `text` repeated `times` times, answered from a thread of its own after
  // `after_ms`; that thread lets go of the answer's reply last, as a task does.
  bind_shell_test_command(
      "test_answer_later", [](const CallContext&, const Json& args, Responder respond) {
        const int after_ms = args.value("after_ms", 0);
        const int times = args.value("times", 1);
        const std::string piece = args.value("text", std::string());
        // As one string, or (`list`) as a list of small records as a spell check answers.
        Json answer;
        // The whole answer is built before the thread starts, so `after_ms` delays only the reply
        // and not the building. With `times` 2 and `text` "ab", the list holds records from 0 to 1
        // and from 1 to 2, each with the word "ab" and two suggestions "ab"; the other form gives
        // the string "abab". A `times` of zero gives an empty list or string.
        if (args.value("list", false)) {
          answer = Json::array();
          for (int i = 0; i < times; ++i) {
            answer.push_back(Json{{"from", i}, {"to", i + 1}, {"word", piece}, {"suggestions", {piece, piece}}});
          }
        } else {
          std::string text;
          for (int i = 0; i < times; ++i) text += piece;
          answer = Json(std::move(text));
        }
        std::thread([after_ms, answer = std::move(answer), respond = std::move(respond)] {
          std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
          respond(answer);
          // The closure and the responder in it live until this sleep ends, so the thread's hold
          // on the reply is dropped about 300 ms after the answer was given.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }).detach();
      });
  bind_shell_test_command(
      "test_allow_asset", [](const CallContext&, const Json& args, Responder respond) {
        if (!args.contains("path") || !args["path"].is_string()) {
          respond(fail("path missing"));
          return;
        }
        // Not recursive unless asked for, unlike the hook set in `connect_modules`, which passes
        // true.
        asset_allow_list().allow(args["path"].get<std::string>(), args.value("recursive", false));
        respond(Json(nullptr));
      });
  bind_shell_test_command("test_emit", [](const CallContext&, const Json& args, Responder respond) {
    emit_event(args.value("name", "test-event"), args.value("payload", Json()),
               args.value("to", std::string()));
    respond(Json(nullptr));
  });
  // What a raw-body call brought: the bytes (as numbers) and the headers.
  bind_shell_test_command("test_echo_body",
                          [](const CallContext& ctx, const Json&, Responder respond) {
                            // Bytes go out as numbers because a raw body need not be valid UTF-8,
                            // which a JSON string must be. The loop variable is unsigned, so the
                            // byte 0xFF is answered as 255 and not as -1.
                            Json bytes = Json::array();
                            for (unsigned char c : ctx.body) bytes.push_back(c);
                            Json headers = Json::object();
                            for (const auto& [k, v] : ctx.headers) headers[k] = v;
                            respond(Json{{"bytes", bytes}, {"headers", headers}});
                          });
  bind_shell_test_command("test_refused_navigations",
                          [](const CallContext&, const Json&, Responder respond) {
                            respond(Json(refused_navigations_for_testing()));
                          });
  bind_shell_test_command("test_window_visible",
                          [](const CallContext&, const Json& args, Responder respond) {
                            respond(Json(window_visible(args.value("label", "main"))));
                          });
  bind_shell_test_command("test_draft", [](const CallContext&, const Json& args, Responder respond) {
    auto text = draft_text_for_testing(args.value("label", "main"));
    // Null means there is no draft text to show, which keeps that case apart from a draft that is
    // an empty string.
    respond(text ? Json(*text) : Json(nullptr));
  });
  bind_shell_test_command("test_windows", [](const CallContext&, const Json&, Responder respond) {
    respond(Json(window_labels()));
  });
  bind_shell_test_command("test_window_title",
                          [](const CallContext&, const Json& args, Responder respond) {
                            auto title = window_title(args.value("label", "main"));
                            respond(title ? Json(*title) : Json(nullptr));
                          });
  bind_shell_test_command("test_window_dark",
                          [](const CallContext&, const Json& args, Responder respond) {
                            auto dark = window_dark_theme(args.value("label", "main"));
                            // Three answers are possible: `dark` is tested for holding a value,
                            // not for being true, so a light window answers false and null is left
                            // for an unknown theme.
                            respond(dark ? Json(*dark) : Json(nullptr));
                          });
  bind_shell_test_command("test_window_position",
                          [](const CallContext&, const Json& args, Responder respond) {
                            auto at = window_position(args.value("label", "main"));
                            // The braces make a JSON array of two, first and second in that order;
                            // null stands for no known position.
                            respond(at ? Json{at->first, at->second} : Json(nullptr));
                          });
  // A close request as the window manager's close button makes it.
  bind_shell_test_command("test_close_window",
                          [](const CallContext&, const Json& args, Responder respond) {
                            // The null answer says that the request was made, not that the window
                            // is gone. Close requests go to the page first, so a test has to watch
                            // for the closing itself, for instance through "test_windows".
                            request_window_close(args.value("label", "main"));
                            respond(Json(nullptr));
                          });
  register_keeper_test_commands();
  register_note_test_commands();
}

void register_note_test_commands() {
  // Opens a note as the program's note commands do; the path is allowed first.
  bind_shell_test_command(
      "test_note_open", [](const CallContext&, const Json& args, Responder respond) {
        const std::string path = args.value("path", std::string());
        const bool focus = args.value("focus", true);
        // Opening runs on the pool, so this handler returns at once and the answer comes from the
        // task. `path` and `focus` are copied into it because `args` may be gone by then. An error
        // from `open_note_window` is passed on unchanged.
        runtime().spawn_blocking([path, focus, respond = std::move(respond)] {
          allow_path(path);
          auto opened = open_note_window(path, focus);
          respond(opened ? Reply(Json(nullptr)) : Reply(std::unexpected(opened.error())));
        });
      });
  // The spare note window: its label (null when there is none) and whether
  // its page has asked to wait for a note.
  bind_shell_test_command("test_spare_note", [](const CallContext&, const Json&, Responder respond) {
    // Both fields are filled in first, so the answer has the same shape whether or not a spare is
    // found.
    Json out = Json::object();
    out["label"] = nullptr;
    out["ready"] = false;
    // `ready` is read only together with a label: a slot without one still answers null and false.
    // The lock is held just for this statement, so the reply below is sent after it has been
    // released.
    if (auto held = spare_note_slot().lock(); held && (*held)->label) {
      out["label"] = *(*held)->label;
      out["ready"] = (*held)->ready;
    }
    respond(out);
  });
  // Runs `script` (a function body; it may await) in the window `label` and
  // answers what it returns, as JSON.
  bind_shell_test_command("test_eval", [](const CallContext&, const Json& args, Responder respond) {
    // No answer is given here; the responder moves on with the script, which may finish later.
    eval_in_window(args.value("label", std::string("main")), args.value("script", std::string()),
                   std::move(respond));
  });
}

void register_keeper_test_commands() {
  // A note window as the desktop keeper sees one: labelled "note-…", on the
  // note page, recorded among the open notes.
  bind_shell_test_command("test_open_note",
                          [](const CallContext&, const Json& args, Responder respond) {
                            const std::string label = args.value("label", "note-test");
                            // Checked before anything is created, so a refused label leaves no
                            // window behind: "note-7" passes, "main" does not.
                            if (!label.starts_with("note-")) {
                              respond(fail("a note window's label begins with note-"));
                              return;
                            }
                            WindowSettings settings;
                            settings.label = label;
                            settings.page = "note.html";
                            settings.title = label;
                            settings.width = 280;
                            settings.height = 240;
                            settings.focus = false;
                            if (auto made = create_window(settings); !made) {
                              respond(std::unexpected(made.error()));
                              return;
                            }
                            // Recorded only after the window was made, so a failed creation leaves
                            // no entry. Using the same label again replaces the entry's value
                            // rather than adding a second one.
                            if (auto open = open_note_windows().lock())
                              (**open)[label] = std::string();
                            respond(Json(nullptr));
                          });
  bind_shell_test_command("test_show_desktop",
                          [](const CallContext&, const Json& args, Responder respond) {
                            zorder_request_showing_desktop(args.value("on", true));
                            respond(Json(nullptr));
                          });
  bind_shell_test_command(
      "test_activate_window", [](const CallContext&, const Json& args, Responder respond) {
        // The answer carries nothing about the outcome, so a test must look at the window order or
        // focus for the effect.
        zorder_request_activate(shell_window_widget(args.value("label", "main")));
        respond(Json(nullptr));
      });
  bind_shell_test_command("test_x11_window",
                          [](const CallContext&, const Json& args, Responder respond) {
                            void* widget = shell_window_widget(args.value("label", "main"));
                            // A label without a widget never reaches `zorder_window`; it answers
                            // null, as does a widget for which no state is found.
                            auto state = widget ? zorder_window(widget) : std::nullopt;
                            respond(state ? Json(state->xid) : Json(nullptr));
                          });
  bind_shell_test_command("test_keeper_raised",
                          [](const CallContext&, const Json&, Responder respond) {
                            respond(Json(keeper_raised_notes()));
                          });
}

}  // namespace penvik
