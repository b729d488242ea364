/*
 * Sends HTTP requests through libcurl and lets the caller pull each response at its own pace.
 * ClientBuilder checks the settings and freezes them in a ClientCore, which copies of a Client and
 * their transfers share. Client::open logs the request, starts a Transfer, drives it until the
 * final response head is in, then logs the outcome and reports a span. The body moves only while
 * next_chunk() is called; send() builds on that to collect it up to a size limit. libcurl's header
 * and body callbacks run inside pump(), on the caller's thread, so a Transfer's fields need no
 * lock, while the cookie share does.
 */
#include "http_client/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <mutex>

#include "http_client/elapsed.hpp"
#include "http_client/log_url.hpp"
#include "http_client/status.hpp"
#include "logging/log.hpp"
#include "utils/panic.hpp"
#include "utils/text.hpp"

namespace ravlin::http_client {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// libcurl's global set-up has to come before its other use and is done once per process; build()
// calls this first, and concurrent first builds wait for each other here.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Header names must be tokens and values must not break the line, so nothing
// from a caller can add header lines of its own.
Result<void> check_header(std::string_view name, std::string_view value) {
  // The test for an empty name is needed because all_of holds for an empty range.
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return is_token_char(c); })) {
    return fail("invalid header name `{}`", utils::to_valid_utf8(name));
  }
  // Lines reach libcurl as C strings, so a NUL would silently cut the value short.
  if (value.find_first_of("\r\n", 0) != std::string_view::npos || value.find('\0') != std::string_view::npos) {
    return fail("invalid value for header `{}`", name);
  }
  return {};
}

std::mutex g_span_mu;
std::function<void(const HttpSpan&)> g_span_observer;

// Copies the observer under the lock and calls it outside, so an observer may itself call
// set_span_observer without a deadlock. One that is replaced at that moment can still receive this
// span.
void finish_span(const HttpSpan& span) {
  std::function<void(const HttpSpan&)> observer;
  {
    std::lock_guard lock(g_span_mu);
    observer = g_span_observer;
  }
  if (observer) observer(span);
}

struct UrlParts {
  std::string scheme, host, port;
};

// Splits a URL for the span attributes. A URL that libcurl cannot parse leaves all three parts
// empty instead of failing; an https URL without a port yields "443", because the scheme's default
// is asked for.
UrlParts url_parts(const std::string& url) {
  UrlParts parts;
  CURLU* u = curl_url();
  if (!u) return parts;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    auto take = [&](CURLUPart part, std::string& out, unsigned flags) {
      char* v = nullptr;
      if (curl_url_get(u, part, &v, flags) == CURLUE_OK && v) {
        out = v;
        curl_free(v);
      }
    };
    take(CURLUPART_SCHEME, parts.scheme, 0);
    take(CURLUPART_HOST, parts.host, 0);
    take(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT);
  }
  curl_url_cleanup(u);
  return parts;
}

}  // namespace

// The payload lets callers recognise this error and read the limit without parsing the message.
Error too_large(std::string_view what, std::size_t limit) {
  return Error(fmt::format("{} is larger than {} bytes", what, limit)).with_payload(TooLarge{limit});
}

// ---------------------------------------------------------------------------
// Headers and requests

void Headers::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : entries_)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// Repeated headers stay separate entries in the order they were added, which matters for
// Set-Cookie; get() sees only the first.
std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

Request Request::get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

Request Request::post(std::string url, std::string body, std::string content_type) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers.add("Content-Type", std::move(content_type));
  return r;
}

std::optional<std::string> HttpSpan::attribute(std::string_view key) const {
  for (const auto& [k, v] : attributes)
    if (k == key) return v;
  return std::nullopt;
}

// An empty function turns the reporting off, since finish_span tests the observer before the call.
void set_span_observer(std::function<void(const HttpSpan&)> observer) {
  std::lock_guard lock(g_span_mu);
  g_span_observer = std::move(observer);
}

// ---------------------------------------------------------------------------
// Logging layer

LoggingMiddleware::Started LoggingMiddleware::before(std::string_view method, std::string_view url) const {
  // Keeps the log form of the URL, so that failure() prints the same text as this line, and the
  // steady start time from which response() measures.
  Started s{std::string(method), url_for_log(url), clock_->steady_now()};
  logging::info(kLogTarget, "→ {} {}", s.method, s.url);
  return s;
}

// Called for any status, 404 and 500 included: failure() is for requests that got no usable
// response head. The time covers the wait for the head, not the reading of the body.
void LoggingMiddleware::response(const Started& started, int status) const {
  logging::info(kLogTarget, "← {} ({})", status_text(status), format_elapsed(started.start, *clock_));
}

void LoggingMiddleware::failure(const Started& started, const Error& error) const {
  logging::warn(kLogTarget, "✗ {} {} failed: {}", started.method, started.url, error);
}

// ---------------------------------------------------------------------------
// Client core and transfers

namespace detail {

// The settings of one built client, unchanged after build(). Each Transfer holds a shared pointer
// to it, so a response stream may outlive the Client it came from.
struct ClientCore {
  std::chrono::milliseconds connect_timeout{};
  std::optional<std::chrono::milliseconds> timeout;
  std::string user_agent;
  Headers default_headers;
  int max_redirects = 10;
  std::size_t stall_bytes_per_second = 0;
  std::chrono::seconds stall_window{0};  // zero: no stall limit
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // Not owned: the clock must outlive every client and transfer that uses this core.
  const utils::Clock* clock = nullptr;
  LoggingMiddleware logging;

  // Cookie jar shared by the client's transfers (null without a cookie store).
  CURLSH* share = nullptr;
  // One mutex for each kind of data libcurl can share, indexed by the curl_lock_data value it
  // passes to the lock functions.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  explicit ClientCore(const utils::Clock& c) : clock(&c), logging(c) {}
  // The share is released in the destructor's body, while `locks` still exists, because libcurl
  // may call the lock functions during the clean-up.
  ~ClientCore() {
    if (share) curl_share_cleanup(share);
  }
  // The share stores this object's address for its lock functions and is freed by it, so a copy
  // would break both.
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;
};

// The access mode is ignored: readers of the shared data exclude each other too, which is stricter
// than libcurl asks.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
  static_cast<ClientCore*>(userptr)->locks[static_cast<std::size_t>(data)].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* userptr) {
  static_cast<ClientCore*>(userptr)->locks[static_cast<std::size_t>(data)].unlock();
}

// One request: a curl easy handle driven by its own multi handle, so the
// caller pulls the response head and body at its own pace.
struct Transfer {
  std::shared_ptr<const ClientCore> core;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // libcurl does not copy this list, so it has to live until the easy handle is gone.
  curl_slist* header_list = nullptr;
  std::stop_token stop;
  // libcurl holds the address of this buffer and of the Transfer itself, so a Transfer stays
  // behind its unique_ptr and is not moved.
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  // Header block being received (redirects and interim responses have their own).
  int block_status = 0;
  Headers block_headers;
  bool block_has_location = false;

  bool head_done = false;
  int status = 0;
  Headers headers;
  std::string url;

  std::string buffer;  // body bytes not yet handed out
  // Set at the end of the transfer, on success, failure or stop. `buffer` may still hold bytes
  // then, and `result` tells how it ended.
  bool finished = false;
  CURLcode result = CURLE_OK;

  // Wakes the wait for the network when a stop is requested. Declared last:
  // it goes first, before the handles it wakes.
  std::unique_ptr<std::stop_callback<std::function<void()>>> wake_on_stop;

  // The order matters. Destroying the stop callback first waits for one running on another thread,
  // so it cannot wake a freed multi handle; the easy handle then leaves the multi handle before
  // either is freed, and the header list it refers to goes last. The null tests cover a transfer
  // abandoned half-way through start_transfer.
  ~Transfer() {
    wake_on_stop.reset();
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (header_list) curl_slist_free_all(header_list);
  }

  bool following_redirects() const { return core->max_redirects > 0; }

  // Fixes the head the caller will see; later header lines are ignored. The effective URL is the
  // one after redirects, and its string belongs to libcurl, so it is copied and not freed.
  void mark_head(int code, Headers h) {
    head_done = true;
    status = code;
    headers = std::move(h);
    char* effective = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) url = effective;
  }

  // libcurl passes one complete header line per call. Returning anything but the full length would
  // make it abort the transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    if (t->head_done) return len;  // trailers
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A status line opens a new block, so what an interim response or an earlier redirect left
    // behind is dropped.
    if (line.starts_with("HTTP/")) {
      t->block_headers = Headers{};
      t->block_has_location = false;
      t->block_status = 0;
      const std::size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        int code = 0;
        // Reads the digits after the first space: "HTTP/1.1 404 Not Found" gives 4, 40, 404 and
        // stops at the next space. Without digits the code stays 0 and the block counts as interim
        // below.
        for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
          code = code * 10 + (line[i] - '0');
        t->block_status = code;
      }
    } else if (line.empty()) {
      const int code = t->block_status;
      const bool interim = code < 200;
      // A blank line ends the block, but a redirect that libcurl will follow is not the final
      // head. A 302 with Location is skipped while redirects are on; without Location, or with a
      // limit of 0, it becomes the response. Past the limit libcurl ends the transfer with an
      // error, which wait_for_head returns.
      const bool redirect = (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) &&
                            t->block_has_location && t->following_redirects();
      if (!interim && !redirect) t->mark_head(code, std::move(t->block_headers));
    } else {
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        std::string value(utils::trim_unicode(line.substr(colon + 1)));
        if (iequals(name, "location")) t->block_has_location = true;
        t->block_headers.add(std::move(name), std::move(value));
      }
    }
    return len;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // Body bytes can only be handed out with a head, so if no block was accepted the status comes
    // from libcurl and the headers are those gathered so far.
    if (!t->head_done) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      t->mark_head(static_cast<int>(code), std::move(t->block_headers));
    }
    t->buffer.append(data, size * n);
    return size * n;
  }

  // pump() sets the aborted code itself when a stop is requested. For other codes libcurl's error
  // buffer is preferred, being more specific than the general text, but it can be empty.
  Error transfer_error() const {
    if (result == CURLE_ABORTED_BY_CALLBACK) return Error("request cancelled");
    const std::string detail = errbuf[0] ? std::string(errbuf.data()) : std::string(curl_easy_strerror(result));
    return Error(utils::to_valid_utf8(detail));
  }

  // Drives the transfer until `ready()` holds or it ends.
  Result<void> pump(const std::function<bool()>& ready) {
    // Nothing moves the transfer between calls of pump(). When the condition already holds or the
    // transfer has ended, no network work is done.
    while (!ready() && !finished) {
      // The stop is recorded as the transfer's result, so later calls report the cancellation
      // again instead of resuming.
      if (stop.stop_requested()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        finished = true;
        break;
      }
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return fail("{}", curl_multi_strerror(mc));
      int queued = 0;
      // The multi handle drives a single easy handle, so a DONE message can only be about this
      // transfer.
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      }
      // Leaves before the poll, so data that has just arrived is not held back by a wait of up to
      // 100 ms.
      if (ready() || finished) break;
      // Returns on socket activity, after 100 ms, or early when the stop callback wakes the
      // handle; the loop then tests for the stop.
      curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    return {};
  }

  Result<void> wait_for_head() {
    TRY_VOID(pump([this] { return head_done; }));
    // Checked even when the head is in: a transfer that breaks in the same round as its head
    // arrived fails here, while a later break is reported by next_chunk().
    if (finished && result != CURLE_OK) return fail(transfer_error());
    if (!head_done) {
      // Ended cleanly without a header block we recognised (should not happen).
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      mark_head(static_cast<int>(code), std::move(block_headers));
    }
    return {};
  }

  // Buffered bytes come first, including those that arrived along with the head, then the error,
  // then an empty optional for the end. Data received before a failure is thus still delivered,
  // and a chunk is never empty.
  Result<std::optional<std::string>> next_chunk() {
    TRY_VOID(pump([this] { return !buffer.empty(); }));
    if (!buffer.empty()) return std::optional<std::string>(std::exchange(buffer, {}));
    if (result != CURLE_OK) return fail(transfer_error());
    return std::optional<std::string>{};
  }
};

}  // namespace detail

using detail::ClientCore;
using detail::Transfer;

ResponseStream::ResponseStream(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
// Moving a stream moves only the pointer, so the addresses libcurl holds stay valid. A moved-from
// stream has no transfer, and its accessors must not be called.
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

int ResponseStream::status() const { return transfer_->status; }
const Headers& ResponseStream::headers() const { return transfer_->headers; }
const std::string& ResponseStream::url() const { return transfer_->url; }
Result<std::optional<std::string>> ResponseStream::next_chunk() { return transfer_->next_chunk(); }

Result<std::string> ResponseStream::read_to_string() {
  const std::size_t limit = transfer_->core->max_body_bytes;
  // A body that says beforehand it is too long is not read at all.
  if (auto length = headers().get("content-length")) {
    std::uint64_t declared = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
    // Counts only when the whole value is a number that fits; otherwise, as with a missing header,
    // the running check below decides.
    if (ec == std::errc() && end == length->data() + length->size() && declared > limit) {
      return fail(too_large("the response body", limit));
    }
  }
  std::string out;
  for (;;) {
    auto chunk = TRY(next_chunk());
    if (!chunk) return out;
    // `out` never exceeds the limit, so the subtraction cannot wrap, whereas adding the sizes
    // could. With a limit of 10 and 8 bytes read, a chunk of 2 still fits and one of 3 fails.
    if (chunk->size() > limit - out.size()) return fail(too_large("the response body", limit));
    out += *chunk;
  }
}

// ---------------------------------------------------------------------------
// Builder

ClientBuilder& ClientBuilder::connect_timeout(std::chrono::milliseconds t) {
  // The setters only store their values; build() checks them, so their order does not matter and
  // mistakes surface there.
  connect_timeout_ = t;
  return *this;
}
ClientBuilder& ClientBuilder::timeout(std::chrono::milliseconds t) {
  timeout_ = t;
  return *this;
}
ClientBuilder& ClientBuilder::user_agent(std::string ua) {
  user_agent_ = std::move(ua);
  return *this;
}
ClientBuilder& ClientBuilder::default_header(std::string name, std::string value) {
  // A repeated name adds another header and does not replace the earlier one.
  default_headers_.add(std::move(name), std::move(value));
  return *this;
}
ClientBuilder& ClientBuilder::cookie_store(bool on) {
  cookie_store_ = on;
  return *this;
}
ClientBuilder& ClientBuilder::max_redirects(int n) {
  max_redirects_ = n;
  return *this;
}
ClientBuilder& ClientBuilder::stall_limit(std::size_t bytes_per_second, std::chrono::seconds window) {
  stall_bytes_per_second_ = bytes_per_second;
  stall_window_ = window;
  return *this;
}
ClientBuilder& ClientBuilder::max_body_bytes(std::size_t bytes) {
  // Bounds read_to_string() and so send(); a caller that pulls chunks itself has to keep its own
  // limit.
  max_body_bytes_ = bytes;
  return *this;
}
ClientBuilder& ClientBuilder::clock(const utils::Clock& clock) {
  clock_ = &clock;
  return *this;
}

// Leaves the builder unchanged, so it can build several clients, each with its own core and cookie
// jar.
Result<Client> ClientBuilder::build() const {
  ensure_curl_initialised();
  // libcurl reads a zero time-out as "use the default" or "no limit", so zero is refused here.
  if (connect_timeout_ <= std::chrono::milliseconds::zero()) return fail("the connect time-out must be positive");
  if (timeout_ && *timeout_ <= std::chrono::milliseconds::zero()) return fail("the time-out must be positive");
  if (max_redirects_ < 0) return fail("the redirect limit must not be negative");
  if (stall_window_ < std::chrono::seconds::zero()) return fail("the stall window must not be negative");
  // The user agent is set through its own option and not as a header line, so check_header does
  // not see it.
  if (user_agent_.find_first_of("\r\n") != std::string::npos) return fail("invalid user agent");
  for (const auto& [name, value] : default_headers_.entries()) TRY_VOID(check_header(name, value));

  auto core = std::make_shared<ClientCore>(*clock_);
  core->connect_timeout = connect_timeout_;
  core->timeout = timeout_;
  core->user_agent = user_agent_;
  core->default_headers = default_headers_;
  core->max_redirects = max_redirects_;
  core->stall_bytes_per_second = stall_bytes_per_second_;
  core->stall_window = stall_window_;
  core->max_body_bytes = max_body_bytes_;
  if (cookie_store_) {
    core->share = curl_share_init();
    if (!core->share) return fail("cannot create the cookie store");
    // Transfers on several threads may use the jar at once, so the lock functions are set before
    // any handle uses the share. The core's address stays the same when its shared pointer moves
    // into the Client.
    curl_share_setopt(core->share, CURLSHOPT_LOCKFUNC, detail::share_lock);
    curl_share_setopt(core->share, CURLSHOPT_UNLOCKFUNC, detail::share_unlock);
    curl_share_setopt(core->share, CURLSHOPT_USERDATA, core.get());
    // Only cookies are shared. Connections belong to each transfer's own multi handle and are not
    // reused between requests.
    if (curl_share_setopt(core->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK) {
      return fail("cannot create the cookie store");
    }
  }
  return Client(std::move(core));
}

// ---------------------------------------------------------------------------
// Client

namespace {

// Prepares a transfer without sending anything; the first pump() does that. libcurl copies the
// strings and the body, so `request` need not outlive the call, and an early return frees the
// handles through the Transfer's destructor.
Result<std::unique_ptr<Transfer>> start_transfer(const std::shared_ptr<const ClientCore>& core, Request& request) {
  for (const auto& [name, value] : request.headers.entries()) TRY_VOID(check_header(name, value));
  if (request.method.empty() ||
      !std::all_of(request.method.begin(), request.method.end(), [](unsigned char c) { return is_token_char(c); })) {
    return fail("invalid method `{}`", utils::to_valid_utf8(request.method));
  }

  auto t = std::make_unique<Transfer>();
  t->core = core;
  t->stop = request.stop;
  t->multi = curl_multi_init();
  t->easy = curl_easy_init();
  if (!t->multi || !t->easy) return fail("cannot start an HTTP transfer");
  if (t->stop.stop_possible()) {
    // Captures only the multi handle. If the stop was already requested the callback runs right
    // here, which is why the handle has to exist first; pump() then sees the stop itself.
    t->wake_on_stop = std::make_unique<std::stop_callback<std::function<void()>>>(
        t->stop, std::function<void()>([multi = t->multi] { curl_multi_wakeup(multi); }));
  }
  CURL* e = t->easy;

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf.data());
  // Keeps libcurl from using signals for time-outs, which do not suit a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Holds for redirect targets as well, so a server cannot send the client on to a file: or ftp:
  // URL.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(core->connect_timeout.count()));
  // The request's own time-out replaces the client's. It spans the whole transfer, including the
  // time the caller takes to read the body. A value of 0 ms becomes 1, since 0 would mean no
  // limit.
  if (auto timeout = request.timeout ? request.timeout : core->timeout) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, timeout->count())));
  }
  // Ends a transfer that stays below the rate for the whole window. A rate of 0 is raised to 1
  // byte per second, because 0 would switch the check off.
  if (core->stall_window > std::chrono::seconds::zero()) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT,
                     static_cast<long>(std::max<std::size_t>(1, core->stall_bytes_per_second)));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(core->stall_window.count()));
  }
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, core->max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(core->max_redirects));
  // Without this, a proxy's reply to CONNECT would reach on_header, and its 200 would be taken for
  // the server's response head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (!core->user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, core->user_agent.c_str());
  // Cookies from one response go out with later requests of the same client, although each request
  // has its own easy handle.
  if (core->share) {
    curl_easy_setopt(e, CURLOPT_SHARE, core->share);
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
  }

  // The request's headers follow the defaults; one with the same name is added beside the default,
  // not in its place.
  Headers all = core->default_headers;
  for (const auto& [k, v] : request.headers.entries()) all.add(k, v);
  auto add_line = [&](const std::string& line) { t->header_list = curl_slist_append(t->header_list, line.c_str()); };
  // libcurl takes "Name:" without a value as an order to drop the header, so an empty value is
  // written "Name;", which sends the header empty.
  for (const auto& [k, v] : all.entries()) add_line(v.empty() ? k + ";" : k + ": " + v);
  // curl would add a form content type and "Expect: 100-continue" of its own.
  if (request.body && !all.get("content-type")) add_line("Content-Type:");
  // A name with nothing after the colon removes the header libcurl would add.
  if (request.body) add_line("Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  // A GET with a body falls to the last branch, where the body is set as for a POST and the method
  // name is put back to GET.
  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Tells libcurl not to wait for a body, which a HEAD response lacks even when it states a
    // length. A body given with the request is not sent.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // PUT with a body becomes a POST transfer under another name; DELETE without one is a plain
    // request with only the name changed. A POST without a body still sends an empty one.
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body || request.method == "POST") {
      const std::string& body = request.body ? *request.body : std::string();
      // The size has to be set before the copy: it tells libcurl how many bytes to take, so a body
      // with NUL bytes is not cut at the first.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
  }
  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) return fail("cannot start an HTTP transfer");
  return t;
}

}  // namespace

Result<ResponseStream> Client::open(Request request) const {
  HttpSpan span;
  const UrlParts parts = url_parts(request.url);
  span.attributes = {{"http.request.method", request.method},
                     {"url.scheme", parts.scheme},
                     {"server.address", parts.host},
                     {"server.port", parts.port},
                     {"otel.kind", "client"},
                     {"otel.name", request.method}};
  const auto ua = request.headers.get("user-agent");
  if (ua || !core_->user_agent.empty())
    span.attributes.emplace_back("user_agent.original", ua ? *ua : core_->user_agent);

  const auto started = core_->logging.before(request.method, request.url);
  // Runs in a lambda so that a failing TRY leaves only the lambda, and the log line and span below
  // are made for failures too, including requests refused before anything was sent.
  auto outcome = [&]() -> Result<ResponseStream> {
    auto transfer = TRY(start_transfer(core_, request));
    TRY_VOID(transfer->wait_for_head());
    return ResponseStream(std::move(transfer));
  }();
  if (outcome) {
    core_->logging.response(started, outcome->status());
    span.attributes.emplace_back("http.response.status_code", std::to_string(outcome->status()));
  } else {
    core_->logging.failure(started, outcome.error());
    span.attributes.emplace_back("error.message", outcome.error().message());
    span.attributes.emplace_back("error.cause_chain", outcome.error().full_message());
  }
  // The span ends with the response head; an error while the body is read later reaches only the
  // caller.
  finish_span(span);
  return outcome;
}

// Fails as a whole when the body breaks off or is too large, even though open() has already logged
// the status. The handles are freed on return, so the head is copied out first.
Result<Response> Client::send(Request request) const {
  auto stream = TRY(open(std::move(request)));
  Response response;
  response.status = stream.status();
  response.headers = stream.headers();
  response.url = stream.url();
  response.body = TRY(stream.read_to_string());
  return response;
}

// Runs on a thread of its own with a copy of the client that shares the core. The future's
// destructor waits for the request, so dropping the future at once makes the call block; the
// request's stop token can end it early.
std::future<Result<Response>> Client::send_async(Request request) const {
  return std::async(std::launch::async, [client = *this, request = std::move(request)]() mutable {
    return client.send(std::move(request));
  });
}

Client logged() { return logged_with_builder(ClientBuilder{}); }

// For settings that are known to be valid: a refused build panics here, so callers that must
// handle the error use build() themselves.
Client logged_with_builder(const ClientBuilder& builder) {
  auto client = builder.build();
  if (!client) panic(fmt::format("failed to build logged HTTP client: {}", client.error().full_message()));
  return std::move(*client);
}

}  // namespace ravlin::http_client
