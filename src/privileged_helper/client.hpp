#pragma once
// One blocking exchange with the root helper daemon.

#include <cstdint>
#include <filesystem>

#include "os/paths.hpp"
#include "privileged_helper/protocol.hpp"
#include "utils/error.hpp"

namespace ravlin::privileged_helper::client {

// Connects to the daemon's socket (giving up after the read timeout), waits
// for its turn (platform::await_turn) and writes the request as one JSON line
// (a 30 s time-out for each), then reads one line back within
// `read_timeout_seconds` and parses it. A daemon that answers in place of
// giving the turn has given its reply. A connection that fails is
// "failed to connect to <socket>" with the system's error as its cause; a
// blank line or a connection closed without one is "helper returned an empty
// response"; other write, read and parse errors are returned as they are.
// `socket` is the daemon's socket except in tests.
Result<protocol::HelperResponse> request_with_timeout(const protocol::HelperRequest& request,
                                                      std::uint64_t read_timeout_seconds,
                                                      const std::filesystem::path& socket = os::paths::kHelperSocket);

// Asks the daemon to activate a generation, waiting up to 1800 s for it.
Result<protocol::HelperResponse> activate_store_path(protocol::ActivateStorePathRequest request,
                                                     const std::filesystem::path& socket = os::paths::kHelperSocket);

// Carried by the error of a connection that could not be made: nobody
// listens at the socket (or it is gone), so nothing was asked and nothing
// runs. Every other failure leaves open whether the daemon acted.
struct ConnectFailure {};

bool is_connect_failure(const Error& error);

}  // namespace ravlin::privileged_helper::client
