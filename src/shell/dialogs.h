// Native dialogs behind one seam: the GTK file chooser in the program, a
// scripted answer in tests.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace penvik {

struct FileFilter {
  std::string name;                     // shown to the user
  std::vector<std::string> extensions;  // without the dot, small letters
};

struct OpenFileRequest {
  std::string owner;  // label of the window that asks; the dialog stays above it
  std::string title;  // empty: "Åbn" / "Open" (for a folder "Vælg en mappe")
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> folder;  // where the dialog starts
};

struct SaveFileRequest {
  std::string owner;         // label of the window that asks; the dialog stays above it
  FileFilter filter;         // the one kind the file may have
  std::string default_name;  // the name the dialog starts with
  std::optional<std::filesystem::path> folder;  // where it starts, when known
  std::string title;                            // empty: "Gem" / "Save"
};

// A question with an accepting and a refusing button.
struct ConfirmRequest {
  std::string owner;  // label of the window it belongs to; empty: none
  std::string title;
  std::string text;
  std::string accept;
  std::string refuse;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Blocks until the user chose a file (its path) or cancelled (none), or
  // the program closed the dialog as it ended (none). From any thread.
  virtual Result<std::optional<std::filesystem::path>> pick_file(
      const OpenFileRequest& request) = 0;
  // The same for a folder (the request's filters are not used).
  virtual Result<std::optional<std::filesystem::path>> pick_folder(
      const OpenFileRequest& request) = 0;
  // A save dialog: the path the user chose to write to, or none.
  virtual Result<std::optional<std::filesystem::path>> pick_save_path(
      const SaveFileRequest& request) = 0;
  // True for the accepting button only; closing the dialog refuses.
  virtual bool confirm(const ConfirmRequest&) { return false; }
};

// The dialogs in use: the native ones unless a test installed its own.
Dialogs& dialogs();

// The native implementation: GtkFileChooserNative and GtkMessageDialog,
// shown on the main thread without a loop of their own; a caller on another
// thread waits for the answer, one on the main thread runs the main loop
// meanwhile.
class GtkDialogs : public Dialogs {
 public:
  Result<std::optional<std::filesystem::path>> pick_file(const OpenFileRequest& request) override;
  Result<std::optional<std::filesystem::path>> pick_folder(const OpenFileRequest& request) override;
  Result<std::optional<std::filesystem::path>> pick_save_path(
      const SaveFileRequest& request) override;
  // A GtkMessageDialog, transient for the owner's window when it exists.
  bool confirm(const ConfirmRequest& request) override;
};

// The program is ending: every native dialog still open is closed and
// answers its caller as cancelled. Main thread.
void close_open_dialogs();
// How many native dialogs are open now. Main thread.
std::size_t open_dialog_count();

// Tests only: routes dialogs to `d` while the object lives.
class ScopedDialogsForTesting {
 public:
  explicit ScopedDialogsForTesting(Dialogs& d);
  ~ScopedDialogsForTesting();
  ScopedDialogsForTesting(const ScopedDialogsForTesting&) = delete;
  ScopedDialogsForTesting& operator=(const ScopedDialogsForTesting&) = delete;

 private:
  Dialogs* previous_;
};

}  // namespace penvik
