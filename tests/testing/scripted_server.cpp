/*
 * One POST handler takes the next reply under the mutex, then sends it outside the lock, either
 * whole or through a chunked provider.
 */
#include "testing/scripted_server.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

namespace ravlin::testing {

ScriptedServer::ScriptedServer(const std::string& path, std::vector<ScriptedReply> script)
    : script_(std::move(script)) {
  // Keeps the script non-empty, since size() - 1 below would wrap around at zero.
  if (script_.empty()) script_.push_back(ScriptedReply{});
  server_.post(path, [this](const httplib::Request&, httplib::Response& res) {
    ScriptedReply reply;
    {
      std::lock_guard lock(mu_);
      // With two replies, successive requests take indexes 0, 1, 1 and so on.
      reply = script_[std::min(served_, script_.size() - 1)];
      ++served_;
    }
    res.status = reply.status;
    if (reply.pieces.empty()) {
      res.set_content(reply.body, reply.content_type);
      return;
    }
    // Shared with the provider, which runs after this handler has returned and its local reply is
    // gone.
    auto pieces = std::make_shared<std::vector<std::string>>(std::move(reply.pieces));
    res.set_chunked_content_provider(reply.content_type, [pieces](std::size_t, httplib::DataSink& sink) {
      for (const auto& piece : *pieces) {
        if (!sink.write(piece.data(), piece.size())) return false;
        // Apart in time, so that the client reads them as separate pieces.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      sink.done();
      return true;
    });
  });
  server_.start();
}

}  // namespace ravlin::testing
