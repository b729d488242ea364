/*
 * TempDir creates a uniquely named folder and hands paths below it to the free functions, which do
 * the reading and writing and also work on paths elsewhere. Trouble while reading or opening a
 * file throws, whereas cleaning up ignores errors.
 */
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace ravlin::testing {

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer with a closing NUL.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Canonical, so tests can compare with paths the code resolves.
  path_ = std::filesystem::canonical(buf.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable first (tests may drop permissions).
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The mode changes before the iterator steps into the folder, which it could not list
    // otherwise. Links are left out because chmod would follow them and alter a folder outside
    // this tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view rel, std::string_view contents, int mode) const {
  const auto p = path_ / rel;
  write_file(p, contents, mode);
  return p;
}

std::string TempDir::read(std::string_view rel) const { return read_file(path_ / rel); }

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, std::string_view contents, int mode) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  {
    // The inner scope closes the stream, so the contents are flushed before the mode is set, even
    // to one without write permission.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + p.string());
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  }
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

int file_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    ADD_FAILURE() << "cannot examine " << p;
    return -1;
  }
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
  // becomes 0644.
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace ravlin::testing
