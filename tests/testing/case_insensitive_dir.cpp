/*
 * Tries ways to get a folder that ignores letter case, first the one that needs no mount, and
 * takes a candidate only after a probe file was found under the opposite case. The object make()
 * hands out owns its scratch folder and any mount in it. Its destructor unmounts in the body, so
 * before tmp_, which holds the mount point, is destroyed.
 */
#include "testing/case_insensitive_dir.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "process/process.hpp"
#include "testing/run.hpp"

namespace ravlin::testing {

namespace fs = std::filesystem;

namespace {

#ifndef FS_CASEFOLD_FL
#define FS_CASEFOLD_FL 0x40000000
#endif

// Marks an empty folder case-insensitive (what `chattr +F` does).
bool mark_casefold(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // The set call replaces the whole set of flags, so the new one is added to those just read;
    // sent alone it would clear the others.
    flags |= FS_CASEFOLD_FL;
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// Whether a file made under one letter case is found under another.
bool ignores_case(const fs::path& dir) {
  write_file(dir / "Probe", "x");
  std::error_code ec;
  const bool found = fs::exists(dir / "pROBE", ec);
  fs::remove(dir / "Probe", ec);
  return found;
}

bool run_ok(const std::string& program, const std::vector<std::string>& args) {
  process::Command command(program, args);
  process::Environment env = process::current_environment();
  // mkfs and mount often live in the sbin folders, which an ordinary user's PATH may lack.
  env["PATH"] = "/usr/sbin:/sbin:/usr/bin:/bin";
  command.env = std::move(env);
  command.timeout = std::chrono::seconds(60);
  auto out = process::run(command);
  return out && out->status.success();
}

}  // namespace

std::variant<std::unique_ptr<CaseInsensitiveDir>, std::string> CaseInsensitiveDir::make() {
  std::unique_ptr<CaseInsensitiveDir> dir(new CaseInsensitiveDir());
  const fs::path here = dir->tmp_ / "casefold";
  fs::create_directories(here);
  // Marking comes before the probe: ext4 takes the flag only on an empty folder, and the probe
  // puts a file in it.
  if (mark_casefold(here) && ignores_case(here)) {
    dir->path_ = here;
    return dir;
  }
  if (::geteuid() != 0) return std::string("no case-insensitive folder: casefold is off here and mounting needs root");

  const fs::path image = dir->tmp_ / "image";
  const fs::path mount = dir->tmp_ / "mnt";
  fs::create_directories(mount);
  const struct {
    std::string mkfs;
    std::vector<std::string> args;
    bool casefold_folder;
  } formats[] = {
      {"mkfs.ext4", {"-q", "-O", "casefold", image.string()}, true},
      {"mkfs.vfat", {image.string()}, false},
  };
  for (const auto& format : formats) {
    std::error_code ec;
    // Unlinking gives the second format a new file, even if the first mount, detached lazily,
    // still has the old one open.
    fs::remove(image, ec);
    write_file(image, "");
    fs::resize_file(image, 16 * 1024 * 1024, ec);
    if (ec || !run_ok(format.mkfs, format.args)) continue;
    if (!run_ok("mount", {"-o", "loop", image.string(), mount.string()})) continue;
    // Set as soon as the mount exists, so that the destructor undoes it on any way out from here.
    dir->mount_ = mount;
    // The root of a new ext4 already holds lost+found and cannot be marked; an empty folder inside
    // it can.
    const fs::path inner = mount / "dir";
    fs::create_directories(inner, ec);
    if (!ec && (!format.casefold_folder || mark_casefold(inner)) && ignores_case(inner)) {
      dir->path_ = inner;
      return dir;
    }
    ::umount2(mount.c_str(), MNT_DETACH);
    dir->mount_.clear();
  }
  return std::string("no case-insensitive folder: neither casefold ext4 nor vfat can be mounted here");
}

CaseInsensitiveDir::~CaseInsensitiveDir() {
  if (!mount_.empty()) ::umount2(mount_.c_str(), MNT_DETACH);
}

}  // namespace ravlin::testing
