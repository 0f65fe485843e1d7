#include "pkg/sipstack/sip/parser/fuzz/fuzz_targets.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/sipstack/sip/parser/header_parser.h"
#include "pkg/sipstack/sip/parser/message_check.h"
#include "pkg/sipstack/sip/parser/message_parser.h"
#include "pkg/sipstack/sip/parser/scanner.h"
#include "pkg/sipstack/sip/request.h"

namespace sipstack::sip::parser::fuzz {

namespace {

std::string_view View(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// Results without the parser's address, which differs between two parsers.
std::string Describe(const common::Result<MessagePtr>& r) {
  if (r) return "message " + (*r)->String();
  std::string text = r.error().Text();
  std::string out;
  size_t from = 0;
  while (true) {
    const size_t at = text.find("Parser 0x", from);
    if (at == std::string::npos) break;
    out.append(text, from, at + 6 - from);
    from = at + 9;
    while (from < text.size() && std::isxdigit(static_cast<unsigned char>(text[from]))) ++from;
  }
  out.append(text, from);
  // Short() of a message in an error text carries its random id.
  const size_t id = std::min(out.find("request_id="), out.find("response_id="));
  if (id != std::string::npos) out.erase(id);
  return out;
}

}  // namespace

// "call-id|cseq method|branch|from tag|to tag".
std::string KeysText(const Message& m) {
  const MatchKeys k = m.ReadMatchKeys();
  return std::string(k.call_id) + "|" + (k.cseq ? std::to_string(*k.cseq) : "-") + " " + std::string(k.cseq_method) +
         "|" + std::string(k.via_branch) + "|" + std::string(k.from_tag) + "|" + std::string(k.to_tag);
}

int Datagram(const uint8_t* data, size_t size) {
  PacketParser parser;
  auto msg = parser.ParseMessage(View(data, size));
  if (msg) {
    // The keys read off the waiting lines must be those of the headers the lines become.
    const std::string waiting = KeysText(**msg);
    (void)(*msg)->String();
    const std::string built = KeysText(**msg);
    if (waiting != built) {
      std::fprintf(stderr, "match keys differ:\nread off the lines: %s\nfrom the headers:   %s\n", waiting.c_str(),
                   built.c_str());
      std::abort();
    }
    // A Request-URI left as text must read as the one parsed with the start line at once.
    if (const RequestPtr request = AsRequest(*msg)) {
      const std::string_view text = View(data, size);
      const auto line = ParseRequestLine(text.substr(0, FindCrlf(text, 0)));
      const std::string deferred = request->Recipient().String();
      if (!line || line->recipient.String() != deferred) {
        std::fprintf(stderr, "Request-URI differs:\nleft as text: %s\nparsed at once: %s\n", deferred.c_str(),
                     line ? line->recipient.String().c_str() : line.error().Text().c_str());
        std::abort();
      }
    }
    (void)CheckMessage(**msg);
  }
  // A datagram whose every line parses at once reads the same with its lines left for later,
  // and nothing of it is recorded as malformed; one the strict parser refuses is refused with
  // deferred lines too, by the parser or by CheckMessage.
  PacketParser strict({}, Limits{}, BadHeaders::kRefuse);
  if (auto all = strict.ParseMessage(View(data, size))) {
    if (!msg || !(*msg)->MalformedHeaders().empty() || (*msg)->String() != (*all)->String()) {
      std::fprintf(stderr, "a datagram the strict parser takes reads otherwise with deferred lines:\n%s\n",
                   msg ? (*msg)->String().c_str() : msg.error().Text().c_str());
      std::abort();
    }
  } else if (msg && CheckMessage(**msg)) {
    std::fprintf(stderr, "a datagram the strict parser refuses (%s) passes with deferred lines:\n%s\n",
                 all.error().Text().c_str(), (*msg)->String().c_str());
    std::abort();
  }
  return 0;
}

int Stream(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  std::string_view bytes = View(data + 1, size - 1);
  std::vector<std::string> whole, split;
  {
    Parser p([&](common::Result<MessagePtr> r) { whole.push_back(Describe(r)); });
    (void)p.Write(bytes);
    p.Stop();
  }
  {
    Parser p([&](common::Result<MessagePtr> r) { split.push_back(Describe(r)); });
    for (size_t at = 0; at < bytes.size(); at += piece) (void)p.Write(bytes.substr(at, piece));
    p.Stop();
  }
  if (whole != split) {  // framing must not depend on how the bytes arrive
    std::fprintf(stderr, "stream results differ with %zu-byte writes\n", piece);
    for (size_t i = 0; i < std::max(whole.size(), split.size()); ++i) {
      std::fprintf(stderr, "%zu whole: %s\n%zu split: %s\n", i, i < whole.size() ? whole[i].c_str() : "-", i,
                   i < split.size() ? split[i].c_str() : "-");
    }
    std::abort();
  }
  return 0;
}

int HeaderLine(const uint8_t* data, size_t size) {
  auto headers = ParseHeader(View(data, size));
  if (headers) {
    for (const auto& h : *headers) (void)h->String();
  }
  return 0;
}

int UriText(const uint8_t* data, size_t size) {
  const std::string_view text = View(data, size);
  if (auto uri = ParseUri(text)) (void)uri->String();
  if (auto a = ParseAddressValue(text)) (void)a->uri.String();
  (void)ParseHostPort(text);
  (void)ParseParams(text, kUriParams, true);
  return 0;
}

}  // namespace sipstack::sip::parser::fuzz
