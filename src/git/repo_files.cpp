#include "git/repo_files.hpp"

#include <fstream>
#include <sstream>
#include <vector>

#include "utils/text.hpp"

namespace ravlin::git::repo_files {

std::optional<std::string> normalize_repo_relative_path_lexically(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  return out;
}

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
  const auto* data = static_cast<const char*>(git_blob_rawcontent(blob.get()));
  const auto size = static_cast<std::size_t>(git_blob_rawsize(blob.get()));
  return utils::to_valid_utf8(std::string_view(data, size));
}

bool path_is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o) {
    if (o->empty()) continue;  // the trailing "/" of a directory path
    if (i == inner.end() || *i != *o) return false;
    ++i;
  }
  return true;
}

std::string workdir_file_contents(git_repository* repo, const std::string& relative_path) {
  const auto dir = workdir(repo);
  if (!dir) return {};
  std::error_code ec;
  const auto root = std::filesystem::canonical(*dir, ec);
  if (ec) return {};
  const auto file = std::filesystem::canonical(*dir / relative_path, ec);
  if (ec || !path_is_within(file, root)) return {};
  // Only a regular file is read: a named pipe would wait for a writer.
  if (!std::filesystem::is_regular_file(file, ec)) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {};
  std::string text = std::move(ss).str();
  if (!utils::is_valid_utf8(text)) return {};
  return text;
}

}  // namespace ravlin::git::repo_files
