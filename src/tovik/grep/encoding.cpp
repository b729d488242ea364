/*
 * Turns an encoding label into an EncodingSetting and wraps a stream so that its bytes come out as
 * UTF-8. Unless the mode is None, the first read looks for a byte-order mark and settles whether
 * bytes are handed through or decoded with iconv; later reads keep to that choice. When decoding,
 * raw bytes gather in pending_, decode_more converts them into out_, and read hands out_ to the
 * caller in pieces, with a position marking the used part of each buffer. Malformed input becomes
 * U+FFFD instead of an error. Bytes handed through are not checked for valid UTF-8.
 */
#include "tovik/grep/encoding.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace ravlin::tovik::grep {
namespace {

struct LabelGroup {
  const char* iconv_name;  // "" for UTF-8
  std::vector<const char*> labels;
};

// The labels of the WHATWG Encoding Standard, each group with the iconv
// codec that decodes it.
const std::vector<LabelGroup>& label_groups() {
  // Built once, on first use. Labels have to be in lower case here, since encoding_from_label
  // compares them with a normalized label.
  static const std::vector<LabelGroup> groups = {
      {"", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
      {"IBM866", {"866", "cp866", "csibm866", "ibm866"}},
      {"ISO-8859-2",
       {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2",
        "latin2"}},
      {"ISO-8859-3",
       {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3",
        "latin3"}},
      {"ISO-8859-4",
       {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4",
        "latin4"}},
      {"ISO-8859-5",
       {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
        "iso_8859-5:1988"}},
      {"ISO-8859-6",
       {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
        "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
      {"ISO-8859-7",
       {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
        "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
      {"ISO-8859-8",
       {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
        "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual", "csiso88598i", "iso-8859-8-i", "logical"}},
      {"ISO-8859-10", {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
      {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
      {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
      {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
      {"ISO-8859-16", {"iso-8859-16"}},
      {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
      {"KOI8-U", {"koi8-ru", "koi8-u"}},
      {"MACINTOSH", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
      {"CP874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
      {"CP1250", {"cp1250", "windows-1250", "x-cp1250"}},
      {"CP1251", {"cp1251", "windows-1251", "x-cp1251"}},
      {"CP1252",
       {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100", "iso8859-1",
        "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252", "x-cp1252"}},
      {"CP1253", {"cp1253", "windows-1253", "x-cp1253"}},
      {"CP1254",
       {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9", "iso_8859-9:1989",
        "l5", "latin5", "windows-1254", "x-cp1254"}},
      {"CP1255", {"cp1255", "windows-1255", "x-cp1255"}},
      {"CP1256", {"cp1256", "windows-1256", "x-cp1256"}},
      {"CP1257", {"cp1257", "windows-1257", "x-cp1257"}},
      {"CP1258", {"cp1258", "windows-1258", "x-cp1258"}},
      {"MAC-CYRILLIC", {"x-mac-cyrillic", "x-mac-ukrainian"}},
      {"GBK",
       {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}},
      {"GB18030", {"gb18030"}},
      {"BIG5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
      {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
      {"CP932", {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
      {"CP949",
       {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601",
        "ksc_5601", "windows-949"}},
      {"UTF-16BE", {"unicodefffe", "utf-16be"}},
      {"UTF-16LE", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
  };
  return groups;
}

// Trims and lowers ASCII only, independent of the locale: " Latin1\n" becomes "latin1".
std::string normalize_label(std::string_view label) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!label.empty() && is_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_space(label.back())) label.remove_suffix(1);
  std::string out(label);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::size_t kChunk = 64 * 1024;

class DecodingSource final : public ctx::InputStream {
 public:
  // Keeps a reference to inner, which must outlive this object; the setting is held by value.
  DecodingSource(ctx::InputStream& inner, EncodingSetting setting) : inner_(inner), setting_(std::move(setting)) {}
  ~DecodingSource() override {
    // iconv_open reports failure with the same value that marks "no codec" here, so only a
    // descriptor that was really opened is closed.
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }

  Result<std::size_t> read(std::span<char> buf) override {
    if (!started_) {
      // A buffer under 3 bytes cannot hold the longest mark, so that case goes through start and
      // pending_ instead.
      if (setting_.mode == EncodingSetting::Mode::Auto && buf.size() >= 3) {
        // Sniffs in the caller's buffer: input without a byte-order mark,
        // nearly all of it, is handed on without a copy.
        started_ = true;
        std::size_t got = 0;
        // A read may return as little as one byte, so it is repeated until 3 bytes are there or
        // the input ends.
        while (got < 3) {
          const std::size_t n = TRY(inner_.read(buf.subspan(got)));
          if (n == 0) {
            raw_eof_ = true;
            break;
          }
          got += n;
        }
        // Returning here leaves pending_ empty and decoding_ false, so later reads go straight to
        // inner. For an empty input got is 0, which the caller takes as the end.
        if (!has_bom(std::string_view(buf.data(), got))) return got;
        // got may exceed 3, and the bytes after the mark must be kept: for EF BB BF 61 62,
        // choose_codec sets pending_pos_ to 3 and "ab" is handed out below.
        pending_.assign(buf.data(), got);
        TRY_VOID(choose_codec());
      } else {
        TRY_VOID(start());
      }
    }
    if (buf.empty()) return 0;
    if (!decoding_) {
      // Bytes read while looking for the mark go out first. Once they are used up, control falls
      // through to inner, because returning 0 would look like the end of the input.
      if (pending_pos_ < pending_.size()) {
        const std::size_t n = std::min(buf.size(), pending_.size() - pending_pos_);
        std::memcpy(buf.data(), pending_.data() + pending_pos_, n);
        pending_pos_ += n;
        return n;
      }
      return inner_.read(buf);
    }
    // The used-up buffer is cleared first, since decode_more does its work only while out_ is
    // empty.
    while (out_pos_ == out_.size()) {
      out_.clear();
      out_pos_ = 0;
      if (!TRY(decode_more())) return 0;
    }
    const std::size_t n = std::min(buf.size(), out_.size() - out_pos_);
    std::memcpy(buf.data(), out_.data() + out_pos_, n);
    out_pos_ += n;
    return n;
  }

 private:
  // Reads raw bytes into `pending_`; false at the end of the input.
  Result<bool> read_raw() {
    const std::size_t old = pending_.size();
    pending_.resize(old + kChunk);
    const std::size_t n = TRY(inner_.read(std::span<char>(pending_.data() + old, kChunk)));
    pending_.resize(old + n);
    if (n == 0) raw_eof_ = true;
    return n > 0;
  }

  static bool has_bom(std::string_view head) {
    return head.starts_with("\xEF\xBB\xBF") || head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF");
  }

  Result<void> start() {
    started_ = true;
    // With None nothing is inspected, so a byte-order mark is passed on as data.
    if (setting_.mode == EncodingSetting::Mode::None) return {};
    while (pending_.size() < 3 && !raw_eof_) TRY(read_raw());
    return choose_codec();
  }

  // Chooses the decoding from the first bytes held in `pending_`.
  Result<void> choose_codec() {
    // The setting is only the starting point: a byte-order mark found below replaces it, even when
    // the encoding was forced.
    std::string codec = setting_.mode == EncodingSetting::Mode::Forced ? setting_.iconv_name : std::string();
    std::string_view head(pending_.data(), std::min<std::size_t>(pending_.size(), 3));
    if (head.starts_with("\xEF\xBB\xBF")) {
      pending_pos_ = 3;
      codec.clear();
    } else if (head.starts_with("\xFF\xFE")) {
      pending_pos_ = 2;
      codec = "UTF-16LE";
    } else if (head.starts_with("\xFE\xFF")) {
      pending_pos_ = 2;
      codec = "UTF-16BE";
    }
    // Without a codec, as after a UTF-8 mark, decoding_ stays false and the bytes from
    // pending_pos_ on are passed through as they are.
    if (codec.empty()) return {};
    cd_ = iconv_open("UTF-8", codec.c_str());
    if (cd_ == reinterpret_cast<iconv_t>(-1)) return fail("unknown encoding: {}", codec);
    // unit_ is how far to skip at a malformed sequence; 2 for UTF-16 keeps the code units that
    // follow aligned.
    unit_ = codec.starts_with("UTF-16") ? 2 : 1;
    decoding_ = true;
    return {};
  }

  // Decodes the next piece of input into `out_`; false at the end.
  Result<bool> decode_more() {
    // iconv may consume input and yield nothing, for instance at an escape sequence in
    // ISO-2022-JP, so it is called again until bytes come out or the input ends.
    while (out_.empty()) {
      // Refills when fewer than 32768 unread bytes remain, and drops the consumed part first so
      // that pending_ does not keep growing.
      if (pending_.size() - pending_pos_ < kChunk / 2 && !raw_eof_) {
        pending_.erase(0, pending_pos_);
        pending_pos_ = 0;
        TRY(read_raw());
      }
      if (pending_pos_ == pending_.size()) return false;
      // If this space runs out, iconv stops with E2BIG. That needs no branch: out_ is then
      // non-empty, and the unread input stays in pending_ for the next call.
      out_.resize(kChunk * 4);
      char* in = pending_.data() + pending_pos_;
      std::size_t in_left = pending_.size() - pending_pos_;
      char* out = out_.data();
      std::size_t out_left = out_.size();
      const std::size_t rc = iconv(cd_, &in, &in_left, &out, &out_left);
      // Only -1 is an error; other non-zero results count irreversible conversions. errno is read
      // at once, before another call can change it.
      const int err = rc == static_cast<std::size_t>(-1) ? errno : 0;
      out_.resize(out_.size() - out_left);
      // iconv has moved in past what it converted, so after an error this is the start of the
      // offending sequence.
      pending_pos_ = static_cast<std::size_t>(in - pending_.data());
      if (err == EILSEQ) {
        out_ += kReplacement;
        pending_pos_ = std::min(pending_.size(), pending_pos_ + unit_);
      } else if (err == EINVAL) {
        // An incomplete sequence: wait for more input, or replace it at the end.
        if (raw_eof_) {
          out_ += kReplacement;
          pending_pos_ = pending_.size();
        } else if (out_.empty()) {
          // Bytes already decoded are returned first while the partial sequence waits in pending_.
          // Only when there are none is more input read here, behind the kept bytes.
          pending_.erase(0, pending_pos_);
          pending_pos_ = 0;
          TRY(read_raw());
        }
      }
    }
    return true;
  }

  ctx::InputStream& inner_;
  EncodingSetting setting_;
  bool started_ = false;
  bool decoding_ = false;
  bool raw_eof_ = false;
  std::string pending_;  // raw bytes not yet consumed
  std::size_t pending_pos_ = 0;
  std::string out_;  // decoded bytes not yet handed out
  std::size_t out_pos_ = 0;
  iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
  std::size_t unit_ = 1;
};

}  // namespace

// The two mode words are tested before the table. " Latin1 " is normalized to "latin1", found in
// the CP1252 group and yields Forced with that codec; the error text shows the label as it was
// given.
Result<EncodingSetting> encoding_from_label(std::string_view label) {
  const std::string norm = normalize_label(label);
  if (norm == "auto") return EncodingSetting{EncodingSetting::Mode::Auto, {}};
  if (norm == "none") return EncodingSetting{EncodingSetting::Mode::None, {}};
  for (const auto& group : label_groups())
    for (const char* l : group.labels)
      if (norm == l) return EncodingSetting{EncodingSetting::Mode::Forced, group.iconv_name};
  return fail("unknown encoding: {}", label);
}

std::unique_ptr<ctx::InputStream> decoding_source(ctx::InputStream& inner, const EncodingSetting& setting) {
  return std::make_unique<DecodingSource>(inner, setting);
}

}  // namespace ravlin::tovik::grep
