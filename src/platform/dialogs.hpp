#pragma once
// PLATFORM LAYER: stands in for the desktop shell's file dialogs.
//
// There is no screen to show a dialog on: every dialog takes the next answer
// of a queue that a script (a test, an automation) fills beforehand, and is
// cancelled when the queue is empty. Each request is recorded with its
// options, so a script can check what it was asked.
//
// The save dialog answers through a one-shot channel that the caller waits
// on. An answer may also drop that channel without answering, as a shell does
// when its dialog goes away: the caller's future then holds a broken promise
// (see save_file_answer). The open dialog is waited for on the caller's
// thread; a dropped answer reads as a cancel there.

#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ravlin::platform {

class AppHandle;

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
  bool operator==(const DialogFilter&) const = default;
};

enum class DialogKind { Save, Open, Folder };

// What a dialog was asked to show.
struct DialogRequest {
  DialogKind kind = DialogKind::Save;
  std::string title;
  std::string file_name;  // proposed name (save dialogs)
  std::vector<DialogFilter> filters;
  std::optional<std::filesystem::path> start_dir;  // where the dialog opens; none: the shell's choice
  bool operator==(const DialogRequest&) const = default;
};

// One scripted answer: the user chose a path, cancelled, or the dialog went
// away without answering.
struct DialogChosen {
  std::filesystem::path path;
};
struct DialogCancelled {};
struct DialogDropped {};
using DialogAnswer = std::variant<DialogChosen, DialogCancelled, DialogDropped>;

// What the caller of a save dialog gets once the channel delivered: the path
// (nothing when cancelled), or false in `delivered` when the answering side
// went away.
struct SaveDialogOutcome {
  bool delivered = true;
  std::optional<std::filesystem::path> path;
};

class FileDialogs {
 public:
  // The application's dialogs (managed state).
  static std::shared_ptr<FileDialogs> of(const AppHandle& app);

  // Script side: queues the answer for the next dialog.
  void push_answer(DialogAnswer answer);
  // Every dialog request so far, in order.
  std::vector<DialogRequest> requests() const;

  // Shell side. Opens a save dialog; the answer arrives through the future
  // (nothing: cancelled). A dropped answer leaves a broken promise.
  std::future<std::optional<std::filesystem::path>> save_file(std::string title, std::string file_name,
                                                              std::vector<DialogFilter> filters);
  // Opens an open-file dialog and waits for it: the chosen path, or nothing
  // when it was cancelled or went away.
  std::optional<std::filesystem::path> pick_file(std::string title, std::vector<DialogFilter> filters,
                                                 std::optional<std::filesystem::path> start_dir = std::nullopt);
  // Opens a folder picker and waits for it, as pick_file.
  std::optional<std::filesystem::path> pick_folder(std::string title,
                                                   std::optional<std::filesystem::path> start_dir = std::nullopt);

 private:
  DialogAnswer next(DialogRequest request);

  mutable std::mutex mu_;
  std::deque<DialogAnswer> answers_;
  std::vector<DialogRequest> requests_;
};

// Waits for a save dialog's answer and says whether it was delivered.
SaveDialogOutcome save_file_answer(std::future<std::optional<std::filesystem::path>>& answer);

}  // namespace ravlin::platform
