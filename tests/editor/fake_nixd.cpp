// A stand-in for `nixd --stdio` in tests. It records how it was started
// ($FAKE_NIXD_RECORD: arguments, working directory, PATH), reads framed
// messages from its input and answers each according to its body:
//
//   "exit"        exits at once, between messages
//   "no-length"   answers with a header part that has no Content-Length
//   "short"       announces 100 bytes, sends 3 and exits
//   "huge"        announces more bytes than a reader may accept
//   "linger"      leaves a process of another session behind that keeps the
//                 output open for 3 s, then echoes the body
//   "lf:<text>"   echoes the body with "\n" line ends and a Content-Type
//                 line before the length
//   anything else echoes the body with "\r\n" line ends
//
// Each message is also reported on standard error ("got N bytes").

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

bool read_byte(char& c) { return ::read(0, &c, 1) == 1; }

bool read_line(std::string& line) {
  line.clear();
  char c = 0;
  while (read_byte(c)) {
    if (c == '\n') return true;
    line.push_back(c);
  }
  return false;
}

// The next body, or false at the end of the input.
bool read_message(std::string& body) {
  std::size_t length = 0;
  std::string line;
  while (true) {
    if (!read_line(line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    if (line.rfind("Content-Length: ", 0) == 0) length = std::stoul(line.substr(16));
  }
  body.resize(length);
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::read(0, body.data() + got, length - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void write_text(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n <= 0) std::exit(3);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* record = std::getenv("FAKE_NIXD_RECORD")) {
    std::ofstream out(record);
    for (int i = 1; i < argc; ++i) out << "arg " << argv[i] << "\n";
    char cwd[4096];
    out << "cwd " << (getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") << "\n";
    const char* path = std::getenv("PATH");
    out << "path " << (path != nullptr ? path : "") << "\n";
    out << "pid " << getpid() << "\n";
  }
  std::string body;
  while (read_message(body)) {
    std::fprintf(stderr, "got %zu bytes\n", body.size());
    std::fflush(stderr);
    if (body == "exit") return 0;
    if (body == "no-length") {
      write_text("Content-Type: application/vscode-jsonrpc\r\n\r\n");
      continue;
    }
    if (body == "short") {
      write_text("Content-Length: 100\r\n\r\nabc");
      return 0;
    }
    if (body == "huge") {
      write_text("Content-Length: 99999999999\r\n\r\n");
      continue;
    }
    if (body == "linger") {
      // The answer comes once the lingering process has left the group.
      int ready[2];
      if (pipe(ready) != 0) return 4;
      if (fork() == 0) {
        setsid();
        (void)!write(ready[1], "x", 1);
        sleep(3);
        _exit(0);
      }
      char c = 0;
      (void)!read(ready[0], &c, 1);
      close(ready[0]);
      close(ready[1]);
    }
    if (body.rfind("lf:", 0) == 0) {
      write_text("Content-Type: application/vscode-jsonrpc\nContent-Length: " + std::to_string(body.size()) + "\n\n" +
                 body);
      continue;
    }
    write_text("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  return 0;
}
