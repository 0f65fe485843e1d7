#pragma once
// What a message received from the network keeps of its head besides its headers, so that
// the parser can leave most header lines as text until they are first used: a copy of the
// received head, the lines waiting in it, the match keys read off them, the decoder that
// turns a waiting line into headers, and the lines that failed to parse.
//
// A received message (see Message) holds one ReceivedLines. The parser fills it through the
// message while no one else can see it; from then on the lines, their texts and the headers
// parsed on arrival never change, so they are read without a lock. Only the flag that says
// the lines are not yet filed into the message's groups, and the set of keys whose line still
// waits, change later, under the lock of the message's headers.
//
// The waiting lines hold their place among the message's header fields and become header
// objects, through the decoder, the first time anything reads or changes their group;
// listing, printing, cloning and every change of the headers decode all of them first. So a
// message reads the same whether its lines were decoded at once or later; only the cost of
// the headers no one asks for is saved. The parser leaves only lines it checked to decode (a
// bad line is refused or recorded on arrival, see MalformedHeader); should one still fail, it
// drops out (the decoder reports it), and a group left empty by that goes too. Until anything
// but the match keys and the first header of a kind is read, the lines are not even filed
// into groups: they wait in received order (Unfiled).

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "pkg/sipstack/sip/header.h"
#include "pkg/sipstack/sip/uri.h"

namespace sipstack::sip {

// Turns one waiting header line into headers, appended to `out`; a line that does not parse
// appends nothing, and the decoder reports it. Called under the lock of the message's headers.
class HeaderDecoder {
 public:
  virtual ~HeaderDecoder() = default;
  // `code` is the decoder's own classification of the name, as given to AppendUnparsed.
  virtual void Decode(std::uint8_t code, std::string_view line, std::string_view name, std::string_view value,
                      HeaderList& out) const = 0;
  // Builds a received Request-URI that the parser checked on arrival and left as text.
  virtual void DecodeUri(std::string_view text, Uri& out) const = 0;
};

// The match keys (see Message::ReadMatchKeys) a header line can carry.
enum class MatchKey : std::uint8_t { kCallId, kCSeq, kViaBranch, kFromTag, kToTag };
inline constexpr std::size_t kMatchKeyCount = 5;
// The key's bit in a set of match keys.
constexpr std::uint8_t MatchKeyBit(MatchKey key) { return static_cast<std::uint8_t>(1U << static_cast<unsigned>(key)); }

// What a parser read off one header line for the match keys.
struct LineKey {
  MatchKey key = MatchKey::kCallId;
  std::string_view text;     // a view of the line's value: the Call-ID, CSeq method, branch or tag
  std::uint32_t number = 0;  // the CSeq number
};

// A received header line of a kind the stack reads (Contact, Max-Forwards, Route, ...) that
// failed to parse, so that its message holds no header for it. The message keeps the record,
// so that a line never vanishes unseen: CheckMessage refuses such a message (RFC 3261 8.2:
// answered 400), where reading the header would find it absent.
struct MalformedHeader {
  std::string name;   // the header's full name ("Contact" for "m")
  std::string line;   // as received, unfolded
  std::string cause;  // why it failed
};

class ReceivedLines {
 public:
  // A received line: text left for the decoder, or a header parsed on arrival (`parsed`).
  // Until the lines are filed it is all that says where the line goes: its group is
  // `lasting_name`, else its name as written in lower case.
  struct Line {
    static constexpr std::uint32_t kNotParsed = ~std::uint32_t{0};
    std::string_view lasting_name;
    std::uint32_t line_at, line_len, name_at, name_len, value_at, value_len;  // set when added
    std::uint32_t parsed = kNotParsed;  // its index in the headers parsed on arrival
    std::uint8_t code = 0;
    std::uint8_t key_bits = 0;  // the match keys it carries
  };
  // Received text up to this size is copied into the message object itself.
  static constexpr std::size_t kInlineText = 1024;

  ReceivedLines() = default;
  ReceivedLines(const ReceivedLines&) = delete;
  ReceivedLines& operator=(const ReceivedLines&) = delete;

  // Prepares for header lines cut from `text`: the received head from its start line on,
  // which may run on past the head. With a decoder, lines may wait, and `text` is copied;
  // they wait unfiled until Filed().
  void Begin(std::shared_ptr<const HeaderDecoder> decoder, std::string_view text);
  // Whether the lines are not yet filed into the message's groups. Set by Begin with a
  // decoder; cleared by Filed, under the lock of the message's headers held exclusively.
  bool Unfiled(std::memory_order order = std::memory_order_acquire) const { return unfiled_.load(order); }
  void Filed() const { unfiled_.store(false, std::memory_order_release); }

  // Adds a waiting line and returns its index; `name` and `value` lie within `line`. A line
  // outside the text given to Begin (a folded one) gets a copy of its own. With `key`, the
  // line is the first of its header and is known to decode: its key is read off it while
  // it waits. Inlined into the parser's loop over the lines.
  [[gnu::always_inline]] std::uint32_t AddWaiting(std::string_view lasting_name, std::uint8_t code,
                                                  std::string_view line, std::string_view name, std::string_view value,
                                                  const LineKey* key);
  // Adds a header parsed on arrival, of a group with a lasting name, while the lines are
  // unfiled.
  void AddParsed(std::string_view lasting_name, HeaderPtr header);

  const boost::container::small_vector<Line, 16>& Lines() const { return lines_; }
  // The header a line was parsed into on arrival; null for a waiting line.
  HeaderPtr ParsedHeader(const Line& line) const {
    return line.parsed == Line::kNotParsed ? HeaderPtr() : parsed_[line.parsed];
  }
  std::string_view NameOf(const Line& line) const { return text_.substr(line.name_at, line.name_len); }
  std::string_view ValueOf(const Line& line) const { return text_.substr(line.value_at, line.value_len); }
  // Whether line `u` belongs to group `lower_name`.
  bool InGroup(const Line& u, std::string_view lower_name) const {
    if (!u.lasting_name.empty()) return u.lasting_name == lower_name;
    const std::string_view name = NameOf(u);
    if (name.size() != lower_name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      if (lower_name[i] != (c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c)) return false;
    }
    return true;
  }
  // The first line of group `lower_name`, or null. Inlined where a typed getter reads it.
  [[gnu::always_inline]] const Line* FirstOf(std::string_view lower_name) const {
    for (const Line& u : lines_) {
      if (InGroup(u, lower_name)) return &u;
    }
    return nullptr;
  }
  // The count of lines of group `lower_name`.
  std::size_t CountOf(std::string_view lower_name) const;

  // Decodes a waiting line into Decoded(), room reused from line to line. Under the lock of
  // the message's headers held exclusively.
  void Decode(const Line& line) const;
  HeaderList& Decoded() const { return decoded_; }
  // Appends the headers of a waiting line to `out`, leaving the line waiting: for copies into
  // another message, under the lock of the message's headers held shared at least.
  void DecodeCopy(const Line& line, HeaderList& out) const;
  // Builds the Request-URI that lies at text[at, at + len).
  void DecodeUri(std::uint32_t at, std::uint32_t len, Uri& out) const;

  // The keys whose line still waits, one bit each (MatchKeyBit), and their texts.
  std::uint8_t WaitingKeys() const { return waiting_keys_.load(std::memory_order_relaxed); }
  // Under the lock of the message's headers held exclusively: the keys' lines were decoded.
  void ClearKeys(std::uint8_t bits) const {
    waiting_keys_.store(WaitingKeys() & static_cast<std::uint8_t>(~bits), std::memory_order_relaxed);
  }
  std::string_view KeyText(MatchKey key) const {
    const KeyAt& k = key_at_[static_cast<std::size_t>(key)];
    return std::string_view(text_.data() + k.at, k.len);  // within the text by construction
  }
  std::uint32_t KeyCSeq() const { return key_cseq_; }

  // The lines that failed to parse, in received order.
  const std::vector<MalformedHeader>& Malformed() const { return malformed_; }
  void AddMalformed(MalformedHeader header) { malformed_.push_back(std::move(header)); }

 private:
  // For AddWaiting: copies a line from outside the received head; returns where it starts.
  std::uint32_t CopyLine(std::string_view line);

  std::shared_ptr<const HeaderDecoder> decoder_;
  mutable std::atomic<bool> unfiled_ = false;
  boost::container::small_vector<Line, 16> lines_;
  boost::container::small_vector<HeaderPtr, 2> parsed_;
  // The lines' text: a copy of the head, then folded lines. Up to kInlineText bytes it stays
  // in the message object itself, beyond that in heap_text_.
  std::string_view text_;
  std::string heap_text_;
  std::array<char, kInlineText> inline_text_;  // not cleared: only what text_ covers is read
  std::string_view head_;  // the caller's text, while the message is filled
  // Match keys read off waiting lines: their texts in text_, and one bit per key whose line
  // still waits. The texts stay as the message was filled, so they are read without a lock;
  // a bit is cleared when its group is decoded, before anyone can change the header it became.
  struct KeyAt {
    std::uint32_t at = 0, len = 0;
  };
  std::array<KeyAt, kMatchKeyCount> key_at_{};
  std::uint32_t key_cseq_ = 0;
  mutable std::atomic<std::uint8_t> waiting_keys_ = 0;
  std::vector<MalformedHeader> malformed_;
  mutable HeaderList decoded_;  // what the decoder gave for one line
};

inline std::uint32_t ReceivedLines::AddWaiting(std::string_view lasting_name, std::uint8_t code,
                                               std::string_view line, std::string_view name, std::string_view value,
                                               const LineKey* key) {
  // The name and the value lie within the line. A line within the caller's text shares its
  // copy; any other (a folded line, joined elsewhere) gets a copy of its own.
  const auto offset = reinterpret_cast<std::uintptr_t>(line.data()) - reinterpret_cast<std::uintptr_t>(head_.data());
  const std::uint32_t line_at = offset <= head_.size() && line.size() <= head_.size() - offset
                                    ? static_cast<std::uint32_t>(offset)
                                    : CopyLine(line);
  const auto at = [&](std::string_view part) {
    return line_at + static_cast<std::uint32_t>(part.data() - line.data());
  };
  const std::uint32_t value_at = at(value);
  const auto index = static_cast<std::uint32_t>(lines_.size());
  Line& u = lines_.emplace_back();
  u.lasting_name = lasting_name;
  u.line_at = line_at;
  u.line_len = static_cast<std::uint32_t>(line.size());
  u.name_at = at(name);
  u.name_len = static_cast<std::uint32_t>(name.size());
  u.value_at = value_at;
  u.value_len = static_cast<std::uint32_t>(value.size());
  u.code = code;
  // The key's text lies within the value, wherever the value's copy is.
  if (key != nullptr && (key->text.empty() || (key->text.data() >= value.data() &&
                                               key->text.data() + key->text.size() <= value.data() + value.size()))) {
    key_at_[static_cast<std::size_t>(key->key)] =
        KeyAt{key->text.empty() ? value_at : at(key->text), static_cast<std::uint32_t>(key->text.size())};
    if (key->key == MatchKey::kCSeq) key_cseq_ = key->number;
    u.key_bits = MatchKeyBit(key->key);
    // One writer at a time (the builder, or a decoder under the lock): no read-modify-write.
    waiting_keys_.store(WaitingKeys() | u.key_bits, std::memory_order_relaxed);
  }
  return index;
}

}  // namespace sipstack::sip
