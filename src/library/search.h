// Full-text search of all libraries: the index in search.sqlite with its
// trigram table, the cached library walk it is fed from, the match finder
// with its snippets, the file scan used when the index cannot be, and the
// "search_library" command.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "library/library.h"

namespace penvik {

// ---- Library file list ----------------------------------------------------

// The walked texts of the libraries; shared read-only between callers.
using LibraryFileList = std::shared_ptr<const std::vector<LibraryFile>>;

// walk_library, reused for 30 seconds while the library list is unchanged.
LibraryFileList collect_library_files(const std::vector<std::filesystem::path>& libraries);

// The texts for a listing (quick-open, the library index): the walk the
// library watch follows, kept while no entry came or went and with changed
// texts' size and time read again; a fresh walk when nothing is watched.
LibraryFileList library_files_for_listing(const std::vector<std::filesystem::path>& libraries);

// Walks the libraries and sets the watch, checks the index's rows against
// the texts without writing, and reads the metadata cache, so that the first
// listing or search after a start does not wait for them.
void warm_library_files();

// Drops the cached walk; the next search walks again.
void forget_library_file_list();

// A text was saved or changed on disk: the next index update reads it again.
// The cached walk is kept when the path is one of its files.
void mark_search_dirty(const std::filesystem::path& path);

// ---- Search index -----------------------------------------------------------

inline constexpr std::uint64_t kLargestIndexedFile = 2'097'152;

// Whether a walked file belongs in the index: not a house file, and a
// Markdown or plain text by its extension (ASCII case ignored).
bool is_indexable(const LibraryFile& file);

// Size and stamp (nanoseconds since 1970 as decimal text) of a regular file
// that may be indexed; none for a link, a folder, anything but a regular
// file, a file over 2 MiB or one last written before 1970.
struct IndexableInfo {
  std::uint64_t size = 0;
  std::string stamp;
  bool operator==(const IndexableInfo&) const = default;
};
std::optional<IndexableInfo> indexable_file_info(const std::string& path);

// The text as the index keeps it: a decoded text with "\n" newlines, without
// its annotations trailer.
std::string search_body(std::string_view lf_text);

class SearchIndex;

// Opens or creates search.sqlite in the data folder and registers it. A
// data folder that cannot be resolved or created is passed over in silence;
// a database that cannot be opened is logged ("søgeindeks: ") and the
// program goes on without it. True when the index is registered.
bool open_search_index();

// The registered index, or null when search.sqlite was not opened.
std::shared_ptr<SearchIndex> search_index();

// Brings the index in step with the files in one transaction; answers the
// number of texts read. `should_stop` is asked before the run and before
// each file: a stopped run changes nothing and answers success.
Result<std::uint64_t> update_search_index(SearchIndex& index, const std::vector<LibraryFile>& files,
                                          const std::function<bool()>& should_stop);

// The stop test of the start-up refresh: true once any search has started.
bool index_stop_requested();

// The start-up refresh, on a thread of its own: waits `delay`, walks the
// libraries and updates the index; a failure is logged.
void refresh_search_index(std::chrono::milliseconds delay = std::chrono::seconds(3));

// When the index is registered: starts the refresh thread unless KX_TEST is
// set, and warms the library on the calling thread.
void start_search_refresh();

// ---- Matches and hits ---------------------------------------------------------

// One occurrence of the query in a text. `pos` counts UTF-16 units in the
// whole text; `at` and `len` count characters of `snippet`.
struct TextMatch {
  std::string snippet;
  std::uint64_t pos = 0;
  std::uint64_t at = 0;
  std::uint64_t len = 0;
  bool operator==(const TextMatch&) const = default;
};

inline constexpr std::size_t kMatchesPerText = 20;
inline constexpr std::size_t kMaxSearchHits = 300;

// Case-insensitive occurrences of the query, line by line, at most 20.
std::vector<TextMatch> find_matches(std::string_view text, std::string_view query);

struct SearchHit {
  std::string path;
  std::string name;
  std::string folder;
  std::string snippet;
  std::uint64_t at = 0;
  std::uint64_t len = 0;
  std::uint64_t pos = 0;
  bool operator==(const SearchHit&) const = default;
};

// The lower-cased query of the file scan, searched in whole lower-cased texts.
class QuerySearcher {
 public:
  explicit QuerySearcher(std::string_view query);
  bool found_in(std::string_view lowered_text) const;
  const std::string& needle() const { return needle_; }

 private:
  std::string needle_;
};

// The file scan of one chunk, for when the index cannot be used.
std::vector<SearchHit> scan_text_file(const std::vector<const LibraryFile*>& files,
                                      const std::function<bool()>& should_stop,
                                      std::atomic<std::uint64_t>& hit_count, std::string_view query,
                                      const QuerySearcher& searcher);

// ---- The search command -----------------------------------------------------

// Starts a search: every earlier search stops being current. Answers the
// new search's generation.
std::uint64_t begin_search();
// True while no newer search has started.
bool search_is_current(std::uint64_t generation);

// The work of one search (the query trimmed, at least 2 characters): hits
// from the index, or from a scan of the files when the index cannot be used.
std::vector<SearchHit> search_job(const std::string& query, std::uint64_t generation,
                                  const std::vector<std::filesystem::path>& libraries);

// Binds "search_library".
void register_search_commands();

// Tests only: unregisters and closes the index and empties the walk cache.
void reset_search_for_testing();

}  // namespace penvik
