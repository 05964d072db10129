#include "platform/system_speller.h"

#include <enchant.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

namespace penvik {
namespace {

std::mutex g_mutex;
SystemSpellFactory g_factory;
SystemSpellTokenizer g_tokenizer;

std::string enchant_tag(std::string_view tag) {
  std::string out(tag);
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

struct Broker {
  EnchantBroker* broker = nullptr;
  explicit Broker(EnchantBroker* b) : broker(b) {}
  ~Broker() { enchant_broker_free(broker); }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
};

// One broker for the program: starting one loads every provider and takes
// longer than the check itself. It hands out the same dictionary for a
// language to every caller, and neither is safe across threads, so a
// checker holds the broker for as long as it lives.
std::recursive_mutex g_broker_use;

// Kept to the very end: freed among the static objects at exit, the broker
// would unload its providers after GLib has gone.
std::shared_ptr<Broker>& shared_broker() {
  static auto* broker = new std::shared_ptr<Broker>();
  return *broker;
}

// Each language's dictionary, asked for once and kept as long as the broker:
// asked for anew, it reads its word lists again, which costs more than a
// whole call's checking. Used under g_broker_use.
std::map<std::string, EnchantDict*>& kept_dicts() {
  static auto* dicts = new std::map<std::string, EnchantDict*>();
  return *dicts;
}

class EnchantChecker : public SystemSpellChecker {
 public:
  EnchantChecker(std::shared_ptr<Broker> broker, EnchantDict* dict, SystemSpellTokenizer tokenizer,
                 std::unique_lock<std::recursive_mutex> use)
      : use_(std::move(use)), broker_(std::move(broker)), dict_(dict), tokenizer_(std::move(tokenizer)) {}
  ~EnchantChecker() override = default;
  EnchantChecker(const EnchantChecker&) = delete;
  EnchantChecker& operator=(const EnchantChecker&) = delete;

  std::optional<bool> check_word(std::string_view word) override {
    if (word.empty()) return true;
    const int r = enchant_dict_check(dict_, word.data(), static_cast<ssize_t>(word.size()));
    if (r < 0) return std::nullopt;
    return r == 0;
  }

  std::optional<std::vector<std::string>> suggest(std::string_view word) override {
    if (word.empty()) return std::vector<std::string>{};
    size_t n = 0;
    char** list = enchant_dict_suggest(dict_, word.data(), static_cast<ssize_t>(word.size()), &n);
    std::vector<std::string> out;
    if (list == nullptr) {
      if (enchant_dict_get_error(dict_) != nullptr) return std::nullopt;
      return out;
    }
    for (size_t i = 0; i < n; ++i) {
      if (list[i] != nullptr) out.emplace_back(list[i]);
    }
    enchant_dict_free_string_list(dict_, list);
    return out;
  }

  bool add(std::string_view word) override {
    if (word.empty()) return false;
    enchant_dict_add(dict_, word.data(), static_cast<ssize_t>(word.size()));
    if (enchant_dict_get_error(dict_) != nullptr) return false;
    return enchant_dict_is_added(dict_, word.data(), static_cast<ssize_t>(word.size())) != 0 ||
           check_word(word).value_or(false);
  }

  // Enchant checks words, not texts: the program's own rules find the words
  // and the checker judges each one.
  // Hunspell's own text check reads a full stop as the end of a word: a
  // word is right before one when it is right with it or alone, and an
  // abbreviation ("e.g.", "p.m.") when every part between its stops is.
  // Hyphenated words are the checker's own to judge.
  bool judged_right(const SystemSpellWord& w) {
    if (check_word(w.word).value_or(true)) return true;
    if (w.period && check_word(w.word + ".").value_or(true)) return true;
    const std::string_view word = w.word;
    if (word.find('.') == std::string_view::npos) return false;
    for (std::size_t from = 0; from <= word.size();) {
      std::size_t to = word.find('.', from);
      if (to == std::string_view::npos) to = word.size();
      if (to > from && !check_word(word.substr(from, to - from)).value_or(true)) return false;
      from = to + 1;
    }
    return true;
  }

  std::optional<std::vector<SystemSpellError>> check_text(std::string_view text) override {
    if (!tokenizer_) return std::nullopt;
    std::vector<SystemSpellError> out;
    for (const SystemSpellWord& w : tokenizer_(text)) {
      SystemSpellError e;
      e.start = w.from;
      e.length = w.to - w.from;
      if (w.repeated) {
        e.action = SystemSpellError::Action::Delete;
      } else if (judged_right(w)) {
        continue;
      } else {
        e.action = SystemSpellError::Action::GetSuggestions;
      }
      out.push_back(std::move(e));
    }
    return out;
  }

 private:
  std::unique_lock<std::recursive_mutex> use_;
  std::shared_ptr<Broker> broker_;
  EnchantDict* dict_;
  SystemSpellTokenizer tokenizer_;
};

class EnchantService : public SystemSpellService {
 public:
  explicit EnchantService(std::shared_ptr<Broker> broker) : broker_(std::move(broker)) {}

  bool is_supported(std::string_view tag) override {
    const std::string t = enchant_tag(tag);
    std::lock_guard use(g_broker_use);
    return enchant_broker_dict_exists(broker_->broker, t.c_str()) == 1;
  }

  std::unique_ptr<SystemSpellChecker> create(std::string_view tag) override {
    const std::string t = enchant_tag(tag);
    std::unique_lock use(g_broker_use);
    EnchantDict* dict = nullptr;
    if (auto kept = kept_dicts().find(t); kept != kept_dicts().end()) {
      dict = kept->second;
    } else {
      // Hunspell first where it has the language, whatever the system's
      // order: the words are judged as hunspell judges them.
      enchant_broker_set_ordering(broker_->broker, t.c_str(), "hunspell,nuspell,aspell");
      dict = enchant_broker_request_dict(broker_->broker, t.c_str());
      if (dict == nullptr) return nullptr;
      kept_dicts().emplace(t, dict);
    }
    SystemSpellTokenizer tokenizer;
    {
      std::lock_guard lock(g_mutex);
      tokenizer = g_tokenizer;
    }
    return std::make_unique<EnchantChecker>(broker_, dict, std::move(tokenizer), std::move(use));
  }

 private:
  std::shared_ptr<Broker> broker_;
};

}  // namespace

std::unique_ptr<SystemSpellService> open_system_spell_service() {
  SystemSpellFactory factory;
  {
    std::lock_guard lock(g_mutex);
    factory = g_factory;
  }
  if (factory) return factory();
  std::lock_guard use(g_broker_use);
  std::shared_ptr<Broker>& shared = shared_broker();
  if (!shared) {
    EnchantBroker* broker = enchant_broker_init();
    if (broker == nullptr) return nullptr;
    shared = std::make_shared<Broker>(broker);
  }
  return std::make_unique<EnchantService>(shared);
}

void set_system_spell_tokenizer(SystemSpellTokenizer tokenizer) {
  std::lock_guard lock(g_mutex);
  g_tokenizer = std::move(tokenizer);
}

std::vector<SystemSpellWord> system_spell_words(std::string_view text) {
  SystemSpellTokenizer tokenizer;
  {
    std::lock_guard lock(g_mutex);
    tokenizer = g_tokenizer;
  }
  return tokenizer ? tokenizer(text) : std::vector<SystemSpellWord>{};
}

std::optional<std::string> system_locale_tag() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    std::string_view value(v);
    // LANGUAGE is a list: its first entry counts.
    value = value.substr(0, value.find(':'));
    value = value.substr(0, value.find('.'));
    value = value.substr(0, value.find('@'));
    if (value.empty() || value == "C" || value == "POSIX") return std::nullopt;
    std::string tag(value);
    for (char& c : tag) {
      if (c == '_') c = '-';
    }
    return tag;
  }
  return std::nullopt;
}

void set_system_spell_factory_for_testing(SystemSpellFactory factory) {
  std::lock_guard lock(g_mutex);
  g_factory = std::move(factory);
}

}  // namespace penvik
