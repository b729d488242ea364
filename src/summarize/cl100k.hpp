#pragma once
// The cl100k_base byte-pair encoding: text is split into pieces (words with
// their leading space, runs of up to three digits, runs of punctuation,
// runs of white space) and each piece is merged from single bytes by
// repeatedly joining the adjacent pair with the lowest rank in the table.
// The ranks are the published cl100k_base table, compiled into the program
// from the npm package that ships it (js-tiktoken).
//
// The split follows the encoding's pattern exactly:
//   (?i:'s|'t|'re|'ve|'m|'ll|'d) | [^\r\n\p{L}\p{N}]?\p{L}+ | \p{N}{1,3}
//   | ?[^\s\p{L}\p{N}]+[\r\n]* | \s*[\r\n]+ | \s+(?!\S) | \s+
// with \s the Unicode White_Space property. It is written by hand, so that
// its cost stays linear on any input (a long run of white space makes a
// backtracking engine give up); the letter and number classes come from
// PCRE2's Unicode tables. A byte that is not part of valid UTF-8 counts as
// punctuation.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace ravlin::summarize::cl100k {

class Encoder {
 public:
  // Reads the rank data: a JSON object (optionally wrapped in a JavaScript
  // module, "export default {...};") with "bpe_ranks" (lines of "<name>
  // <first rank> <base64 token> <base64 token> ...", the tokens taking
  // consecutive ranks) and "special_tokens" (text to rank). Fails on data
  // that does not read, on a token given twice, or when a byte has no rank.
  static Result<std::unique_ptr<Encoder>> from_rank_data(std::string_view data);

  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // The token ranks of the text; the special-token texts ("<|endoftext|>"
  // and the others the data names) become their special tokens.
  std::vector<std::uint32_t> encode(std::string_view text) const;
  // The same, with special-token texts encoded like any other text.
  std::vector<std::uint32_t> encode_ordinary(std::string_view text) const;
  // The number of tokens `encode` gives, without building the list.
  std::size_t count(std::string_view text) const;

  // The pieces the split makes of a text, in order (special tokens are not
  // looked for).
  std::vector<std::string_view> split(std::string_view text) const;

  std::size_t rank_count() const;

 private:
  struct Impl;
  explicit Encoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The encoder of the compiled-in ranks, built on first use (other threads
// wait for it) and shared read-only for the life of the process; null when
// it could not be built (logged once), and then for good.
const Encoder* shared();

}  // namespace ravlin::summarize::cl100k
