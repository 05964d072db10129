/*
 * Sends commands through `dispatch_command` and checks the name lookup, the argument checks and
 * the threads on which bodies and answers run. Most tests first give a command a small body with
 * `bind_command`, then use `call`, which records the answer. Refused arguments and at-once
 * commands are answered before `call` returns, while a task body runs on another thread and its
 * answer needs the main loop, so those tests wait with `run_until`. Bindings outlast the test that
 * made them, and so the bodies keep what they share with a test in static variables.
 */
#include "core/dispatch.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/language.h"
#include "core/runtime.h"
#include "main_loop.h"

namespace penvik {
namespace {

using penvik::testing::run_until;

struct Answer {
  bool done = false;
  Reply reply;
  // The thread the answer arrived on, which can differ from the one the body ran on.
  std::thread::id thread;
};

// `known` is what the dispatcher returned, and `answer` is filled by the callback. The record is
// shared so that a late answer still has somewhere to go when the `Call` itself is gone.
struct Call {
  bool known = false;
  std::shared_ptr<Answer> answer = std::make_shared<Answer>();
};

Call call(std::string_view name, const Json& args, CallContext ctx = {}) {
  Call c;
  // The callback holds its own reference. For an at-once command it runs inside
  // `dispatch_command`, so the answer is already filled in when `known` is assigned.
  auto answer = c.answer;
  c.known = dispatch_command(name, args, std::move(ctx), [answer](Reply r) {
    EXPECT_FALSE(answer->done) << "answered twice";
    answer->reply = std::move(r);
    answer->thread = std::this_thread::get_id();
    // Set last, so that whoever sees `done` finds the reply and the thread in place.
    answer->done = true;
  });
  return c;
}

std::string failure_text(const Answer& a) {
  // Asking a successful reply for its error is not allowed. Showing the value instead makes a
  // failed comparison tell what came back.
  if (a.reply) return "<ok " + to_compact(*a.reply) + ">";
  return a.reply.error().message;
}

// A gate a test body waits at until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard l(m);
    // The flag changes under the lock, so a waiter cannot miss the signal between testing it and
    // going to sleep. It stays true, and a body that arrives after the release passes straight
    // through.
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return open; });
  }
};

TEST(DispatchTable, HoldsEveryCommandOnceWithItsKind) {
  auto table = command_table();
  EXPECT_EQ(table.size(), 152u);
  std::set<std::string_view> names;
  std::map<CommandKind, int> kinds;
  std::map<std::size_t, int> per_length;
  for (const CommandSpec& s : table) {
    // `insert` reports false for a name already there, which is how a duplicate is found.
    EXPECT_TRUE(names.insert(s.name).second) << "twice: " << s.name;
    ++kinds[s.kind];
    ++per_length[s.name.size()];
    // The address is compared, not the contents: the lookup must return the table's own entry.
    EXPECT_EQ(find_command(s.name), &s) << s.name;
    for (const ArgSpec& a : s.args) {
      if (a.type == ArgType::Progress) {
        // A command that takes a progress channel must be a task, so that records can be delivered
        // by the main loop while the body runs elsewhere.
        EXPECT_EQ(s.kind, CommandKind::Task) << s.name;
      }
    }
  }
  // The three kinds add up to the size above: 9 + 52 + 91 = 152. A new command changes the total
  // and the count of its kind.
  EXPECT_EQ(kinds[CommandKind::Dispatcher], 9);
  EXPECT_EQ(kinds[CommandKind::AtOnce], 52);
  EXPECT_EQ(kinds[CommandKind::Task], 91);
  // Keeps the number of names that share one length at 25 or fewer.
  for (auto [len, count] : per_length) EXPECT_LE(count, 25) << "length " << len;

  std::set<std::string_view> handled_here;
  for (const CommandSpec& s : table) {
    if (s.kind == CommandKind::Dispatcher) handled_here.insert(s.name);
  }
  // The count alone would not notice one dispatcher command being swapped for another, so the
  // names are pinned too.
  EXPECT_EQ(handled_here,
            (std::set<std::string_view>{"log_line", "request_quit", "rename_open_document",
                                        "restore_document_window", "app_ready", "toggle_fullscreen",
                                        "audio_forget_recovery", "install_update_now",
                                        "write_feedback_mail"}));
}

TEST(DispatchMatching, RefusesAnythingButAnExactName) {
  // The names miss by length, case, surrounding space or a single letter. `save_documenu` has the
  // same 13 bytes in length as the real name, so agreement in length and in the first twelve bytes
  // is not enough.
  const std::string refused[] = {
      "",
      "abcde",                     // 5 bytes
      std::string(22, 'a'),        // no command has 22 bytes
      "restore_document_windo",    // 22 bytes, a prefix of a real name
      "restore_document_window_",  // 24 bytes
      "Save_document",
      "SAVE_DOCUMENT",
      "save_document ",
      " save_document",
      "save_documen",
      "save_documenu",
  };
  for (const std::string& name : refused) {
    EXPECT_EQ(find_command(name), nullptr) << '"' << name << '"';
    // An unknown name gives false and leaves the callback uncalled, so the caller has to answer
    // it, with a text such as the one from `command_not_found_text`.
    Call c = call(name, Json::object());
    EXPECT_FALSE(c.known) << '"' << name << '"';
    EXPECT_FALSE(c.answer->done) << "the shell answers a name that is not a command";
  }
  EXPECT_EQ(command_not_found_text("Save_document"), "Command Save_document not found");
  ASSERT_NE(find_command("restore_document_window"), nullptr);  // 23 bytes, the longest
  ASSERT_NE(find_command("portable"), nullptr);
}

TEST(DispatchArguments, UndeclaredKeysAreIgnored) {
  static std::atomic<int> runs{0};
  static Json seen;
  bind_command("quit_app", [](const CallContext&, const Json& args) -> Reply {
    ++runs;
    seen = args;
    return Json(nullptr);
  });
  Call c = call("quit_app", Json{{"x", 1}});
  ASSERT_TRUE(c.known);
  ASSERT_TRUE(c.answer->done);
  ASSERT_TRUE(c.answer->reply) << failure_text(*c.answer);
  EXPECT_TRUE(c.answer->reply->is_null());
  EXPECT_EQ(runs.load(), 1);
  // Ignored means not refused: the undeclared key still reaches the body, since the arguments are
  // handed on unchanged.
  EXPECT_EQ(seen, (Json{{"x", 1}}));
}

TEST(DispatchArguments, OptionalArgumentIsAbsentWhenMissingOrNull) {
  static std::vector<Json> runs;  // the value of `anyway` each run saw, null when absent
  bind_command("request_quit", [](const CallContext&, const Json& args) -> Reply {
    // `contains` has to come first, because reading a missing key from a constant object is
    // undefined in the JSON library.
    runs.push_back(args.contains("anyway") ? args["anyway"] : Json(nullptr));
    return Json(nullptr);
  });
  // No arguments at all, an empty object and an explicit null all count as leaving the optional
  // argument out.
  const Json absent[] = {Json(nullptr), Json::object(), Json{{"anyway", nullptr}}};
  for (const Json& args : absent) {
    // Emptied for each row, so that a size of one means this call ran the body exactly once.
    runs.clear();
    Call c = call("request_quit", args);
    ASSERT_TRUE(c.known && c.answer->done);
    EXPECT_TRUE(c.answer->reply) << to_compact(args) << ": " << failure_text(*c.answer);
    ASSERT_EQ(runs.size(), 1u) << to_compact(args);
    EXPECT_TRUE(runs[0].is_null()) << to_compact(args);
  }

  runs.clear();
  Call yes = call("request_quit", Json{{"anyway", true}});
  ASSERT_TRUE(yes.answer->done && yes.answer->reply);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], Json(true));

  runs.clear();
  // Optional covers absence only. A value of the wrong type is refused just as for a required
  // argument.
  Call bad = call("request_quit", Json{{"anyway", "x"}});
  ASSERT_TRUE(bad.known && bad.answer->done);
  EXPECT_EQ(failure_text(*bad.answer),
            "invalid args `anyway` for command `request_quit`: invalid type: string \"x\", "
            "expected a boolean");
  EXPECT_TRUE(runs.empty()) << "the body must not run";
}

TEST(DispatchArguments, RequiredArgumentMissingOrMistyped) {
  static std::atomic<int> runs{0};
  // Bound so that the counter can show that refused arguments never reach the body.
  bind_command("log_line", [](const CallContext&, const Json&) -> Reply {
    ++runs;
    return Json(nullptr);
  });
  struct Case {
    const char* name;
    Json args;
    const char* failure;
  };
  // A null for a required argument is a wrong type, not a missing key, unlike for an optional one.
  // Arguments that are null as a whole count as having no keys. Where both `path` and `newName`
  // are wrong, the message names `path`, which is declared first.
  const Case cases[] = {
      {"log_line", Json::object(),
       "invalid args `text` for command `log_line`: command log_line missing required key text"},
      {"log_line", Json(nullptr),
       "invalid args `text` for command `log_line`: command log_line missing required key text"},
      {"log_line", Json{{"text", nullptr}},
       "invalid args `text` for command `log_line`: invalid type: null, expected a string"},
      {"log_line", Json{{"text", 5}},
       "invalid args `text` for command `log_line`: invalid type: integer `5`, expected a string"},
      // The first declared argument that fails names the failure.
      {"rename_open_document", Json{{"newName", 1}},
       "invalid args `path` for command `rename_open_document`: command rename_open_document "
       "missing required key path"},
      {"rename_open_document", Json{{"path", "a.md"}, {"newName", 1}},
       "invalid args `newName` for command `rename_open_document`: invalid type: integer `1`, "
       "expected a string"},
      {"rename_open_document", Json{{"path", "a.md"}, {"newName", "b"}, {"numbered", "no"}},
       "invalid args `numbered` for command `rename_open_document`: invalid type: string "
       "\"no\", expected a boolean"},
      {"history_get", Json{{"id", "7"}},
       "invalid args `id` for command `history_get`: invalid type: string \"7\", expected a "
       "number"},
      {"read_chapters", Json{{"path", "a"}, {"names", Json::object()}},
       "invalid args `names` for command `read_chapters`: invalid type: map, expected a sequence"},
      {"save_document", Json{{"req", Json::array()}},
       "invalid args `req` for command `save_document`: invalid type: sequence, expected a map"},
  };
  for (const Case& c : cases) {
    Call r = call(c.name, c.args);
    // No main loop is needed here: the refusal is given within the call, before anything could be
    // handed to a thread.
    ASSERT_TRUE(r.known && r.answer->done) << c.name << " " << to_compact(c.args);
    EXPECT_EQ(failure_text(*r.answer), c.failure) << c.name << " " << to_compact(c.args);
  }
  EXPECT_EQ(runs.load(), 0);
}

TEST(DispatchArguments, DescribesTheMismatchedValue) {
  struct Case {
    Json value;
    ArgType expected;
    const char* reason;
  };
  // The text shows the value as well as its type for booleans, numbers and strings, but only the
  // type for null, sequences and maps. Strings are quoted and escaped, so a"b is printed as
  // "a\"b".
  const Case cases[] = {
      {Json(nullptr), ArgType::Bool, "invalid type: null, expected a boolean"},
      {Json(true), ArgType::String, "invalid type: boolean `true`, expected a string"},
      {Json(-3), ArgType::String, "invalid type: integer `-3`, expected a string"},
      {Json(1.5), ArgType::Bool, "invalid type: floating point `1.5`, expected a boolean"},
      {Json("a\"b"), ArgType::Number, "invalid type: string \"a\\\"b\", expected a number"},
      {Json::array(), ArgType::Object, "invalid type: sequence, expected a map"},
      {Json::object(), ArgType::Array, "invalid type: map, expected a sequence"},
  };
  for (const Case& c : cases) EXPECT_EQ(type_mismatch_reason(c.value, c.expected), c.reason);
}

TEST(DispatchBodies, UnboundCommandAnswersThatItIsNotAvailable) {
  // Nothing in this test binary binds "portable" (at once) or "synk_preview" (a task).
  for (bool english : {false, true}) {
    set_ui_english(english);
    Call now = call("portable", Json::object());
    Call task = call("synk_preview", Json::object());
    ASSERT_TRUE(now.known && task.known);
    ASSERT_TRUE(now.answer->done);
    // The missing body is reported by each kind in its usual way: the at-once command has answered
    // already, while the task's answer comes through the main loop.
    ASSERT_TRUE(run_until([&] { return task.answer->done; }));
    const char* text =
        english ? "This feature isn't available yet." : "Denne funktion er ikke tilgængelig endnu.";
    EXPECT_EQ(failure_text(*now.answer), text);
    EXPECT_EQ(failure_text(*task.answer), text);
  }
  // The language is shared by the whole process, and later tests expect the Danish texts.
  set_ui_english(false);
}

TEST(DispatchBodies, AtOnceRunsOnTheDeliveringThreadBeforeReturning) {
  static std::thread::id body_thread;
  bind_command("app_info", [](const CallContext& ctx, const Json&) -> Reply {
    body_thread = std::this_thread::get_id();
    return Json{{"window", ctx.window}};
  });
  CallContext ctx;
  ctx.window = "tekst-2";
  Call c = call("app_info", Json::object(), ctx);
  ASSERT_TRUE(c.answer->done);
  // The body ran on the calling thread, and the answer was there without a turn of the main loop.
  // A slow at-once body would therefore hold up the caller.
  EXPECT_EQ(body_thread, std::this_thread::get_id());
  EXPECT_EQ(c.answer->thread, std::this_thread::get_id());
  EXPECT_EQ(*c.answer->reply, (Json{{"window", "tekst-2"}}));
}

TEST(DispatchBodies, TaskRunsOffTheMainThreadAndAnswersOnIt) {
  // Atomic because the body writes it on its own thread while the test reads it here.
  static std::atomic<std::thread::id> body_thread;
  bind_command("word_diff", [](const CallContext&, const Json& args) -> Reply {
    body_thread = std::this_thread::get_id();
    return Json(args["old"].get<std::string>() + args["new"].get<std::string>());
  });
  Call c = call("word_diff", Json{{"old", "a"}, {"new", "b"}});
  ASSERT_TRUE(c.known);
  // The answer travels through the main loop, so nothing arrives before it turns.
  EXPECT_FALSE(c.answer->done);
  ASSERT_TRUE(run_until([&] { return c.answer->done; }));
  EXPECT_EQ(*c.answer->reply, Json("ab"));
  EXPECT_NE(body_thread.load(), std::this_thread::get_id());
  // Though the body ran elsewhere, the callback is called on the main thread, so callers need no
  // lock for what it touches.
  EXPECT_EQ(c.answer->thread, std::this_thread::get_id());
}

TEST(DispatchBodies, ARunningTaskDoesNotDelayTheNextCall) {
  // Static because the body captures nothing and still has to reach it.
  static Gate gate;
  bind_command("merge_texts", [](const CallContext&, const Json&) -> Reply {
    gate.wait();
    return Json("merged");
  });
  bind_command("spell_check",
               [](const CallContext&, const Json&) -> Reply { return Json::array(); });
  bind_command("ui_language", [](const CallContext&, const Json&) -> Reply { return Json("da"); });

  CallContext page;
  page.window = "main";
  // All three calls come from the same window, so this also rules out a queue for each window in
  // which the second would wait for the first.
  Call slow = call("merge_texts", Json{{"base", ""}, {"mine", ""}, {"theirs", ""}}, page);
  Call fast = call("spell_check", Json{{"text", "hej"}}, page);
  Call now = call("ui_language", Json::object(), page);
  EXPECT_TRUE(now.answer->done);
  ASSERT_TRUE(run_until([&] { return fast.answer->done; }));
  // Certain rather than a matter of timing, since the slow body cannot get past the gate before
  // the release below.
  EXPECT_FALSE(slow.answer->done);

  gate.release();
  ASSERT_TRUE(run_until([&] { return slow.answer->done; }));
  EXPECT_EQ(*slow.answer->reply, Json("merged"));
}

TEST(DispatchBodies, ProgressRecordsArriveInOrderBeforeTheAnswer) {
  constexpr int kRecords = 500;
  bind_command("claude_cut", [](const CallContext& ctx, const Json&) -> Reply {
    // Sent from the task's thread as fast as possible, so that many records are likely to be
    // waiting when the body returns and the answer follows.
    for (int i = 0; i < kRecords; ++i) ctx.progress.send(Json{{"kind", "step"}, {"text", i}});
    return Json::array();
  });
  std::vector<int> got;
  bool wrong_thread = false;
  // Declared before the callback that captures it by reference, and empty until `call` has
  // returned, which is why the callback tests the pointer first.
  std::shared_ptr<Answer> answer;
  CallContext ctx;
  // The callback refers to locals of this test, which is sound only while the test waits for the
  // answer before it ends.
  ctx.progress.send_fn = [&](const Json& record) {
    // The extra -1 makes the size below come out wrong, so a late record is noticed even though
    // its own number would fit.
    if (answer && answer->done) got.push_back(-1);  // after the answer: out of order
    // True for a thread that does not own the default main context, thus for a record delivered
    // outside the main loop.
    wrong_thread |= !g_main_context_is_owner(g_main_context_default());
    got.push_back(record["text"].get<int>());
  };
  Call c = call("claude_cut", Json{{"text", ""}, {"much", false}, {"progress", "__CHANNEL__:1"}}, ctx);
  answer = c.answer;
  ASSERT_TRUE(run_until([&] { return c.answer->done; }));
  ASSERT_TRUE(c.answer->reply) << failure_text(*c.answer);
  // Asserted before the loop, which would otherwise read past the end if records were lost.
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kRecords)) << "every record before the answer";
  for (int i = 0; i < kRecords; ++i) ASSERT_EQ(got[i], i);
  EXPECT_FALSE(wrong_thread);
}

TEST(DispatchBodies, ProgressNeedsItsKeyAndAChannel) {
  CallContext with_channel;
  with_channel.progress.send_fn = [](const Json&) {};
  // A channel in the context does not make up for the missing key: the declared argument must be
  // there as well.
  Call missing = call("audio_transcribe", Json{{"id", "1-2-3"}, {"language", "da"}}, with_channel);
  ASSERT_TRUE(missing.answer->done);
  EXPECT_EQ(failure_text(*missing.answer),
            "invalid args `progress` for command `audio_transcribe`: command audio_transcribe "
            "missing required key progress");

  // Here the key is present, but with a number and no channel in the context. Both commands take
  // progress and are thus tasks, yet they answer at once, because the arguments are checked before
  // a task is started.
  Call no_channel = call("claude_research", Json{{"question", "q"}, {"text", "t"}, {"progress", 4}});
  ASSERT_TRUE(no_channel.answer->done);
  EXPECT_EQ(failure_text(*no_channel.answer),
            "invalid args `progress` for command `claude_research`: invalid type: integer `4`, "
            "expected a progress channel");
}

TEST(DispatchBodies, TaskThatThrowsStillAnswers) {
  std::vector<std::string> reported;
  // The hook gets the exception's own text, while the user is given only the general message. It
  // captures a local by reference, so it has to be removed before the test ends.
  set_task_failure_hook([&](std::string_view m) { reported.emplace_back(m); });
  bind_command("lookup_doi", [](const CallContext&, const Json&) -> Reply {
    throw std::runtime_error("resolver exploded");
  });
  Call c = call("lookup_doi", Json{{"doi", "10.1/x"}});
  ASSERT_TRUE(run_until([&] { return c.answer->done; }));
  EXPECT_EQ(failure_text(*c.answer), "Der opstod en intern fejl.");
  // Removed first, so nothing can add to `reported` while it is compared.
  set_task_failure_hook(nullptr);
  EXPECT_EQ(reported, std::vector<std::string>{"resolver exploded"});
}

TEST(DispatchBodies, DocumentFailuresCarryTheirKind) {
  bind_command("backup_text", [](const CallContext&, const Json&) -> Reply {
    // The first argument becomes `kind` in the JSON form. An error made without one, as at the end
    // of this test, is written as a plain string instead of an object.
    return fail("io", "Disken er fuld.");
  });
  Call c = call("backup_text", Json{{"path", "/a.md"}, {"text", "x"}});
  ASSERT_TRUE(run_until([&] { return c.answer->done; }));
  ASSERT_FALSE(c.answer->reply);
  EXPECT_EQ(to_compact(failure_json(c.answer->reply.error())),
            R"({"kind":"io","message":"Disken er fuld."})");
  EXPECT_EQ(to_compact(failure_json(Error("plain"))), R"("plain")");
}

TEST(DispatchBodies, RawBodyCallReachesTheCommand) {
  static std::string body;
  static std::string doc;
  static std::string name;
  bind_command("save_image", [](const CallContext& ctx, const Json&) -> Reply {
    body = ctx.body;
    // The headers come percent-encoded and the body decodes them itself. `at` throws when a header
    // is missing, and a task that throws is answered with the general error.
    doc = percent_decode_text(ctx.headers.at("x-doc"));
    name = percent_decode_text(ctx.headers.at("x-name"));
    return Json("medier/min-fil.png");
  });
  CallContext ctx;
  // The length is given because the data holds a zero byte. Without it the string would end after
  // 8 bytes and the last two would never be tested.
  ctx.body = std::string("\x89PNG\r\n\x1a\n\0\xff", 10);
  ctx.headers["x-doc"] = "%2Fhome%2Fp%2FTekst%20%C3%A6.md";
  ctx.headers["x-name"] = "min%20fil.png";
  // The arguments are null because what the command needs travels in the body and the headers of
  // the context.
  Call c = call("save_image", Json(nullptr), ctx);
  ASSERT_TRUE(run_until([&] { return c.answer->done; }));
  ASSERT_TRUE(c.answer->reply) << failure_text(*c.answer);
  EXPECT_EQ(body, std::string("\x89PNG\r\n\x1a\n\0\xff", 10));
  EXPECT_EQ(doc, "/home/p/Tekst æ.md");
  EXPECT_EQ(name, "min fil.png");
}

TEST(PercentDecode, KeepsStrayPercentsAndRepairsBadUtf8) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A percent sign not followed by two hex digits stays: in %%41 the first is kept and the second
  // gives A. Bad bytes become U+FFFD, written EF BF BD. A sequence that began well but was cut
  // short counts as one, while ED may not be followed by A0, so each of those three bytes is
  // replaced on its own. The literal is split before b because b is a hex digit and would be read
  // as part of the escape.
  const Case cases[] = {
      {"min%20fil.png", "min fil.png"},
      {"%c3%A6%C3%b8", "æø"},
      {"100%", "100%"},
      {"50%zz%2", "50%zz%2"},
      {"%%41", "%A"},
      {"a%FFb",
       "a\xEF\xBF\xBD"
       "b"},
      {"%C3", "\xEF\xBF\xBD"},
      {"%E2%82x",
       "\xEF\xBF\xBD"
       "x"},  // a cut-off sequence is one replacement
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace penvik
