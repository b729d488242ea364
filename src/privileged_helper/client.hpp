#pragma once
// One blocking exchange with the root helper daemon.

#include <cstdint>
#include <filesystem>

#include "os/paths.hpp"
#include "privileged_helper/protocol.hpp"
#include "utils/error.hpp"

namespace ravlin::privileged_helper::client {

// Connects to the daemon's socket, waits for its turn (platform::await_turn),
// writes the request as one JSON line and reads one line back, all of it
// within `read_timeout_seconds` (the wait for the turn and the write also
// within 30 s each), and parses it. A daemon that answers in place of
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
