// The ZIP import on any archive bytes: whatever it extracts lands inside the
// destination folder as plain files and folders, and a refused archive
// leaves nothing outside it either.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bootstrap/import.hpp"
#include "check.hpp"

namespace fs = std::filesystem;
using namespace ravlin;

namespace {

// A folder of this run's own, removed when the run ends.
const fs::path& work_folder() {
  static const struct Folder {
    fs::path path;
    Folder() {
      std::string name = (fs::temp_directory_path() / "ravlin-fuzz-zip-XXXXXX").string();
      fuzz::check(::mkdtemp(name.data()) != nullptr, "cannot make a temporary folder");
      path = name;
    }
    ~Folder() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } folder;
  return folder.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& work = work_folder();
  const fs::path archive = work / "archive.zip";
  const fs::path destination = work / "out" / "config";
  {
    std::ofstream file(archive, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // Small limits keep each run short; they are checked the same way.
  (void)bootstrap::import::extract_zip(archive, destination, {.max_entries = 200, .max_total_bytes = 4u << 20});

  for (const auto& entry : fs::directory_iterator(work)) {
    const auto name = entry.path().filename();
    fuzz::check(name == "archive.zip" || name == "out", "the import wrote beside its destination");
  }
  if (fs::exists(work / "out")) {
    for (const auto& entry : fs::directory_iterator(work / "out"))
      fuzz::check(entry.path().filename() == "config", "the import wrote beside its destination");
  }
  if (fs::exists(destination)) {
    for (const auto& entry : fs::recursive_directory_iterator(destination)) {
      const auto status = entry.symlink_status();
      fuzz::check(fs::is_regular_file(status) || fs::is_directory(status),
                  "the import made something other than a file or a folder");
    }
  }
  std::error_code ec;
  fs::remove_all(work / "out", ec);
  return 0;
}
