#pragma once
// Input transcoding of the search command. Without a chosen encoding a
// byte-order mark selects UTF-8 (mark removed) or UTF-16 (decoded to UTF-8);
// other input passes through untouched. A chosen encoding (a WHATWG label
// such as "utf-16le", "latin1" or "sjis") decodes everything to UTF-8, a
// byte-order mark still taking precedence. Undecodable input becomes U+FFFD.

#include <memory>
#include <string>
#include <string_view>

#include "tovik/ctx/streams.hpp"
#include "utils/error.hpp"

namespace ravlin::tovik::grep {

struct EncodingSetting {
  enum class Mode {
    Auto,    // byte-order-mark sniffing, otherwise raw bytes
    None,    // raw bytes, no sniffing
    Forced,  // decode with `iconv_name` (empty: UTF-8, passed through)
  };
  Mode mode = Mode::Auto;
  std::string iconv_name;
};

// "auto", "none", or an encoding label; an unknown label is the error
// "unknown encoding: <label>".
Result<EncodingSetting> encoding_from_label(std::string_view label);

// Wraps a source with the transcoding the setting asks for.
std::unique_ptr<ctx::InputStream> decoding_source(ctx::InputStream& inner, const EncodingSetting& setting);

}  // namespace ravlin::tovik::grep
