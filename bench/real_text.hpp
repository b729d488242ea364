#pragma once
// Real text of this machine for the benchmarks: its documentation
// (/usr/share/doc), manual pages (/usr/share/man, decompressed), C headers
// (/usr/include), Python, Perl and JavaScript sources, in that order, each
// folder's files in sorted order, files holding a NUL byte left out. It is
// gathered once into a file under /tmp (at most kRealTextCap bytes) and
// reused by later runs; a machine that holds less gives less.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ravlin::bench {

inline constexpr std::uint64_t kRealTextCap = 1024ull * 1000 * 1000;

namespace real_text_detail {

namespace fs = std::filesystem;

struct Source {
  fs::path root;
  std::vector<std::string_view> suffixes;  // empty: every file
};

// A file's bytes; manual pages and documents compressed with gzip are
// decompressed.
inline std::string read_whole(const fs::path& path) {
  std::string out;
  if (path.extension() == ".gz") {
    gzFile in = gzopen(path.c_str(), "rb");
    if (in == nullptr) return out;
    std::array<char, 1 << 16> buf;
    for (int n; (n = gzread(in, buf.data(), static_cast<unsigned>(buf.size()))) > 0;)
      out.append(buf.data(), static_cast<std::size_t>(n));
    gzclose(in);
    return out;
  }
  std::ifstream in(path, std::ios::binary);
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return out;
}

inline bool wanted(const fs::path& path, const Source& source) {
  static constexpr std::string_view kOtherCompression[] = {".bz2", ".xz", ".zst", ".lz4", ".br", ".zip", ".jar"};
  const std::string ext = path.extension().string();
  if (std::find(std::begin(kOtherCompression), std::end(kOtherCompression), ext) != std::end(kOtherCompression))
    return false;
  if (source.suffixes.empty()) return true;
  return std::find(source.suffixes.begin(), source.suffixes.end(), ext) != source.suffixes.end();
}

inline void gather(const fs::path& into) {
  std::vector<Source> sources = {{"/usr/share/doc", {}}, {"/usr/share/man", {}}, {"/usr/include", {}}};
  std::vector<fs::path> pythons;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib", ec))
    if (e.path().filename().string().starts_with("python3")) pythons.push_back(e.path());
  std::sort(pythons.begin(), pythons.end());
  for (const auto& p : pythons) sources.push_back({p, {".py"}});
  for (const char* perl : {"/usr/share/perl", "/usr/share/perl5", "/usr/lib/x86_64-linux-gnu/perl",
                           "/usr/lib/x86_64-linux-gnu/perl5", "/usr/lib/x86_64-linux-gnu/perl-base"})
    sources.push_back({perl, {".pm", ".pl", ".pod"}});
  for (const char* js : {"/usr/share/javascript", "/usr/lib/node_modules"}) sources.push_back({js, {".js", ".mjs"}});

  const fs::path part = into.string() + ".part";
  std::ofstream out(part, std::ios::binary | std::ios::trunc);
  std::uint64_t written = 0;
  bool full = false;
  for (const Source& source : sources) {
    if (full) break;
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(source.root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->is_regular_file(ec) && !it->is_symlink(ec) && wanted(it->path(), source)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      std::string text = read_whole(f);
      if (text.empty() || text.find('\0') != std::string::npos) continue;
      if (text.back() != '\n') text += '\n';
      if (written + text.size() > kRealTextCap) {
        full = true;
        break;
      }
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      written += text.size();
    }
  }
  out.close();
  fs::rename(part, into);
}

}  // namespace real_text_detail

// The file of this machine's real text, gathered on first use.
inline std::filesystem::path real_text_file() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / "ravlin-real-text";
  fs::create_directories(dir);
  const fs::path file = dir / "corpus.txt";
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    std::fprintf(stderr, "gathering %s ...\n", file.c_str());
    real_text_detail::gather(file);
  }
  return file;
}

// The first `bytes` of it (all of it when it is shorter).
inline std::string real_text(std::uint64_t bytes) {
  std::ifstream in(real_text_file(), std::ios::binary);
  std::string text(bytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(bytes));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace ravlin::bench
