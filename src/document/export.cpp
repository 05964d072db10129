#include "document/export.h"

#include <gio/gio.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <glib.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "core/dispatch.h"
#include "core/language.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/states.h"
#include "core/text.h"
#include "files/files.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "shell/dialogs.h"
#include "shell/shell.h"

namespace penvik {
namespace stdfs = std::filesystem;

// A copy of a window's pages printing ahead of its export, into a folder of
// the program's own: nothing reaches the chosen path before the writer has
// chosen it, and a copy nobody takes is removed. A long copy prints in parts
// at once (the page's own documents of a run of sheets each, or runs of one
// copy's sheets), joined in order as soon as all have
// printed (while the writer may still be in the dialog); one part that fails
// fails the copy.
struct PrintCopyJob {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::optional<Status>> parts;  // each part's result, in order
  std::optional<Status> failure;             // the first part that failed
  bool joined = false;                       // the parts are one file
  bool gone = false;  // a part's printer dropped its end without answering
  bool dropped = false;
  stdfs::path folder;
  std::vector<std::function<void()>> stops;  // main thread; one a part once begun

  stdfs::path file() const { return folder / "kopi.pdf"; }
  stdfs::path part_file(std::size_t i) const {
    return parts.size() == 1 ? file() : folder / ("del-" + std::to_string(i + 1) + ".pdf");
  }
  bool printed() const {
    return std::ranges::all_of(parts, [](const auto& part) { return part.has_value(); });
  }
  bool settled() const { return failure || gone || (parts.size() == 1 ? printed() : joined); }
};

namespace {

constexpr std::size_t kMaxTitleChars = 120;

struct Hooks {
  std::mutex mutex;
  PdfPrinter printer;
  CopyPrinter copy_printer;
  std::size_t parts = 0;
  std::chrono::milliseconds limit{60'000};
  std::function<Status(const stdfs::path&)> opener;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}

ExportState& export_state() {
  if (ManagedStates* states = managed_states(); states && states->exports) return *states->exports;
  static ExportState fallback;
  return fallback;
}

struct LastExport {
  std::mutex mutex;
  std::optional<stdfs::path> path;
};
LastExport& last_export() {
  static LastExport l;
  return l;
}

std::string choose_first() {
  return trs("Vælg først, hvor filen skal gemmes.", "First choose where to save the file.");
}

std::vector<UChar32> code_points(std::string_view text) {
  std::vector<UChar32> out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

std::string to_utf8(const std::vector<UChar32>& cps) {
  std::string out;
  for (UChar32 c : cps) {
    uint8_t buf[4];
    int32_t len = 0;
    UBool error = false;
    U8_APPEND(buf, len, 4, c, error);
    if (!error) out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  return out;
}

bool is_white(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

bool may_end_name(UChar32 c) {
  return c == ')' || c == ']' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Names Windows keeps for devices; a file named so cannot be opened there.
bool is_device_name(const std::vector<UChar32>& name) {
  std::string head;
  for (UChar32 c : name) {
    if (c == '.') break;
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    if (c > 0x7F) return false;
    head += static_cast<char>(c);
  }
  if (head == "CON" || head == "PRN" || head == "AUX" || head == "NUL") return true;
  return head.size() == 4 && (head.starts_with("COM") || head.starts_with("LPT")) &&
         head[3] >= '0' && head[3] <= '9';
}

std::optional<std::string> name_from_title(std::string_view title) {
  static constexpr std::u32string_view kForbidden = U"<>:\"/\\|?*";
  std::vector<UChar32> words;
  bool pending_space = false;
  for (UChar32 c : code_points(title)) {
    if ((c <= 0x1F) || (c >= 0x7F && c <= 0x9F) ||
        kForbidden.find(static_cast<char32_t>(c)) != std::u32string_view::npos) {
      c = ' ';
    }
    if (is_white(c)) {
      pending_space = !words.empty();
      continue;
    }
    if (pending_space) words.push_back(' ');
    pending_space = false;
    words.push_back(c);
  }
  if (words.size() > kMaxTitleChars) words.resize(kMaxTitleChars);
  while (!words.empty() && !may_end_name(words.back())) words.pop_back();
  while (!words.empty() && is_white(words.back())) words.pop_back();
  std::size_t start = 0;
  while (start < words.size() && is_white(words[start])) ++start;
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(start));
  if (words.empty() || is_device_name(words)) return std::nullopt;
  return to_utf8(words);
}

Reply argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return std::unexpected(invalid_args_error(command, key, reason));
}

// ---- the wait for a print -------------------------------------------------

// One print's result. Whoever comes second finds `settled` and backs off: a
// print that ends after the wait gave up removes its file.
struct PrintChannel {
  std::mutex mutex;
  std::condition_variable cv;
  bool settled = false;
  bool gone = false;  // the printer dropped its end without answering
  std::optional<Status> result;
};

// The printer's end; dropping it unanswered tells the waiter.
struct PrintSender {
  std::shared_ptr<PrintChannel> channel;
  stdfs::path temp;
  bool sent = false;

  void send(Status status) {
    sent = true;
    std::lock_guard lock(channel->mutex);
    std::error_code ec;
    if (channel->settled) {
      stdfs::remove(temp, ec);
      return;
    }
    // A finished print is the waiter's to put in place.
    if (!status) stdfs::remove(temp, ec);
    channel->result = std::move(status);
    channel->settled = true;
    channel->cv.notify_all();
  }
  ~PrintSender() {
    if (sent) return;
    std::lock_guard lock(channel->mutex);
    std::error_code ec;
    stdfs::remove(temp, ec);
    channel->gone = true;
    channel->cv.notify_all();
  }
};

// The print is made beside the target and put in its place only when it
// finished in time.
stdfs::path temp_beside(const stdfs::path& target) {
  std::string name = "." + target.filename().string();
  if (name.size() > 200) name.resize(200);
  return target.parent_path() / (name + ".penvik-udskrift");
}

// ---- the copy printed ahead ------------------------------------------------

std::string pdf_not_made(int err) {
  return trs("PDF'en kunne ikke laves: ", "The PDF could not be created: ") + errno_text(err) + ".";
}

std::string pdf_not_saved(int err) {
  if (err == ENOSPC || err == EDQUOT || err == EROFS || err == EACCES || err == EPERM) {
    return trs("PDF'en kunne ikke gemmes: ", "The PDF could not be saved: ") + errno_text(err) +
           ".";
  }
  return trs("PDF'en kunne ikke gemmes. Er filen åben i et andet program?",
             "The PDF could not be saved. Is the file open in another program?");
}

std::string pdf_too_late() {
  return trs("PDF'en blev ikke færdig inden for et minut.",
             "The PDF was not finished within a minute.");
}

// A folder only this user reads, for one copy.
Result<stdfs::path> private_folder() {
  std::string pattern = (stdfs::path(g_get_user_runtime_dir()) / "penvik-udskrift-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(pdf_not_made(errno));
  return stdfs::path(pattern);
}

// Ends a copy nobody will take: every part's print stops and its folder goes.
void drop_copy(const std::shared_ptr<PrintCopyJob>& job) {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(job->mutex);
    if (job->dropped) return;
    job->dropped = true;
    stops.swap(job->stops);
  }
  for (auto& stop : stops) post_to_main(std::move(stop));
  std::error_code ec;
  stdfs::remove_all(job->folder, ec);
}

// The printed parts made one file, off the main thread.
void join_parts(const std::shared_ptr<PrintCopyJob>& job) {
  std::vector<stdfs::path> parts;
  {
    std::lock_guard lock(job->mutex);
    if (job->dropped) return;
    for (std::size_t i = 0; i < job->parts.size(); ++i) parts.push_back(job->part_file(i));
  }
  Status joined = join_pdfs(parts, job->file());
  std::lock_guard lock(job->mutex);
  std::error_code ec;
  if (job->dropped) {
    stdfs::remove_all(job->folder, ec);
    return;
  }
  for (const auto& part : parts) stdfs::remove(part, ec);
  if (!joined && !job->failure) job->failure = std::move(joined);
  job->joined = true;
  job->cv.notify_all();
}

// A part is at least this many sheets: below, one process prints faster than
// several each laying out the whole copy.
constexpr int kMinSheetsPerPart = 40;

// How many parts a copy of `sheets` prints in: up to four, one core left
// for the writer's page.
std::size_t part_count(int sheets) {
  std::size_t most = 0;
  {
    std::lock_guard lock(hooks().mutex);
    most = hooks().parts;
  }
  if (most == 0) {
    const unsigned cores = std::thread::hardware_concurrency();
    most = cores > 1 ? std::min(4u, cores - 1) : 1;
  }
  const auto by_size = static_cast<std::size_t>(std::max(sheets, 0) / kMinSheetsPerPart);
  return std::max<std::size_t>(1, std::min(most, by_size));
}

// Part `i` of `n` of `sheets`: a contiguous run, the last one on to the end.
SheetRange part_sheets(std::size_t i, std::size_t n, int sheets) {
  if (n == 1) return {};
  const auto at = [&](std::size_t k) {
    return static_cast<int>(static_cast<long long>(sheets) * static_cast<long long>(k) /
                            static_cast<long long>(n));
  };
  return {at(i), i + 1 == n ? -1 : at(i + 1) - 1};
}

std::shared_ptr<PrintCopyJob> take_copy(std::string_view window) {
  ExportState& state = export_state();
  std::lock_guard lock(state.mutex);
  auto it = state.copies.find(window);
  if (it == state.copies.end()) return nullptr;
  auto job = std::move(it->second);
  state.copies.erase(it);
  return job;
}

// The parts of a copy still to start, on the main thread.
struct PartsToStart {
  std::string window;
  std::vector<std::string> html;  // each part's document, or one for all
  std::shared_ptr<PrintCopyJob> job;
  int sheets = 1;
  std::vector<std::function<void(Status)>> ends;
  std::size_t next = 0;

  // Part `i`: its own document printed whole, or a run of the one copy's sheets.
  const std::string& document(std::size_t i) const { return html.size() > 1 ? html[i] : html.front(); }
  SheetRange range(std::size_t i) const {
    return html.size() > 1 ? SheetRange{} : part_sheets(i, ends.size(), sheets);
  }
};

// Starts the next part; the one after waits until the main loop has nothing
// more urgent, so the save dialog opens before every web process is made.
void start_parts(const std::shared_ptr<PartsToStart>& start) {
  PrintCopyJob& job = *start->job;
  const std::size_t count = start->ends.size();
  const std::size_t i = start->next++;
  {
    std::lock_guard lock(job.mutex);
    if (job.dropped || job.failure) return;
  }
  auto stop = print_copy_to_pdf(window_web_view(start->window), start->document(i),
                                start->range(i), job.part_file(i), std::move(start->ends[i]));
  {
    std::unique_lock lock(job.mutex);
    if (job.dropped || job.failure) {
      lock.unlock();
      stop();
      return;
    }
    job.stops.push_back(std::move(stop));
  }
  if (start->next == count) return;
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        start_parts(*static_cast<std::shared_ptr<PartsToStart>*>(data));
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<PartsToStart>(start),
      [](gpointer data) { delete static_cast<std::shared_ptr<PartsToStart>*>(data); });
}

// The most parts a page may send: more would only crowd the machine.
constexpr std::size_t kMostParts = 16;

// The documents "print_copy" prints: the page's parts, each holding its own
// run of sheets (`parts`), or one copy (`html`, or a single part) that prints
// whole or in runs of its `sheets`. Empty when the arguments hold neither.
std::optional<std::vector<std::string>> copy_documents(const Json& args) {
  std::vector<std::string> out;
  if (auto p = args.find("parts"); p != args.end()) {
    if (!p->is_array() || p->empty() || p->size() > kMostParts) return std::nullopt;
    for (const auto& part : *p) {
      if (!part.is_string() || part.get_ref<const std::string&>().empty()) return std::nullopt;
      out.push_back(part.get<std::string>());
    }
    return out;
  }
  auto it = args.find("html");
  if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  out.push_back(it->get<std::string>());
  return out;
}

// Starts printing the page's copy of its pages; the window's earlier copy, if
// any, is dropped. Answers at once: the print goes on while the writer picks
// where the PDF goes, and "export_pdf" takes it.
Reply print_copy(const CallContext& ctx, const Json& args) {
  auto documents = copy_documents(args);
  if (!documents) {
    return args.contains("parts")
               ? argument_error("print_copy", "parts", "expected the documents of the parts")
               : argument_error("print_copy", "html", "expected the document to print");
  }
  int sheets = 1;
  if (auto s = args.find("sheets"); s != args.end()) {
    if (!s->is_number_integer() || s->get<std::int64_t>() < 1 ||
        s->get<std::int64_t>() > 1'000'000) {
      return argument_error("print_copy", "sheets", "expected the number of sheets");
    }
    sheets = static_cast<int>(s->get<std::int64_t>());
  }
  auto folder = private_folder();
  if (!folder) return std::unexpected(folder.error());
  auto job = std::make_shared<PrintCopyJob>();
  job->folder = std::move(*folder);
  job->parts.resize(documents->size() > 1 ? documents->size() : part_count(sheets));
  std::shared_ptr<PrintCopyJob> earlier;
  {
    ExportState& state = export_state();
    std::lock_guard lock(state.mutex);
    auto& slot = state.copies[ctx.window];
    earlier = std::move(slot);
    slot = job;
  }
  if (earlier) drop_copy(earlier);

  // A part's printer's end; dropping it unanswered tells the waiter.
  struct Sender {
    std::shared_ptr<PrintCopyJob> job;
    std::size_t part = 0;
    bool sent = false;
    ~Sender() {
      if (sent) return;
      std::lock_guard lock(job->mutex);
      job->gone = true;
      job->cv.notify_all();
    }
  };
  const auto done_for = [&job](std::size_t part) {
    auto sender = std::make_shared<Sender>();
    sender->job = job;
    sender->part = part;
    return [sender = std::move(sender)](Status status) {
      sender->sent = true;
      PrintCopyJob& j = *sender->job;
      std::vector<std::function<void()>> stops;
      {
        std::lock_guard lock(j.mutex);
        if (j.dropped) {
          std::error_code ec;
          stdfs::remove_all(j.folder, ec);
          return;
        }
        // The first part that fails fails the copy: the others stop.
        if (!status && !j.failure) {
          j.failure = status;
          stops.swap(j.stops);
        }
        j.parts[sender->part] = std::move(status);
        j.cv.notify_all();
        if (!j.failure && j.parts.size() > 1 && j.printed()) {
          runtime().spawn_blocking([job = sender->job] { join_parts(job); });
        }
      }
      for (auto& stop : stops) post_to_main(std::move(stop));
    };
  };
  CopyPrinter printer;
  {
    std::lock_guard lock(hooks().mutex);
    printer = hooks().copy_printer;
  }
  const std::size_t n = job->parts.size();
  auto start = std::make_shared<PartsToStart>();
  start->window = ctx.window;
  start->html = std::move(*documents);
  start->job = job;
  start->sheets = sheets;
  for (std::size_t i = 0; i < n; ++i) start->ends.push_back(done_for(i));
  if (printer) {
    for (std::size_t i = 0; i < n; ++i) {
      printer(ctx.window, start->document(i), start->range(i), job->part_file(i),
              std::move(start->ends[i]));
    }
    return Json(nullptr);
  }
  post_to_main([start = std::move(start)] { start_parts(start); });
  return Json(nullptr);
}

Reply drop_print_copy(const CallContext& ctx, const Json&) {
  if (auto job = take_copy(ctx.window)) drop_copy(job);
  return Json(nullptr);
}

// The printed PDF `from` written to `to` with the text's facts in it; false
// (and `to` not left behind) when there are none or the PDF cannot take them,
// and the file then goes as printed.
bool with_info(const stdfs::path& from, const stdfs::path& to, const PdfInfo& info) {
  if (info.title.empty() && info.author.empty()) return false;
  if (Status written = write_pdf_with_info(from, to, info); !written) {
    write_log("FEJL PDF-oplysninger: " + written.error().message);
    std::error_code ec;
    stdfs::remove(to, ec);
    return false;
  }
  std::error_code ec;
  stdfs::remove(from, ec);
  return true;
}

// The window's copy, once printed, put at `target`: beside it first, then in
// its place, so the chosen path never holds half a file.
Reply export_copy(const std::shared_ptr<PrintCopyJob>& job, const stdfs::path& target,
                  std::chrono::steady_clock::time_point deadline, const PdfInfo& info) {
  std::optional<Status> result;
  {
    std::unique_lock lock(job->mutex);
    job->cv.wait_until(lock, deadline, [&] { return job->settled(); });
    if (job->failure) {
      result = std::move(job->failure);
    } else if (!job->gone && job->settled()) {
      result = Status{};
    }
  }
  if (!result) {
    drop_copy(job);
    return fail(pdf_too_late());
  }
  if (!*result) {
    drop_copy(job);
    return std::unexpected(result->error());
  }
  const stdfs::path temp = temp_beside(target);
  std::error_code ec;
  if (!with_info(job->file(), temp, info)) {
    stdfs::rename(job->file(), temp, ec);
    if (ec) {
      ec.clear();
      stdfs::copy_file(job->file(), temp, stdfs::copy_options::overwrite_existing, ec);
    }
  }
  if (!ec) stdfs::rename(temp, target, ec);
  drop_copy(job);
  if (ec) {
    std::error_code ignored;
    stdfs::remove(temp, ignored);
    return fail(pdf_not_saved(ec.value()));
  }
  write_log("eksporterede en PDF");
  remember_last_export(target);
  return Json(path_to_page(target.native()));
}

// The facts of the text the page sends along: its title and author.
PdfInfo read_pdf_info(const Json& args) {
  PdfInfo info;
  if (auto t = args.find("title"); t != args.end() && t->is_string()) {
    info.title = t->get<std::string>();
  }
  if (auto a = args.find("author"); a != args.end() && a->is_string()) {
    info.author = a->get<std::string>();
  }
  return info;
}

Reply export_pdf(const CallContext& ctx, const Json& args) {
  static const Json kNone;
  auto it = args.find("margins");
  auto margins = read_margins(it != args.end() ? *it : kNone);
  if (!margins) {
    return argument_error("export_pdf", "margins",
                          "expected an object {top, right, bottom, left} or four numbers");
  }
  auto target = take_export_path(ctx.window);
  if (!target) {
    if (auto copy = take_copy(ctx.window)) drop_copy(copy);
    return std::unexpected(target.error());
  }

  PdfPrinter printer;
  std::chrono::milliseconds limit;
  {
    std::lock_guard lock(hooks().mutex);
    printer = hooks().printer;
    limit = hooks().limit;
  }
  const PdfInfo info = read_pdf_info(args);
  if (auto copy = take_copy(ctx.window)) {
    return export_copy(copy, *target, std::chrono::steady_clock::now() + limit, info);
  }
  auto channel = std::make_shared<PrintChannel>();
  auto sender = std::make_shared<PrintSender>();
  sender->channel = channel;
  sender->temp = temp_beside(*target);
  const auto deadline = std::chrono::steady_clock::now() + limit;

  auto done = [sender](Status status) { sender->send(std::move(status)); };
  if (printer) {
    printer(ctx.window, sender->temp, *margins, std::move(done));
  } else {
    post_to_main([window = ctx.window, temp = sender->temp, m = *margins,
                  done = std::move(done)]() mutable {
      print_view_to_pdf(window_web_view(window), temp, m, std::move(done));
    });
  }
  sender.reset();  // only the printer holds the sending end now

  std::unique_lock lock(channel->mutex);
  channel->cv.wait_until(lock, deadline, [&] { return channel->settled || channel->gone; });
  if (!channel->result) {
    channel->settled = true;  // a late print removes its file
    return fail(pdf_too_late());
  }
  Status status = std::move(*channel->result);
  lock.unlock();
  if (!status) return std::unexpected(status.error());
  const stdfs::path printed = temp_beside(*target);
  const stdfs::path staged = printed.native() + ".info";
  const stdfs::path& done_file = with_info(printed, staged, info) ? staged : printed;
  std::error_code ec;
  stdfs::rename(done_file, *target, ec);
  if (ec) {
    stdfs::remove(done_file, ec);
    return fail(trs("PDF'en kunne ikke gemmes. Er filen åben i et andet program?",
                    "The PDF could not be saved. Is the file open in another program?"));
  }
  write_log("eksporterede en PDF");
  remember_last_export(*target);
  return Json(path_to_page(target->native()));
}

Reply pick_export_path(const CallContext& ctx, const Json& args) {
  const std::string kind = args.value("kind", std::string());
  if (kind != "pdf" && kind != "docx") return fail(trs("Ukendt filtype.", "Unknown file type."));
  std::optional<std::string> title;
  if (auto t = args.find("title"); t != args.end() && t->is_string()) title = t->get<std::string>();
  const std::string source = args.value("source", std::string());

  SaveFileRequest request;
  request.owner = ctx.window;
  request.filter = kind == "pdf" ? FileFilter{"PDF", {"pdf"}} : FileFilter{"Word", {"docx"}};
  request.title = kind == "pdf" ? trs("Gem som PDF", "Save as PDF") : trs("Gem som Word", "Save as Word");
  request.default_name = default_export_name(title, source, kind);
  const stdfs::path source_path(path_from_page(source));
  if (source_path.has_filename() && source_path.has_parent_path()) {
    request.folder = source_path.parent_path();
  }
  auto picked = dialogs().pick_save_path(request);
  if (!picked) return std::unexpected(picked.error());
  {
    ExportState& state = export_state();
    std::lock_guard lock(state.mutex);
    state.picked.erase(ctx.window);
    if (*picked) state.picked.emplace(ctx.window, **picked);
  }
  if (!*picked) return Json(nullptr);
  return Json(path_to_page((*picked)->native()));
}

Reply write_export(const CallContext& ctx, const Json& args) {
  static const Json kNone;
  auto it = args.find("bytes");
  const Json& list = it != args.end() ? *it : kNone;
  std::string bytes;
  bool ok = list.is_array();
  if (ok) {
    bytes.reserve(list.size());
    for (const Json& b : list) {
      if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255) {
        ok = false;
        break;
      }
      bytes.push_back(static_cast<char>(b.get<std::int64_t>()));
    }
  }
  if (!ok) return argument_error("write_export", "bytes", "expected a sequence of bytes 0-255");

  auto target = take_export_path(ctx.window);
  if (!target) return std::unexpected(target.error());
  if (auto written = write_atomic(*target, bytes); !written) {
    if (written.error().is_permission_denied()) {
      return fail(trs("Filen kunne ikke gemmes. Du har ikke lov til at skrive den dér. Vælg en "
                      "anden mappe, og prøv igen.",
                      "The file could not be saved. You are not allowed to write it there. Choose "
                      "another folder and try again."));
    }
    return fail(written.error().message());
  }
  write_log("eksporterede en Word-fil");
  remember_last_export(*target);
  return Json(path_to_page(target->native()));
}

Status open_with_default_program(const stdfs::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  g_object_unref(file);
  GError* error = nullptr;
  const bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &error) != 0;
  g_free(uri);
  if (error) g_error_free(error);
  if (!ok) return fail("");
  return {};
}

Reply open_last_export(const CallContext&, const Json&) {
  std::optional<stdfs::path> path;
  {
    std::lock_guard lock(last_export().mutex);
    path = last_export().path;
  }
  if (!path) return fail(trs("Ingen nylig fil.", "No recent file."));
  std::function<Status(const stdfs::path&)> opener;
  {
    std::lock_guard lock(hooks().mutex);
    opener = hooks().opener;
  }
  const Status opened = opener ? opener(*path) : open_with_default_program(*path);
  if (!opened) return fail(trs("Filen kunne ikke åbnes.", "The file could not be opened."));
  return Json(nullptr);
}

}  // namespace

std::string default_export_name(const std::optional<std::string>& title, std::string_view source,
                                std::string_view kind) {
  std::optional<std::string> stem;
  if (title) stem = name_from_title(*title);
  if (!stem) {
    const stdfs::path path(path_from_page(source));
    if (path.has_filename()) {
      stem = utf8_lossy(path.stem().native());
    } else {
      stem = trs("Tekst", "Text");
    }
  }
  return *stem + "." + std::string(kind);
}

std::optional<PageMargins> read_margins(const Json& value) {
  double v[4];
  static constexpr const char* kKeys[4] = {"top", "right", "bottom", "left"};
  for (int i = 0; i < 4; ++i) {
    const Json* item = nullptr;
    if (value.is_object()) {
      auto it = value.find(kKeys[i]);
      if (it != value.end()) item = &*it;
    } else if (value.is_array() && value.size() == 4) {
      item = &value[static_cast<std::size_t>(i)];
    }
    if (item == nullptr || !item->is_number()) return std::nullopt;
    v[i] = item->get<double>();
    if (!(v[i] >= 0 && v[i] < 30)) return std::nullopt;
  }
  return PageMargins{v[0], v[1], v[2], v[3]};
}

Result<stdfs::path> take_export_path(std::string_view window) {
  ExportState& state = export_state();
  std::lock_guard lock(state.mutex);
  auto it = state.picked.find(window);
  if (it == state.picked.end()) return fail(choose_first());
  stdfs::path path = std::move(it->second);
  state.picked.erase(it);
  return path;
}

void remember_last_export(const stdfs::path& path) {
  std::lock_guard lock(last_export().mutex);
  last_export().path = path;
}

void set_pdf_printer_for_testing(PdfPrinter printer) {
  std::lock_guard lock(hooks().mutex);
  hooks().printer = std::move(printer);
}
void set_copy_printer_for_testing(CopyPrinter printer) {
  std::lock_guard lock(hooks().mutex);
  hooks().copy_printer = std::move(printer);
}
void set_print_parts_for_testing(std::size_t parts) {
  std::lock_guard lock(hooks().mutex);
  hooks().parts = parts;
}
void set_pdf_time_limit_for_testing(std::chrono::milliseconds limit) {
  std::lock_guard lock(hooks().mutex);
  hooks().limit = limit;
}
void set_export_opener_for_testing(std::function<Status(const stdfs::path&)> opener) {
  std::lock_guard lock(hooks().mutex);
  hooks().opener = std::move(opener);
}
void drop_print_copies() {
  std::map<std::string, std::shared_ptr<PrintCopyJob>, std::less<>> copies;
  {
    ExportState& state = export_state();
    std::lock_guard lock(state.mutex);
    copies.swap(state.copies);
  }
  for (auto& [window, job] : copies) drop_copy(job);
}

void reset_exports_for_testing() {
  std::map<std::string, std::shared_ptr<PrintCopyJob>, std::less<>> copies;
  {
    ExportState& state = export_state();
    std::lock_guard lock(state.mutex);
    state.picked.clear();
    copies.swap(state.copies);
  }
  for (auto& [window, job] : copies) drop_copy(job);
  std::lock_guard lock(last_export().mutex);
  last_export().path.reset();
}

void register_export_commands() {
  bind_command("pick_export_path", pick_export_path);
  bind_command("print_copy", print_copy);
  bind_command("drop_print_copy", drop_print_copy);
  bind_command("export_pdf", export_pdf);
  bind_command("write_export", write_export);
  bind_command("open_last_export", open_last_export);
}

}  // namespace penvik
