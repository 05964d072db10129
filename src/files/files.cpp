#include "files/files.h"

#include <blake3.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>

#include "core/datafolder.h"
#include "core/language.h"
#include "platform/fs.h"

namespace penvik {
namespace {

namespace stdfs = std::filesystem;

// ---- Codec helpers ----

// Bytes 80-9F of Windows-1252 as the WHATWG table maps them; the rest of the
// byte range maps to the code point of the same value.
constexpr std::array<char32_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char32_t cp1252_char(unsigned char b) {
  return (b >= 0x80 && b < 0xA0) ? kCp1252High[b - 0x80] : b;
}

std::optional<unsigned char> cp1252_byte(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<unsigned char>(cp);
  for (std::size_t i = 0; i < kCp1252High.size(); ++i) {
    if (kCp1252High[i] == cp) return static_cast<unsigned char>(0x80 + i);
  }
  return std::nullopt;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence at s[i] (Unicode table 3-7), or 0
// when the byte there starts an ill-formed one. `cp` receives its code point.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const std::size_t n = s.size();
  const unsigned char b0 = at(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  auto cont = [&](std::size_t k, unsigned char lo, unsigned char hi) {
    return k < n && at(k) >= lo && at(k) <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(i + 1, 0x80, 0xBF)) return 0;
    cp = (char32_t{b0} & 0x1F) << 6 | (at(i + 1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    if (!cont(i + 1, lo, hi) || !cont(i + 2, 0x80, 0xBF)) return 0;
    cp = (char32_t{b0} & 0x0F) << 12 | char32_t{at(i + 1) & 0x3Fu} << 6 | (at(i + 2) & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    if (!cont(i + 1, lo, hi) || !cont(i + 2, 0x80, 0xBF) || !cont(i + 3, 0x80, 0xBF)) return 0;
    cp = (char32_t{b0} & 0x07) << 18 | char32_t{at(i + 1) & 0x3Fu} << 12 |
         char32_t{at(i + 2) & 0x3Fu} << 6 | (at(i + 3) & 0x3F);
    return 4;
  }
  return 0;
}

bool valid_utf8(std::string_view s) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    // ASCII runs dominate real texts; skip them without decoding.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = utf8_sequence(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::unexpected<Error> damaged_encoding() {
  return fail(trs("Filen har en beskadiget tekstkodning. Originalen er ikke ændret.",
                  "The file has damaged text encoding. The original has not been changed."));
}

Result<std::string> decode_utf16(std::string_view bytes, bool little_endian) {
  if (bytes.size() % 2 != 0) return damaged_encoding();
  auto unit = [&](std::size_t k) -> char32_t {
    auto a = static_cast<unsigned char>(bytes[k]);
    auto b = static_cast<unsigned char>(bytes[k + 1]);
    return little_endian ? char32_t(a | (b << 8)) : char32_t((a << 8) | b);
  };
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (std::size_t k = 0; k < bytes.size(); k += 2) {
    char32_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (k + 2 >= bytes.size()) return damaged_encoding();
      char32_t low = unit(k + 2);
      if (low < 0xDC00 || low > 0xDFFF) return damaged_encoding();
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      k += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return damaged_encoding();
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::string decode_cp1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (char c : bytes) append_utf8(out, cp1252_char(static_cast<unsigned char>(c)));
  return out;
}

// ---- Errors ----

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

bool one_of(int err, std::initializer_list<int> codes) {
  for (int c : codes) {
    if (err == c) return true;
  }
  return false;
}

std::string hex_of(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

// The "<pid>-<nanoseconds>" part of temporary names. Two writers in this
// process never get the same value, so they never share a temporary file.
std::uint64_t next_temp_nanos() {
  static std::atomic<std::uint64_t> last{0};
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::uint64_t now = ts.tv_sec < 0 ? 0
                                    : static_cast<std::uint64_t>(ts.tv_sec) * kNanosPerSecond +
                                          static_cast<std::uint64_t>(ts.tv_nsec);
  std::uint64_t prev = last.load(std::memory_order_relaxed);
  std::uint64_t mine = 0;
  do {
    mine = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, mine, std::memory_order_relaxed));
  return mine;
}

// The first `max_chars` characters of a name, cut further to at most
// `max_bytes` bytes, never inside a character. A byte that is not part of a
// well-formed UTF-8 sequence counts as one character.
std::string first_chars(std::string_view name, std::size_t max_chars, std::size_t max_bytes) {
  std::size_t i = 0;
  char32_t cp = 0;
  for (std::size_t chars = 0; i < name.size() && chars < max_chars; ++chars) {
    std::size_t len = utf8_sequence(name, i, cp);
    if (len == 0) len = 1;
    if (i + len > max_bytes) break;
    i += len;
  }
  return std::string(name.substr(0, i));
}

// A folder held open for one write, with the path it was named by (for the
// temporary files' bookkeeping and the messages). Every step of the write
// is taken inside it, so the folder cannot be swapped for another meanwhile.
struct HeldFolder {
  SeamFd fd;
  stdfs::path path;  // empty for the working folder
};

SysResult<HeldFolder> hold_folder(const stdfs::path& dir) {
  auto fd = file_system().open(dir.empty() ? stdfs::path(".") : dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return HeldFolder{SeamFd(*fd), dir};
}

stdfs::path in_folder(const HeldFolder& folder, const std::string& name) {
  return folder.path.empty() ? stdfs::path(name) : folder.path / name;
}

void remove_quietly_in(const HeldFolder& folder, const std::string& name) {
  (void)file_system().unlinkat(folder.fd.get(), name);
}

// Flushes the folder's entries; a file system without the operation counts
// as flushed, a real I/O failure does not.
SysStatus sync_folder(const HeldFolder& folder) {
  auto synced = file_system().fsync(folder.fd.get());
  if (!synced && synced.error() != EINVAL && synced.error() != ENOTSUP && synced.error() != EBADF &&
      synced.error() != EROFS) {
    return synced;
  }
  return {};
}

constexpr std::string_view kTempSuffix = ".kx.tmp";

// No text a writer keeps comes near this; a bigger file is not read whole.
constexpr std::size_t kTextLimit = std::size_t{256} << 20;

// Temporary files this process is writing right now. A leftover with our
// own process id (an earlier process that had the same id) is not in here.
struct LiveTemps {
  std::mutex mutex;
  std::set<std::string> paths;
};
LiveTemps& live_temps() {
  static LiveTemps live;
  return live;
}
void hold_temp(const stdfs::path& tmp) {
  std::lock_guard lock(live_temps().mutex);
  live_temps().paths.insert(tmp.native());
}
void drop_temp(const stdfs::path& tmp) {
  std::lock_guard lock(live_temps().mutex);
  live_temps().paths.erase(tmp.native());
}

// The parts of a temporary name ".<name>.<pid>-<nanos>.kx.tmp".
struct TempName {
  std::string_view name;
  std::string_view tail;  // ".<pid>-<nanos>.kx.tmp"
  pid_t pid = 0;
};

bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 19) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<TempName> parse_temp_name(std::string_view file) {
  if (file.size() < 2 || file.front() != '.' || !file.ends_with(kTempSuffix)) return std::nullopt;
  std::string_view rest = file.substr(1, file.size() - 1 - kTempSuffix.size());
  const std::size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view ids = rest.substr(dot + 1);
  const std::size_t dash = ids.find('-');
  if (dash == std::string_view::npos || !all_digits(ids.substr(0, dash)) ||
      !all_digits(ids.substr(dash + 1))) {
    return std::nullopt;
  }
  long long pid = 0;
  for (char c : ids.substr(0, dash)) pid = pid * 10 + (c - '0');
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return TempName{rest.substr(0, dot), file.substr(1 + dot), static_cast<pid_t>(pid)};
}

// A temporary file whose writer is gone: its process no longer exists, or
// it is this process and no writer here holds the file.
bool temp_is_stale(const stdfs::path& path, pid_t pid) {
  if (pid == ::getpid()) {
    std::lock_guard lock(live_temps().mutex);
    return !live_temps().paths.contains(path.native());
  }
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes the temporaries in the folder that writers killed mid-write left;
// `target_name`, when given, limits it to that target's temporaries.
void remove_stale_temps_held(const HeldFolder& folder, const std::string* target_name) {
  FileSystem& fs = file_system();
  auto names = fs.list_dir_fd(folder.fd.get());
  if (!names) return;
  for (const std::string& file : *names) {
    auto parsed = parse_temp_name(file);
    if (!parsed) continue;
    if (target_name != nullptr &&
        parsed->name != first_chars(*target_name, 60, 254 - 1 - parsed->tail.size())) {
      continue;
    }
    // Only plain files: never a folder or a link someone named like ours.
    auto meta = fs.fstatat(folder.fd.get(), file, AT_SYMLINK_NOFOLLOW);
    if (!meta || !S_ISREG(meta->st_mode)) continue;
    if (temp_is_stale(in_folder(folder, file), parsed->pid)) remove_quietly_in(folder, file);
  }
}

// Creates the temporary sibling of `name` in the folder for writing. A name
// that is somehow taken (a leftover of a process with our id) is never
// reused: a fresh name is taken instead, so no other file is truncated or
// followed through a link.
SysResult<std::pair<stdfs::path, int>> create_temp(const HeldFolder& folder,
                                                   const std::string& name, mode_t mode) {
  int err = EEXIST;
  for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
    stdfs::path tmp = temp_sibling_path(in_folder(folder, name));
    hold_temp(tmp);
    auto fd = file_system().openat(folder.fd.get(), tmp.filename().native(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd) return std::pair{tmp, *fd};
    drop_temp(tmp);
    err = fd.error();
  }
  return std::unexpected(err);
}

// Steps shared by both writers: a temporary sibling with all bytes, flushed
// to the disk and closed. `like` is the file whose owner and permissions the
// new file takes over. On failure nothing is left behind.
SysResult<stdfs::path> write_temp(const HeldFolder& folder, const std::string& name,
                                  std::string_view bytes, const struct stat* like,
                                  unsigned new_file_mode = 0666) {
  FileSystem& fs = file_system();
  // In the program's own folders a file is the owner's alone, also one that
  // replaces an older, more open one.
  const bool private_file = in_private_folder(in_folder(folder, name));
  if (private_file) new_file_mode &= 0600;
  auto created = create_temp(folder, name, new_file_mode);
  if (!created) return std::unexpected(created.error());
  const stdfs::path tmp = created->first;
  const int fd = created->second;
  auto abandon = [&](int err) -> SysResult<stdfs::path> {
    (void)fs.close(fd);
    remove_quietly_in(folder, tmp.filename().native());
    drop_temp(tmp);
    return std::unexpected(err);
  };
  if (like != nullptr) {
    // Before any byte is written, so a private file's content never lies
    // in a more open one. A group or owner we may not give is left as it is.
    if (like->st_uid != ::geteuid() || like->st_gid != ::getegid()) {
      (void)fs.fchown(fd, like->st_uid, like->st_gid);
    }
    const mode_t mode = like->st_mode & (private_file ? 07700 : 07777);
    if (auto chmod = fs.fchmod(fd, mode); !chmod) return abandon(chmod.error());
  }
  if (auto put = write_all(fd, bytes.data(), bytes.size()); !put) return abandon(put.error());
  if (auto synced = fs.fsync(fd); !synced) return abandon(synced.error());
  if (auto closed = fs.close(fd); !closed) {
    remove_quietly_in(folder, tmp.filename().native());
    drop_temp(tmp);
    return std::unexpected(closed.error());
  }
  return tmp;
}

bool locked_errno(int err) { return err == EBUSY || err == ETXTBSY; }

// Marks a temporary file as no longer written once the writer is done with it.
struct TempRelease {
  stdfs::path path;
  ~TempRelease() { drop_temp(path); }
};

}  // namespace

// ---- Codec ----

Result<DecodedText> decode_text(std::string_view bytes) {
  auto starts = [&](std::initializer_list<unsigned char> mark) {
    if (bytes.size() < mark.size()) return false;
    std::size_t i = 0;
    for (unsigned char m : mark) {
      if (static_cast<unsigned char>(bytes[i++]) != m) return false;
    }
    return true;
  };
  if (starts({0xEF, 0xBB, 0xBF})) {
    std::string_view rest = bytes.substr(3);
    if (!valid_utf8(rest)) return damaged_encoding();
    return DecodedText{std::string(rest), TextEncoding::Utf8Bom, 0};
  }
  if (starts({0xFF, 0xFE}) || starts({0xFE, 0xFF})) {
    bool le = static_cast<unsigned char>(bytes[0]) == 0xFF;
    auto text = decode_utf16(bytes.substr(2), le);
    if (!text) return std::unexpected(text.error());
    return DecodedText{std::move(*text), le ? TextEncoding::Utf16Le : TextEncoding::Utf16Be, 0};
  }
  // One counting pass decides between keeping the UTF-8 (with its stray
  // bytes read as Windows-1252) and reading the whole file as Windows-1252.
  std::uint64_t above_ascii = 0;  // N: well-formed characters above U+007F
  std::uint64_t ill_formed = 0;   // M: bytes outside well-formed sequences
  char32_t cp = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = utf8_sequence(bytes, i, cp);
    if (len == 0) {
      ++ill_formed;
      ++i;
    } else {
      ++above_ascii;
      i += len;
    }
  }
  if (ill_formed == 0) return DecodedText{std::string(bytes), TextEncoding::Utf8, 0};
  if (above_ascii == 0 || ill_formed > above_ascii) {
    return DecodedText{decode_cp1252(bytes), TextEncoding::Windows1252, 0};
  }
  std::string out;
  out.reserve(bytes.size() + 2 * ill_formed);
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = utf8_sequence(bytes, i, cp);
    if (len == 0) {
      append_utf8(out, cp1252_char(static_cast<unsigned char>(bytes[i])));
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return DecodedText{std::move(out), TextEncoding::Utf8, ill_formed};
}

NormalizedText normalize_newlines(std::string_view text) {
  NormalizedText out;
  out.text.reserve(text.size());
  std::uint64_t lf = 0, crlf = 0, cr = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      ++lf;
      out.text.push_back('\n');
    } else if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        ++crlf;
        ++i;
      } else {
        ++cr;
      }
      out.text.push_back('\n');
    } else {
      out.text.push_back(c);
    }
  }
  if (crlf >= 1 && crlf >= lf && crlf >= cr) {
    out.line_ending = LineEnding::CrLf;
  } else if (cr > lf && cr > crlf) {
    out.line_ending = LineEnding::Cr;
  } else {
    out.line_ending = LineEnding::Lf;
  }
  out.mixed = (lf > 0) + (crlf > 0) + (cr > 0) >= 2;
  return out;
}

std::string to_line_ending(std::string_view lf_text, LineEnding ending) {
  std::string out;
  switch (ending) {
    case LineEnding::Lf:
      out.assign(lf_text);
      break;
    case LineEnding::CrLf: {
      std::size_t lines = 0;
      for (char c : lf_text) lines += c == '\n';
      out.reserve(lf_text.size() + lines);
      for (char c : lf_text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
      }
      break;
    }
    case LineEnding::Cr:
      out.assign(lf_text);
      for (char& c : out) {
        if (c == '\n') c = '\r';
      }
      break;
  }
  return out;
}

std::string_view encoding_name(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::Utf8:
      return "Utf8";
    case TextEncoding::Utf8Bom:
      return "Utf8Bom";
    case TextEncoding::Utf16Le:
      return "Utf16Le";
    case TextEncoding::Utf16Be:
      return "Utf16Be";
    case TextEncoding::Windows1252:
      return "Windows1252";
  }
  return "";
}

std::string_view line_ending_name(LineEnding ending) {
  switch (ending) {
    case LineEnding::Lf:
      return "Lf";
    case LineEnding::CrLf:
      return "CrLf";
    case LineEnding::Cr:
      return "Cr";
  }
  return "";
}

SaveResult<std::string> encode_text(std::string_view lf_text, LineEnding ending,
                                    TextEncoding encoding) {
  const std::string text = to_line_ending(lf_text, ending);
  const auto unencodable = [] {
    return std::unexpected(SaveError::of(SaveError::Kind::Unencodable));
  };
  switch (encoding) {
    case TextEncoding::Utf8:
      return text;
    case TextEncoding::Utf8Bom:
      return "\xEF\xBB\xBF" + text;
    case TextEncoding::Utf16Le:
    case TextEncoding::Utf16Be: {
      const bool le = encoding == TextEncoding::Utf16Le;
      std::string out;
      out.reserve(2 + text.size() * 2);
      auto put = [&](char32_t unit) {
        char hi = static_cast<char>(unit >> 8), lo = static_cast<char>(unit & 0xFF);
        out.push_back(le ? lo : hi);
        out.push_back(le ? hi : lo);
      };
      put(0xFEFF);
      char32_t cp = 0;
      for (std::size_t i = 0; i < text.size();) {
        std::size_t len = utf8_sequence(text, i, cp);
        if (len == 0) return unencodable();
        i += len;
        if (cp >= 0x10000) {
          put(0xD800 + ((cp - 0x10000) >> 10));
          put(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
          put(cp);
        }
      }
      return out;
    }
    case TextEncoding::Windows1252: {
      bool ascii = true;
      for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
      if (ascii) return text;
      std::string out;
      out.reserve(text.size());
      char32_t cp = 0;
      for (std::size_t i = 0; i < text.size();) {
        std::size_t len = utf8_sequence(text, i, cp);
        if (len == 0) return unencodable();
        auto byte = cp1252_byte(cp);
        if (!byte) return unencodable();
        out.push_back(static_cast<char>(*byte));
        i += len;
      }
      return out;
    }
  }
  return unencodable();
}

// ---- SaveError ----

SaveError SaveError::from_errno(int err) {
  if (err == ENOENT) return of(Kind::Gone);
  if (err == kOutsideReach) return of(Kind::Outside);
  return io(err);
}

SaveError SaveError::io(int err) {
  SaveError e;
  e.kind = Kind::Io;
  e.os_error = err;
  if (err == kNotRegularFile) {
    e.detail = trs("det er ikke en almindelig fil", "it is not a regular file");
  } else if (err == EFBIG) {
    e.detail = trs("filen er for stor", "the file is too large");
  } else {
    e.detail = errno_text(err);
  }
  return e;
}

SaveError SaveError::io_text(std::string detail) {
  SaveError e;
  e.kind = Kind::Io;
  e.detail = std::move(detail);
  return e;
}

SaveError SaveError::of(Kind kind) {
  SaveError e;
  e.kind = kind;
  return e;
}

SaveError SaveError::changed_on_disk(Stamp current) {
  SaveError e;
  e.kind = Kind::ChangedOnDisk;
  e.current = std::move(current);
  return e;
}

bool SaveError::is_locked() const { return kind == Kind::Io && locked_errno(os_error); }

bool SaveError::is_permission_denied() const {
  return kind == Kind::Io && one_of(os_error, {EACCES, EPERM, EROFS});
}

bool SaveError::is_storage_full() const {
  return kind == Kind::Io && one_of(os_error, {ENOSPC, EDQUOT});
}

bool SaveError::is_bad_name() const {
  return kind == Kind::Io && one_of(os_error, {ENAMETOOLONG, EILSEQ});
}

std::string SaveError::message() const {
  switch (kind) {
    case Kind::Unencodable:
      return trs("Teksten har tegn, filens gamle kodning ikke kan gemme. Gem som UTF-8 i stedet.",
                 "The text has characters the file's old encoding cannot store. Save as UTF-8 "
                 "instead.");
    case Kind::MixedLineEndings:
      return trs(
          "Filen har blandede linjeskift. Den gemmes først, når du har sagt ja til at "
          "ensrette dem.",
          "The file has mixed line endings. It will be saved once you agree to make them "
          "the same.");
    case Kind::ChangedOnDisk:
      return trs("Filen er rettet udefra.", "The file was changed outside Penvik.");
    case Kind::Gone:
      return trs("Filen findes ikke længere det sted, den blev åbnet fra.",
                 "The file is no longer where it was opened from.");
    case Kind::Outside:
      return trs(
          "Filen fører nu uden for dine biblioteker, så teksten gemmes ikke dér. "
          "Gem en kopi, eller åbn filen med Ctrl+Shift+O.",
          "The file now leads outside your libraries, so the text is not saved there. "
          "Save a copy, or open the file with Ctrl+Shift+O.");
    case Kind::Io:
      break;
  }
  if (is_locked()) {
    return trs(
        "Filen er åben i et andet program. Penvik gemmer, så snart den bliver lukket dér. "
        "Din tekst er ikke væk.",
        "The file is open in another program. Penvik saves as soon as it is closed there. "
        "Your text is not lost.");
  }
  if (is_bad_name()) {
    return trs(
        "Filnavnet er for langt, eller det har tegn, systemet ikke tillader. Giv teksten et "
        "kortere navn, og prøv igen. Din tekst er ikke væk.",
        "The file name is too long or has characters the system does not allow. Give the "
        "text a shorter name and try again. Your text is not lost.");
  }
  if (is_permission_denied()) {
    return trs(
        "Filen er skrivebeskyttet, eller du har ikke lov til at gemme her. Din "
        "tekst er ikke væk.",
        "The file is read-only, or you are not allowed to save here. Your "
        "text is not lost.");
  }
  if (is_storage_full()) {
    return trs("Der er ikke plads på drevet. Din tekst er ikke væk.",
               "The drive is full. Your text is not lost.");
  }
  std::string shown = detail;
  if (auto cut = shown.find(" (os error"); cut != std::string::npos) shown.resize(cut);
  while (!shown.empty() && shown.back() == '.') shown.pop_back();
  return trs("Filen kunne ikke gemmes: ", "The file could not be saved: ") + shown +
         trs(". Din tekst er ikke væk.", ". Your text is not lost.");
}

std::string SaveError::describe() const {
  switch (kind) {
    case Kind::Unencodable:
      return "Unencodable";
    case Kind::MixedLineEndings:
      return "MixedLineEndings";
    case Kind::ChangedOnDisk:
      return "ChangedOnDisk(" + current.hash + ")";
    case Kind::Gone:
      return "Gone";
    case Kind::Outside:
      return "Outside";
    case Kind::Io:
      break;
  }
  if (os_error != 0) return "Io(" + std::to_string(os_error) + ": " + detail + ")";
  return "Io(" + detail + ")";
}

Error to_error(const SaveError& error) {
  std::string kind;
  switch (error.kind) {
    case SaveError::Kind::Io:
      kind = error.is_locked() ? "locked" : "io";
      break;
    case SaveError::Kind::Unencodable:
      kind = "unencodable";
      break;
    case SaveError::Kind::MixedLineEndings:
      kind = "mixed-eol";
      break;
    case SaveError::Kind::ChangedOnDisk:
      kind = "changed-on-disk";
      break;
    case SaveError::Kind::Gone:
      kind = "gone";
      break;
    case SaveError::Kind::Outside:
      kind = "outside";
      break;
  }
  return Error(std::move(kind), error.message());
}

// ---- Stamps and reading ----

Stamp stamp_of(std::string_view bytes, const struct timespec& mtime) {
  Stamp s;
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, digest, BLAKE3_OUT_LEN);
  s.hash = hex_of(digest, BLAKE3_OUT_LEN);
  s.size = bytes.size();
  s.mtime_ns = mtime_ns_of(mtime);
  return s;
}

std::uint64_t mtime_ns_of(const struct timespec& mtime) {
  if (mtime.tv_sec < 0) return 0;
  const auto secs = static_cast<std::uint64_t>(mtime.tv_sec);
  const auto nanos = static_cast<std::uint64_t>(mtime.tv_nsec);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return secs > (kMax - nanos) / kNanosPerSecond ? kMax : secs * kNanosPerSecond + nanos;
}

std::optional<std::int64_t> mtime_ns_since_1970(const struct timespec& mtime) {
  if (mtime.tv_sec < 0) return std::nullopt;
  const std::uint64_t ns = mtime_ns_of(mtime);
  if (ns > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(ns);
}

SaveResult<Stamp> read_stamp(const stdfs::path& path) {
  struct stat st {};
  auto bytes = read_whole_file(path, &st, kTextLimit);
  if (!bytes) return std::unexpected(SaveError::from_errno(bytes.error()));
  return stamp_of(*bytes, st.st_mtim);
}

SaveResult<LoadedText> read_text_file(const stdfs::path& path, const RealPathCheck& check) {
  struct stat st {};
  LoadedText loaded;
  auto bytes = read_whole_file_checked(path, check, &loaded.real, &st, kTextLimit);
  if (!bytes) return std::unexpected(SaveError::from_errno(bytes.error()));
  loaded.stamp = stamp_of(*bytes, st.st_mtim);
  auto decoded = decode_text(*bytes);
  if (!decoded) {
    SaveError e = SaveError::io_text(decoded.error().message);
    e.invalid_data = true;
    return std::unexpected(std::move(e));
  }
  NormalizedText normalized = normalize_newlines(decoded->text);
  loaded.text = std::move(normalized.text);
  loaded.encoding = decoded->encoding;
  loaded.line_ending = normalized.line_ending;
  loaded.mixed = normalized.mixed;
  loaded.repaired = decoded->repaired;
  return loaded;
}

// ---- Checked writing ----

SaveStatus unchanged_on_disk(const std::optional<Stamp>& expected, const stdfs::path& path) {
  if (!expected) return {};
  auto present = read_stamp(path);
  if (!present) return std::unexpected(present.error());
  if (present->hash != expected->hash) {
    return std::unexpected(SaveError::changed_on_disk(std::move(*present)));
  }
  return {};
}

namespace {

// How often a write starts over when the file it checked was swapped before
// its folder was held.
constexpr int kPlaceAttempts = 4;

// Where a text is written: its folder held open, its name there, and the
// file found there when it was checked (none for a text not there yet).
struct TextPlace {
  HeldFolder folder;
  std::string name;
  SeamFd file;
  struct stat status {};
};

// The place of the file `path` leads to, found by one open of the name: the
// file opened is the one checked, and its folder is held only once it
// proves to hold that very file. EAGAIN: something was swapped meanwhile.
SysResult<TextPlace> find_text_place(const stdfs::path& path, const RealPathCheck& check) {
  FileSystem& fs = file_system();
  // A pipe or device is never opened for real, and a folder is no text.
  if (auto meta = fs.stat(path); meta && !S_ISREG(meta->st_mode)) {
    return std::unexpected(S_ISDIR(meta->st_mode) ? EISDIR : kNotRegularFile);
  }
  TextPlace place;
  auto opened = open_checked(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, check);
  if (!opened && opened.error() != ENOENT) return std::unexpected(opened.error());
  if (!opened) {
    // Nothing there: the text goes into the folder its name is in.
    const stdfs::path parent = path.parent_path();
    auto folder = hold_folder(parent);
    if (!folder) return std::unexpected(folder.error());
    auto real = real_path_of(folder->fd.get(), parent.empty() ? stdfs::path(".") : parent);
    if (!real) return std::unexpected(real.error());
    place.name = path.filename().native();
    if (check && !check(*real / place.name)) return std::unexpected(kOutsideReach);
    if (auto entry = fs.fstatat(folder->fd.get(), place.name, AT_SYMLINK_NOFOLLOW)) {
      // A link that leads nowhere is a text gone, not a place to write.
      return std::unexpected(S_ISLNK(entry->st_mode) ? ENOENT : EAGAIN);
    }
    place.folder = HeldFolder{std::move(folder->fd), std::move(*real)};
    return place;
  }
  const stdfs::path dir = opened->real.parent_path();
  place.name = opened->real.filename().native();
  place.file = std::move(opened->fd);
  place.status = opened->status;
  auto folder = hold_folder(dir);
  if (!folder) return std::unexpected(folder.error() == ENOENT ? EAGAIN : folder.error());
  auto dir_real = real_path_of(folder->fd.get(), dir);
  if (!dir_real || *dir_real != dir) return std::unexpected(EAGAIN);
  auto entry = fs.fstatat(folder->fd.get(), place.name, AT_SYMLINK_NOFOLLOW);
  if (!entry || entry->st_dev != place.status.st_dev || entry->st_ino != place.status.st_ino) {
    return std::unexpected(EAGAIN);
  }
  place.folder = HeldFolder{std::move(folder->fd), dir};
  return place;
}

// What a write knows of the file it replaces, when the caller looked already.
struct KnownTarget {
  std::optional<struct stat> status;  // none: nothing there
};

SaveStatus write_in_folder(const HeldFolder& folder, const std::string& name,
                           std::string_view bytes, const WriteGuard& guard, unsigned new_file_mode,
                           const std::optional<KnownTarget>& known);

}  // namespace

SaveResult<Stamp> write_text_checked(const stdfs::path& path, std::string_view lf_text,
                                     const RecordedForm& form, const std::optional<Stamp>& expected,
                                     bool allow_normalize, const RealPathCheck& check,
                                     const BeforeReplace& before_replace) {
  if (form.mixed && !allow_normalize) {
    return std::unexpected(SaveError::of(SaveError::Kind::MixedLineEndings));
  }
  FileSystem& fs = file_system();
  std::optional<std::string> bytes;
  for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
    auto place = find_text_place(path, check);
    if (!place && place.error() == EAGAIN) continue;
    if (!place) {
      // A stamp to keep is a text that must be there.
      return std::unexpected(SaveError::from_errno(place.error()));
    }
    // The check and the stamp look at the file opened, and only at it.
    std::optional<std::string> present;
    if (expected) {
      if (!place->file) return std::unexpected(SaveError::of(SaveError::Kind::Gone));
      struct stat st {};
      auto read = read_whole_fd(place->file.get(), &st, kTextLimit);
      if (!read) return std::unexpected(SaveError::from_errno(read.error()));
      Stamp now = stamp_of(*read, st.st_mtim);
      if (now.hash != expected->hash) return std::unexpected(SaveError::changed_on_disk(now));
      present = std::move(*read);
    }
    if (!bytes) {
      auto encoded = encode_text(lf_text, form.line_ending, form.encoding);
      if (!encoded) return std::unexpected(encoded.error());
      bytes = std::move(*encoded);
    }
    if (before_replace && place->file) {
      if (!present) {
        auto read = read_whole_fd(place->file.get(), nullptr, kTextLimit);
        if (!read) return std::unexpected(SaveError::from_errno(read.error()));
        present = std::move(*read);
      }
      if (auto kept = before_replace(*present); !kept) return std::unexpected(kept.error());
    }

    // Just before the rename: what lies under the name in the held folder
    // now, never followed through a link.
    const int dirfd = place->folder.fd.get();
    const std::string& name = place->name;
    WriteGuard guard;
    if (expected) {
      guard = [&]() -> SaveStatus {
        auto now = read_whole_file_at(dirfd, name, kTextLimit);
        if (!now && now.error() == ELOOP) return std::unexpected(SaveError::changed_on_disk({}));
        if (!now) return std::unexpected(SaveError::from_errno(now.error()));
        Stamp stamp = stamp_of(*now, {});
        if (stamp.hash != expected->hash) {
          return std::unexpected(SaveError::changed_on_disk(std::move(stamp)));
        }
        return {};
      };
    }
    KnownTarget known;
    if (place->file) known.status = place->status;
    auto written = write_in_folder(place->folder, name, *bytes, guard, 0666, known);
    if (!written) return std::unexpected(written.error());
    auto meta = fs.fstatat(dirfd, name, AT_SYMLINK_NOFOLLOW);
    if (!meta) return std::unexpected(SaveError::from_errno(meta.error()));
    return stamp_of(*bytes, meta->st_mtim);
  }
  // Swapped every time it was looked at: nothing was written.
  return std::unexpected(SaveError::io(EAGAIN));
}

// ---- Atomic writer ----

stdfs::path temp_sibling_path(const stdfs::path& target) {
  const std::string tail = "." + std::to_string(::getpid()) + "-" +
                           std::to_string(next_temp_nanos() % kNanosPerSecond) + ".kx.tmp";
  // NAME_MAX is 255 bytes, and 60 characters of four bytes each would pass it.
  const std::string name = first_chars(target.filename().native(), 60, 254 - 1 - tail.size());
  std::string file = "." + name + tail;
  const stdfs::path dir = target.parent_path();
  return dir.empty() ? stdfs::path(file) : dir / file;
}

void remove_stale_temps(const stdfs::path& target) {
  auto folder = hold_folder(target.parent_path());
  if (!folder) return;
  const std::string name = target.filename().native();
  remove_stale_temps_held(*folder, &name);
}

void remove_stale_temps_in(const stdfs::path& dir) {
  auto folder = hold_folder(dir);
  if (folder) remove_stale_temps_held(*folder, nullptr);
}

namespace {

SaveStatus write_in_folder(const HeldFolder& folder, const std::string& name,
                           std::string_view bytes, const WriteGuard& guard, unsigned new_file_mode,
                           const std::optional<KnownTarget>& known) {
  FileSystem& fs = file_system();
  const stdfs::path target = in_folder(folder, name);
  std::optional<struct stat> existing;
  if (known) {
    existing = known->status;
  } else if (auto st = fs.fstatat(folder.fd.get(), name, 0)) {
    existing = *st;
  }
  const struct stat* like = existing && S_ISREG(existing->st_mode) ? &*existing : nullptr;
  // rename(2) would replace a file the user made read-only; refuse as a
  // system that honours the read-only mark does.
  if (like != nullptr) {
    if (auto writable = fs.access(target, W_OK);
        !writable && (writable.error() == EACCES || writable.error() == EROFS)) {
      return std::unexpected(SaveError::io(writable.error()));
    }
  }

  auto tmp = write_temp(folder, name, bytes, like, new_file_mode);
  if (!tmp) return std::unexpected(SaveError::from_errno(tmp.error()));
  const TempRelease release{*tmp};
  const std::string tmp_name = tmp->filename().native();
  const int dirfd = folder.fd.get();

  auto finish = [&]() -> SaveStatus {
    if (auto synced = sync_folder(folder); !synced) {
      return std::unexpected(SaveError::io(synced.error()));
    }
    remove_stale_temps_held(folder, &name);
    return {};
  };

  if (!existing) {
    // Nothing to replace and nothing to check: a file that appeared
    // meanwhile is replaced.
    if (auto moved = fs.renameat(dirfd, tmp_name, dirfd, name); !moved) {
      remove_quietly_in(folder, tmp_name);
      return std::unexpected(SaveError::from_errno(moved.error()));
    }
    return finish();
  }

  SaveError failure;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    if (guard) {
      if (auto allowed = guard(); !allowed) {
        failure = allowed.error();
        break;
      }
    }
    auto moved = fs.renameat(dirfd, tmp_name, dirfd, name);
    if (moved) return finish();
    failure = SaveError::from_errno(moved.error());
    if (!locked_errno(moved.error())) break;
    // Another program holds the file for a moment: wait 60, 120 ... 300 ms.
    fs.sleep_ms(60 * attempt);
  }
  // rename(2) replaces whole or not at all, so the old file is still in place
  // and the temporary file holds nothing that must be kept.
  remove_quietly_in(folder, tmp_name);
  return std::unexpected(std::move(failure));
}

}  // namespace

SaveStatus write_atomic(const stdfs::path& target, std::string_view bytes, const WriteGuard& guard,
                        unsigned new_file_mode) {
  auto folder = hold_folder(target.parent_path());
  if (!folder) return std::unexpected(SaveError::from_errno(folder.error()));
  return write_in_folder(*folder, target.filename().native(), bytes, guard, new_file_mode,
                         std::nullopt);
}

Status write_file_atomic(const stdfs::path& target, std::string_view bytes) {
  auto written = write_atomic(target, bytes);
  if (!written) return std::unexpected(to_error(written.error()));
  return {};
}

SaveStatus write_new_atomic(const stdfs::path& target, std::string_view bytes,
                            unsigned new_file_mode, const RealPathCheck& check) {
  FileSystem& fs = file_system();
  auto folder = hold_folder(target.parent_path());
  if (!folder) return std::unexpected(SaveError::io(folder.error()));
  const std::string name = target.filename().native();
  if (check) {
    auto real = real_path_of(
        folder->fd.get(), target.parent_path().empty() ? stdfs::path(".") : target.parent_path());
    if (!real) return std::unexpected(SaveError::io(real.error()));
    if (!check(*real / name)) return std::unexpected(SaveError::of(SaveError::Kind::Outside));
  }
  auto tmp = write_temp(*folder, name, bytes, nullptr, new_file_mode);
  if (!tmp) return std::unexpected(SaveError::io(tmp.error()));
  const TempRelease release{*tmp};
  const std::string tmp_name = tmp->filename().native();
  // Both names through the held folder: the no-replace rename has no
  // folder-relative form in the seam.
  auto moved = fs.rename_noreplace(path_in_open_folder(folder->fd.get(), tmp_name),
                                   path_in_open_folder(folder->fd.get(), name));
  remove_quietly_in(*folder, tmp_name);
  if (!moved) return std::unexpected(SaveError::io(moved.error()));
  if (auto synced = sync_folder(*folder); !synced) {
    return std::unexpected(SaveError::io(synced.error()));
  }
  remove_stale_temps_held(*folder, &name);
  return {};
}

SaveResult<stdfs::path> create_unique_file(const stdfs::path& folder, std::string_view stem,
                                           std::string_view bytes, const RealPathCheck& check) {
  FileSystem& fs = file_system();
  for (int n = 1; n <= 9999; ++n) {
    std::string name(stem);
    if (n > 1) name += " " + std::to_string(n);
    name += ".md";
    const stdfs::path candidate = folder / name;
    if (fs.stat(candidate)) continue;
    auto written = write_new_atomic(candidate, bytes, 0666, check);
    if (written) return candidate;
    if (written.error().kind == SaveError::Kind::Outside) return std::unexpected(written.error());
    // Another writer took the name meanwhile (or a dangling link holds it).
    if (written.error().os_error == EEXIST || fs.lstat(candidate)) continue;
    return std::unexpected(written.error());
  }
  return std::unexpected(SaveError::io_text("ingen ledige navne"));
}

}  // namespace penvik
