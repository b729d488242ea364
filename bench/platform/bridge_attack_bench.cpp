// The loopback bridge under hostile local clients. A well-behaved front end
// (the token, kept-alive connections, a fresh connection every 100 calls)
// calls a command that does nothing, first alone for 5 s, then for 30 s
// while 200 slow clients send request heads a byte at a time (each byte
// 100 ms after the last, reconnecting whenever the bridge closes them) and
// 20 clients send endless heads of tiny header lines as fast as the bridge
// takes them (reconnecting likewise).
//
// Counters:
//   quiet_calls_per_s    the front end's calls per second without the attack
//   attack_calls_per_s   the same during the attack
//   kept_share           attack_calls_per_s / quiet_calls_per_s (aim: >= 0.5)
//   slowest_call_ms      the slowest call during the attack, failed ones
//                        included (aim: < 100)
//   failed_calls         calls during the attack that got no answer or
//                        not 200 (aim: none)
//   rss_growth_mb        the process's resident memory at its highest during
//                        the attack, less before it (aim: < 50)
//   slow_connects, bomb_connects, bomb_mb   what the attackers managed

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/bridge.hpp"

namespace {

using namespace ravlin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSlowClients = 200;
constexpr int kBombClients = 20;
constexpr auto kQuiet = std::chrono::seconds(5);
constexpr auto kAttack = std::chrono::seconds(30);
constexpr auto kTrickle = std::chrono::milliseconds(100);

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits `d` unless the run is over first.
bool pause(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

struct Attack {
  std::atomic<std::uint64_t> slow_connects = 0;
  std::atomic<std::uint64_t> bomb_connects = 0;
  std::atomic<std::uint64_t> bomb_bytes = 0;
  std::vector<std::jthread> threads;

  void start(int port) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // The slow clients: one thread sends each of them its next byte.
    threads.emplace_back([this, port, host](std::stop_token stop) {
      const std::string head = "POST /invoke/noop HTTP/1.1\r\n" + host + "x-slow: " + std::string(100000, 'a');
      struct Slow {
        int fd = -1;
        std::size_t at = 0;
      };
      std::vector<Slow> slow(kSlowClients);
      while (!stop.stop_requested()) {
        for (auto& s : slow) {
          if (s.fd < 0) {
            s.fd = connect_to(port);
            s.at = 0;
            ++slow_connects;
            if (s.fd < 0) continue;
          }
          if (::send(s.fd, head.data() + s.at, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
            ::close(s.fd);
            s.fd = -1;
            continue;
          }
          s.at = (s.at + 1) % head.size();
        }
        if (!pause(stop, kTrickle)) break;
      }
      for (auto& s : slow)
        if (s.fd >= 0) ::close(s.fd);
    });
    // The header bombs: tiny header lines, as fast as they go.
    for (int i = 0; i < kBombClients; ++i) {
      threads.emplace_back([this, port, host](std::stop_token stop) {
        std::string lines;
        for (int k = 0; k < 8192; ++k) lines += "a:b\r\n";
        const std::string start = "GET /events HTTP/1.1\r\n" + host;
        while (!stop.stop_requested()) {
          const int fd = connect_to(port);
          ++bomb_connects;
          if (fd < 0) continue;
          timeval timeout{0, 200000};
          ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
          // What the attacker's own kernel copies is not the bridge's cost.
          int small = 64 * 1024;
          ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
          bool open = ::send(fd, start.data(), start.size(), MSG_NOSIGNAL) > 0;
          while (open && !stop.stop_requested()) {
            const ssize_t n = ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
            if (n > 0) bomb_bytes += static_cast<std::uint64_t>(n);
            open = n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
          }
          ::close(fd);
        }
      });
    }
  }
  void stop() {
    for (auto& t : threads) t.request_stop();
    threads.clear();
  }
};

struct Calls {
  std::uint64_t done = 0;
  std::uint64_t failed = 0;
  double slowest_ms = 0;
  double seconds = 0;
};

// The front end calling as fast as it is answered for `span`.
Calls front_end(int port, const std::string& token, std::chrono::seconds span, std::atomic<std::size_t>* peak_rss) {
  Calls calls;
  const httplib::Headers auth = {{"Authorization", "Bearer " + token}};
  std::unique_ptr<httplib::Client> client;
  const auto start = Clock::now();
  while (Clock::now() - start < span) {
    if (!client || calls.done % 100 == 0) {
      client = std::make_unique<httplib::Client>("127.0.0.1", port);
      client->set_keep_alive(true);
      client->set_tcp_nodelay(true);
      client->set_read_timeout(5, 0);
    }
    const auto t0 = Clock::now();
    auto res = client->Post("/invoke/noop", auth, "{}", "application/json");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // A failed call counts with the time it took too (up to the read
    // time-out).
    calls.slowest_ms = std::max(calls.slowest_ms, ms);
    if (!res || res->status != 200) {
      ++calls.failed;
      client.reset();
      continue;
    }
    ++calls.done;
    if (peak_rss && calls.done % 256 == 0) {
      const std::size_t now = resident_bytes();
      std::size_t seen = peak_rss->load();
      while (now > seen && !peak_rss->compare_exchange_weak(seen, now)) {
      }
    }
  }
  calls.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return calls;
}

void FrontEndUnderSlowAndHeaderBombClients(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / ("ravlin-bridge-attack-" + std::to_string(::getpid()));
  fs::create_directories(root);
  auto app = platform::AppHandle::create({.folders = platform::UserFolders::under(root)});
  platform::BridgeOptions options;
  options.endpoint_file = root / "bridge.json";
  options.commands.emplace(
      "noop", [](std::string_view, std::stop_token) -> platform::CommandResult { return std::string("null"); });
  auto started = platform::Bridge::start(app, std::move(options));
  if (!started) throw std::runtime_error(started.error().full_message());
  const auto bridge = *started;

  for (auto _ : state) {
    const Calls quiet = front_end(bridge->port(), bridge->token(), kQuiet, nullptr);
    const std::size_t rss_before = resident_bytes();
    std::atomic<std::size_t> peak = rss_before;
    Attack attack;
    attack.start(bridge->port());
    // A sampler of its own too, so memory is seen even if calls stall.
    std::jthread sampler([&](std::stop_token stop) {
      while (pause(stop, std::chrono::milliseconds(100))) {
        const std::size_t now = resident_bytes();
        std::size_t seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
      }
    });
    const Calls attacked = front_end(bridge->port(), bridge->token(), kAttack, &peak);
    attack.stop();
    sampler.request_stop();
    sampler.join();

    const double quiet_rate = static_cast<double>(quiet.done) / quiet.seconds;
    const double attack_rate = static_cast<double>(attacked.done) / attacked.seconds;
    state.counters["quiet_calls_per_s"] = quiet_rate;
    state.counters["attack_calls_per_s"] = attack_rate;
    state.counters["kept_share"] = attack_rate / quiet_rate;
    state.counters["slowest_call_ms"] = attacked.slowest_ms;
    state.counters["failed_calls"] = static_cast<double>(attacked.failed);
    state.counters["rss_growth_mb"] = static_cast<double>(peak.load() - rss_before) / (1024.0 * 1024.0);
    state.counters["slow_connects"] = static_cast<double>(attack.slow_connects.load());
    state.counters["bomb_connects"] = static_cast<double>(attack.bomb_connects.load());
    state.counters["bomb_mb"] = static_cast<double>(attack.bomb_bytes.load()) / (1024.0 * 1024.0);
  }
  app.shutdown();
  fs::remove_all(root);
}
BENCHMARK(FrontEndUnderSlowAndHeaderBombClients)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
