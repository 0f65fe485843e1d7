/*
 * Keeps the received text and the lines that point into it, and passes waiting lines to the
 * decoder. Lines hold offsets, not views, so the text can move from the in-object buffer to the
 * heap while lines are being added. Begin must come first, because AddWaiting measures a line's
 * offset against the text given there.
 */
#include "pkg/sipstack/sip/received_lines.h"

namespace sipstack::sip {

void ReceivedLines::Begin(std::shared_ptr<const HeaderDecoder> decoder, std::string_view text) {
  decoder_ = std::move(decoder);
  if (!decoder_) return;
  // Filed into groups when the message's headers are first used.
  unfiled_.store(true, std::memory_order_relaxed);
  if (text.size() <= inline_text_.size()) {
    std::memcpy(inline_text_.data(), text.data(), text.size());
    text_ = std::string_view(inline_text_.data(), text.size());
  } else {
    heap_text_.assign(text);
    text_ = heap_text_;
  }
  head_ = text;
}

void ReceivedLines::AddParsed(std::string_view lasting_name, HeaderPtr header) {
  Line& u = lines_.emplace_back();
  u.lasting_name = lasting_name;
  u.parsed = static_cast<std::uint32_t>(parsed_.size());
  parsed_.push_back(std::move(header));
}

std::uint32_t ReceivedLines::CopyLine(std::string_view line) {
  const auto at = static_cast<std::uint32_t>(text_.size());
  const bool in_object = text_.data() == inline_text_.data();
  if (in_object && at + line.size() <= inline_text_.size()) {
    std::memcpy(inline_text_.data() + at, line.data(), line.size());
    text_ = std::string_view(inline_text_.data(), at + line.size());
    return at;
  }
  // Inline text has to be carried over before the append. With 1000 bytes held, a 30-byte line
  // passes the 1024 limit and moves everything to the heap.
  if (in_object) heap_text_.assign(text_);
  heap_text_.append(line);
  // The append may have reallocated, so the view is taken anew.
  text_ = heap_text_;
  return at;
}

std::size_t ReceivedLines::CountOf(std::string_view lower_name) const {
  std::size_t count = 0;
  for (const Line& u : lines_) count += InGroup(u, lower_name) ? 1 : 0;
  return count;
}

void ReceivedLines::Decode(const Line& u) const {
  // Without this, a line that fails to decode would show the previous line's headers.
  decoded_.clear();
  DecodeCopy(u, decoded_);
}

void ReceivedLines::DecodeCopy(const Line& u, HeaderList& out) const {
  decoder_->Decode(u.code, text_.substr(u.line_at, u.line_len), text_.substr(u.name_at, u.name_len),
                   text_.substr(u.value_at, u.value_len), out);
}

void ReceivedLines::DecodeUri(std::uint32_t at, std::uint32_t len, Uri& out) const {
  decoder_->DecodeUri(text_.substr(at, len), out);
}

}  // namespace sipstack::sip
