// The decoder: one datagram into a Message with a flat attribute list. It never reads outside
// the datagram; an attribute cut short or with a Length that cannot be walked refuses the
// datagram with "Incorrect Message Length".

#include <array>
#include <cstddef>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/rfcbfcp/bfcp.h"

namespace rfcbfcp {
namespace {

using common::Result;


std::unexpected<common::Error> Refuse(ErrorCode code, std::string text) {
  return std::unexpected(common::Error(code, std::move(text)));
}

bool AcceptedPrimitive(uint8_t p) { return (p >= kFloorRequest && p <= kGoodbyeAck) || (p >= 91 && p <= 93); }

bool FixedSize(int type) {
  return type == kBeneficiaryID || type == kFloorID || type == kFloorRequestID || type == kRequestStatus ||
         (type >= kBeneficiaryInformation && type <= kOverallRequestStatus);
}

// The attribute walk over the bytes after the header.
Result<void> parseAttributes(Message& m, std::span<const uint8_t> p) {
  if (p.size() < 4) return {};
  std::size_t pos = 0;
  while (pos < p.size()) {
    if (p.size() - pos < 2) return Refuse(ErrorCode::kIncorrectMessageLength, "truncated attribute header");
    const int type = p[pos] >> 1;
    const bool mandatory = (p[pos] & 1) != 0;
    const uint8_t length = p[pos + 1];
    if (FixedSize(type)) {
      // The value is the two bytes after the header (those present); a grouped attribute's
      // nested attributes are read next as entries of their own.
      const std::size_t end = std::min(pos + 4, p.size());
      m.Attributes.push_back({type, length, std::vector<uint8_t>(p.begin() + pos + 2, p.begin() + end)});
      pos += 4;
      continue;
    }
    if (type == kPriority) {
      if (length == 0) return Refuse(ErrorCode::kIncorrectMessageLength, "priority attribute of length 0");
      if (pos + length > p.size()) return Refuse(ErrorCode::kIncorrectMessageLength, "attribute past the end of the message");
      uint8_t priority = pos + 2 < p.size() ? static_cast<uint8_t>(p[pos + 2] >> 5) : 0;
      if (priority > 4) priority = 0;
      m.Attributes.push_back({type, length, {0, priority}});
      pos += length;
      continue;
    }
    const bool known = type >= kErrorCode && type <= kUserURI;
    if (!known && mandatory) return Refuse(ErrorCode::kUnknownMandatoryAttribute, "unknown mandatory attribute");
    if (length < 2) return Refuse(ErrorCode::kIncorrectMessageLength, "attribute length below 2");
    if (pos + length > p.size()) return Refuse(ErrorCode::kIncorrectMessageLength, "attribute past the end of the message");
    if (known) {
      Attribute a{type, length, std::vector<uint8_t>(p.begin() + pos + 2, p.begin() + pos + length)};
      if (type == kErrorCode) {
        m.IsError = true;
        m.ErrorCode = length > 2 ? p[pos + 2] : 0;
        m.ErrorMsg = std::string(ErrorCodeText(m.ErrorCode));
        if (length > 3) m.ErrorInfo.assign(p.begin() + pos + 3, p.begin() + pos + length);
      }
      m.Attributes.push_back(std::move(a));
    }
    // Then past the padding: no attribute begins with a zero byte.
    pos += length;
    while (pos < p.size() && p[pos] == 0) ++pos;
  }
  return {};
}

}  // namespace

std::string_view ErrorCodeText(int code) {
  static constexpr std::array<std::string_view, 15> kTexts{
      "",
      "Conference Does Not Exist",
      "User Does Not Exist",
      "Unknown Primitive",
      "Unknown Mandatory Attribute",
      "Unauthorized Operation",
      "Invalid Floor ID",
      "Floor Request ID Does Not Exist",
      "You have Already Reached the Maximum Number of Ongoing Floor Requests for This Floor",
      "Use TLS",
      "Unable to Parse Message",
      "Use DTLS",
      "Unsupported Version",
      "Incorrect Message Length",
      "Generic Error",
  };
  if (code < 1 || code >= static_cast<int>(kTexts.size())) return {};
  return kTexts[static_cast<std::size_t>(code)];
}

Message ReadHeader(std::span<const uint8_t> d) {
  // Byte i of the datagram, 0 past its end.
  const auto at = [&](std::size_t i) -> uint32_t { return i < d.size() ? d[i] : 0; };
  Message m;
  m.Version = static_cast<int>(at(0) >> 5);
  m.IsResponse = (at(0) & 0x10) != 0;
  m.Primitive = static_cast<uint8_t>(at(1));
  m.payloadLen = static_cast<uint16_t>((at(2) << 8) | at(3));
  m.ConferenceID = (at(4) << 24) | (at(5) << 16) | (at(6) << 8) | at(7);
  m.TransactionID = static_cast<uint16_t>((at(8) << 8) | at(9));
  m.UserID = static_cast<uint16_t>((at(10) << 8) | at(11));
  return m;
}

Result<Message> Unmarshal(std::span<const uint8_t> d) {
  if (d.size() < kHeaderSize) return Refuse(ErrorCode::kUnableToParseMessage, "bfcp message don't have enough elements");
  Message m = ReadHeader(d);
  // RFC 8855 knows version 1 (reliable transports) and 2 (UDP); a message of another version
  // is answered, not read as if it were one of them.
  if (m.Version != 1 && m.Version != 2) return Refuse(ErrorCode::kUnsupportedVersion, "unsupported version");
  if ((d[0] & 0x08) != 0) return Refuse(ErrorCode::kGenericError, "bfcp message fragmented, for now not supported");
  if (!AcceptedPrimitive(m.Primitive)) return Refuse(ErrorCode::kUnknownPrimitive, "unsupported primitive");
  if ((d.size() - kHeaderSize) / 4 != m.payloadLen) return Refuse(ErrorCode::kIncorrectMessageLength, "invalid payload length");
  if (auto walked = parseAttributes(m, d.subspan(kHeaderSize)); !walked) return std::unexpected(walked.error());
  return m;
}

std::string String(const Message& m) {
  std::string attrs;
  for (const auto& a : m.Attributes) {
    if (!attrs.empty()) attrs += " ";
    attrs += fmt::format("{{Type:{} Length:{} Value:[{}]}}", a.Type, a.Length, fmt::join(a.Value, " "));
  }
  return fmt::format(
      "{{Primitive:{} Version:{} IsResponse:{} IsError:{} ErrorCode:{} ErrorMsg:{} ErrorInfo:{} payloadLen:{} "
      "ConferenceID:{} TransactionID:{} UserID:{} Attributes:[{}]}}",
      m.Primitive, m.Version, m.IsResponse, m.IsError, m.ErrorCode, m.ErrorMsg, m.ErrorInfo, m.payloadLen,
      m.ConferenceID, m.TransactionID, m.UserID, attrs);
}

}  // namespace rfcbfcp
