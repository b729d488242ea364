/*
 * Runs the real minisign and tar programs on files in a temporary folder and serves the results
 * over loopback HTTP. A test packs files into an archive, signs the bytes, wraps the signature in
 * base64, puts it in a manifest and hands archive and manifest to serve(). One request handler
 * looks each path up in a map that serve() fills, both under the same mutex, so content can change
 * while the server runs. A shared counter keeps the names of bundles, archives and signed files
 * apart.
 */
#include "platform/updater/release_fixture.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fmt/format.h>

#include "testing/run.hpp"
#include "wire/json.hpp"

namespace ravlin::testing {

namespace fs = std::filesystem;

namespace {

// A failed command is recorded with its output but does not stop the caller, since gtest's fatal
// assertions need a function returning void.
process::Output must_run(const fs::path& program, const std::vector<std::string>& args) {
  auto out = run_program(program, args, base_environment(fs::temp_directory_path()));
  EXPECT_TRUE(out.status.success()) << program << ": " << out.stderr_text << out.stdout_text;
  return out;
}

}  // namespace

ReleaseServer::ReleaseServer() {
  key_ = make_key("release");
  // The single route matches every path and looks it up at request time, so serve() can add or
  // replace files after start(). The lock is held while the body is copied into the response.
  server_.get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    const auto it = files_.find(req.path);
    if (it == files_.end()) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.status = it->second.first;
    res.set_content(it->second.second, "application/octet-stream");
  });
  server_.start();
}

// The name picks the folder, so each pair of one server needs a name of its own; "release" is
// taken by the constructor. -W makes a secret key without a password, so signing never waits for
// input.
MinisignKey ReleaseServer::make_key(std::string_view name) {
  const fs::path dir = tmp_ / fmt::format("keys-{}", name);
  fs::create_directories(dir);
  MinisignKey key{dir / "key.pub", dir / "key.sec", {}, {}};
  must_run("/usr/bin/minisign", {"-G", "-W", "-p", key.public_file.string(), "-s", key.secret_file.string()});
  key.public_text = read_file(key.public_file);
  key.public_base64 = base64(key.public_text);
  return key;
}

std::string ReleaseServer::pack(const std::map<std::string, std::string>& files, std::string_view top) {
  const fs::path dir = tmp_ / fmt::format("bundle-{}", ++counter_);
  for (const auto& [rel, contents] : files) {
    std::string name = rel;
    int mode = 0644;
    // The star is a mark for the mode and not part of the name: "Contents/MacOS/ravlin*" is
    // written as "Contents/MacOS/ravlin" with mode 0755.
    if (name.ends_with('*')) {
      name.pop_back();
      mode = 0755;
    }
    write_file(dir / top / name, contents, mode);
  }
  // With no files given the loop creates nothing, and tar would fail on the missing folder.
  fs::create_directories(dir / top);
  return pack_raw(dir, {std::string(top)});
}

std::string ReleaseServer::pack_raw(const fs::path& dir, const std::vector<std::string>& members) {
  const fs::path archive = tmp_ / fmt::format("archive-{}.tar.gz", ++counter_);
  // -C makes member names relative to dir. The members follow unchanged, so a caller can also pass
  // tar options among them.
  std::vector<std::string> args = {"czf", archive.string(), "-C", dir.string()};
  args.insert(args.end(), members.begin(), members.end());
  must_run("/usr/bin/tar", args);
  return read_file(archive);
}

std::string ReleaseServer::sign(std::string_view bytes, const MinisignKey& key, bool legacy) {
  const fs::path file = tmp_ / fmt::format("signed-{}", ++counter_);
  write_file(file, bytes);
  std::vector<std::string> args = {"-S",          "-s", key.secret_file.string(),  "-m",
                                   file.string(), "-x", file.string() + ".minisig"};
  // Goes in right after -S, ahead of the options that take a value, so no option is parted from
  // its argument.
  if (legacy) args.insert(args.begin() + 1, "-l");
  must_run("/usr/bin/minisign", args);
  return read_file(file.string() + ".minisig");
}

std::string ReleaseServer::base64(std::string_view bytes) {
  // The encoded length counts a terminating zero: one byte needs 5, of which 4 are text. Empty
  // input needs 1 and ends as an empty string.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

void ReleaseServer::serve(std::string path, std::string body, int status) {
  std::lock_guard lock(mu_);
  files_[std::move(path)] = {status, std::move(body)};
}

std::string ReleaseServer::base_url() const { return fmt::format("http://127.0.0.1:{}", server_.port()); }

std::vector<std::string> ReleaseServer::paths() const {
  std::vector<std::string> out;
  for (const auto& r : server_.requests()) out.push_back(r.path);
  return out;
}

std::string ReleaseServer::manifest(std::string_view version, std::string_view archive_path, std::string_view signature,
                                    std::optional<std::string> notes) {
  wire::Value m = wire::Value::object();
  m["version"] = std::string(version);
  // Without a value the key is left out altogether rather than written as null.
  if (notes) m["notes"] = *notes;
  m["pub_date"] = "2026-12-01T00:00:00Z";
  m["platforms"]["darwin-aarch64"] = {{"url", base_url() + std::string(archive_path)},
                                      {"signature", std::string(signature)}};
  return m.dump();
}

platform::updater::UpdaterConfig ReleaseServer::config(const fs::path& install_root,
                                                       std::string current_version) const {
  platform::updater::UpdaterConfig config;
  config.release_base_url = base_url();
  config.endpoints = {platform::updater::stable_manifest_url(config.release_base_url)};
  config.public_key = key_.public_base64;
  config.current_version = std::move(current_version);
  config.install_root = install_root;
  return config;
}

// A missing folder gives an empty map. Folders themselves are not listed, so an empty one does not
// show in a comparison.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(dir).string();
    // Links are tested first because is_regular_file() follows them and would read the target's
    // contents. The iterator does not descend into linked folders by default.
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = read_file(it->path());
    }
  }
  return out;
}

}  // namespace ravlin::testing
