/*
 * Turns the timed words of one block into Markdown and appends them to the caller's transcript
 * string. write_block walks the words in order and gathers a paragraph, write_paragraph prints it
 * and empties the vector for the next one. Word times count from the start of the request, so
 * request_start shifts them to recording time. recovery_text then puts the comment line and any
 * notice in front.
 */
#include "audio/transcript.h"

#include <cmath>
#include <cstdio>
#include <string_view>

#include "core/language.h"

namespace penvik {
namespace {

// Compared with a strict ">", so a word 19,999 ms after the paragraph's first stays and one at
// 20,000 ms starts a new one.
constexpr std::uint64_t kParagraphSpanMs = 19'999;
constexpr std::uint64_t kPauseMs = 1'500;
constexpr std::uint64_t kBytesPerMs = 32;  // 16 kHz, 16-bit, mono
constexpr std::string_view kEscaped = "\\`*_{}[]<>#!|";

std::string two_digits(std::uint64_t n) {
  std::string s = std::to_string(n);
  return s.size() < 2 ? "0" + s : s;
}

// Works byte by byte on the UTF-8 name, so "æ" becomes "%C3%A6". Without the unsigned cast a
// negative char would index outside kHex.
std::string percent_encoded(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string escaped(std::string_view word) {
  std::string out;
  for (const char c : word) {
    if (kEscaped.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Clamped at 0 because words may overlap, where the unsigned subtraction would wrap to a huge
// pause.
std::uint64_t gap(std::uint64_t from, std::uint64_t to) { return to > from ? to - from : 0; }

}  // namespace

std::string transcript_heading() { return "# " + trs("Transskription", "Transcript") + "\n\n"; }

bool starts_paragraph(const WordSegment& word, const WordSegment& first) {
  return gap(first.start_ms, word.start_ms) > kParagraphSpanMs || word.speaker != first.speaker;
}

void write_paragraph(std::uint64_t request_start, std::string_view name, std::size_t block_index,
                     std::vector<WordSegment>& words, std::string& transcript) {
  if (words.empty()) return;
  const WordSegment& first = words.front();
  // With request_start 1,696,000 and a first word at 1,500 ms this is 53,000 + 1,500 = 54,500,
  // printed as [00:00:54] with "#t=54.500".
  const std::uint64_t t = request_start / kBytesPerMs + first.start_ms;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%llu.%03llu", static_cast<unsigned long long>(t / 1000),
                static_cast<unsigned long long>(t % 1000));
  transcript += "[" + two_digits(t / 3'600'000) + ":" + two_digits(t / 60'000 % 60) + ":" +
                two_digits(t / 1000 % 60) + "](" + percent_encoded(name) + "#t=" + seconds + ")";
  if (first.speaker)
    transcript += " **" + trs("Taler", "Speaker") + " " + std::to_string(block_index + 1) + "." +
                  *first.speaker + "**";
  transcript += "\n\n";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) transcript += ' ';
    transcript += escaped(words[i].text);
  }
  transcript += "\n\n";
  // Has to come last: `first` refers into this vector.
  words.clear();
}

void write_block(std::uint64_t request_start, std::string_view name, std::size_t block_index,
                 const std::vector<WordSegment>& words, std::string& transcript) {
  std::vector<WordSegment> paragraph;
  for (const WordSegment& word : words) {
    // The span runs from the paragraph's first start, the pause from its latest word's end. The
    // empty test must precede front() and back().
    if (!paragraph.empty() && (starts_paragraph(word, paragraph.front()) ||
                               gap(paragraph.back().end_ms, word.start_ms) > kPauseMs))
      write_paragraph(request_start, name, block_index, paragraph, transcript);
    paragraph.push_back(word);
  }
  // Writes what is still gathered; for a block without words it adds nothing.
  write_paragraph(request_start, name, block_index, paragraph, transcript);
}

std::string recovery_line(const PreparedAudio& audio, bool complete) {
  Json line = Json::object();
  line["audio"] = audio.name;
  line["complete"] = complete;
  // The writer gives the shortest form that reads back, "120.0" for a whole number.
  if (std::isfinite(audio.duration))
    line["duration"] = audio.duration;
  else
    line["duration"] = nullptr;
  line["model"] = kTranscribeModel;
  line["provider"] = "gemini";
  line["timing"] = "segments";
  line["version"] = 1;
  // "<" and ">" escaped, so no name can close the comment early.
  std::string json;
  for (const char c : to_compact(line)) {
    if (c == '<')
      json += "\\u003c";
    else if (c == '>')
      json += "\\u003e";
    else
      json += c;
  }
  return "<!-- kx:lyd " + json + " -->\n";
}

std::string recovery_text(const PreparedAudio& audio, bool complete, std::string_view transcript) {
  std::string text = recovery_line(audio, complete);
  if (!complete)
    text += "**" + trs("Ufuldstændig transskription", "Incomplete transcript") + "**\n\n";
  text += transcript;
  return text;
}

}  // namespace penvik
