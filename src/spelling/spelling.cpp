/*
 * Finds misspelt and repeated words in a text, suggests corrections and stores the words a user
 * adds, through either a Danish Hunspell dictionary or the system's spell checker. The commands at
 * the end use Hunspell unless the interface is English or the dictionary did not load; then the
 * windows_* functions answer. find_candidates picks the words of a text for both sides, on the
 * system side as a registered tokenizer. The one Speller lives in g_state, is loaded on first use
 * under g_speller_mutex, and needs set_spell_config to have run before that.
 */
#include "spelling/spelling.h"

#include <errno.h>
#include <hunspell/hunspell.h>
#include <malloc.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/command.h"
#include "core/datafolder.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "core/language.h"
#include "core/log.h"
#include "core/text.h"
#include "files/files.h"
#include "platform/fs.h"
#include "spelling/own_words.h"

namespace penvik {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxSuggestions = 5;
// Distinct keys judged per hold of g_speller_mutex: 1200 keys take three holds, of 500, 500 and
// 200.
constexpr std::size_t kBatchKeys = 500;
// Bounds the suggestion cache, which is emptied whole once it is past this size rather than
// trimmed entry by entry.
constexpr std::size_t kCacheLimit = 2000;
// Judged keys kept: a wrong word costs hunspell up to a fifth of a
// millisecond (its compound search), a hundred times a right one.
constexpr std::size_t kCheckCacheLimit = 100'000;

// --- Unicode helpers -----------------------------------------------------------

std::vector<UChar32> code_points(std::string_view text) {
  std::vector<UChar32> out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    // U8_NEXT moves i past what it read and gives a negative value for malformed bytes. Each such
    // sequence becomes one U+FFFD, so broken input still yields a list and the loop still ends.
    U8_NEXT(s, i, n, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

std::string to_utf8(const UChar32* cps, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    char buf[4];
    int32_t len = 0;
    UBool err = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, cps[k], err);
    // A value that is no valid code point is written as U+FFFD, the same replacement code_points
    // uses, so the output stays valid UTF-8.
    if (err) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(buf, static_cast<std::size_t>(len));
    }
  }
  return out;
}

std::string normalized(std::string_view word, const icu::Normalizer2* (*instance)(UErrorCode&)) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = instance(status);
  if (U_FAILURE(status)) return std::string(word);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
  // Text already in the form is returned byte for byte, without a new string being built through
  // ICU. If the test itself failed, status is reset and the full normalization is tried; any
  // failure there gives the word back as it came.
  if (norm->isNormalized(u, status) && U_SUCCESS(status)) return std::string(word);
  status = U_ZERO_ERROR;
  icu::UnicodeString out = norm->normalize(u, status);
  if (U_FAILURE(status)) return std::string(word);
  std::string s;
  out.toUTF8String(s);
  return s;
}

// The one form in which words are checked and stored: NFKC, so that the
// ligatures of fonts and PDFs ("ﬁnde") are spelt out, as no dictionary
// lists them, and a word added with one is the word checked without it.
std::string nfkc(std::string_view word) { return normalized(word, icu::Normalizer2::getNFKCInstance); }

std::string lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result the same on every machine; under a Turkish locale, for
  // example, "I" would not become "i".
  u.toLower(icu::Locale::getRoot());
  std::string s;
  u.toUTF8String(s);
  return s;
}

// Works on a string, not on one character, because a capital can be longer than its letter: "ß"
// becomes "SS".
std::string upper(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string s;
  u.toUTF8String(s);
  return s;
}

bool is_white(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }
bool is_upper(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_UPPERCASE); }
// Combining marks count as part of a word, so a letter written as a base plus an accent, such as
// "a" with U+030A, does not split its word in two.
bool is_word_char(UChar32 c) {
  return (c >= 0x300 && c <= 0x36F) || u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}
// These hold a word together only when a word character follows, which find_candidates tests:
// "f.eks" is one word, while the last full stop of "f.eks." stays outside it.
bool is_joiner(UChar32 c) { return c == '\'' || c == '-' || c == '.' || c == 0x2019; }
bool is_numeric(UChar32 c) {
  const int8_t t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
// Punctuation that may wrap a token without being part of it. The full stop is left out, so
// token_skips keeps it and looks_like_domain strips it from the end by itself.
bool is_token_trim(UChar32 c) {
  switch (c) {
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '<':
    case '>':
    case '"':
    case '\'':
    case 0xAB:
    case 0xBB:
    case 0x201C:
    case 0x201D:
    case 0x2018:
    case 0x2019:
    case 0x201E:  // the Danish low opening quotes
    case 0x201A:
    case ',':
    case ';':
    case ':':
    case '!':
    case '?':
    case '*':
      return true;
    default:
      return false;
  }
}

// --- State -----------------------------------------------------------------------

struct Speller {
  std::vector<std::string> own_words;
  // The same words as own_words, for quick lookup. The vector keeps the order in which they are
  // written to the file, the set stops duplicates; both hold words in spelling_form.
  std::unordered_set<std::string> own_set;
  std::optional<fs::path> user_list;
  // Owned, but Speller has no destructor: whoever drops a Speller must first pass the handle to
  // destroy_handle, as the failure paths of load_speller do.
  Hunhandle* handle = nullptr;
  // Keyed by the word as it was asked for, not by its spelling_form. add_to_dictionary empties it,
  // since a new word may belong among the suggestions.
  std::unordered_map<std::string, std::vector<std::string>> suggestion_cache;
  // Key (a word, with "." when one follows) -> judged right. Emptied by
  // every added word, the one change the speller takes after loading.
  std::unordered_map<std::string, bool> check_cache;
  // ordbog.txt was there but did not read: never write over it blindly.
  bool user_list_unread = false;
};

// `speller` is set exactly when `load` is Loaded, so code that has seen Loaded under
// g_speller_mutex may dereference it.
struct SpellerState {
  SpellerLoad load = SpellerLoad::NotLoaded;
  std::unique_ptr<Speller> speller;
};

// Lock order: g_speller_mutex before g_hunspell_mutex, never the other way.
std::timed_mutex g_speller_mutex;
SpellerState g_state;
// Held around each Hunspell call, creating and destroying handles included. It is not recursive,
// so hunspell_knows and hunspell_check must not be called while it is held.
std::mutex g_hunspell_mutex;

// Requests for one word (the context menu's probe, a word's suggestions)
// waiting for the speller: a batch steps aside for them between two words, so
// that they wait for one word's check rather than for the rest of the batch.
std::atomic<int> g_one_word_waiting{0};

using SpellerLock = std::unique_lock<std::timed_mutex>;

SpellerLock lock_for_one_word() {
  // Counted before waiting, so that a batch holding the lock can see the request. The count drops
  // only once the lock is held, so the batch, waiting for zero, then blocks in lock() until this
  // request is done.
  g_one_word_waiting.fetch_add(1);
  SpellerLock lock(g_speller_mutex);
  g_one_word_waiting.fetch_sub(1);
  return lock;
}

// Not owned when `limit` passed first.
SpellerLock lock_for_one_word(std::chrono::milliseconds limit) {
  g_one_word_waiting.fetch_add(1);
  SpellerLock lock(g_speller_mutex, limit);
  // Must run after a timeout too: a count left above zero would keep let_one_word_pass sleeping
  // for good.
  g_one_word_waiting.fetch_sub(1);
  return lock;
}

// A batch, between two words.
void let_one_word_pass(SpellerLock& lock) {
  // Runs before every word of a batch, so it is one cheap relaxed read; a request missed here is
  // seen at the next word.
  if (g_one_word_waiting.load(std::memory_order_relaxed) == 0) return;
  // Unlocking and locking again at once could win the mutex back before a waiter wakes, hence the
  // wait for the count to reach zero. The speller may have changed while the lock was free, so
  // callers read g_state again afterwards.
  lock.unlock();
  while (g_one_word_waiting.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  lock.lock();
}

std::mutex g_config_mutex;
std::shared_ptr<const SpellConfig> g_config;
std::atomic<bool> g_app{false};

std::atomic<std::uint64_t> g_batch_locks{0};
std::atomic<std::uint64_t> g_danish_checks{0};

// Returns a shared pointer, so the caller can go on reading the configuration without
// g_config_mutex. Null until set_spell_config has run.
std::shared_ptr<const SpellConfig> config() {
  std::lock_guard lock(g_config_mutex);
  return g_config;
}

void spell_log(const std::string& line) {
  if (g_app.load()) write_log(line);
}

std::string load_prefix() {
  return trs("Den danske ordbog kunne ikke indlæses: ",
             "The Danish dictionary could not be loaded: ");
}
std::string save_prefix() {
  return trs("Ordbogen kunne ikke gemmes: ", "The dictionary could not be saved: ");
}

// The form a checker judges and a dictionary stores.
std::string spelling_form(std::string_view word) {
  // Pure ASCII is already in NFKC, so the usual word skips ICU.
  if (std::all_of(word.begin(), word.end(), [](char c) { return (c & 0x80) == 0; })) return std::string(word);
  return nfkc(word);
}

void destroy_handle(Hunhandle* h) {
  std::lock_guard lock(g_hunspell_mutex);
  Hunspell_destroy(h);
}

// Caller holds g_speller_mutex.
bool hunspell_knows(Speller& sp, std::string_view word) {
  const std::string form = spelling_form(word);
  // c_str() ends at the first NUL, so Hunspell would judge only the part before it and could pass
  // the whole word on the strength of its beginning.
  if (form.find('\0') != std::string::npos) return false;
  std::lock_guard lock(g_hunspell_mutex);
  return Hunspell_spell(sp.handle, form.c_str()) != 0;
}

// Caller holds g_speller_mutex.
bool hunspell_check(Speller& sp, std::string_view word) {
  // Counts words really judged; answers from check_cache never come here.
  g_danish_checks.fetch_add(1, std::memory_order_relaxed);
  if (hunspell_knows(sp, word)) return true;
  // Reached only when Hunspell rejects the whole word. The parts of a hyphenated word go to
  // hunspell_knows, not back to hunspell_check, so this does not recurse.
  return own_word_or_compound(word, [&](std::string_view part) { return hunspell_knows(sp, part); });
}

// Caller holds g_speller_mutex.
void hunspell_add(Speller& sp, const std::string& raw) {
  const std::string word = spelling_form(raw);
  // Compared in the normalized form, so a word typed with a ligature is a duplicate of the same
  // word spelt out.
  if (sp.own_set.contains(word)) return;
  const std::string& form = word;
  if (form.find('\0') == std::string::npos) {
    std::lock_guard lock(g_hunspell_mutex);
    Hunspell_add(sp.handle, form.c_str());
  }
  // A key judged wrong before may be right now, either as the word itself or as a compound with
  // it. The suggestion cache is left to the caller.
  sp.check_cache.clear();
  sp.own_words.push_back(word);
  sp.own_set.insert(word);
}

Result<std::string> hunspell_path(const fs::path& path) {
  std::error_code ec;
  // Resolving the path also fails when the file does not exist, which gives a clear message before
  // Hunspell is asked to open anything.
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(path.string() + ": " + error_text(ec).value_or(ec.message()));
  std::string s = canonical.string();
  // A path that changes when read as UTF-8 holds bytes that are not valid UTF-8, and is refused
  // rather than passed on.
  if (utf8_lossy(s) != s) return fail(path.string() + ": ugyldige tegn i stien");
  return s;
}

// The bytes of a word list; ENOENT and other errors kept apart.
SysResult<std::string> read_list_bytes(const fs::path& path) { return read_whole_file(path); }

std::vector<std::string> words_of(const SysResult<std::string>& bytes) {
  // A list that could not be read counts as empty here. Callers to whom the difference matters
  // look at the error first.
  if (!bytes) return {};
  return parse_word_list(*bytes);
}

// Writes all own words, one to a line, replacing the file. Without a user list it succeeds and the
// words last only as long as the process. The caller holds g_speller_mutex.
Status write_user_words(Speller& sp) {
  if (!sp.user_list) return {};
  const fs::path& target = *sp.user_list;
  if (sp.user_list_unread) {
    // The list did not read at start: take in what it holds before
    // replacing it, or leave it alone.
    auto again = read_list_bytes(target);
    // A file gone since the start has nothing to lose and may be written; with any other error the
    // save fails and the file stays untouched.
    if (!again && again.error() != ENOENT) return fail(save_prefix() + errno_text(again.error()));
    std::vector<std::string> merged = words_of(again);
    for (std::string& w : merged) w = spelling_form(w);
    // The file's words come first, then those only memory has: a file with "a, b" and own words
    // "b, c" give "a, b, c".
    std::unordered_set<std::string> seen(merged.begin(), merged.end());
    for (const std::string& w : sp.own_words) {
      if (seen.insert(w).second) merged.push_back(w);
    }
    // Makes the file's words known to Hunspell as well. hunspell_add appends to own_words, which
    // is why the merged list replaces that vector only after this loop.
    for (const std::string& w : merged) hunspell_add(sp, w);
    sp.own_words = std::move(merged);
    // From here own_words contains the file's content, so later saves can replace the file without
    // reading it again.
    sp.user_list_unread = false;
  }
  if (auto made = make_dirs(target.parent_path(), 0777); !made) {
    return fail(save_prefix() + errno_text(made.error()));
  }
  std::string content;
  for (const std::string& w : sp.own_words) {
    content += w;
    content += '\n';
  }
  if (auto written = write_atomic(target, content, [] { return SaveStatus{}; }); !written) {
    return fail(save_prefix() + written.error().message());
  }
  return {};
}

bool is_regular_source(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

// Builds a Speller ready for use or returns an error, freeing the handle on each failure after it
// was created. Only the dictionary and a failed first save of imported words are fatal; a user
// list that does not read is merely marked.
Result<std::unique_ptr<Speller>> load_speller(const SpellConfig& cfg) {
  auto aff = hunspell_path(cfg.aff_path);
  if (!aff) return fail(load_prefix() + aff.error().message);
  auto dic = hunspell_path(cfg.dic_path);
  if (!dic) return fail(load_prefix() + dic.error().message);
  Hunhandle* h = nullptr;
  {
    std::lock_guard lock(g_hunspell_mutex);
    h = Hunspell_create(aff->c_str(), dic->c_str());
  }
  if (h == nullptr) return fail(load_prefix() + "Hunspell");
  auto sp = std::make_unique<Speller>();
  sp->handle = h;
  bool usable = false;
  {
    std::lock_guard lock(g_hunspell_mutex);
    const char* enc = Hunspell_get_dic_encoding(h);
    // Words are handed over as UTF-8 bytes, so a dictionary in another encoding would misjudge
    // every word with a letter outside ASCII.
    usable = enc != nullptr && std::string_view(enc) == "UTF-8";
  }
  // A handle alone is not taken as proof that the dictionary works: it must also accept a common
  // Danish word.
  if (usable) usable = hunspell_check(*sp, "og");
  if (!usable) {
    destroy_handle(h);
    return fail(load_prefix() + "da_DK.aff/da_DK.dic");
  }
  sp->user_list = cfg.user_list;
  if (sp->user_list) {
    auto bytes = read_list_bytes(*sp->user_list);
    // Only a missing file is a first run; one that did not read is kept.
    const bool absent = !bytes && bytes.error() == ENOENT;
    std::vector<std::string> collected;
    bool any_source = false;
    if (bytes) {
      collected = parse_word_list(*bytes);
    } else if (absent) {
      std::unordered_set<std::string> seen;
      for (const fs::path& source : cfg.import_sources) {
        if (!is_regular_source(source)) continue;
        // Set for a source that exists, even if it yields no words. The user list is then written,
        // so the next start finds it and does not import again; with no source at all the file
        // stays absent.
        any_source = true;
        for (std::string& w : read_word_list(source)) {
          // `seen` compares the words as written, which stops plain repeats across sources;
          // hunspell_add later drops those that differ only before normalization.
          if (is_single_word(w) && seen.insert(w).second) collected.push_back(std::move(w));
        }
      }
    } else {
      sp->user_list_unread = true;
    }
    for (const std::string& w : collected) hunspell_add(*sp, w);
    if (absent && any_source) {
      if (auto saved = write_user_words(*sp); !saved) {
        destroy_handle(h);
        return std::unexpected(saved.error());
      }
    }
  }
  return sp;
}

// Caller holds g_speller_mutex.
void run_load_step() {
  // A load is tried once: Failed is kept and not tried again, so later calls return here at once.
  // Callers must check g_state.load afterwards, since this reports nothing.
  if (g_state.load != SpellerLoad::NotLoaded) return;
  auto cfg = config();
  // Without a configuration the state stays NotLoaded, so a call after set_spell_config can still
  // load.
  if (!cfg) return;
  const auto start = std::chrono::steady_clock::now();
  auto loaded = load_speller(*cfg);
  if (loaded) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    spell_log("stavekontrol: ordbogen indlæst på " + std::to_string(ms) + " ms, " +
              std::to_string((*loaded)->own_words.size()) + " egne ord");
    g_state.speller = std::move(*loaded);
    g_state.load = SpellerLoad::Loaded;
    // Reading the dictionary leaves megabytes of freed buffers in the
    // loading thread's heap, which the allocator would keep for good.
    malloc_trim(0);
  } else {
    spell_log("stavekontrol: " + loaded.error().message);
    g_state.load = SpellerLoad::Failed;
  }
}

std::string single_word_message() {
  return trs("Kun et enkelt ord kan føjes til ordbogen.",
             "Only a single word can be added to the dictionary.");
}

// --- The text check's candidates -------------------------------------------------

struct Candidate {
  // from and to are offsets in UTF-16 units, as reported in the issues, while start and end index
  // the code points. In "😀 hus" the word has start 2 and end 5, but from 3 and to 6, because the
  // emoji takes two units.
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::size_t start = 0;  // in characters
  std::size_t end = 0;
  std::string word;
  // The word with the full stop that follows it, if one does: "f.eks." gives the word "f.eks" and
  // the key "f.eks.".
  std::string key;
  bool followed_by_period = false;
  bool repeated = false;
};

bool ascii_domain_char(UChar32 c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// True for "dr.dk": ASCII parts, a first part of at least two characters and a last one of two to
// six small letters. "f.eks." loses its final stop and fails on the one-letter "f"; "hus.Det", a
// sentence end without a space, fails on the capital and is still checked.
bool looks_like_domain(std::vector<UChar32> t) {
  // A sentence's full stop may stand after the closing quote: „dr.dk“.
  while (!t.empty() && (t.back() == '.' || is_token_trim(t.back()))) t.pop_back();
  if (std::find(t.begin(), t.end(), '.') == t.end()) return false;
  std::vector<std::vector<UChar32>> parts(1);
  for (UChar32 c : t) {
    if (c == '.') {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  for (const auto& p : parts) {
    if (!std::all_of(p.begin(), p.end(), ascii_domain_char)) return false;
  }
  if (parts.front().size() < 2) return false;
  const auto& last = parts.back();
  if (last.size() < 2 || last.size() > 6) return false;
  return std::all_of(last.begin(), last.end(), [](UChar32 c) { return c >= 'a' && c <= 'z'; });
}

bool contains(const std::vector<UChar32>& t, std::u32string_view what) {
  return std::search(t.begin(), t.end(), what.begin(), what.end()) != t.end();
}

// Widens the word at [i, j) to the blanks around it and strips wrapping punctuation, then decides
// whether the whole token is an address, a path or the like, whose words are not to be checked.
bool token_skips(const std::vector<UChar32>& cps, std::size_t i, std::size_t j) {
  std::size_t a = i;
  while (a > 0 && !is_white(cps[a - 1])) --a;
  std::size_t b = j;
  while (b < cps.size() && !is_white(cps[b])) ++b;
  while (a < b && is_token_trim(cps[a])) ++a;
  while (b > a && is_token_trim(cps[b - 1])) --b;
  std::vector<UChar32> t(cps.begin() + static_cast<std::ptrdiff_t>(a),
                         cps.begin() + static_cast<std::ptrdiff_t>(b));
  if (contains(t, U"://") || contains(t, U"@") || contains(t, U"\\")) return true;
  if (t.size() >= 4 && (t[0] | 0x20) == 'w' && (t[1] | 0x20) == 'w' && (t[2] | 0x20) == 'w' &&
      t[3] == '.')
    return true;
  // A slash alone is not enough: "docs/readme.md" is skipped, while "og/eller" is checked.
  if (contains(t, U"/") && contains(t, U".")) return true;
  return looks_like_domain(std::move(t));
}

// The rules of the word itself; the token around it is judged apart.
bool skip_word(const std::vector<UChar32>& cps, std::size_t i, std::size_t j, bool stopped,
               bool keep_single) {
  if (i > 0) {
    const UChar32 b = cps[i - 1];
    // Words joined to a digit or sign are left alone, such as the "tag" in "#tag" or, by the test
    // below, the "mp" in "mp3".
    if (is_numeric(b) || b == '#' || b == '@' || b == '_') return true;
  }
  // `stopped` means the word ended before the text did, so cps[j] exists. Without it j may equal
  // cps.size().
  if (stopped) {
    const UChar32 s = cps[j];
    if (is_numeric(s) || s == '@' || s == '_') return true;
  }
  const std::size_t len = j - i;
  if ((len < 2 && !keep_single) || len > 60) return true;
  bool part_start = true;
  for (std::size_t k = i; k < j; ++k) {
    if (cps[k] == '-') {
      part_start = true;
      continue;
    }
    // A capital is allowed only at the start of a hyphen part: "Anne-Marie" is checked, while
    // "NATO", "iPhone" and "O'Neil" are skipped, since an apostrophe does not begin a new part.
    if (!part_start && is_upper(cps[k])) return true;
    part_start = false;
  }
  return false;
}

// `keep_single`: single letters stay, so that a repeated one ("a a") can be
// found; only the system checker's text check asks for them.
std::vector<Candidate> find_candidates(const std::vector<UChar32>& cps, bool keep_single = false) {
  std::vector<std::uint32_t> off(cps.size() + 1, 0);
  // Maps each code point index to its UTF-16 offset; a code point above U+FFFF takes two units.
  // The extra last element gives the offset of a word that ends with the text.
  for (std::size_t k = 0; k < cps.size(); ++k) off[k + 1] = off[k] + (cps[k] > 0xFFFF ? 2 : 1);
  std::vector<Candidate> out;
  const std::size_t n = cps.size();
  // The token around a word is judged once for all its words: a long run
  // without blanks ("hus,hus,…") would otherwise be read again per word.
  std::size_t token_end = 0;
  bool token_skipped = false;
  std::size_t i = 0;
  while (i < n) {
    if (!is_word_char(cps[i])) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool stopped = false;
    while (j < n) {
      if (is_word_char(cps[j])) {
        ++j;
      } else if (is_joiner(cps[j]) && j + 1 < n && is_word_char(cps[j + 1])) {
        // Steps over the joiner and the word character after it together, so a word never ends in
        // a joiner and two joiners in a row end it.
        j += 2;
      } else {
        stopped = true;
        break;
      }
    }
    // i at or past token_end means a new token has begun; all later words before that blank reuse
    // token_skipped.
    if (i >= token_end) {
      token_end = j;
      while (token_end < n && !is_white(cps[token_end])) ++token_end;
      token_skipped = token_skips(cps, i, j);
    }
    if (!token_skipped && !skip_word(cps, i, j, stopped, keep_single)) {
      Candidate c;
      c.from = off[i];
      c.to = off[j];
      c.start = i;
      c.end = j;
      c.word = to_utf8(cps.data() + i, j - i);
      c.followed_by_period = stopped && cps[j] == '.';
      c.key = c.followed_by_period ? c.word + "." : c.word;
      out.push_back(std::move(c));
    }
    i = j;
  }
  // A word written twice in a row, with only spaces between.
  for (std::size_t k = 1; k < out.size(); ++k) {
    const Candidate& prev = out[k - 1];
    Candidate& cur = out[k];
    // A full stop between them makes two sentences, not a repetition: "ja. Ja" passes, while in
    // "Det det" the second word is marked, as case is ignored.
    if (prev.followed_by_period || cur.start <= prev.end) continue;
    bool spaces = true;
    // Tabs, line breaks, punctuation and skipped words between the two all break the pair.
    for (std::size_t p = prev.end; p < cur.start && spaces; ++p) spaces = cps[p] == ' ';
    if (spaces && lower(prev.word) == lower(cur.word)) cur.repeated = true;
  }
  return out;
}

std::string system_missing_message() {
  return trs("Systemets stavekontrol har ingen dansk ordbog. Installér pakken hunspell-da.",
             "The system spell check has no English dictionary. Install hunspell-en-us or "
             "hunspell-en-gb.");
}
std::string system_start_message() {
  return trs("Systemets stavekontrol kunne ikke startes.",
             "The system spell check could not be started.");
}

// Keys carry the full stop that follows a word, so that abbreviations
// ("f.eks.") pass; a word that is right on its own is right before a full
// stop too, whatever the checker thinks of "nice.".
template <class Check>
bool key_correct(std::string_view key, Check&& check) {
  if (check(key)) return true;
  // The size test keeps a key of "." alone from being checked as an empty word.
  return key.size() > 1 && key.back() == '.' && check(key.substr(0, key.size() - 1));
}

// Caller holds g_speller_mutex.
bool danish_key_correct(Speller& sp, const std::string& key) {
  auto& cache = sp.check_cache;
  // Emptied before the insertion, so the cache never holds more than the limit.
  if (cache.size() >= kCheckCacheLimit) cache.clear();
  // Room for the whole limit at once: a first check of many words never
  // waits while every key is hashed again.
  if (cache.bucket_count() < kCheckCacheLimit) cache.reserve(kCheckCacheLimit);
  // A single lookup both finds the key and makes room for it. The entry is filled through `it`
  // after the check, which is valid only because hunspell_check does not touch check_cache.
  auto [it, added] = cache.try_emplace(key, false);
  if (added)
    it->second = key_correct(key, [&](std::string_view w) { return hunspell_check(sp, w); });
  return it->second;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (l(a[k]) != l(b[k])) return false;
  }
  return true;
}

void send_spell_added(const std::string& word) {
  if (g_app.load()) emit_event("spell-added", Json(word));
}

std::string json_string(const Json& v) {
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

// --- Configuration and loading ---------------------------------------------------------

SpellConfig make_spell_config(const fs::path& folder) {
  SpellConfig cfg;
  cfg.aff_path = folder / "da_DK.aff";
  cfg.dic_path = folder / "da_DK.dic";
  // Without APPDATA there are no import sources, and without a data folder no user list; the
  // speller then still works with the dictionary alone.
  if (const char* appdata = std::getenv("APPDATA"); appdata != nullptr) {
    const fs::path base(appdata);
    cfg.import_sources.push_back(base / "Microsoft" / "Spelling" / "da-DK" / "default.dic");
    cfg.import_sources.push_back(base / "iA Writer" / "custom_dictionary.txt");
  }
  if (auto data = data_folder()) cfg.user_list = *data / "ordbog.txt";
  return cfg;
}

void set_spell_app_handle() { g_app.store(true); }

void set_spell_config(SpellConfig cfg) {
  std::lock_guard lock(g_config_mutex);
  // The first configuration stays: later calls change nothing, so a loaded speller and the stored
  // paths cannot drift apart.
  if (!g_config) g_config = std::make_shared<const SpellConfig>(std::move(cfg));
}

void preload_speller() {
  std::lock_guard lock(g_speller_mutex);
  run_load_step();
}

// An English interface checks its texts with the system's checker: the
// Danish dictionary (about 17 MB, held for good) waits for its first use,
// as after a switch to Danish.
void start_speller(const fs::path& dictionary_folder) {
  set_spell_config(make_spell_config(dictionary_folder));
  if (!ui_english()) std::thread(preload_speller).detach();
}

namespace {
std::atomic<bool> g_speller_deferred{false};
}

void defer_speller(const fs::path& dictionary_folder) {
  set_spell_config(make_spell_config(dictionary_folder));
  g_speller_deferred.store(true);
}

void start_deferred_speller() {
  // Returns before the flag is cleared, so a call made after a later switch to Danish still starts
  // the load.
  if (ui_english()) return;
  // exchange lets only the first caller through, so one deferral starts one thread.
  if (g_speller_deferred.exchange(false)) std::thread(preload_speller).detach();
}

std::optional<SpellerStatus> try_speller_status() {
  // Never waits: no value means that the speller is busy, for instance still loading, and the
  // caller may ask again.
  std::unique_lock lock(g_speller_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return SpellerStatus{config() != nullptr, g_state.load};
}

std::optional<MenuWordProbe> try_check_word_for_menu(std::string_view word) {
  // Waits at most 20 ms, as the menu must not hang behind a load or a long check. No load is
  // started here either.
  SpellerLock lock = lock_for_one_word(std::chrono::milliseconds(20));
  if (!lock.owns_lock()) return std::nullopt;
  // `correct` stays false when the speller is not loaded, so it means something only together with
  // the status beside it.
  MenuWordProbe probe{SpellerStatus{config() != nullptr, g_state.load}, false};
  if (g_state.load == SpellerLoad::Loaded) probe.correct = hunspell_check(*g_state.speller, word);
  return probe;
}

Json spell_issue_to_json(const SpellIssue& issue) {
  Json out = Json::object();
  out["from"] = issue.from;
  out["to"] = issue.to;
  out["word"] = issue.word;
  out["suggestions"] = issue.suggestions;
  return out;
}

bool ensure_speller() {
  // False for an English interface even if the dictionary is loaded; callers take false as the
  // sign to use the system checker.
  if (ui_english()) return false;
  std::lock_guard lock(g_speller_mutex);
  run_load_step();
  return g_state.load == SpellerLoad::Loaded;
}

bool danish_word_ok(std::string_view word) {
  std::lock_guard lock(g_speller_mutex);
  // Unlike ensure_speller this ignores the interface language, so an English interface loads the
  // dictionary here.
  run_load_step();
  if (g_state.load != SpellerLoad::Loaded) return false;
  return hunspell_check(*g_state.speller, word);
}

// Takes Hunspell's suggestions first and fills up to five with those of the system checker that
// Hunspell accepts. The speller lock is released while the system checker works, so others can use
// the speller meanwhile; the mutex is not recursive, so each of the three holds must end before
// the next begins.
std::vector<std::string> suggest_word(std::string_view word_view) {
  const std::string word(word_view);
  std::vector<std::string> list;
  {
    SpellerLock lock = lock_for_one_word();
    run_load_step();
    if (g_state.load != SpellerLoad::Loaded) return {};
    Speller& sp = *g_state.speller;
    if (auto it = sp.suggestion_cache.find(word); it != sp.suggestion_cache.end())
      return it->second;
    const std::string form = spelling_form(word);
    // Taken after the speller lock, as the lock order asks, and held until the list is freed.
    std::lock_guard hl(g_hunspell_mutex);
    char** slst = nullptr;
    const int n =
        form.find('\0') == std::string::npos ? Hunspell_suggest(sp.handle, &slst, form.c_str()) : 0;
    for (int k = 0; k < n; ++k) {
      std::string s = utf8_lossy(slst[k] != nullptr ? slst[k] : "");
      if (list.size() < kMaxSuggestions && std::find(list.begin(), list.end(), s) == list.end())
        list.push_back(std::move(s));
    }
    // All n entries belong to Hunspell and are freed here, including those past the limit; the
    // kept ones were copied into strings.
    if (slst != nullptr) Hunspell_free_list(sp.handle, &slst, n);
  }
  if (list.size() < kMaxSuggestions) {
    if (auto checker = windows_spell_checker()) {
      const std::vector<std::string> more = windows_suggestions(**checker, word);
      SpellerLock lock = lock_for_one_word();
      if (g_state.load == SpellerLoad::Loaded) {
        for (const std::string& s : more) {
          if (list.size() >= kMaxSuggestions) break;
          if (std::find(list.begin(), list.end(), s) != list.end()) continue;
          // The system checker may know words the Danish dictionary does not. Offering one would
          // give a correction that the next check marks as wrong.
          if (hunspell_check(*g_state.speller, s)) list.push_back(s);
        }
      }
    }
  }
  SpellerLock lock = lock_for_one_word();
  if (g_state.load == SpellerLoad::Loaded) {
    auto& cache = g_state.speller->suggestion_cache;
    // The test comes before the insertion, so the cache can reach 2001 entries before it is
    // emptied.
    if (cache.size() > kCacheLimit) cache.clear();
    cache[word] = list;
  }
  return list;
}

std::unexpected<Error> word_not_added() {
  return fail(
      trs("Ordet kunne ikke føjes til ordbogen.", "The word could not be added to the dictionary."));
}

// Adds a word through the side that ensure_speller selects: Hunspell and the user list, or the
// system checker's own dictionary. "spell-added" is sent only after success, and outside the
// speller lock.
Status add_to_dictionary(std::string_view raw) {
  const std::string word(trim_white_space(raw));
  // The word lists read a line that begins with "#" as a comment: such a
  // word would be gone at the next start.
  if (word.starts_with('#')) return word_not_added();
  if (!ensure_speller()) {
    auto checker = windows_spell_checker();
    if (!checker) return std::unexpected(checker.error());
    if (!(*checker)->add(spelling_form(word))) return word_not_added();
    send_spell_added(word);
    return {};
  }
  {
    std::lock_guard lock(g_speller_mutex);
    run_load_step();
    if (g_state.load == SpellerLoad::Loaded) {
      Speller& sp = *g_state.speller;
      if (!is_single_word(word)) return fail(single_word_message());
      // A word already in the list is neither added nor written again, though the event below is
      // still sent.
      if (!sp.own_set.contains(spelling_form(word))) {
        hunspell_add(sp, word);
        sp.suggestion_cache.clear();
        if (auto saved = write_user_words(sp); !saved) return saved;
      }
    }
  }
  send_spell_added(word);
  return {};
}

// --- Word lists ---------------------------------------------------------------------

bool is_single_word(std::string_view text) {
  const std::vector<UChar32> cps = code_points(text);
  // Counts code points, not bytes, so "å" counts as one. Hyphens and apostrophes pass; blanks and
  // control characters do not, which also keeps a line break from splitting one word into two
  // lines of the file.
  if (cps.empty() || cps.size() > 100) return false;
  for (UChar32 c : cps) {
    if (is_white(c) || u_charType(c) == U_CONTROL_CHAR) return false;
  }
  return true;
}

// Reads UTF-16 little-endian with a byte order mark, and UTF-8 with or without one. Blank lines,
// lines starting with "#" and lines that are not a single word are dropped without an error; order
// and duplicates are kept.
std::vector<std::string> parse_word_list(std::string_view bytes) {
  std::string text;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string units;
    // Starts after the two-byte mark and joins low and high byte: 0xE5 0x00 gives U+00E5. An odd
    // last byte is ignored.
    for (std::size_t k = 2; k + 1 < bytes.size(); k += 2) {
      units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[k]) |
                                            (static_cast<unsigned char>(bytes[k + 1]) << 8)));
    }
    icu::UnicodeString u(reinterpret_cast<const UChar*>(units.data()),
                         static_cast<int32_t>(units.size()));
    u.toUTF8String(text);  // lone surrogates become U+FFFD
  } else if (bytes.starts_with("\xEF\xBB\xBF")) {
    text = utf8_lossy(bytes.substr(3));
  } else {
    text = utf8_lossy(bytes);
  }
  std::vector<std::string> out;
  std::size_t pos = 0;
  // The last line needs no line break: nl is then the text's size and pos ends one past it, which
  // stops the loop. Empty text gives one empty line, which is dropped.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    if (!line.empty() && !line.starts_with('#') && is_single_word(line)) out.emplace_back(line);
    pos = nl + 1;
  }
  return out;
}

std::vector<std::string> read_word_list(const fs::path& path) {
  return words_of(read_list_bytes(path));
}

// --- The text check ------------------------------------------------------------------

std::vector<SystemSpellWord> spell_candidates(std::string_view text) {
  std::vector<SystemSpellWord> out;
  for (Candidate& c : find_candidates(code_points(text), true)) {
    // Single letters were kept only so that a repeated one could be found; the others are dropped
    // here.
    if (c.end - c.start < 2 && !c.repeated) continue;
    // The system checker judges the word in the form the Danish one does,
    // knowing whether a full stop follows, so that abbreviations ("e.g.") pass.
    out.push_back({c.from, c.to, spelling_form(c.word), c.repeated, c.followed_by_period});
  }
  return out;
}

// Judges each distinct key once, then walks the candidates in text order, so every occurrence of a
// wrong word becomes an issue of its own. Falls back to the system checker when the Danish speller
// is not in use.
Result<std::vector<SpellIssue>> check_text_spelling(std::string_view text) {
  if (!ensure_speller()) return windows_check_text(text);
  const std::vector<Candidate> cands = find_candidates(code_points(text));
  std::vector<std::string> keys;
  keys.reserve(cands.size());
  for (const Candidate& c : cands) keys.push_back(c.key);
  // unique removes only neighbours, so the keys must be sorted first.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::unordered_set<std::string> wrong;
  for (std::size_t b = 0; b < keys.size(); b += kBatchKeys) {
    // Taken anew for each batch, which lets other users of the speller in between.
    SpellerLock lock(g_speller_mutex);
    g_batch_locks.fetch_add(1, std::memory_order_relaxed);
    run_load_step();
    if (g_state.load != SpellerLoad::Loaded) continue;
    const std::size_t e = std::min(keys.size(), b + kBatchKeys);
    for (std::size_t k = b; k < e; ++k) {
      let_one_word_pass(lock);
      if (!danish_key_correct(*g_state.speller, keys[k])) wrong.insert(keys[k]);
    }
  }
  std::vector<SpellIssue> issues;
  for (const Candidate& c : cands) {
    // Tested first, so a repeated word is reported as repeated even if it is also misspelt. Its
    // suggestions list is not empty, so the loop below passes over it to the first misspelt word.
    if (c.repeated) {
      issues.push_back({c.from, c.to, c.word, {""}});
    } else if (wrong.contains(c.key)) {
      issues.push_back({c.from, c.to, c.word, {}});
    }
  }
  // Suggestions take the speller far longer than the check: the first card's
  // come with the list, each later card asks for its own when it is shown.
  for (SpellIssue& issue : issues) {
    if (issue.suggestions.empty()) {
      issue.suggestions = suggest_word(issue.word);
      // Stops after the first misspelt word even if no suggestion was found for it.
      break;
    }
  }
  return issues;
}

// --- The system spell checker ---------------------------------------------------------

std::vector<std::string> system_spell_candidates(const std::optional<std::string>& locale) {
  if (!ui_english()) return {"da-DK", "da"};
  std::vector<std::string> out;
  // The user's own English comes first, then the two common ones without repeating it: "en-AU"
  // gives en-AU, en-US, en-GB; "en-GB" gives en-GB, en-US; "da-DK" gives en-US, en-GB.
  if (locale && locale->size() >= 3 && iequals_ascii(locale->substr(0, 3), "en-")) {
    out.push_back(*locale);
  }
  if (out.empty() || !iequals_ascii(out.front(), "en-US")) out.push_back("en-US");
  if (std::none_of(out.begin(), out.end(),
                   [](const std::string& c) { return iequals_ascii(c, "en-GB"); }))
    out.push_back("en-GB");
  return out;
}

Result<std::unique_ptr<SystemSpellChecker>> windows_spell_checker() {
  static std::once_flag tokenizer_once;
  // Registered before any checker is created, so the system side splits texts by the same rules as
  // the Danish side. Once per process is enough.
  std::call_once(tokenizer_once, [] { set_system_spell_tokenizer(spell_candidates); });
  std::unique_ptr<SystemSpellService> service = open_system_spell_service();
  if (!service) return fail(system_start_message());
  for (const std::string& tag : system_spell_candidates(system_locale_tag())) {
    if (!service->is_supported(tag)) continue;
    std::unique_ptr<SystemSpellChecker> checker = service->create(tag);
    // The first supported tag decides: if its checker cannot be created, that is an error and no
    // later tag is tried.
    if (!checker) return fail(system_start_message());
    return checker;
  }
  return fail(system_missing_message());
}

bool windows_check_word(SystemSpellChecker& checker, std::string_view word) {
  // A check that fails counts as "not known", so the word is reported rather than passed.
  auto knows = [&](std::string_view w) { return checker.check_word(spelling_form(w)).value_or(false); };
  return knows(word) || own_word_or_compound(word, knows);
}

// Gives one answer per word in the order asked. The words may be keys with a full stop, which
// key_correct tries with and without it.
Result<std::vector<bool>> windows_check_words(const std::vector<std::string>& words) {
  auto checker = windows_spell_checker();
  if (!checker) return std::unexpected(checker.error());
  std::vector<bool> out;
  out.reserve(words.size());
  for (const std::string& w : words) {
    out.push_back(
        key_correct(w, [&](std::string_view v) { return windows_check_word(**checker, v); }));
  }
  return out;
}

std::vector<std::string> windows_suggestions(SystemSpellChecker& checker, std::string_view word) {
  auto got = checker.suggest(spelling_form(word));
  // No suggestions and a failed request look the same to callers, as suggestions are only an
  // extra.
  if (!got) return {};
  if (got->size() > kMaxSuggestions) got->resize(kMaxSuggestions);
  return std::move(*got);
}

// Puts likely typing slips before the checker's own ideas: each word made by dropping one letter
// or swapping two neighbours, if the checker accepts it. "Hte" gives "Te", "He" and "Ht" by
// dropping, then "The" and "Het" by swapping.
Result<std::vector<std::string>> windows_suggest(std::string_view asked) {
  auto checker = windows_spell_checker();
  if (!checker) return std::unexpected(checker.error());
  const std::string form = spelling_form(asked);
  const std::string_view word = form;
  const std::vector<UChar32> original = code_points(word);
  // The variants are built in small letters and get the capital back at the front, so a swap of
  // the first two letters of "Hte" gives "The" and not "tHe".
  const bool capital = !original.empty() && is_upper(original.front());
  const std::vector<UChar32> chars = code_points(lower(word));
  std::vector<std::string> variants;
  auto consider = [&](std::vector<UChar32> v) {
    if (v.empty()) return;
    std::string s;
    if (capital) {
      s = upper(to_utf8(v.data(), 1)) + to_utf8(v.data() + 1, v.size() - 1);
    } else {
      s = to_utf8(v.data(), v.size());
    }
    // Swapping two equal letters gives the word itself, and dropping either of two equal
    // neighbours gives the same variant twice; both are left out here.
    if (s.empty() || s == word) return;
    if (std::find(variants.begin(), variants.end(), s) != variants.end()) return;
    variants.push_back(std::move(s));
  };
  for (std::size_t k = 0; k < chars.size(); ++k) {
    std::vector<UChar32> v = chars;
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(k));
    consider(std::move(v));
  }
  for (std::size_t k = 0; k + 1 < chars.size(); ++k) {
    std::vector<UChar32> v = chars;
    std::swap(v[k], v[k + 1]);
    consider(std::move(v));
  }
  std::vector<std::string> out;
  for (const std::string& v : variants) {
    // At most three variants, so that the checker's own suggestions have at least two of the five
    // places if it has them.
    if (out.size() >= 3) break;
    if (windows_check_word(**checker, v)) out.push_back(v);
  }
  for (const std::string& s : windows_suggestions(**checker, word)) {
    if (out.size() >= kMaxSuggestions) break;
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

Result<std::vector<SpellIssue>> windows_check_text(std::string_view text) {
  auto checker = windows_spell_checker();
  if (!checker) return std::unexpected(checker.error());
  auto errors = (*checker)->check_text(text);
  if (!errors) {
    return fail(
        trs("Stavekontrollen kunne ikke læse teksten.", "Spell check could not read the text."));
  }
  // The checker's positions count UTF-16 units, so the words are cut from a UTF-16 copy and not
  // from the UTF-8 bytes.
  const icu::UnicodeString units = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const auto length = static_cast<std::uint32_t>(units.length());
  std::vector<SpellIssue> out;
  bool suggested = false;
  for (const SystemSpellError& e : *errors) {
    // A start past the end names no text at all.
    if (e.start > length) continue;
    SpellIssue issue;
    issue.from = e.start;
    // Added in 64 bits, since start plus length could wrap round in 32, and then cut to the text:
    // in a text of 10 units, start 8 and length 5 give 8 to 10.
    issue.to = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{e.start} + e.length, length));
    units.tempSubStringBetween(static_cast<int32_t>(issue.from), static_cast<int32_t>(issue.to))
        .toUTF8String(issue.word);
    // The checker does not know the program's own words, so errors on them are dropped. Delete is
    // exempt, because a word to be removed is an error however well it is spelt.
    if (e.action != SystemSpellError::Action::Delete &&
        own_word_or_compound(issue.word,
                             [&](std::string_view w) { return windows_check_word(**checker, w); }))
      continue;
    switch (e.action) {
      // The flag is set even if no suggestions came, so the checker is asked at most once per
      // text; the other cards start with an empty list.
      case SystemSpellError::Action::GetSuggestions:
        // Only the first card's, as for the Danish speller.
        if (!suggested) issue.suggestions = windows_suggestions(**checker, issue.word);
        suggested = true;
        break;
      case SystemSpellError::Action::Replace:
        issue.suggestions = {e.replacement.value_or("")};
        break;
      case SystemSpellError::Action::Delete:
        issue.suggestions = {""};
        break;
      case SystemSpellError::Action::None:
        break;
    }
    out.push_back(std::move(issue));
  }
  return out;
}

// --- Commands ------------------------------------------------------------------------------

void register_spelling_commands() {
  bind_command("spell_check", [](const CallContext&, const Json& args) -> Reply {
    auto issues = check_text_spelling(json_string(args["text"]));
    if (!issues) return std::unexpected(issues.error());
    Json out = Json::array();
    for (const SpellIssue& i : *issues) out.push_back(spell_issue_to_json(i));
    return out;
  });
  // Answers with one boolean per word, in the order given. A single entry that is not a string
  // rejects the whole call before any word is checked.
  bind_command("spell_check_words", [](const CallContext&, const Json& args) -> Reply {
    std::vector<std::string> words;
    for (const Json& w : args["words"]) {
      if (!w.is_string()) {
        return std::unexpected(invalid_args_error("spell_check_words", "words",
                                                  type_mismatch_reason(w, ArgType::String)));
      }
      words.push_back(w.get<std::string>());
    }
    if (!ui_english()) {
      // One hold covers all the words, but let_one_word_pass opens it between them. If the
      // dictionary did not load, control falls through to the system checker, with the lock
      // released at the end of this block.
      SpellerLock lock(g_speller_mutex);
      run_load_step();
      if (g_state.load == SpellerLoad::Loaded) {
        Json out = Json::array();
        for (const std::string& w : words) {
          let_one_word_pass(lock);
          out.push_back(danish_key_correct(*g_state.speller, w));
        }
        return out;
      }
    }
    auto checked = windows_check_words(words);
    if (!checked) return std::unexpected(checked.error());
    Json out = Json::array();
    for (bool ok : *checked) out.push_back(ok);
    return out;
  });
  bind_command("spell_suggest", [](const CallContext&, const Json& args) -> Reply {
    const std::string word(trim_white_space(json_string(args["word"])));
    // ensure_speller both loads the dictionary if needed and chooses the side; the two sides build
    // their lists differently but both stop at five.
    if (ensure_speller()) return Json(suggest_word(word));
    auto got = windows_suggest(word);
    if (!got) return std::unexpected(got.error());
    return Json(*got);
  });
  bind_command("spell_add", [](const CallContext&, const Json& args) -> Reply {
    if (auto added = add_to_dictionary(json_string(args["word"])); !added)
      return std::unexpected(added.error());
    return Json(nullptr);
  });
}

// --- Tests ---------------------------------------------------------------------------------

void reset_spelling_for_testing() {
  std::lock_guard lock(g_speller_mutex);
  // Must come before the state is replaced, which drops the pointer without freeing the Hunspell
  // handle.
  if (g_state.speller) destroy_handle(g_state.speller->handle);
  g_state = SpellerState{};
  {
    // g_config_mutex is taken inside g_speller_mutex, the same order as in run_load_step, so the
    // two cannot block each other.
    std::lock_guard cl(g_config_mutex);
    g_config.reset();
  }
  g_app.store(false);
  g_batch_locks.store(0);
  g_danish_checks.store(0);
}

std::uint64_t spell_batch_locks_for_testing() { return g_batch_locks.load(); }

std::size_t suggestion_cache_size_for_testing() {
  std::lock_guard lock(g_speller_mutex);
  return g_state.speller ? g_state.speller->suggestion_cache.size() : 0;
}

std::uint64_t danish_checks_for_testing() { return g_danish_checks.load(); }

std::size_t check_cache_size_for_testing() {
  std::lock_guard lock(g_speller_mutex);
  return g_state.speller ? g_state.speller->check_cache.size() : 0;
}

}  // namespace penvik
