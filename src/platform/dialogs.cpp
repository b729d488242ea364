// PLATFORM LAYER: see dialogs.hpp.
#include "platform/dialogs.hpp"

#include "logging/log.hpp"
#include "platform/app.hpp"

namespace ravlin::platform {

namespace {
constexpr std::string_view kLogTarget = "ravlin::platform::dialogs";
}

std::shared_ptr<FileDialogs> FileDialogs::of(const AppHandle& app) { return app.state_or_emplace<FileDialogs>(); }

void FileDialogs::push_answer(DialogAnswer answer) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(answer));
}

// Returns a copy made under the lock, so later dialogs do not change the caller's list.
std::vector<DialogRequest> FileDialogs::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Takes answers in the order they were pushed, whatever the dialog's kind. With one chosen path
// queued, the first dialog gets that path and the second, finding the queue empty, counts as
// cancelled. The request is recorded either way.
DialogAnswer FileDialogs::next(DialogRequest request) {
  std::lock_guard lock(mu_);
  // The title must be read before the request is moved into the list.
  logging::debug(kLogTarget, "file dialog \"{}\" opened", request.title);
  requests_.push_back(std::move(request));
  if (answers_.empty()) return DialogCancelled{};
  DialogAnswer answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

std::future<std::optional<std::filesystem::path>> FileDialogs::save_file(std::string title, std::string file_name,
                                                                         std::vector<DialogFilter> filters) {
  // The answer is settled before the function returns, so the future is ready at once.
  auto answer = next({DialogKind::Save, std::move(title), std::move(file_name), std::move(filters), std::nullopt});
  std::promise<std::optional<std::filesystem::path>> channel;
  auto future = channel.get_future();
  if (auto* chosen = std::get_if<DialogChosen>(&answer)) {
    channel.set_value(chosen->path);
  } else if (std::holds_alternative<DialogCancelled>(answer)) {
    // Cancelling is a real answer: the future holds an empty optional rather than an error.
    channel.set_value(std::nullopt);
  }
  // A dropped answer: the promise goes without a value.
  return future;
}

std::optional<std::filesystem::path> FileDialogs::pick_file(std::string title, std::vector<DialogFilter> filters,
                                                            std::optional<std::filesystem::path> start_dir) {
  auto answer = next({DialogKind::Open, std::move(title), {}, std::move(filters), std::move(start_dir)});
  if (auto* chosen = std::get_if<DialogChosen>(&answer)) return chosen->path;
  // Cancelled and dropped answers look the same to this caller, unlike in save_file.
  return std::nullopt;
}

std::optional<std::filesystem::path> FileDialogs::pick_folder(std::string title,
                                                              std::optional<std::filesystem::path> start_dir) {
  auto answer = next({DialogKind::Folder, std::move(title), {}, {}, std::move(start_dir)});
  if (auto* chosen = std::get_if<DialogChosen>(&answer)) return chosen->path;
  return std::nullopt;
}

// get() uses up the future, so call this once for each one.
SaveDialogOutcome save_file_answer(std::future<std::optional<std::filesystem::path>>& answer) {
  try {
    return {true, answer.get()};
  } catch (const std::future_error&) {
    // A promise destroyed without a value makes get() throw broken_promise. False marks that case,
    // while true with no path means the user cancelled.
    return {false, std::nullopt};
  }
}

}  // namespace ravlin::platform
