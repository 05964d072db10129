/*
 * Answers the spelling interface from word sets held in memory and notes what it was asked.
 * Installing it sets a factory that hands out a Service, which in turn hands out Checkers. They
 * share one State through shared pointers, so a test that edits the words also reaches checkers
 * made earlier. The mutex guards the record; the words are also read outside it, so they must stay
 * unchanged while an operation runs.
 */
#include "platform/system_speller_fake.h"

#include <utility>

namespace penvik {
namespace {

using State = FakeSystemSpeller::State;

class Checker : public SystemSpellChecker {
 public:
  explicit Checker(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::optional<bool> check_word(std::string_view word) override {
    std::lock_guard lock(s_->mu);
    s_->record.checked.emplace_back(word);
    return s_->words.known.contains(std::string(word));
  }
  std::optional<std::vector<std::string>> suggest(std::string_view word) override {
    auto it = s_->words.suggestions.find(std::string(word));
    if (it == s_->words.suggestions.end()) return std::vector<std::string>{};
    return it->second;
  }
  bool add(std::string_view word) override {
    std::lock_guard lock(s_->mu);
    s_->record.added.emplace_back(word);
    return true;
  }
  std::optional<std::vector<SystemSpellError>> check_text(std::string_view text) override {
    // A scripted list wins even when it is empty, which reports a text without errors.
    if (s_->words.text_errors) return s_->words.text_errors;
    std::vector<SystemSpellError> out;
    // With no tokenizer installed there are no words, so the answer is an empty list and not a
    // failure. Words judged here don't enter the record.
    for (const SystemSpellWord& w : system_spell_words(text)) {
      const std::uint32_t len = w.to - w.from;
      if (w.repeated) {
        out.push_back({w.from, len, SystemSpellError::Action::Delete, std::nullopt});
      } else if (!s_->words.known.contains(w.word)) {
        out.push_back({w.from, len, SystemSpellError::Action::GetSuggestions, std::nullopt});
      }
    }
    return out;
  }

 private:
  std::shared_ptr<State> s_;
};

class Service : public SystemSpellService {
 public:
  explicit Service(std::shared_ptr<State> s) : s_(std::move(s)) {}
  bool is_supported(std::string_view tag) override {
    std::lock_guard lock(s_->mu);
    s_->record.asked_tags.emplace_back(tag);
    return s_->words.supported.contains(std::string(tag));
  }
  std::unique_ptr<SystemSpellChecker> create(std::string_view tag) override {
    std::lock_guard lock(s_->mu);
    s_->record.created.emplace_back(tag);
    return std::make_unique<Checker>(s_);
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace

FakeSystemSpeller::Record FakeSystemSpeller::record() const {
  std::lock_guard lock(state_->mu);
  return state_->record;
}

void FakeSystemSpeller::clear_record() {
  std::lock_guard lock(state_->mu);
  state_->record = {};
}

void FakeSystemSpeller::install() {
  // The lambda holds its own share of the state, so the factory keeps working after the
  // FakeSystemSpeller is gone. `start_fails` is read at each opening and can be switched after
  // installing.
  set_system_spell_factory_for_testing([s = state_]() -> std::unique_ptr<SystemSpellService> {
    if (s->words.start_fails) return nullptr;
    return std::make_unique<Service>(s);
  });
}

void FakeSystemSpeller::uninstall() { set_system_spell_factory_for_testing({}); }

}  // namespace penvik
