/*
 * Turns each HTTP request into one run of git's CGI program and its output back into an HTTP
 * response. handle() checks the credentials, passes the request on in environment variables and
 * standard input, then splits the collected output into headers and body. LoopbackServer records
 * each request before handle() sees it, so basic_credentials() also covers attempts that got a
 * 401. http_ is the last member and is destroyed first, which ends the serving thread while the
 * root, user and password still exist.
 */
#include "testing/git_http_server.hpp"

#include <stdexcept>

#include "process/process.hpp"

namespace ravlin::testing {

namespace {

std::string git_exec_path() {
  process::Command cmd("git", {"--exec-path"});
  cmd.env = process::Environment{{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  auto out = process::run(cmd);
  if (!out || !out->status.success()) throw std::runtime_error("cannot find git's exec path");
  std::string path = out->stdout_text;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return path;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Collects six bits per character and emits a byte whenever eight are there. For "YTpi", the
// values 24 and 19 make 1555 in 12 bits; shifted right by 4 that is 97, 'a', with 4 bits left
// over, and the next two characters give ':' and 'b'. Padding ends the text; a character outside
// the alphabet empties the whole result.
std::string base64_decode(std::string_view in) {
  std::string out;
  int buffer = 0, bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const int v = base64_value(c);
    if (v < 0) return {};
    buffer = (buffer << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

std::string decode_basic_credentials(std::string_view header) {
  constexpr std::string_view kBasic = "Basic ";
  if (!header.starts_with(kBasic)) return {};
  return base64_decode(header.substr(kBasic.size()));
}

GitHttpServer::GitHttpServer(std::filesystem::path project_root, std::string user, std::string password)
    : root_(std::move(project_root)), user_(std::move(user)), password_(std::move(password)) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  // Smart HTTP needs both methods: GET for the list of refs, POST for the fetch or push itself.
  http_.get(R"(/(.*))", handler);
  http_.post(R"(/(.*))", handler);
}

void GitHttpServer::start() { http_.start(); }
void GitHttpServer::stop() { http_.stop(); }

std::string GitHttpServer::url(std::string_view repository) const { return http_.url("/" + std::string(repository)); }

std::vector<std::string> GitHttpServer::basic_credentials() const {
  std::vector<std::string> out;
  for (const auto& r : http_.requests()) out.push_back(decode_basic_credentials(r.header("Authorization")));
  return out;
}

std::size_t GitHttpServer::refused() const {
  std::size_t n = 0;
  for (const auto& c : basic_credentials()) {
    if (c != user_ + ":" + password_) ++n;
  }
  return n;
}

void GitHttpServer::handle(const httplib::Request& req, httplib::Response& res) {
  // An empty user serves everyone (a public repository).
  if (!user_.empty() && decode_basic_credentials(req.get_header_value("Authorization")) != user_ + ":" + password_) {
    res.status = 401;
    // The challenge tells the client which scheme to use; git commonly asks without credentials
    // first and sends them after this answer.
    res.set_header("WWW-Authenticate", "Basic realm=\"git\"");
    res.set_content("authentication required\n", "text/plain");
    return;
  }
  // Looked up once per process, by the first request that gets this far; if the lookup throws, the
  // next request tries again.
  static const std::string backend = git_exec_path() + "/git-http-backend";
  process::Command cmd(backend);
  process::Environment env;
  env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  env["GIT_PROJECT_ROOT"] = root_.string();
  // Without this the backend serves only repositories that contain a git-daemon-export-ok file.
  env["GIT_HTTP_EXPORT_ALL"] = "1";
  env["GIT_CONFIG_NOSYSTEM"] = "1";
  env["HOME"] = root_.string();
  env["REQUEST_METHOD"] = req.method;
  env["PATH_INFO"] = req.path;
  const auto q = req.target.find('?');
  // Taken from the raw target because CGI wants the query undecoded:
  // "/origin.git/info/refs?service=git-upload-pack" gives "service=git-upload-pack".
  env["QUERY_STRING"] = q == std::string::npos ? "" : req.target.substr(q + 1);
  env["CONTENT_TYPE"] = req.get_header_value("Content-Type");
  // Counted from the body that goes to standard input, as a chunked request has no length header.
  env["CONTENT_LENGTH"] = std::to_string(req.body.size());
  // By default the backend accepts pushes only when this is not empty, so a server without a user
  // is read-only unless a repository's configuration allows pushes.
  env["REMOTE_USER"] = user_;
  env["REMOTE_ADDR"] = "127.0.0.1";
  env["SERVER_PROTOCOL"] = "HTTP/1.1";
  // cpp-httplib has already undone any gzip encoding of the body.
  if (req.has_header("Git-Protocol")) env["GIT_PROTOCOL"] = req.get_header_value("Git-Protocol");
  cmd.env = env;
  cmd.stdin_data = req.body;
  cmd.timeout = std::chrono::seconds(60);
  auto out = process::run(cmd);
  if (!out) {
    res.status = 500;
    res.set_content(out.error().full_message(), "text/plain");
    return;
  }
  // CGI answer: header lines, an empty line, then the body.
  const std::string& text = out->stdout_text;
  std::size_t pos = 0;
  // Stands unless a "Status" line replaces it; "Status: 404 Not Found" gives 404.
  res.status = 200;
  std::string content_type = "application/octet-stream";
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    if (name == "Status") {
      res.status = std::stoi(value.substr(0, 3));
    } else if (name == "Content-Type") {
      content_type = value;
    } else {
      res.set_header(name.c_str(), value);
    }
  }
  // If the output ends inside the headers without a line feed, pos is one past the size, where
  // substr would throw; the test gives an empty body instead.
  res.set_content(pos < text.size() ? text.substr(pos) : std::string(), content_type.c_str());
}

}  // namespace ravlin::testing
