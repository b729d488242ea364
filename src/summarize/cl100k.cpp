#include "summarize/cl100k.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <openssl/evp.h>
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <queue>
#include <unordered_map>

#include "embedded/cl100k_base_ranks.hpp"
#include "logging/log.hpp"
#include "utils/lines.hpp"
#include "utils/text.hpp"
#include "wire/json.hpp"

namespace ravlin::summarize::cl100k {

namespace {

constexpr std::string_view kTarget = "ravlin::summarize::cl100k";
constexpr std::uint32_t kNoRank = std::numeric_limits<std::uint32_t>::max();
constexpr char32_t kMaxCodePoint = 0x10FFFF;
// Letters and numbers are assigned in planes 0 to 3 only (planes 4 to 13 are
// unassigned, 14 holds format and mark characters, 15 and 16 private use),
// and so is every white-space character.
constexpr char32_t kLastClassified = 0x3FFFF;

// ---------------------------------------------------------------------------
// Character classes of the split.

enum Class : std::uint8_t { kOther = 0, kLetter = 1, kNumber = 2, kSpace = 3 };

// Every code point's class, from PCRE2's \p{L} and \p{N} and the White_Space
// property.
class ClassTable {
 public:
  static Result<ClassTable> build() {
    ClassTable table;
    table.classes_.assign(static_cast<std::size_t>(kLastClassified) + 1, kOther);
    for (char32_t c = 0; c <= 0x3000; ++c) {
      if (utils::is_unicode_whitespace(c)) table.classes_[c] = kSpace;
    }
    // All scalar values in order, as one UTF-8 text; every run a property
    // pattern matches is a range of code points.
    std::string all;
    all.reserve(1'100'000);
    for (char32_t c = 0; c <= kLastClassified; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      utils::append_utf8(all, c);
    }
    TRY_VOID(table.mark(all, R"(\p{L}+)", kLetter));
    TRY_VOID(table.mark(all, R"(\p{N}+)", kNumber));
    return table;
  }

  Class of(char32_t c) const { return c <= kLastClassified ? static_cast<Class>(classes_[c]) : kOther; }

 private:
  Result<void> mark(const std::string& all, const char* pattern, Class cls) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF, &error,
                                     &offset, nullptr);
    if (!code) return fail("cannot compile the character class {}", pattern);
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
    PCRE2_SIZE pos = 0;
    int rc = 0;
    while (pos < all.size()) {
      rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(all.data()), all.size(), pos, PCRE2_NO_UTF_CHECK, data,
                       nullptr);
      if (rc < 0) break;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
      for (std::size_t i = ov[0]; i < ov[1];) {
        char32_t c = 0;
        const std::size_t len = utils::decode_utf8(all, i, c);
        classes_[c] = cls;
        i += len;
      }
      pos = ov[1];
    }
    pcre2_match_data_free(data);
    pcre2_code_free(code);
    if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) return fail("cannot apply the character class {}: error {}", pattern, rc);
    return {};
  }

  std::vector<std::uint8_t> classes_;
};

// ---------------------------------------------------------------------------
// Rank lookup: open addressing over the token bytes kept in one arena.

std::uint64_t hash_bytes(const char* p, std::size_t n) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xff51afd7ed558ccdull);
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    h = (h ^ v) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
    p += 8;
    n -= 8;
  }
  std::uint64_t v = 0;
  std::memcpy(&v, p, n);
  h = (h ^ v) * 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 29;
  return h;
}

class RankTable {
 public:
  // False when the token is already present.
  bool insert(std::string_view token, std::uint32_t rank) {
    if (find_hashed(token.data(), token.size()) != kNoRank) return false;
    if ((count_ + 1) * 2 > slots_.size()) grow();
    place(static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(token.size()), rank,
          hash_bytes(token.data(), token.size()));
    arena_.append(token);
    ++count_;
    longest_ = std::max(longest_, token.size());
    return true;
  }

  // Single bytes and byte pairs (every first merge) come from direct tables.
  void index_short_tokens() {
    for (int a = 0; a < 256; ++a) {
      const char one = static_cast<char>(a);
      bytes_[a] = find_hashed(&one, 1);
      for (int b = 0; b < 256; ++b) {
        const char two[2] = {static_cast<char>(a), static_cast<char>(b)};
        pairs_[a * 256 + b] = find_hashed(two, 2);
      }
    }
  }

  std::uint32_t find(const char* p, std::size_t n) const {
    if (n == 2) return pairs_[static_cast<unsigned char>(p[0]) * 256 + static_cast<unsigned char>(p[1])];
    if (n == 1) return bytes_[static_cast<unsigned char>(p[0])];
    return find_hashed(p, n);
  }

  std::uint32_t find_hashed(const char* p, std::size_t n) const {
    if (slots_.empty() || n > longest_) return kNoRank;
    const std::uint64_t h = hash_bytes(p, n);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.rank == kNoRank) return kNoRank;
      if (s.tag == tag && s.len == n && std::memcmp(arena_.data() + s.offset, p, n) == 0) return s.rank;
    }
  }

  std::size_t size() const { return count_; }

 private:
  struct Slot {
    std::uint32_t rank = kNoRank;
    std::uint32_t tag = 0;
    std::uint32_t offset = 0;
    std::uint32_t len = 0;
  };

  void place(std::uint32_t offset, std::uint32_t len, std::uint32_t rank, std::uint64_t h) {
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].rank == kNoRank) {
        slots_[i] = Slot{rank, static_cast<std::uint32_t>(h >> 32), offset, len};
        return;
      }
    }
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(1024, old.size() * 2), Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.rank != kNoRank) place(s.offset, s.len, s.rank, hash_bytes(arena_.data() + s.offset, s.len));
    }
  }

  std::string arena_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
  std::size_t longest_ = 0;
  std::vector<std::uint32_t> pairs_ = std::vector<std::uint32_t>(65536, kNoRank);
  std::array<std::uint32_t, 256> bytes_{};
};

Result<std::string> decode_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return fail("bad base64 token {}", text);
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return fail("bad base64 token {}", text);
  std::size_t size = static_cast<std::size_t>(n);
  if (text.ends_with("==")) {
    size -= 2;
  } else if (text.ends_with('=')) {
    size -= 1;
  }
  out.resize(size);
  return out;
}

// The JSON object of the data, with or without its module wrapper.
std::string_view json_object_of(std::string_view data) {
  const std::size_t open = data.find('{');
  const std::size_t close = data.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  return data.substr(open, close - open + 1);
}

}  // namespace

// ---------------------------------------------------------------------------

struct Encoder::Impl {
  ClassTable classes;
  RankTable ranks;
  std::vector<std::pair<std::string, std::uint32_t>> specials;

  // One character: its class, and its length in bytes (an invalid byte is
  // one byte of punctuation).
  struct Char {
    Class cls;
    char32_t cp;
    std::uint32_t len;
  };

  static constexpr std::array<std::uint8_t, 128> kAsciiClasses = [] {
    std::array<std::uint8_t, 128> t{};
    for (int c = 0; c < 128; ++c) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        t[c] = kLetter;
      } else if (c >= '0' && c <= '9') {
        t[c] = kNumber;
      } else if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
        t[c] = kSpace;
      } else {
        t[c] = kOther;
      }
    }
    return t;
  }();

  [[gnu::always_inline]] Char at(std::string_view text, std::size_t i) const {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) [[likely]]
      return {static_cast<Class>(kAsciiClasses[byte]), byte, 1};
    return at_non_ascii(text, i);
  }

  [[gnu::noinline]] Char at_non_ascii(std::string_view text, std::size_t i) const {
    char32_t cp = 0;
    const std::size_t len = utils::decode_utf8(text, i, cp);
    if (len == 0) return {kOther, 0xFFFD, 1};
    return {classes.of(cp), cp, static_cast<std::uint32_t>(len)};
  }

  std::size_t run_of(std::string_view text, std::size_t i, Class cls) const {
    while (i < text.size()) {
      const Char c = at(text, i);
      if (c.cls != cls) break;
      i += c.len;
    }
    return i;
  }

  // Punctuation run, then any line breaks.
  std::size_t other_then_breaks(std::string_view text, std::size_t i) const {
    i = run_of(text, i, kOther);
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
    return i;
  }

  static bool is_fold_of(char32_t c, char lower) {
    if (c == static_cast<char32_t>(lower) || c == static_cast<char32_t>(lower - 'a' + 'A')) return true;
    return lower == 's' && c == 0x017F;  // LATIN SMALL LETTER LONG S folds to s
  }

  // The end of the piece that starts at `i` (< size).
  std::size_t piece_end(std::string_view text, std::size_t i) const {
    const std::size_t n = text.size();
    const Char c = at(text, i);

    // 's 't 're 've 'm 'll 'd, in any case.
    if (c.cp == '\'' && i + 1 < n) {
      const Char d = at(text, i + 1);
      const std::size_t after = i + 1 + d.len;
      if (is_fold_of(d.cp, 's') || is_fold_of(d.cp, 't') || is_fold_of(d.cp, 'm') || is_fold_of(d.cp, 'd')) {
        return after;
      }
      if ((is_fold_of(d.cp, 'r') || is_fold_of(d.cp, 'v')) && after < n && is_fold_of(at(text, after).cp, 'e')) {
        return after + 1;
      }
      if (is_fold_of(d.cp, 'l') && after < n && is_fold_of(at(text, after).cp, 'l')) return after + 1;
    }
    // Letters, after at most one character that is neither a line break, a
    // letter nor a number.
    if (c.cls == kLetter) return run_of(text, i + c.len, kLetter);
    if (c.cls != kNumber && c.cp != '\r' && c.cp != '\n' && i + c.len < n && at(text, i + c.len).cls == kLetter) {
      return run_of(text, i + c.len, kLetter);
    }
    // Up to three numbers.
    if (c.cls == kNumber) {
      std::size_t end = i + c.len;
      for (int k = 1; k < 3 && end < n; ++k) {
        const Char d = at(text, end);
        if (d.cls != kNumber) break;
        end += d.len;
      }
      return end;
    }
    // Punctuation, after at most one space, then line breaks.
    if (c.cp == ' ' && i + 1 < n && at(text, i + 1).cls == kOther) return other_then_breaks(text, i + 1);
    if (c.cls == kOther) return other_then_breaks(text, i);

    // White space: up to its last line break when it holds one; the whole
    // run at the end of the text; else all but its last character, unless
    // that leaves nothing.
    std::size_t end = i;
    std::size_t last_start = i;
    std::size_t after_break = std::string_view::npos;
    std::size_t chars = 0;
    while (end < n) {
      const Char d = at(text, end);
      if (d.cls != kSpace) break;
      if (d.cp == '\r' || d.cp == '\n') after_break = end + 1;
      last_start = end;
      end += d.len;
      ++chars;
    }
    if (after_break != std::string_view::npos) return after_break;
    if (end == n || chars < 2) return end;
    return last_start;
  }

  // Calls `emit(begin, end)` for the byte span of every token of the piece.
  template <typename Emit>
  void merge(std::string_view piece, Emit&& emit) const {
    const std::size_t n = piece.size();
    if (n == 1 || ranks.find(piece.data(), n) != kNoRank) {
      emit(std::size_t{0}, n);
      return;
    }
    if (n <= kLinearMergeLimit) {
      merge_linear(piece, emit);
    } else {
      merge_with_heap(piece, emit);
    }
  }

  static constexpr std::size_t kLinearMergeLimit = 96;
  // Pieces from this length on are merged once per count.
  static constexpr std::size_t kRememberedPiece = 24;

  std::uint32_t rank_of(std::string_view piece, std::size_t begin, std::size_t end) const {
    return ranks.find(piece.data() + begin, end - begin);
  }

  // The lowest-ranked adjacent pair is joined, the leftmost of equals first,
  // until no adjacent pair has a rank.
  template <typename Emit>
  void merge_linear(std::string_view piece, Emit& emit) const {
    struct Part {
      std::uint32_t start;
      std::uint32_t rank;  // of this part joined with the next one
    };
    const std::size_t n = piece.size();
    std::array<Part, kLinearMergeLimit + 1> parts;
    std::size_t size = n + 1;
    for (std::size_t i = 0; i + 1 < n; ++i) parts[i] = {static_cast<std::uint32_t>(i), rank_of(piece, i, i + 2)};
    parts[n - 1] = {static_cast<std::uint32_t>(n - 1), kNoRank};
    parts[n] = {static_cast<std::uint32_t>(n), kNoRank};
    auto pair_rank = [&](std::size_t i) {
      return i + 3 < size ? rank_of(piece, parts[i].start, parts[i + 3].start) : kNoRank;
    };
    while (size > 2) {
      std::uint32_t best = kNoRank;
      std::size_t at = 0;
      for (std::size_t i = 0; i + 1 < size; ++i) {
        if (parts[i].rank < best) {
          best = parts[i].rank;
          at = i;
        }
      }
      if (best == kNoRank) break;
      if (at > 0) parts[at - 1].rank = pair_rank(at - 1);
      parts[at].rank = pair_rank(at);
      std::copy(parts.begin() + static_cast<std::ptrdiff_t>(at) + 2, parts.begin() + static_cast<std::ptrdiff_t>(size),
                parts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
      --size;
    }
    for (std::size_t i = 0; i + 1 < size; ++i) emit(std::size_t{parts[i].start}, std::size_t{parts[i + 1].start});
  }

  // The same merges for long pieces, in O(n log n): the current parts form a
  // linked list and the candidate pairs wait in a heap ordered by (rank,
  // start); an entry whose pair has changed since it was queued is skipped.
  template <typename Emit>
  void merge_with_heap(std::string_view piece, Emit& emit) const {
    const std::size_t n = piece.size();
    constexpr std::size_t kEnd = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> next(n), prev(n);
    std::vector<std::uint32_t> pair(n, kNoRank);
    for (std::size_t i = 0; i < n; ++i) {
      next[i] = i + 1 < n ? i + 1 : kEnd;
      prev[i] = i == 0 ? kEnd : i - 1;
    }
    // The end of the part that starts at i (parts are named by their start).
    auto part_end = [&](std::size_t i) { return next[i] == kEnd ? n : next[i]; };
    auto pair_rank = [&](std::size_t i) {
      if (next[i] == kEnd) return kNoRank;
      return rank_of(piece, i, part_end(next[i]));
    };
    using Entry = std::pair<std::uint32_t, std::size_t>;  // rank, start
    std::vector<Entry> initial;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      pair[i] = pair_rank(i);
      if (pair[i] != kNoRank) initial.emplace_back(pair[i], i);
    }
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap(std::greater<>{}, std::move(initial));
    std::vector<bool> removed(n, false);
    while (!heap.empty()) {
      const auto [rank, i] = heap.top();
      heap.pop();
      if (removed[i] || pair[i] != rank) continue;
      const std::size_t j = next[i];
      removed[j] = true;
      next[i] = next[j];
      if (next[j] != kEnd) prev[next[j]] = i;
      pair[i] = pair_rank(i);
      if (pair[i] != kNoRank) heap.emplace(pair[i], i);
      if (prev[i] != kEnd) {
        const std::size_t p = prev[i];
        pair[p] = pair_rank(p);
        if (pair[p] != kNoRank) heap.emplace(pair[p], p);
      }
    }
    for (std::size_t i = 0; i != kEnd; i = next[i]) emit(i, part_end(i));
  }

  // Calls `on_piece(piece)` for every piece and `on_special(rank)` for every
  // special token (looked for only when `specials_on`).
  template <typename OnPiece, typename OnSpecial>
  void walk(std::string_view text, bool specials_on, OnPiece&& on_piece, OnSpecial&& on_special) const {
    while (!text.empty()) {
      std::size_t stop = text.size();
      std::size_t special = 0;
      if (specials_on) {
        for (std::size_t at = text.find("<|"); at != std::string_view::npos; at = text.find("<|", at + 1)) {
          bool found = false;
          for (std::size_t k = 0; k < specials.size(); ++k) {
            if (text.substr(at).starts_with(specials[k].first)) {
              stop = at;
              special = k;
              found = true;
              break;
            }
          }
          if (found) break;
        }
      }
      const std::string_view plain = text.substr(0, stop);
      for (std::size_t i = 0; i < plain.size();) {
        const std::size_t end = piece_end(plain, i);
        on_piece(plain.substr(i, end - i));
        i = end;
      }
      if (stop == text.size()) break;
      on_special(specials[special].second);
      text.remove_prefix(stop + specials[special].first.size());
    }
  }

  std::vector<std::uint32_t> encode(std::string_view text, bool specials_on) const {
    std::vector<std::uint32_t> out;
    out.reserve(text.size() / 3 + 1);
    walk(
        text, specials_on,
        [&](std::string_view piece) {
          merge(piece, [&](std::size_t b, std::size_t e) { out.push_back(rank_of(piece, b, e)); });
        },
        [&](std::uint32_t rank) { out.push_back(rank); });
    return out;
  }
};

Encoder::Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Encoder::~Encoder() = default;

Result<std::unique_ptr<Encoder>> Encoder::from_rank_data(std::string_view data) {
  const auto parsed = wire::parse(json_object_of(data));
  if (!parsed || !parsed->is_object() || !parsed->contains("bpe_ranks") || !(*parsed)["bpe_ranks"].is_string()) {
    return fail("the cl100k_base rank data does not read");
  }
  const wire::Value& doc = *parsed;
  auto impl = std::make_unique<Impl>();

  const std::string& listing = doc["bpe_ranks"].get_ref<const std::string&>();
  for (const std::string_view line : utils::lines(listing, utils::CarriageReturn::Kept)) {
    if (line.empty()) continue;
    // "<name> <first rank> <token> <token> ..."
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; at <= line.size();) {
      const std::size_t space = std::min(line.find(' ', at), line.size());
      fields.push_back(line.substr(at, space - at));
      at = space + 1;
    }
    if (fields.size() < 2) return fail("the cl100k_base rank data has a short line");
    std::uint32_t rank = 0;
    for (const char ch : fields[1]) {
      if (ch < '0' || ch > '9') return fail("the cl100k_base rank data has a bad first rank {}", fields[1]);
      rank = rank * 10 + static_cast<std::uint32_t>(ch - '0');
    }
    for (std::size_t k = 2; k < fields.size(); ++k, ++rank) {
      const std::string token = TRY(decode_base64(fields[k]));
      if (!impl->ranks.insert(token, rank)) return fail("the cl100k_base rank data repeats a token");
    }
  }
  impl->ranks.index_short_tokens();
  for (int byte = 0; byte < 256; ++byte) {
    const char b = static_cast<char>(byte);
    if (impl->ranks.find(&b, 1) == kNoRank) return fail("the cl100k_base rank data has no rank for byte {}", byte);
  }
  if (doc.contains("special_tokens") && doc["special_tokens"].is_object()) {
    for (const auto& [text, rank] : doc["special_tokens"].items()) {
      if (!rank.is_number_unsigned()) return fail("the cl100k_base special token {} has no rank", text);
      impl->specials.emplace_back(text, rank.get<std::uint32_t>());
    }
  }
  impl->classes = TRY_CTX(ClassTable::build(), "cannot build the character classes");
  // The longest first, so that a special text that begins another is not
  // taken for it.
  std::sort(impl->specials.begin(), impl->specials.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return std::unique_ptr<Encoder>(new Encoder(std::move(impl)));
}

std::vector<std::uint32_t> Encoder::encode(std::string_view text) const { return impl_->encode(text, true); }

std::vector<std::uint32_t> Encoder::encode_ordinary(std::string_view text) const { return impl_->encode(text, false); }

std::size_t Encoder::count(std::string_view text) const {
  std::size_t total = 0;
  // Long pieces that are no token come back often in real text (indentation,
  // rules of dashes, repeated identifiers); each is merged once per call.
  std::unordered_map<std::string_view, std::size_t> merged;
  impl_->walk(
      text, true,
      [&](std::string_view piece) {
        if (piece.size() < Impl::kRememberedPiece) {
          impl_->merge(piece, [&](std::size_t, std::size_t) { ++total; });
          return;
        }
        auto [it, fresh] = merged.try_emplace(piece, 0);
        if (fresh) impl_->merge(piece, [&, &n = it->second](std::size_t, std::size_t) { ++n; });
        total += it->second;
      },
      [&](std::uint32_t) { ++total; });
  return total;
}

std::vector<std::string_view> Encoder::split(std::string_view text) const {
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t end = impl_->piece_end(text, i);
    pieces.push_back(text.substr(i, end - i));
    i = end;
  }
  return pieces;
}

std::size_t Encoder::rank_count() const { return impl_->ranks.size(); }

const Encoder* shared() {
  static std::once_flag once;
  static std::unique_ptr<Encoder> encoder;
  std::call_once(once, [] {
    auto built = Encoder::from_rank_data(embedded::cl100k_base_ranks());
    if (built) {
      encoder = std::move(*built);
    } else {
      logging::warn(kTarget, "cl100k_base encoder unavailable, token counts are estimated: {}", built.error());
    }
  });
  return encoder.get();
}

}  // namespace ravlin::summarize::cl100k
