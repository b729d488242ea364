// Round trips of a no-op procedure through the loopback bridge (token and
// origin checks, "handle_rpc", the frame, the reply envelope), eight clients
// at once on kept-alive connections, next to the same HTTP round trip on a
// bare cpp-httplib server that does nothing but answer.
//
// items_per_second is the number of round trips per second of all clients
// together.

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "orpc/frame.hpp"
#include "platform/bridge.hpp"

namespace {

using namespace ravlin;
namespace fs = std::filesystem;

constexpr int kClients = 8;
const std::string kNoopCall = R"({"request":{"path":"bench.noop","input":{}},"channel":"__CHANNEL__:1"})";

// One application with its bridge, made once for the whole run.
struct BridgeFixture {
  BridgeFixture() {
    root = fs::temp_directory_path() / ("ravlin-orpc-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    app.emplace(platform::AppHandle::create({.folders = platform::UserFolders::under(root)}));
    orpc::Router group;
    group.add("noop", orpc::procedure([](const orpc::OrpcCtx&) -> orpc::HandlerResult<void> { return {}; }));
    orpc::Router router;
    router.nest("bench", std::move(group));
    platform::BridgeOptions options;
    options.endpoint_file = root / "bridge.json";
    options.commands.emplace(
        "handle_rpc", orpc::handle_rpc_command(std::make_shared<const orpc::Router>(std::move(router)), app->weak()));
    auto started = platform::Bridge::start(*app, std::move(options));
    if (!started) throw std::runtime_error(started.error().full_message());
    bridge = *started;
  }
  ~BridgeFixture() {
    app->shutdown();
    fs::remove_all(root);
  }
  fs::path root;
  std::optional<platform::AppHandle> app;
  std::shared_ptr<platform::Bridge> bridge;
};

BridgeFixture& bridge_fixture() {
  static BridgeFixture fixture;
  return fixture;
}

// The reference: a bare server answering every POST at once.
struct PlainFixture {
  PlainFixture() {
    server.Post("/noop",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("null", "application/json"); });
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(1000);
    server.new_task_queue = [] { return new httplib::ThreadPool(kClients * 2); };
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  ~PlainFixture() {
    server.stop();
    thread.join();
  }
  httplib::Server server;
  int port = 0;
  std::thread thread;
};

PlainFixture& plain_fixture() {
  static PlainFixture fixture;
  return fixture;
}

httplib::Client client_for(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  return client;
}

void BM_BridgeNoopProcedure(benchmark::State& state) {
  auto& fixture = bridge_fixture();
  auto client = client_for(fixture.bridge->port());
  const httplib::Headers auth{{"Authorization", "Bearer " + fixture.bridge->token()}};
  for (auto _ : state) {
    auto res = client.Post("/invoke/handle_rpc", auth, kNoopCall, "application/json");
    if (!res || res->status != 200) {
      const std::string why = res ? std::to_string(res->status) + " " + res->body : httplib::to_string(res.error());
      state.SkipWithError(("the call failed: " + why).c_str());
      break;
    }
    benchmark::DoNotOptimize(res->body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BridgeNoopProcedure)->Threads(kClients)->UseRealTime()->MinTime(3.0);

void BM_PlainHttplibRoundTrip(benchmark::State& state) {
  auto& fixture = plain_fixture();
  auto client = client_for(fixture.port);
  for (auto _ : state) {
    auto res = client.Post("/noop", kNoopCall, "application/json");
    if (!res || res->status != 200) {
      const std::string why = res ? std::to_string(res->status) : httplib::to_string(res.error());
      state.SkipWithError(("the call failed: " + why).c_str());
      break;
    }
    benchmark::DoNotOptimize(res->body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainHttplibRoundTrip)->Threads(kClients)->UseRealTime()->MinTime(3.0);

}  // namespace
