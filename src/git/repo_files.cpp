/*
 * Reads one file's text from HEAD's tree or from the working tree, giving an empty string on any
 * failure, so callers cannot tell a failure from an empty file.
 */
#include "git/repo_files.hpp"

#include "utils/files.hpp"
#include "utils/lexical_path.hpp"
#include "utils/text.hpp"

namespace ravlin::git::repo_files {

std::string head_file_contents(git_repository* repo, const std::string& relative_path) {
  auto commit = head_commit(repo);
  if (!commit) return {};
  Tree tree;
  if (git_commit_tree(tree.out(), commit->get()) < 0) return {};
  TreeEntry entry;
  if (git_tree_entry_bypath(entry.out(), tree.get(), relative_path.c_str()) < 0) return {};
  if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) return {};
  Blob blob;
  if (git_blob_lookup(blob.out(), repo, git_tree_entry_id(entry.get())) < 0) return {};
  // The bytes belong to the blob, so they are turned into a string before its handle is destroyed.
  const auto* data = static_cast<const char*>(git_blob_rawcontent(blob.get()));
  const auto size = static_cast<std::size_t>(git_blob_rawsize(blob.get()));
  return utils::to_valid_utf8(std::string_view(data, size));
}

std::string workdir_file_contents(git_repository* repo, const std::string& relative_path) {
  const auto dir = workdir(repo);
  if (!dir) return {};
  std::error_code ec;
  // Root and file are both resolved first; otherwise a lexical comparison could not see where
  // symbolic links or ".." lead. canonical also fails for a missing file.
  const auto root = std::filesystem::canonical(*dir, ec);
  if (ec) return {};
  const auto file = std::filesystem::canonical(*dir / relative_path, ec);
  if (ec || !utils::lies_inside_lexically(file, root)) return {};
  // Only a regular file is read: a named pipe would wait for a writer.
  auto text = utils::read_file(file, utils::FileKind::Regular);
  if (!text || !utils::is_valid_utf8(*text)) return {};
  return std::move(*text);
}

}  // namespace ravlin::git::repo_files
