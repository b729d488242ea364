// A stand-in for `sops` in tests, encrypting with the real `age`.
//
//   sops --encrypt --in-place FILE   encrypts the YAML file for the age
//                                    recipients of the first creation rule
//                                    of .sops.yaml (or sops.yaml) in the
//                                    working directory whose path_regex
//                                    matches FILE
//   sops FILE                        decrypts FILE into a 0600 temporary
//                                    file, runs $EDITOR on it, encrypts the
//                                    result back; the temporary file is
//                                    removed on every way out, also on
//                                    SIGTERM
//
// The encrypted file is YAML: `data` holds the armored age message, `sops`
// the recipients. A file that already has a `sops` entry is refused for
// encryption with sops's own words ("already being encrypted").

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "process/process.hpp"

namespace {

namespace process = ravlin::process;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool write_all(const std::string& path, const std::string& text) {
  const std::string temp = path + ".fake-sops-tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

int die(const std::string& message) {
  std::cerr << message << "\n";
  return 1;
}

std::vector<std::string> recipients_for(const std::string& file) {
  std::string config_path = ".sops.yaml";
  if (access(config_path.c_str(), F_OK) != 0) config_path = "sops.yaml";
  YAML::Node config = YAML::LoadFile(config_path);
  for (const YAML::Node& rule : config["creation_rules"]) {
    if (!rule["path_regex"] || !std::regex_search(file, std::regex(rule["path_regex"].as<std::string>()))) continue;
    std::vector<std::string> out;
    const YAML::Node age = rule["age"];
    if (age.IsScalar()) {
      std::stringstream list(age.Scalar());
      for (std::string r; std::getline(list, r, ',');) out.push_back(r);
    } else {
      for (const YAML::Node& r : age) out.push_back(r.as<std::string>());
    }
    return out;
  }
  return {};
}

// The age command's output, or nothing when it failed.
std::optional<std::string> run_age(std::vector<std::string> args, const std::string& input) {
  process::Command cmd("age", std::move(args));
  cmd.stdin_data = input;
  auto out = process::run(cmd);
  if (!out || !out->status.success()) {
    if (out) std::cerr << out->stderr_text;
    return std::nullopt;
  }
  return out->stdout_text;
}

std::optional<std::string> encrypt(const std::string& plaintext, const std::vector<std::string>& recipients) {
  std::vector<std::string> args = {"--armor"};
  for (const auto& r : recipients) {
    args.push_back("-r");
    args.push_back(r);
  }
  auto armored = run_age(args, plaintext);
  if (!armored) return std::nullopt;
  YAML::Node doc(YAML::NodeType::Map);
  doc["data"] = *armored;
  YAML::Node meta(YAML::NodeType::Map);
  for (const auto& r : recipients) meta["age"].push_back(r);
  meta["version"] = "fake";
  doc["sops"] = meta;
  YAML::Emitter out;
  out << doc;
  return std::string(out.c_str()) + "\n";
}

// What the SIGTERM handler cleans up (async-signal-safe state only).
volatile sig_atomic_t editor_pid = -1;
char temp_file[4096] = {0};

void on_term(int) {
  if (editor_pid > 0) kill(-editor_pid, SIGKILL);
  if (temp_file[0] != '\0') unlink(temp_file);
  _exit(143);
}

int edit(const std::string& file, const std::string& key_file) {
  YAML::Node doc = YAML::LoadFile(file);
  if (!doc["sops"]) return die("sops metadata not found");
  auto plaintext = run_age({"--decrypt", "-i", key_file}, doc["data"].as<std::string>());
  if (!plaintext) return die("Failed to decrypt");

  const char* tmpdir = std::getenv("TMPDIR");
  std::string pattern = std::string(tmpdir != nullptr ? tmpdir : "/tmp") + "/fake-sops-XXXXXX";
  const int fd = mkstemp(pattern.data());  // created 0600
  if (fd < 0) return die("cannot create a temporary file");
  const std::string temp_path = pattern;
  pattern.copy(temp_file, sizeof temp_file - 1);
  struct Remove {
    ~Remove() {
      unlink(temp_file);
      temp_file[0] = '\0';
    }
  } remove;
  if (write(fd, plaintext->data(), plaintext->size()) != static_cast<ssize_t>(plaintext->size())) {
    close(fd);
    return die("cannot write the temporary file");
  }
  close(fd);

  const char* editor = std::getenv("EDITOR");
  if (editor == nullptr) return die("no EDITOR");
  process::Command cmd(editor, {temp_path});
  auto child = process::Child::spawn(cmd, process::Stdio::Null, process::Stdio::Inherit, process::Stdio::Inherit);
  if (!child) return die("cannot start the editor");
  editor_pid = child->pid();
  auto status = child->wait();
  editor_pid = -1;
  if (!status || !status->success()) return die("editor failed");

  auto encrypted = encrypt(read_all(temp_path), recipients_for(file));
  if (!encrypted) return die("Failed to encrypt");
  if (!write_all(file, *encrypted)) return die("cannot write " + file);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* key_file = std::getenv("SOPS_AGE_KEY_FILE");
  if (key_file == nullptr || access(key_file, R_OK) != 0) return die("SOPS_AGE_KEY_FILE does not name a key file");

  // SIGTERM: the editor goes, the temporary file goes, then the process.
  struct sigaction action {};
  action.sa_handler = on_term;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);

  try {
    if (args.size() == 3 && args[0] == "--encrypt" && args[1] == "--in-place") {
      const std::string& file = args[2];
      YAML::Node doc = YAML::LoadFile(file);
      if (doc.IsMap() && doc["sops"]) {
        return die(
            "The file you have provided contains a top-level entry called 'sops'. This is generally due to "
            "the file already being encrypted.");
      }
      auto encrypted = encrypt(read_all(file), recipients_for(file));
      if (!encrypted) return die("Failed to encrypt");
      if (!write_all(file, *encrypted)) return die("cannot write " + file);
      return 0;
    }
    if (args.size() == 1) return edit(args[0], key_file);
  } catch (const std::exception& e) {
    return die(e.what());
  }
  return die("fake sops: unsupported arguments");
}
