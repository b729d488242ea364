// PLATFORM LAYER: the front end's transport (see bridge.hpp).
#include "platform/bridge.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "utils/files.hpp"
#include "utils/random.hpp"

namespace ravlin::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ravlin::platform::bridge";
constexpr std::size_t kTokenBytes = 32;
// An idle connection task waits this long for another connection.
constexpr std::chrono::seconds kIdleWorker{10};

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Compares without stopping at the first difference, so the time taken
// tells nothing about how much of a guess was right.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Serves connections on tasks of the application: a task per connection
// while fewer than the limit run, idle tasks taking the next connection.
class ConnectionQueue final : public httplib::TaskQueue {
 public:
  ConnectionQueue(WeakAppHandle app, std::size_t max_workers) : app_(std::move(app)), max_workers_(max_workers) {}

  void enqueue(std::function<void()> job) override {
    std::unique_lock lock(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && workers_ < max_workers_ && spawn_worker()) ++workers_;
    if (workers_ == 0) {
      // No task can be started (the application is shutting down): the
      // connection is served here, so its socket is still closed.
      auto now = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      now();
      return;
    }
    cv_.notify_one();
  }

  // Serves what is queued, then waits until every task has ended.
  void shutdown() override {
    std::unique_lock lock(mu_);
    closing_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return workers_ == 0; });
  }

 private:
  bool spawn_worker() {
    auto app = app_.lock();
    if (!app) return false;
    auto started = app->tasks().spawn("bridge-conn", [this](std::stop_token) { work(); });
    if (!started) logging::warn(kTarget, "[bridge] no task for a connection: {}", started.error());
    return started.has_value();
  }

  void work() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      const bool woken = cv_.wait_for(lock, kIdleWorker, [&] { return !jobs_.empty() || closing_; });
      --idle_;
      if (jobs_.empty()) {
        if (closing_ || !woken) break;
        continue;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
    --workers_;
    cv_.notify_all();
  }

  WeakAppHandle app_;
  const std::size_t max_workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  bool closing_ = false;
};

// One client of the event stream and the events held for it.
struct Subscriber {
  std::optional<std::string> window;  // only events to every window or to this one
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::shared_ptr<const std::string>> frames;
  std::size_t bytes = 0;
  std::uint64_t missed = 0;
};

// "id: 7\nevent: name\ndata: ...\n\n"; a payload with line breaks becomes
// several data lines, which the client joins again.
std::string event_frame(const Event& event) {
  std::string frame = fmt::format("id: {}\nevent: {}\n", event.sequence, event.name);
  std::string_view rest = event.payload;
  while (true) {
    const std::size_t end = rest.find_first_of("\r\n");
    frame += "data: ";
    frame += rest.substr(0, end);
    frame += '\n';
    if (end == std::string_view::npos) break;
    const std::size_t skip = rest.substr(end, 2) == "\r\n" ? 2 : 1;
    rest.remove_prefix(end + skip);
  }
  frame += '\n';
  return frame;
}

// Hands every event to the subscribers' queues; never waits for a reader.
class Subscribers final : public EventListener {
 public:
  Subscribers(std::size_t max_events, std::size_t max_bytes) : max_events_(max_events), max_bytes_(max_bytes) {}

  void add(const std::shared_ptr<Subscriber>& subscriber) {
    std::lock_guard lock(mu_);
    list_.push_back(subscriber);
  }
  void remove(const std::shared_ptr<Subscriber>& subscriber) {
    std::lock_guard lock(mu_);
    std::erase(list_, subscriber);
  }

  void on_event(const Event& event) override {
    std::lock_guard lock(mu_);
    if (list_.empty()) return;
    auto frame = std::make_shared<const std::string>(event_frame(event));
    for (const auto& subscriber : list_) {
      if (event.window && subscriber->window && *event.window != *subscriber->window) continue;
      std::lock_guard held(subscriber->mu);
      subscriber->frames.push_back(frame);
      subscriber->bytes += frame->size();
      while (subscriber->frames.size() > 1 &&
             (subscriber->frames.size() > max_events_ || subscriber->bytes > max_bytes_)) {
        subscriber->bytes -= subscriber->frames.front()->size();
        subscriber->frames.pop_front();
        ++subscriber->missed;
      }
      subscriber->cv.notify_one();
    }
  }

 private:
  const std::size_t max_events_;
  const std::size_t max_bytes_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Subscriber>> list_;
};

struct Refusal {
  int status;
  std::string reason;
};

}  // namespace

struct Bridge::Impl {
  WeakAppHandle app;
  BridgeOptions options;
  std::string token;
  int port = 0;
  std::vector<std::string> origins;
  httplib::Server server;
  std::shared_ptr<Subscribers> subscribers;
  std::uint64_t listener_id = 0;
  std::stop_source stopping;  // asks commands and event streams to end
  utils::TaskHandle listener;

  // Whether the server is serving, and whether it is to stop: a stop asked
  // for before the server runs must not be lost.
  std::mutex run_mu;
  bool stop_asked = false;
  bool listening = false;
  std::atomic<bool> listen_done = false;

  std::optional<Refusal> check(const httplib::Request& req) const;
  void serve_invoke(const httplib::Request& req, httplib::Response& res, const CommandTable& table,
                    std::string_view missing);
  void serve_events(const httplib::Request& req, httplib::Response& res);
  void listen_until_stopped(std::stop_token stop);
  void ask_to_stop();
  void remove_endpoint_file() const;
};

std::optional<Refusal> Bridge::Impl::check(const httplib::Request& req) const {
  if (req.get_header_value_count("Host") != 1) return Refusal{403, "host"};
  const std::string host = req.get_header_value("Host");
  if (host != fmt::format("127.0.0.1:{}", port) && host != fmt::format("localhost:{}", port)) {
    return Refusal{403, "host"};
  }
  const std::size_t origin_count = req.get_header_value_count("Origin");
  if (origin_count > 1) return Refusal{403, "origin"};
  if (origin_count == 1 && std::ranges::find(origins, req.get_header_value("Origin")) == origins.end()) {
    return Refusal{403, "origin"};
  }
  if (req.get_header_value_count("Authorization") == 0) return Refusal{401, "no token"};
  if (req.get_header_value_count("Authorization") > 1) return Refusal{403, "token"};
  constexpr std::string_view kScheme = "Bearer ";
  const std::string authorization = req.get_header_value("Authorization");
  if (!authorization.starts_with(kScheme) || !same_secret(std::string_view(authorization).substr(kScheme.size()), token)) {
    return Refusal{403, "token"};
  }
  return std::nullopt;
}

void Bridge::Impl::serve_invoke(const httplib::Request& req, httplib::Response& res, const CommandTable& table,
                                std::string_view missing) {
  const std::string command = req.matches[1];
  res.set_header("Cache-Control", "no-store");
  const auto it = table.find(command);
  if (it == table.end()) {
    res.status = 404;
    res.set_content(json_string(fmt::format("{} {} not found", missing, command)), "application/json");
    return;
  }
  const std::string_view args = req.body.empty() ? std::string_view("{}") : std::string_view(req.body);
  CommandResult result;
  try {
    result = it->second(args, stopping.get_token());
  } catch (const std::exception& e) {
    logging::error(kTarget, "[bridge] command {} failed with an exception: {}", command, e.what());
    result = std::unexpected(fmt::format("command {} failed", command));
  }
  if (result) {
    res.status = 200;
    res.set_content(std::move(*result), "application/json");
  } else {
    res.status = 500;
    res.set_content(json_string(result.error()), "application/json");
  }
}

void Bridge::Impl::serve_events(const httplib::Request& req, httplib::Response& res) {
  auto subscriber = std::make_shared<Subscriber>();
  if (req.has_param("window")) subscriber->window = req.get_param_value("window");
  // Registered before the answer starts: whatever is emitted once the
  // client sees the stream open reaches it.
  subscribers->add(subscriber);
  res.set_header("Cache-Control", "no-store");
  auto first = std::make_shared<bool>(true);
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, subscriber, first](std::size_t, httplib::DataSink& sink) {
        if (*first) {
          *first = false;
          static constexpr std::string_view kOpen = ": connected\n\n";
          return sink.write(kOpen.data(), kOpen.size());
        }
        std::deque<std::shared_ptr<const std::string>> batch;
        std::uint64_t missed = 0;
        {
          std::unique_lock lock(subscriber->mu);
          const auto stop = stopping.get_token();
          subscriber->cv.wait_for(lock, stop, options.heartbeat,
                                  [&] { return !subscriber->frames.empty() || subscriber->missed > 0; });
          if (stop.stop_requested()) return false;
          batch.swap(subscriber->frames);
          subscriber->bytes = 0;
          missed = std::exchange(subscriber->missed, 0);
        }
        std::string out;
        if (missed > 0) out += fmt::format("event: {}\ndata: {{\"missed\":{}}}\n\n", kLaggedEvent, missed);
        for (const auto& frame : batch) out += *frame;
        if (out.empty()) out = ": keep-alive\n\n";
        return sink.write(out.data(), out.size());
      },
      [this, subscriber](bool) { subscribers->remove(subscriber); });
}

void Bridge::Impl::listen_until_stopped(std::stop_token stop) {
  std::stop_callback on_stop(stop, [this] { ask_to_stop(); });
  bool serve = false;
  {
    std::lock_guard lock(run_mu);
    serve = !stop_asked;
    listening = serve;
  }
  if (serve && !server.listen_after_bind()) logging::error(kTarget, "[bridge] the server stopped with an error");
  listen_done = true;
  if (auto app_handle = app.lock()) app_handle->unlisten(listener_id);
  remove_endpoint_file();
  logging::info(kTarget, "[bridge] stopped");
}

void Bridge::Impl::ask_to_stop() {
  {
    std::lock_guard lock(run_mu);
    stop_asked = true;
    stopping.request_stop();
    if (!listening) return;
  }
  // The server may be between its start and its accept loop, where a stop
  // would go unnoticed: wait until it runs (or has ended).
  while (!server.is_running() && !listen_done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server.stop();
}

void Bridge::Impl::remove_endpoint_file() const {
  // Only our own file: a later launch may have written its own meanwhile.
  auto current = read_bridge_endpoint(options.endpoint_file);
  if (!current || current->token != token) return;
  std::error_code ec;
  fs::remove(options.endpoint_file, ec);
  if (ec) logging::warn(kTarget, "[bridge] could not remove {}: {}", options.endpoint_file.string(), ec.message());
}

Result<BridgeEndpoint> read_bridge_endpoint(const fs::path& file) {
  const std::string text = TRY(utils::read_file(file));
  try {
    const auto json = nlohmann::json::parse(text);
    return BridgeEndpoint{json.at("port").get<int>(), json.at("token").get<std::string>()};
  } catch (const std::exception& e) {
    return fail("the bridge endpoint file {} is unreadable: {}", file.string(), e.what());
  }
}

Result<std::shared_ptr<Bridge>> Bridge::start(const AppHandle& app, BridgeOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->app = app.weak();
  impl->options = std::move(options);
  impl->token = TRY_CTX(utils::random_hex(kTokenBytes), "failed to make the bridge token");
  Impl* self = impl.get();

  auto& server = impl->server;
  server.new_task_queue = [weak = app.weak(), max = std::max<std::size_t>(1, impl->options.max_connections)] {
    return new ConnectionQueue(weak, max);
  };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1000);
  server.set_keep_alive_timeout(impl->options.keep_alive.count());
  server.set_write_timeout(impl->options.write_timeout.count(), 0);
  server.set_payload_max_length(impl->options.max_body_bytes);
  server.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    auto refusal = self->check(req);
    if (!refusal) return httplib::Server::HandlerResponse::Unhandled;
    logging::warn(kTarget, "[bridge] refused {} {}: {}", req.method, req.path, refusal->reason);
    res.status = refusal->status;
    // The body of a refused request is never read: the connection ends.
    res.set_header("Connection", "close");
    res.set_content(json_string(refusal->status == 401 ? "missing token" : "forbidden"), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });
  server.Post(R"(/invoke/([^/]+))", [self](const httplib::Request& req, httplib::Response& res) {
    self->serve_invoke(req, res, self->options.commands, "Command");
  });
  server.Post(R"(/shell/([^/]+))", [self](const httplib::Request& req, httplib::Response& res) {
    self->serve_invoke(req, res, self->options.shell, "Shell action");
  });
  server.Get("/events", [self](const httplib::Request& req, httplib::Response& res) { self->serve_events(req, res); });

  impl->port = server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) return fail("failed to bind the bridge to a port on 127.0.0.1");
  impl->origins = impl->options.allowed_origins;
  impl->origins.push_back(fmt::format("http://127.0.0.1:{}", impl->port));
  impl->origins.push_back(fmt::format("http://localhost:{}", impl->port));

  const fs::path& file = impl->options.endpoint_file;
  if (file.has_parent_path()) TRY_VOID(utils::create_private_dirs(file.parent_path()));
  const std::string endpoint = nlohmann::json{{"port", impl->port}, {"token", impl->token}}.dump();
  TRY_VOID(with_context(utils::write_file_atomic(file, endpoint, 0600),
                        fmt::format("failed to write the bridge endpoint file {}", file.string())));

  impl->subscribers = std::make_shared<Subscribers>(std::max<std::size_t>(1, impl->options.max_queued_events),
                                                    impl->options.max_queued_bytes);
  impl->listener_id = app.listen(impl->subscribers);
  auto listener = app.tasks().spawn("bridge", [impl](std::stop_token stop) { impl->listen_until_stopped(stop); });
  if (!listener) {
    app.unlisten(impl->listener_id);
    impl->remove_endpoint_file();
    return fail(std::move(listener).error());
  }
  impl->listener = *listener;
  logging::info(kTarget, "[bridge] listening on 127.0.0.1:{}", impl->port);
  return std::shared_ptr<Bridge>(new Bridge(std::move(impl)));
}

Bridge::~Bridge() { stop(); }

int Bridge::port() const { return impl_->port; }
const std::string& Bridge::token() const { return impl_->token; }
std::string Bridge::origin() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

void Bridge::stop() {
  impl_->listener.request_stop();
  impl_->listener.join();
}

}  // namespace ravlin::platform
