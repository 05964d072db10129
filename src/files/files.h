// Text files on disk: the text codec, file stamps, checked writing of texts,
// the atomic writer and unique new files. Only this layer turns file bytes
// into text and back.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace penvik {

// A caller's rule for the file a name led to, given its real path (as in
// platform/fs.h, where the checked opens are).
using RealPathCheck = std::function<bool(const std::filesystem::path& real)>;

// ---- Codec ---------------------------------------------------------------

enum class TextEncoding { Utf8, Utf8Bom, Utf16Le, Utf16Be, Windows1252 };
enum class LineEnding { Lf, CrLf, Cr };

// File bytes turned into UTF-8; newlines still as in the file.
struct DecodedText {
  std::string text;
  TextEncoding encoding = TextEncoding::Utf8;
  // Stray bytes of a mostly-UTF-8 file that were read as Windows-1252.
  std::uint64_t repaired = 0;
};

// A text with LF newlines only and the style it had.
struct NormalizedText {
  std::string text;
  LineEnding line_ending = LineEnding::Lf;
  // Two or three newline kinds were found.
  bool mixed = false;
};

// Fails (message only) when bytes behind a byte-order mark do not decode.
// Bytes without a mark always give a text.
Result<DecodedText> decode_text(std::string_view bytes);
NormalizedText normalize_newlines(std::string_view text);
std::string to_line_ending(std::string_view lf_text, LineEnding ending);

std::string_view encoding_name(TextEncoding encoding);
std::string_view line_ending_name(LineEnding ending);

// ---- Stamps and errors ---------------------------------------------------

// One file's content at one moment. Checks compare `hash` only.
struct Stamp {
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::string hash;  // BLAKE3, 64 lowercase hex digits

  bool operator==(const Stamp&) const = default;
};

// The error of the whole file layer, with the texts the user sees.
struct SaveError {
  // Outside: the name leads where the caller's rule does not let it read or
  // write (a link turned out of the libraries).
  enum class Kind { Io, Unencodable, MixedLineEndings, ChangedOnDisk, Gone, Outside };

  Kind kind = Kind::Io;
  // Io: the errno of the last failing call; 0 when the error has none.
  int os_error = 0;
  // Io: the file's text encoding is damaged (the codec refused it).
  bool invalid_data = false;
  // Io: the error's own text (the system's text for `os_error`).
  std::string detail;
  // ChangedOnDisk: the file on disk now.
  Stamp current;

  // An errno of a step that reports a missing file or folder as `Gone`.
  static SaveError from_errno(int err);
  // An errno kept as `Io` whatever it is.
  static SaveError io(int err);
  // An `Io` without a system code.
  static SaveError io_text(std::string detail);
  static SaveError of(Kind kind);
  static SaveError changed_on_disk(Stamp current);

  // Another program holds the file (EBUSY, ETXTBSY).
  bool is_locked() const;
  // Permission denied or a read-only file system (EACCES, EPERM, EROFS).
  bool is_permission_denied() const;
  bool is_storage_full() const;
  bool is_bad_name() const;

  // The finished message in the interface language.
  std::string message() const;
  // For logs: the variant and the system error, e.g. "Io(16: Device or resource busy)".
  std::string describe() const;
};

template <typename T>
using SaveResult = std::expected<T, SaveError>;
using SaveStatus = std::expected<void, SaveError>;

// The failure of the document commands: `kind` "io", "locked", "gone",
// "mixed-eol", "changed-on-disk", "unencodable" or "outside" and the message.
Error to_error(const SaveError& error);

// Fails with `Unencodable` when the text has a character the encoding
// cannot hold; nothing is replaced or dropped.
SaveResult<std::string> encode_text(std::string_view lf_text, LineEnding ending,
                                    TextEncoding encoding);

Stamp stamp_of(std::string_view bytes, const struct timespec& mtime);
// A last-write time as a stamp holds it: nanoseconds since 1970, 0 before
// 1970, held at the largest value when it does not fit.
std::uint64_t mtime_ns_of(const struct timespec& mtime);
// A last-write time as the synchronisation stores it: nanoseconds since 1970,
// nothing before 1970 (where a stamp holds 0) or past what a signed 64-bit
// value holds. The scan and every record of a synchronised file use this one.
std::optional<std::int64_t> mtime_ns_since_1970(const struct timespec& mtime);
SaveResult<Stamp> read_stamp(const std::filesystem::path& path);

struct LoadedText {
  std::filesystem::path real;  // the file read, links resolved
  std::string text;            // LF newlines only
  Stamp stamp;
  TextEncoding encoding = TextEncoding::Utf8;
  LineEnding line_ending = LineEnding::Lf;
  bool mixed = false;
  std::uint64_t repaired = 0;
};

// Reads the file `path` leads to, in one open; with a `check`, only when
// that file's real path passes it (else `Outside`).
SaveResult<LoadedText> read_text_file(const std::filesystem::path& path,
                                      const RealPathCheck& check = {});

// The form a text had when it was read; the checked write keeps it.
struct RecordedForm {
  bool mixed = false;
  LineEnding line_ending = LineEnding::Lf;
  TextEncoding encoding = TextEncoding::Utf8;
};

// Called with the file's present bytes once they passed every check, just
// before the file is replaced (a backup of them); an error aborts the write.
using BeforeReplace = std::function<SaveStatus(std::string_view present)>;

// Writes a text back in its recorded form, but only while the file on disk
// still has the expected stamp (none: overwrite whatever is there). A text
// opened through a symbolic link is written into the link's destination, the
// link kept. The name is resolved once: the file it reached is checked
// (`check` on its real path, else `Outside`; the stamp on its content) and
// the new file is made and renamed inside that file's folder, held open, so
// a link or folder swapped meanwhile can neither lead the write elsewhere
// nor make the check look at another file.
SaveResult<Stamp> write_text_checked(const std::filesystem::path& path, std::string_view lf_text,
                                     const RecordedForm& form, const std::optional<Stamp>& expected,
                                     bool allow_normalize, const RealPathCheck& check = {},
                                     const BeforeReplace& before_replace = {});

// ---- Atomic writer -------------------------------------------------------

// Called just before the target is replaced; an error aborts the write.
using WriteGuard = std::function<SaveStatus()>;

// The guard of the checked write: the file at `path` still has `expected`.
SaveStatus unchanged_on_disk(const std::optional<Stamp>& expected,
                             const std::filesystem::path& path);

// ".<name>.<pid>-<nanoseconds>.kx.tmp" beside the target; the name part
// holds at most 60 characters and the whole name stays under 255 bytes.
std::filesystem::path temp_sibling_path(const std::filesystem::path& target);

// Removes the temporary siblings of `target` that no live writer holds (the
// leftovers of a writer that was killed). Every finished write calls it.
void remove_stale_temps(const std::filesystem::path& target);
// The same for every target in a folder; the start-up cleans its own folders.
void remove_stale_temps_in(const std::filesystem::path& dir);

// Writes `bytes` to a temporary sibling, flushes it to the disk, puts it in
// the target's place and flushes the folder. The old file stays whole on
// every failure and no temporary file is left behind. A new file gets
// `new_file_mode` (less the umask); a replaced one keeps its own mode. The
// folder is opened once and every step is taken inside it.
SaveStatus write_atomic(const std::filesystem::path& target, std::string_view bytes,
                        const WriteGuard& guard = {}, unsigned new_file_mode = 0666);

// The same for files the program owns, with the document layer's error.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// Like write_atomic, but never replaces: fails (EEXIST) when the target exists.
// The file gets `new_file_mode` (less the umask). Errors are always `Io`,
// but `Outside` when `check` refuses the real path the new file gets (its
// folder as opened, with its name).
SaveStatus write_new_atomic(const std::filesystem::path& target, std::string_view bytes,
                            unsigned new_file_mode = 0666, const RealPathCheck& check = {});

// Creates "<stem>.md", else "<stem> <n>.md" for the first free n from 2 to
// 9999; `check` as for write_new_atomic.
SaveResult<std::filesystem::path> create_unique_file(const std::filesystem::path& folder,
                                                     std::string_view stem, std::string_view bytes,
                                                     const RealPathCheck& check = {});

}  // namespace penvik
