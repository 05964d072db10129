// The asset scheme: files from the user's disk for the pages (images in texts,
// audio being transcribed), only from what the backend allowed at run time,
// with byte ranges so that audio can seek. Beside it, the loopback address the
// media player reads an allowed recording from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/result.h"

namespace penvik {

// Allowed files and folder trees (a folder allowed with "**": everything below
// it). Requests are canonicalised with realpath(), so ".." and symbolic links
// are resolved before the comparison, which goes by whole path components.
class AssetAllowList {
 public:
  // `recursive`: the folder and everything below it; otherwise exactly this file.
  void allow(const std::filesystem::path& path, bool recursive);
  void withdraw(const std::filesystem::path& path);
  // The canonical path when the file exists and is admitted; nothing otherwise.
  std::optional<std::string> admit(std::string_view requested) const;
  // The file `requested` leads to, opened without waiting, when the file
  // opened is admitted: judged on the real path of the descriptor, so a link
  // swapped between a check and the read cannot hand over another file.
  // `exact`, when given, must be that real path too. The descriptor belongs
  // to the caller.
  struct Opened {
    int fd = -1;
    std::string path;  // canonical
  };
  std::optional<Opened> open_admitted(std::string_view requested,
                                      std::optional<std::string_view> exact = std::nullopt) const;

 private:
  struct Entry {
    std::string path;  // canonical where it existed when allowed
    bool recursive = false;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The one list the shell serves from.
AssetAllowList& asset_allow_list();

// The file path of an asset-scheme address "asset://localhost/<encoded path>".
std::string asset_request_path(std::string_view uri);

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  std::uint64_t length() const { return last - first + 1; }
};

struct RangeRequest {
  enum Kind { kWhole, kRanges, kUnsatisfiable } kind = kWhole;
  std::vector<ByteRange> ranges;
};

// Reads a "Range" header against a file of `size` bytes. A header that is absent,
// of another unit or malformed asks for the whole file; ranges past the end are
// cut to it, and when none is left the request is unsatisfiable.
RangeRequest parse_range_header(std::string_view header, std::uint64_t size);

// "bytes a-b/N"
std::string content_range(const ByteRange& r, std::uint64_t size);

// The body of a multipart/byteranges answer; `read` gives the bytes of one range.
Result<std::string> multipart_byteranges(
    const std::vector<ByteRange>& ranges, std::string_view content_type, std::uint64_t size,
    std::string_view boundary,
    const std::function<Result<std::string>(std::uint64_t offset, std::uint64_t length)>& read);

// The media player's way to an allowed recording. WebKitGTK's media back end
// loads http(s), blob, data and file addresses only, never a custom scheme, so
// the player reads from a small HTTP server bound to 127.0.0.1. Each file gets
// its own address with 128 random bits in it; every request is checked against
// the allow-list again; only GET and HEAD for exactly that address are answered;
// and the port closes when the last file is forgotten.
class PlaybackServer {
 public:
  explicit PlaybackServer(const AssetAllowList& list);
  ~PlaybackServer();
  PlaybackServer(const PlaybackServer&) = delete;
  PlaybackServer& operator=(const PlaybackServer&) = delete;

  // "http://127.0.0.1:<port>/<token>/<file name>" for a file the list admits,
  // the same address while the file is served.
  Result<std::string> address_for(const std::filesystem::path& path);
  // Its address answers nothing any more, nor those of files the list no
  // longer admits; without files the server stops.
  void forget(const std::filesystem::path& path);
  // The port while listening, 0 otherwise.
  std::uint16_t port() const;

  // The file behind a request path "/<token>/<name>" (encoded as sent), when
  // it is still allowed.
  std::optional<std::string> served_file(std::string_view request_path) const;
  const AssetAllowList& allow_list() const { return list_; }

  struct Running;

 private:
  const AssetAllowList& list_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> routes_;  // canonical path -> token
  std::unique_ptr<Running> running_;
};

// A raw body that a page sends in pieces to "ipc://localhost/<command>": the
// header "x-piece" is "p<id>:<n>" on each piece but the last and "e<id>:<n>"
// on the last, n counting from 0.
struct RawPiece {
  std::string id;
  std::uint64_t index = 0;
  bool last = false;
};

// The piece a header names, or nothing when it is malformed.
std::optional<RawPiece> parse_raw_piece(std::string_view header);

// Joins the pieces of raw bodies in order, one body per window at a time. A
// body keeps at most `cap` bytes, enough for its command to refuse a larger
// one for its size; what comes after is dropped unread.
class RawBodyPieces {
 public:
  explicit RawBodyPieces(std::size_t cap) : cap_(cap) {}

  // The body a piece's bytes are to be added to, up to `cap` bytes in all;
  // nullptr (and the window's body dropped) when the piece does not follow
  // the one before it. A first piece starts a new body, dropping one left
  // unfinished (the page was reloaded).
  std::string* accept(const std::string& window, const RawPiece& piece);

  // The joined body, taken out after its last piece.
  std::string finish(const std::string& window);

  void forget(const std::string& window) { bodies_.erase(window); }

  std::size_t cap() const { return cap_; }

 private:
  struct Body {
    std::string id;
    std::uint64_t next = 0;
    std::string bytes;
  };
  std::size_t cap_;
  std::unordered_map<std::string, Body> bodies_;
};

// The server for the shell's allow-list.
PlaybackServer& playback_server();

}  // namespace penvik
