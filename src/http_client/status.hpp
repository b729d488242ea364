#pragma once
// HTTP status texts as the log lines show them: "200 OK", "404 Not Found".

#include <string>
#include <string_view>

namespace ravlin::http_client {

// The standard reason phrase of a status code; empty for codes without one.
std::string_view reason_phrase(int status);

// The code, a blank and its reason phrase ("404 Not Found"); a code without a
// standard phrase shows as "599 <unknown status code>".
std::string status_text(int status);

}  // namespace ravlin::http_client
