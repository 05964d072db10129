#include "core/log.h"

#include <fcntl.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/command.h"
#include "core/datafolder.h"
#include "core/text.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace penvik {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos;
       pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  if (pos == 0) return;
  out.append(text, pos);
  text = std::move(out);
}

}  // namespace

namespace {

// Calls `control(code)` for each character `hidden_control` names (C0, DEL,
// C1 and the invisible format characters, the direction marks among them)
// and `plain(bytes)` for everything else; bytes
// that are not UTF-8 pass as they are.
template <typename Control, typename Plain>
void scan_controls(std::string_view message, Control control, Plain plain) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(message.data());
  const auto n = static_cast<std::int32_t>(message.size());
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && hidden_control(static_cast<char32_t>(c)))
      control(static_cast<unsigned>(c));
    else
      plain(message.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
}

}  // namespace

std::string escape_controls(std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(message.size());
  scan_controls(
      message,
      [&](unsigned code) {
        switch (code) {
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default: {
            // Beyond the first plane (the tags) in eight digits.
            const bool wide = code > 0xFFFF;
            out += wide ? "\\U" : "\\u";
            for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4)
              out.push_back(kHex[(code >> shift) & 15]);
          }
        }
      },
      [&](std::string_view bytes) { out += bytes; });
  return out;
}

std::string blank_controls(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  scan_controls(
      message, [&](unsigned) { out.push_back(' '); },
      [&](std::string_view bytes) { out += bytes; });
  return out;
}

std::string mask_user_profile(std::string_view message, std::string_view home) {
  std::string out(message);
  if (home.size() <= 3) return out;
  replace_all(out, home, "%USER%");
  std::string slashed(home);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  replace_all(out, slashed, "%USER%");
  return out;
}

std::string_view cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

void write_log(std::string_view message) {
  namespace fs = std::filesystem;
  auto folder = data_folder();
  if (!folder) return;
  const fs::path dir = *folder / "log";
  (void)make_dirs(dir, 0700);
  std::error_code ec;
  const fs::path current = dir / "penvik.log";
  if (auto size = fs::file_size(current, ec); !ec && size > kLogRotateBytes) {
    // rename(2) replaces the old penvik.1.log; a failure only leaves the file growing.
    std::rename(current.c_str(), (dir / "penvik.1.log").c_str());
  }
  std::int64_t ms = wall_ms();
  if (ms < 0) ms = 0;
  const char* home = std::getenv("HOME");
  std::string line = std::to_string(ms);
  line += ' ';
  // One write is one line: a line break or terminal control in a message could
  // otherwise forge a line (a false panic for the crash check) or a display.
  line += escape_controls(mask_user_profile(message, home ? std::string_view(home) : std::string_view()));
  line += '\n';
  int fd = ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void register_log_commands() {
  bind_command("log_line", [](const CallContext&, const Json& args) -> Reply {
    // The dispatcher checks the argument first; this only keeps a bad call from throwing.
    auto it = args.is_object() ? args.find("text") : args.end();
    if (!args.is_object() || it == args.end()) {
      return fail(
          "invalid args `text` for command `log_line`: command log_line missing required key text");
    }
    if (!it->is_string()) {
      return fail(std::string("invalid args `text` for command `log_line`: invalid type: ") +
                  it->type_name() + ", expected a string");
    }
    // Page text: a line break or other control becomes a blank, so a page
    // cannot forge a further entry (a false panic for the crash check).
    write_log(blank_controls(cut_chars(it->get_ref<const std::string&>(), 300)));
    return Json(nullptr);
  });
}

}  // namespace penvik
