/*
 * Stores a SIP message, built by the program or received as text, with its headers, body,
 * addresses and log fields. Headers lie in one flat list of slots ordered by group; a group holds
 * a lower-case name and a count, so its first slot is the sum of the counts before it. Received
 * lines wait beside this container until they are filed into it, and decoding then goes group by
 * group. headers_mu_ guards slots and groups, mu_ the other stored values, id_mu_ the making of
 * the id; where two are nested here, mu_ is the outer one. Methods ending in Locked leave the
 * locking to their caller.
 */
#include "pkg/sipstack/sip/message.h"

#include <charconv>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "pkg/sipstack/sip/core.h"
#include "pkg/sipstack/sip/request.h"
#include "pkg/sipstack/sip/response.h"
#include "pkg/sipstack/util/rand.h"

namespace sipstack::sip {

namespace {

// ASCII letters only, whatever the locale: 'A' is 65 and 'a' is 97, hence the 32. Other bytes pass
// through unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// `lower` is already lower case.
bool EqualsLower(std::string_view lower, std::string_view name) {
  // Different lengths can't match, and the loop below relies on equal lengths when it indexes both
  // texts.
  if (lower.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (lower[i] != Lower(name[i])) return false;
  }
  return true;
}

// A decimal port number, or std::nullopt (not a number, or above 65535: never wrapped).
std::optional<Port> ParsePort(std::string_view s) {
  // Five digits at most keep the value below 100000, so the sum can't overflow. "00080" gives 80,
  // while "000080" is refused for its length and "70000" by the range check at the end.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<Port>(value);
}

// The group name of a header of a known kind: its name in lower case, a text that outlives
// every message; empty for a generic header, whose name is its own.
std::string_view LowerKindName(HeaderKind kind) {
  // The texts must stay in lower case, because AddSlotLocked compares group names byte by byte.
  // They are literals, so a group may refer to them without a copy.
  switch (kind) {
    case HeaderKind::kTo: return "to";
    case HeaderKind::kFrom: return "from";
    case HeaderKind::kContact: return "contact";
    case HeaderKind::kCallID: return "call-id";
    case HeaderKind::kCSeq: return "cseq";
    case HeaderKind::kMaxForwards: return "max-forwards";
    case HeaderKind::kExpires: return "expires";
    case HeaderKind::kContentLength: return "content-length";
    case HeaderKind::kVia: return "via";
    case HeaderKind::kRequire: return "require";
    case HeaderKind::kSupported: return "supported";
    case HeaderKind::kUserAgent: return "user-agent";
    case HeaderKind::kAllow: return "allow";
    case HeaderKind::kContentType: return "content-type";
    case HeaderKind::kAccept: return "accept";
    case HeaderKind::kRoute: return "route";
    case HeaderKind::kRecordRoute: return "record-route";
    case HeaderKind::kGeneric: break;
  }
  // The empty text tells the callers to lower-case the header's own name instead.
  return {};
}

}  // namespace

// "::1" with port 5060 gives "[::1]:5060". A host that already starts with a bracket, or has no
// colon, is taken as it stands.
std::string JoinHostPort(std::string_view host, Port port) {
  // An IPv6 address (a received value has no brackets) gets them, or the port would read as
  // part of the address.
  const bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
  std::string out;
  // The 3 is room for two brackets and the colon.
  out.reserve(host.size() + 3 + static_cast<std::size_t>(end - digits));
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out.append(digits, end);
  return out;
}

MessageID NextMessageID() { return util::NewUUIDv4(); }

namespace {
// The lines of every built message: none, and never changed.
ReceivedLines& NoLines() {
  // One object shared by all built messages, so received_ can be used without a null check. Its
  // address also marks such a message, which BeginReceived relies on.
  static ReceivedLines none;
  return none;
}
}  // namespace

Message::Message(bool is_request, sip::MessageID&& id, std::string&& sip_version, HeaderList&& headers,
                 std::string&& body, const log::Fields& fields, std::string_view id_key)
    : fields_(fields),
      id_key_(id_key),
      is_request_(is_request),
      id_(std::move(id)),
      received_(&NoLines()),
      sip_version_(std::move(sip_version)),
      body_(std::move(body)) {
  // No lock is taken although AppendLocked is called: no other thread can know the message while
  // it is being constructed. Null entries of the list are dropped.
  slots_.reserve(headers.size());
  groups_.reserve(headers.size());
  for (auto& h : headers) {
    if (h) AppendLocked(std::move(h));
  }
}

// For a message about to be filled from text. The message keeps only a pointer to `lines`, so
// their owner must keep them alive as long as the message.
Message::Message(ReceivedLines& lines, bool is_request, std::string_view sip_version, std::string_view id_key)
    : id_key_(id_key), is_request_(is_request), received_(&lines), sip_version_(sip_version) {}

void Message::BeginReceived(std::shared_ptr<const HeaderDecoder> decoder, std::string_view text) {
  // The object behind NoLines() is shared and must not be filled, so the message first gets lines
  // of its own. Lines passed to the constructor are used directly.
  if (received_ == &NoLines()) {
    own_lines_ = std::make_unique<ReceivedLines>();
    received_ = own_lines_.get();
  }
  received_->Begin(std::move(decoder), text);
}

// ---- container ----

int Message::FindGroupLocked(std::string_view name, std::size_t* start) const {
  // Adds up the counts of the groups passed on the way: with counts 2, 1 and 3 the third group
  // starts at slot 3. `name` may be in any case. When nothing matches, the result is -1 and
  // `start` is left untouched.
  std::size_t offset = 0;
  for (std::size_t i = 0; i < groups_.size(); ++i) {
    // Most lookups come with the lower-case name already.
    const std::string_view group_name = groups_[i].Name();
    if (group_name.size() == name.size() && (group_name == name || EqualsLower(group_name, name))) {
      if (start) *start = offset;
      return static_cast<int>(i);
    }
    offset += groups_[i].count;
  }
  return -1;
}

// Inlined where a received message is filled, line after line.
[[gnu::always_inline]] inline Message::Group& Message::AddSlotLocked(std::string_view lower_name, HeaderPtr&& header,
                                                                     std::uint32_t line, bool lasting) const {
  // A slot without a header stands for a received line not yet decoded, and `line` then says which
  // one. For a slot with a header the line number isn't needed.
  const std::uint32_t unparsed = header == nullptr ? 1 : 0;
  const std::uint64_t bit = NameBit(lower_name);
  // Most lines of a received message start a group of their own: a clear name bit tells that
  // at once, without a walk over the groups.
  if ((group_bits_ & bit) != 0) {
    // A set bit only says that the name may be there: different names can share a bit, and
    // removing a group leaves its bit set. If the walk finds nothing, the code below starts a new
    // group.
    std::size_t offset = 0;
    for (auto& group : groups_) {
      offset += group.count;
      if (group.Name() == lower_name) {
        // `offset` already includes this group, so the slot goes behind its last header. With
        // counts 2 and 1, adding to the first group inserts at slot 2, and the second group then
        // starts at 3.
        slots_.insert(slots_.begin() + static_cast<std::ptrdiff_t>(offset), Slot{std::move(header), line});
        ++group.count;
        group.unparsed += unparsed;
        return group;
      }
    }
  }
  // Group and slot both go to the end of their lists, which keeps the order of slots in step with
  // the order of groups.
  group_bits_ |= bit;
  Group& group = groups_.emplace_back(lower_name, 1, unparsed, lasting);
  Slot& slot = slots_.emplace_back();
  slot.header = std::move(header);
  slot.line = line;
  return group;
}

// The group starts with a count of 1, so the caller must insert exactly one slot for it. A known
// kind refers to its lasting name; a generic header gets a lower-case copy of its own name.
Message::Group Message::NewGroupFor(const Header& header) {
  if (const std::string_view lower = LowerKindName(header.Kind()); !lower.empty()) return Group(lower, 1, 0, true);
  return Group(ToLowerAscii(header.Name()), 1);
}

void Message::AppendLocked(HeaderPtr header) {
  // The kind's name doesn't depend on the header object, so it stays good after the header is
  // moved away.
  if (const std::string_view lower = LowerKindName(header->Kind()); !lower.empty()) {
    AddSlotLocked(lower, std::move(header), 0, true);
    return;
  }
  // Made before the move, while the header can still be asked for its name. It is a local text, so
  // the group isn't told that the name is lasting.
  std::string lower = ToLowerAscii(header->Name());
  AddSlotLocked(lower, std::move(header), 0);
}

// Puts the header in front of its own group, not always of the whole message: with Via and To
// present, a new To goes before the old To but stays behind Via. Only a name without a group goes
// to the very front.
void Message::PrependLocked(HeaderPtr header) {
  std::size_t start = 0;
  int g = FindGroupLocked(header->Name(), &start);
  if (g < 0) {
    group_bits_ |= NameBit(header->Name());
    // The header is still needed for the new group's name, so it is moved into its slot only
    // afterwards.
    groups_.insert(groups_.begin(), NewGroupFor(*header));
    slots_.insert(slots_.begin(), Slot{std::move(header)});
    return;
  }
  slots_.insert(slots_.begin() + static_cast<std::ptrdiff_t>(start), Slot{std::move(header)});
  ++groups_[static_cast<std::size_t>(g)].count;
}

// ---- received messages ----

void Message::DecodeReceivedUri(std::uint32_t at, std::uint32_t len, Uri& out) const {
  received_->DecodeUri(at, len, out);
}

void Message::AppendReceived(std::string_view lower_name, bool lasting, HeaderPtr header) {
  // No lock is taken here, so no other thread may use the message yet. A header with a lasting
  // name can wait among the unfiled lines and doesn't force the container to be built.
  if (!header) return;
  const bool unfiled = received_->Unfiled(std::memory_order_relaxed);
  if (unfiled && lasting) {
    received_->AddParsed(lower_name, std::move(header));
    return;
  }
  // A name of its own is kept by its group: the lines before are filed first.
  if (unfiled) FileReceivedLocked();
  AddSlotLocked(lower_name, std::move(header), 0, lasting);
}

// Files one line by itself, with a name buffer used only for this call.
void Message::FileUnparsedLocked(std::uint32_t index) {
  std::string own_name;
  FileLineLocked(index, own_name);
}

void Message::FileLineLocked(std::uint32_t index, std::string& own_name) const {
  // The slot keeps the line's index, through which its text is found later. The line's key bits
  // are added to its group, so that DecodeGroupLocked knows which match keys rest on this group.
  // `own_name` is only a work buffer, reused from line to line.
  const ReceivedLines::Line& u = received_->Lines()[index];
  const bool lasting = !u.lasting_name.empty();
  std::string_view name = u.lasting_name;
  if (!lasting) {
    AssignLowerAscii(received_->NameOf(u), own_name);
    name = own_name;
  }
  // Copied: a reader that saw the lines unfiled may still read the header parsed on arrival.
  AddSlotLocked(name, received_->ParsedHeader(u), index, lasting).key_bits |= u.key_bits;
}

void Message::FileReceivedLocked() const {
  const auto count = static_cast<std::uint32_t>(received_->Lines().size());
  slots_.reserve(count);
  groups_.reserve(count);
  std::string own_name;
  for (std::uint32_t i = 0; i < count; ++i) FileLineLocked(i, own_name);
  // Comes last: until then, readers that take no lock still find the lines unfiled and read them
  // there. Afterwards they turn to the slots and wait for the lock.
  received_->Filed();
}

// Turns the waiting lines of one group into headers in place. `start` must be the group's first
// slot. The group may grow, shrink or vanish, so indexes and iterators behind it are no longer
// good afterwards.
void Message::DecodeGroupLocked(std::size_t group_index, std::size_t start) const {
  Group& group = groups_[group_index];
  // Once headers are handed out a caller can change them, and keys read off the original text
  // could then differ from them. The keys are dropped so that ReadMatchKeys asks the headers.
  if (group.key_bits != 0) received_->ClearKeys(group.key_bits);
  if (group.unparsed == 0) return;
  HeaderList& out = received_->Decoded();
  const auto decode = [&](const Slot& slot) { received_->Decode(received_->Lines()[slot.line]); };
  unparsed_total_ -= group.unparsed;
  group.unparsed = 0;
  // A line of one header, as nearly always: in place.
  if (group.count == 1) {
    decode(slots_[start]);
    // A single header replaces the waiting slot and nothing has to move. A line that gave none or
    // several falls through to the rebuilding below, with its result still in `out`.
    if (out.size() == 1) {
      slots_[start].header = std::move(out.front());
      return;
    }
  }
  // Rebuilds the group in its old order. A line that yields a1 and a2, followed by a header p
  // parsed earlier, becomes a1, a2, p, and the count goes from 2 to 3.
  std::vector<Slot> decoded;
  decoded.reserve(group.count + out.size());
  const auto first = slots_.begin() + static_cast<std::ptrdiff_t>(start);
  for (auto it = first; it != first + group.count; ++it) {
    if (it->header) {
      decoded.push_back(std::move(*it));
      continue;
    }
    if (group.count != 1) decode(*it);  // else decoded above
    for (auto& h : out) decoded.push_back(Slot{std::move(h)});
  }
  slots_.erase(first, first + group.count);
  // The position is worked out anew from `start`, because the erase has invalidated `first`.
  slots_.insert(slots_.begin() + static_cast<std::ptrdiff_t>(start), std::make_move_iterator(decoded.begin()),
                std::make_move_iterator(decoded.end()));
  group.count = static_cast<std::uint32_t>(decoded.size());
  // A group of lines that all failed never came to be, as if they had been decoded at once.
  if (group.count == 0) groups_.erase(groups_.begin() + static_cast<std::ptrdiff_t>(group_index));
}

void Message::DecodeLocked(std::string_view name) const {
  // An empty `name` stands for all groups. Filing comes first, since a line has no group before
  // it.
  if (received_->Unfiled(std::memory_order_relaxed)) FileReceivedLocked();
  if (unparsed_total_ == 0) return;
  if (!name.empty()) {
    std::size_t start = 0;
    if (int g = FindGroupLocked(name, &start); g >= 0) DecodeGroupLocked(static_cast<std::size_t>(g), start);
    return;
  }
  // Back to front, so that decoding a group never moves the groups still to come.
  std::size_t end = slots_.size();
  for (std::size_t i = groups_.size(); i-- > 0;) {
    // Gives the first slot of group i: with 6 slots and counts 2, 1 and 3 the starts are 3, 2 and
    // 0.
    end -= groups_[i].count;
    DecodeGroupLocked(i, end);
  }
}

// Runs `read` once, under the shared lock if it can and otherwise under the exclusive lock after
// DecodeLocked. `read` runs with headers_mu_ held, so it must not call a method that takes this
// lock again, and it must return copies rather than references into the slots.
template <class F>
auto Message::ReadDecoded(std::string_view name, F&& read) const {
  {
    std::shared_lock lock(headers_mu_);
    const bool unfiled = received_->Unfiled(std::memory_order_relaxed);
    bool ready = unparsed_total_ == 0 && !unfiled;
    if (!ready && !unfiled && !name.empty()) {
      // For a named read only its own group matters, and a name without a group has nothing to
      // decode.
      int g = FindGroupLocked(name, nullptr);
      ready = g < 0 || groups_[static_cast<std::size_t>(g)].unparsed == 0;
    }
    if (ready) return read();
  }
  // The shared lock was released at the end of the block above, as it can't be turned into an
  // exclusive one. Another thread may have filed the lines in between, so DecodeLocked looks at
  // the state again.
  std::unique_lock lock(headers_mu_);
  DecodeLocked(name);
  return read();
}

// Files received lines before any change, or a header added now would end up in front of older
// lines. The caller must keep the returned lock until its change is complete; letting it go
// releases the mutex at once.
std::unique_lock<util::SharedSpinLock> Message::LockForChange() {
  std::unique_lock lock(headers_mu_);
  DecodeLocked({});
  return lock;
}

void Message::AppendHeader(HeaderPtr header) {
  if (!header) return;
  auto lock = LockForChange();
  AppendLocked(std::move(header));
}

void Message::PrependHeader(HeaderPtr header) {
  if (!header) return;
  auto lock = LockForChange();
  PrependLocked(std::move(header));
}

// Puts the header in front of its own group and makes that group follow the anchor's group
// directly. Without an anchor it works like PrependHeader.
void Message::PrependHeaderAfter(HeaderPtr header, std::string_view anchor) {
  if (!header) return;
  auto lock = LockForChange();
  std::size_t anchor_start = 0;
  int a = FindGroupLocked(anchor, &anchor_start);
  if (a < 0) {
    PrependLocked(std::move(header));
    return;
  }
  std::size_t own_start = 0;
  int g = FindGroupLocked(header->Name(), &own_start);
  auto anchor_index = static_cast<std::size_t>(a);
  if (g < 0) {
    // The first slot behind the anchor's group: an anchor that starts at 2 with 3 headers gives 5.
    std::size_t at = anchor_start + groups_[anchor_index].count;
    group_bits_ |= NameBit(header->Name());
    groups_.insert(groups_.begin() + static_cast<std::ptrdiff_t>(anchor_index + 1), NewGroupFor(*header));
    slots_.insert(slots_.begin() + static_cast<std::ptrdiff_t>(at), Slot{std::move(header)});
    return;
  }
  auto own_index = static_cast<std::size_t>(g);
  // Front of its own group first, then move the whole group behind the anchor.
  slots_.insert(slots_.begin() + static_cast<std::ptrdiff_t>(own_start), Slot{std::move(header)});
  ++groups_[own_index].count;
  // The group is the anchor itself or already follows it, so nothing has to move.
  if (own_index == anchor_index || own_index == anchor_index + 1) return;

  // The group and its slots are taken out as copies or by move first, because the erases below
  // would overwrite or invalidate what a reference points to.
  Group group = groups_[own_index];
  std::vector<Slot> moved(std::make_move_iterator(slots_.begin() + static_cast<std::ptrdiff_t>(own_start)),
                          std::make_move_iterator(slots_.begin() + static_cast<std::ptrdiff_t>(own_start + group.count)));
  slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(own_start),
               slots_.begin() + static_cast<std::ptrdiff_t>(own_start + group.count));
  groups_.erase(groups_.begin() + static_cast<std::ptrdiff_t>(own_index));
  // The anchor moved up by one group when ours stood before it.
  std::size_t new_anchor = own_index < anchor_index ? anchor_index - 1 : anchor_index;
  // Counted again from the groups, since inserting and erasing slots may have shifted the anchor.
  // Route, Via, To with anchor Via: taking out Route leaves Via at index 0, `at` becomes Via's
  // count, and the result is Via, Route, To.
  std::size_t at = 0;
  for (std::size_t i = 0; i <= new_anchor; ++i) at += groups_[i].count;
  groups_.insert(groups_.begin() + static_cast<std::ptrdiff_t>(new_anchor + 1), std::move(group));
  slots_.insert(slots_.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(moved.begin()),
                std::make_move_iterator(moved.end()));
}

// Exchanges all headers of a group and leaves the group at its place. If nothing remains after the
// null entries are dropped, the group stays with a count of 0, and a header appended later under
// that name takes the old position.
void Message::ReplaceGroupLocked(std::size_t group_index, std::size_t start, HeaderList headers) {
  auto& group = groups_[group_index];
  auto first = slots_.begin() + static_cast<std::ptrdiff_t>(start);
  slots_.erase(first, first + group.count);
  std::erase(headers, nullptr);
  std::vector<Slot> added;
  added.reserve(headers.size());
  for (auto& h : headers) added.push_back(Slot{std::move(h)});
  slots_.insert(slots_.begin() + static_cast<std::ptrdiff_t>(start), std::make_move_iterator(added.begin()),
                std::make_move_iterator(added.end()));
  group.count = static_cast<std::uint32_t>(added.size());
}

void Message::ReplaceHeaders(std::string_view name, HeaderList headers) {
  auto lock = LockForChange();
  std::size_t start = 0;
  int g = FindGroupLocked(name, &start);
  // An unknown name changes nothing: the headers are dropped and not appended.
  if (g < 0) return;
  ReplaceGroupLocked(static_cast<std::size_t>(g), start, std::move(headers));
}

// Removes the group together with its slots, unlike ReplaceHeaders with an empty list. A header
// added later under this name starts a new group at the end.
void Message::RemoveHeader(std::string_view name) {
  auto lock = LockForChange();
  std::size_t start = 0;
  int g = FindGroupLocked(name, &start);
  if (g < 0) return;
  auto& group = groups_[static_cast<std::size_t>(g)];
  auto first = slots_.begin() + static_cast<std::ptrdiff_t>(start);
  slots_.erase(first, first + group.count);
  // The name's bit in group_bits_ stays set, as another group may share it. A bit too many only
  // costs AddSlotLocked a walk.
  groups_.erase(groups_.begin() + g);
}

HeaderList Message::GroupHeadersLocked(std::size_t group_index, std::size_t start) const {
  HeaderList out;
  out.reserve(groups_[group_index].count);
  for (std::size_t i = start; i < start + groups_[group_index].count; ++i) out.push_back(slots_[i].header);
  return out;
}

// The list is new but points to the message's own headers, so changing one changes the message.
// CopyGroup or CloneHeaders give copies.
HeaderList Message::GetHeaders(std::string_view name) const {
  return ReadDecoded(name, [&] {
    std::size_t start = 0;
    int g = FindGroupLocked(name, &start);
    if (g < 0) return HeaderList{};
    return GroupHeadersLocked(static_cast<std::size_t>(g), start);
  });
}

void Message::CopyGroup(std::string_view any_case_name, HeaderList& out) const {
  const std::string name = ToLowerAscii(any_case_name);
  const auto copy = [&](const HeaderPtr& header, std::uint32_t line) {
    // A header is cloned; a line that still waits is decoded straight into `out`, which leaves the
    // message as it was. Results are added behind what `out` already holds.
    if (header) {
      out.push_back(header->Clone());
    } else {
      received_->DecodeCopy(received_->Lines()[line], out);
    }
  };
  // Filing and decoding take the lock exclusively: shared, the lines and slots stand still.
  std::shared_lock lock(headers_mu_);
  if (received_->Unfiled()) {
    const auto& lines = received_->Lines();
    // Before filing, the lines aren't grouped, so each one is tested for its name. Walking them in
    // order of arrival gives the order the group would have.
    for (std::uint32_t i = 0; i < lines.size(); ++i) {
      if (received_->InGroup(lines[i], name)) copy(received_->ParsedHeader(lines[i]), i);
    }
    return;
  }
  std::size_t start = 0;
  const int g = FindGroupLocked(name, &start);
  if (g < 0) return;
  for (std::size_t i = start; i < start + groups_[static_cast<std::size_t>(g)].count; ++i) {
    copy(slots_[i].header, slots_[i].line);
  }
}

HeaderList Message::Headers() const {
  return ReadDecoded({}, [&] {
    HeaderList out;
    out.reserve(slots_.size());
    for (const auto& slot : slots_) out.push_back(slot.header);
    return out;
  });
}

HeaderList Message::CloneHeaders() const {
  HeaderList out = Headers();
  // The pointers are replaced in the copied list only, so the message keeps its own headers.
  // Immutable kinds return the same object from Clone.
  for (auto& h : out) h = h->Clone();
  return out;
}

// Requires that each slot holds a header, as the pointer is used without a check. The blank line
// that ends the header part is left to the caller.
void Message::AppendHeaderLinesLocked(std::string& out) const {
  for (const auto& slot : slots_) {
    slot.header->AppendTo(out);
    out += "\r\n";
  }
}

std::string Message::HeadersString() const {
  return ReadDecoded({}, [&] {
    std::string out;
    AppendHeaderLinesLocked(out);
    return out;
  });
}

std::size_t Message::GroupSize(std::string_view any_case_name) const {
  // Most callers name the group in lower case already: a copy only for a name that is not.
  std::string lower;
  std::string_view name = any_case_name;
  if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    lower = ToLowerAscii(name);
    name = lower;
  }
  // The lines and the headers parsed on arrival, counted where they wait.
  if (received_->Unfiled()) return received_->CountOf(name);
  std::shared_lock lock(headers_mu_);
  // Counts slots, so a filed line not yet decoded counts as one, even if decoding later gives
  // several headers or none.
  const int g = FindGroupLocked(name, nullptr);
  return g < 0 ? 0 : groups_[static_cast<std::size_t>(g)].count;
}

HeaderPtr Message::FirstLocked(std::string_view lower_name) const {
  std::size_t start = 0;
  int g = FindGroupLocked(lower_name, &start);
  // A group emptied by ReplaceHeaders is still found by name, but slots_[start] would then belong
  // to the next group or lie past the end.
  if (g < 0 || groups_[static_cast<std::size_t>(g)].count == 0) return nullptr;
  return slots_[start].header;
}

// Gets the first header of a kind, trying the cheapest source first: a header parsed on arrival,
// then a decoded group under the shared lock, and last decoding under the exclusive lock. The
// result is null if the group is missing or empty, or if its first header isn't a T.
template <class T>
std::shared_ptr<T> Message::FirstAs(std::string_view lower_name) const {
  if (received_->Unfiled()) {
    // The first line of the kind tells without a container, or a lock: a header parsed on
    // arrival is there already.
    const ReceivedLines::Line* first = received_->FirstOf(lower_name);
    if (first == nullptr) return nullptr;
    if (first->parsed != ReceivedLines::Line::kNotParsed) return HeaderAs<T>(received_->ParsedHeader(*first));
  } else {
    std::shared_lock lock(headers_mu_);
    std::size_t start = 0;
    const int g = FindGroupLocked(lower_name, &start);
    if (g < 0) return nullptr;
    if (const Group& group = groups_[static_cast<std::size_t>(g)]; group.unparsed == 0) {
      return group.count == 0 ? nullptr : HeaderAs<T>(slots_[start].header);
    }
  }
  // Another thread may have filed or decoded the lines since the look above, so DecodeLocked and
  // FirstLocked both start from the current state.
  std::unique_lock lock(headers_mu_);
  DecodeLocked(lower_name);
  return HeaderAs<T>(FirstLocked(lower_name));
}

std::shared_ptr<sip::CallID> Message::CallID() const { return FirstAs<sip::CallID>("call-id"); }
std::shared_ptr<FromHeader> Message::From() const { return FirstAs<FromHeader>("from"); }
std::shared_ptr<ToHeader> Message::To() const { return FirstAs<ToHeader>("to"); }
std::shared_ptr<sip::CSeq> Message::CSeq() const { return FirstAs<sip::CSeq>("cseq"); }
std::shared_ptr<ContactHeader> Message::Contact() const { return FirstAs<ContactHeader>("contact"); }
std::shared_ptr<sip::ContentLength> Message::ContentLength() const {
  return FirstAs<sip::ContentLength>("content-length");
}
std::shared_ptr<sip::ContentType> Message::ContentType() const { return FirstAs<sip::ContentType>("content-type"); }
std::shared_ptr<ViaHeader> Message::Via() const { return FirstAs<ViaHeader>("via"); }
std::shared_ptr<sip::ViaHop> Message::ViaHop() const {
  auto via = Via();
  if (!via || via->hops.empty()) return nullptr;
  // Points to the first hop but shares ownership of the whole Via header, so the hop outlives the
  // call. It is an element of a vector: adding hops to the header can move it, so the pointer
  // shouldn't be held across such a change.
  return std::shared_ptr<sip::ViaHop>(via, &via->hops.front());
}

// Gives the raw text of the first line of a kind, but only while that line still waits. Once a
// header exists it may have been changed, so the answer is std::nullopt and the caller has to use
// the header.
std::optional<std::string_view> Message::FirstWaitingValue(std::string_view lower_name) const {
  // The lines and their texts never change once the message is filled: only where a line
  // stands, and whether it still waits, need the lock.
  if (received_->Unfiled()) {
    const ReceivedLines::Line* first = received_->FirstOf(lower_name);
    if (first == nullptr || first->parsed != ReceivedLines::Line::kNotParsed) return std::nullopt;
    return received_->ValueOf(*first);
  }
  std::shared_lock lock(headers_mu_);
  std::size_t start = 0;
  const int g = FindGroupLocked(lower_name, &start);
  if (g < 0 || groups_[static_cast<std::size_t>(g)].count == 0 || slots_[start].header) return std::nullopt;
  return received_->ValueOf(received_->Lines()[slots_[start].line]);
}

MatchKeys Message::ReadMatchKeys() const {
  MatchKeys keys;
  // A key whose line still waits reads the same off the text as off its header: no lock.
  const std::uint8_t known = received_->WaitingKeys();
  // Returns false and leaves `out` alone when the key isn't known from the text. The sequence
  // number is therefore taken only together with the CSeq method.
  const auto read = [&](MatchKey key, std::string_view& out) {
    if ((known & MatchKeyBit(key)) == 0) return false;
    out = received_->KeyText(key);
    return true;
  };
  read(MatchKey::kCallId, keys.call_id);
  if (read(MatchKey::kCSeq, keys.cseq_method)) keys.cseq = received_->KeyCSeq();
  read(MatchKey::kViaBranch, keys.via_branch);
  read(MatchKey::kFromTag, keys.from_tag);
  read(MatchKey::kToTag, keys.to_tag);
  // The mask has one bit for each key: with 5 keys, (1 << 5) - 1 is 31. Any missing bit sends the
  // remaining keys to the headers.
  if (known != (1U << kMatchKeyCount) - 1) ReadKeysFromHeaders(keys, known);
  return keys;
}

// Fills only the keys missing from `known`. A missing header or parameter leaves its key empty and
// isn't an error.
void Message::ReadKeysFromHeaders(MatchKeys& keys, std::uint8_t known) const {
  const auto wanted = [known](MatchKey key) { return (known & MatchKeyBit(key)) == 0; };
  const auto param = [](const std::optional<Params>& params, std::string_view name) {
    // Two levels: the outer optional says whether the parameter is present, the inner one whether
    // it has a value. Both "absent" and "without a value" come out as an empty text.
    std::optional<MaybeString> value;
    if (params) value = params->Get(name);
    return value && *value ? std::move(**value) : std::string();
  };
  // Collected first, then copied into one buffer that the views point into.
  struct Span {
    std::string_view* view;
    std::size_t at, len;
  };
  std::string texts;
  std::array<Span, kMatchKeyCount> spans{};
  std::size_t count = 0;
  const auto keep = [&](std::string_view& view, std::string_view text) {
    // Stores offsets and not views, since `texts` may move its buffer as it grows. Call id "abc",
    // method "ACK" and branch "b1" give "abcACKb1" with the spans 0+3, 3+3 and 6+2.
    spans[count++] = Span{&view, texts.size(), text.size()};
    texts += text;
  };
  if (wanted(MatchKey::kCallId)) {
    if (auto h = CallID()) keep(keys.call_id, h->Text());
  }
  if (wanted(MatchKey::kCSeq)) {
    if (auto h = CSeq()) {
      keys.cseq = h->seq_no;
      keep(keys.cseq_method, h->method_name);
    }
  }
  if (wanted(MatchKey::kViaBranch)) {
    if (auto hop = ViaHop()) keep(keys.via_branch, param(hop->params, "branch"));
  }
  if (wanted(MatchKey::kFromTag)) {
    if (auto h = From()) keep(keys.from_tag, param(h->params, "tag"));
  }
  if (wanted(MatchKey::kToTag)) {
    if (auto h = To()) keep(keys.to_tag, param(h->params, "tag"));
  }
  if (texts.empty()) return;
  // `keys` owns the buffer, so the views last as long as it does. A heap array keeps its address
  // when `keys` is moved, which the buffer of a short std::string would not.
  keys.copies_ = std::make_unique<char[]>(texts.size());
  std::memcpy(keys.copies_.get(), texts.data(), texts.size());
  for (std::size_t i = 0; i < count; ++i) {
    *spans[i].view = std::string_view(keys.copies_.get() + spans[i].at, spans[i].len);
  }
}

// ---- message base ----

std::string Message::SipVersion() const {
  std::shared_lock lock(mu_);
  return sip_version_;
}

void Message::SetSipVersion(std::string version) {
  std::unique_lock lock(mu_);
  sip_version_ = std::move(version);
}

std::string Message::Body() const {
  std::shared_lock lock(mu_);
  return body_;
}

void Message::SetBody(std::string body, bool set_content_length) {
  // Read before the body is moved away below, because a moved-from string no longer has a
  // dependable size.
  auto length = static_cast<std::uint32_t>(body.size());
  {
    // The block ends before LockForChange, so mu_ and headers_mu_ aren't held together here.
    std::unique_lock lock(mu_);
    body_ = std::move(body);
  }
  if (!set_content_length) return;
  auto header = std::make_shared<sip::ContentLength>(length);
  auto lock = LockForChange();
  std::size_t start = 0;
  // An existing group keeps its place and ends up with exactly one header, however many it had.
  // Without one, the header goes to the end.
  int g = FindGroupLocked("content-length", &start);
  if (g < 0) {
    AppendLocked(std::move(header));
    return;
  }
  ReplaceGroupLocked(static_cast<std::size_t>(g), start, HeaderList{std::move(header)});
}

void Message::SetTransport(std::string_view transport) {
  // The upper-case copy is made before taking the lock, which keeps the locked part short.
  std::string upper = ToUpperAscii(transport);
  std::unique_lock lock(mu_);
  transport_ = std::move(upper);
}

void Message::SetSource(std::string source) {
  std::unique_lock lock(mu_);
  source_ = std::move(source);
}

void Message::SetDestination(std::string destination) {
  std::unique_lock lock(mu_);
  destination_ = std::move(destination);
}

std::string Message::StoredTransport() const {
  std::shared_lock lock(mu_);
  return transport_;
}
std::string Message::StoredSource() const {
  std::shared_lock lock(mu_);
  return source_;
}
std::string Message::StoredDestination() const {
  std::shared_lock lock(mu_);
  return destination_;
}
// Makes the id on first use. Several threads may arrive here together: the flag is checked again
// under the lock, so only the first one makes an id and the others find it done. An id given to
// the constructor is kept.
void Message::MakeID() const {
  std::unique_lock lock(id_mu_);
  if (id_made_.load(std::memory_order_relaxed)) return;
  if (id_.empty()) id_ = NextMessageID();
  // Written after id_ and with release order, so a thread that sees the flag through an acquire
  // load also sees the finished id.
  id_made_.store(true, std::memory_order_release);
}

namespace {

// "2006-01-02T15:04:05.000000000Z".
std::string ReceivedAtText(std::chrono::system_clock::time_point at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  // Whole seconds go through the calendar conversion and the rest is printed as nine digits:
  // 1005000000 ns is second 1 and ".005000000".
  const std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // std::tm counts years from 1900 and months from 0, so January 2006 is stored as 106 and 0.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ns % 1000000000);
}

}  // namespace

// Builds the full log fields from the given ones and those still waiting: first the origin's id,
// then the receive stamp, last the message's own id. It changes nothing stored, so the parts are
// put together again on each call until WithFields stores the result.
log::Fields Message::MergedFieldsLocked() const {
  log::Fields out = fields_;
  if (!waiting_.origin_id_key.empty()) out = out.With(std::string(waiting_.origin_id_key), waiting_.origin_id);
  if (waiting_.stamped) {
    out = out.WithFields(waiting_.connection).With("received_at", ReceivedAtText(waiting_.received_at));
  }
  // The id goes over the given fields, as if it had been added when the message was made.
  if (!id_key_.empty()) out = out.With(std::string(id_key_), MessageID());
  return out;
}

log::Fields Message::StoredFields() const {
  std::shared_lock lock(mu_);
  return MergedFieldsLocked();
}

void Message::WithFields(const log::Fields& fields) {
  std::unique_lock lock(mu_);
  // The waiting parts are merged first so that the new fields go over them.
  fields_ = MergedFieldsLocked().WithFields(fields);
  // These parts are now inside fields_. If they stayed set, the next merge would put them over the
  // fields just given.
  id_key_ = {};
  waiting_ = {};
}

// Only notes the connection's fields and the time; the time is turned into text when the fields
// are asked for.
void Message::StampReceived(const log::Fields& connection, std::chrono::system_clock::time_point at) {
  std::unique_lock lock(mu_);
  if (waiting_.stamped) {
    // A second stamp: the first is merged, as a second WithFields would find it.
    fields_ = MergedFieldsLocked();
    id_key_ = {};
    waiting_ = {};
  }
  waiting_.stamped = true;
  waiting_.connection = connection;
  waiting_.received_at = at;
}

// Takes over the origin's fields and replaces this message's own fields and stamp, while its own
// id key stays. The origin is locked shared and this message exclusively, so the two must be
// different objects.
void Message::InheritFields(const Message& origin) {
  std::shared_lock from(origin.mu_);
  std::unique_lock lock(mu_);
  // There is room for only one waiting origin id. If the origin has its own id and also waits with
  // one from its own origin, merging stores both as plain fields.
  if (!origin.id_key_.empty() && !origin.waiting_.origin_id_key.empty()) {
    // Two ids would wait: the origin's fields are merged now instead.
    fields_ = origin.MergedFieldsLocked();
    waiting_ = {};
    return;
  }
  fields_ = origin.fields_;
  waiting_ = origin.waiting_;
  if (!origin.id_key_.empty()) {
    // The origin's id (made now, as StoredFields would) waits before its stamp: the two have
    // keys of their own, so the order of the merges does not change the map.
    waiting_.origin_id_key = origin.id_key_;
    waiting_.origin_id = origin.MessageID();
  }
}

// Prints start line, headers, a blank line and the body. A message without a body still ends with
// the blank line.
std::string Message::String() const {
  // Room for the whole text at once, near the size printed (a completed transaction keeps
  // these bytes): the start line takes mu_ of its own, so it is printed first, into room
  // reserved from the counts of headers and body and the size of "SIP/2.0 200 OK" with its
  // line end (a longer start line grows it below).
  std::size_t room = 0;
  {
    std::shared_lock lock(mu_);
    room = body_.size();
  }
  {
    std::shared_lock lock(headers_mu_);
    room += std::max<std::size_t>(slots_.size(), received_->Lines().size()) * 48;
  }
  std::string out;
  // 48 bytes per header is only an estimate. Ten headers and a body of 100 bytes give 16 + 100 +
  // 480 + 2 = 598; if the text is longer, the string simply grows.
  out.reserve(16 + room + 2);
  AppendStartLine(out);
  out += "\r\n";
  // Taken only after the start line is printed, and held until the body is appended. ReadDecoded
  // takes headers_mu_ inside it, which sets the order for code that needs both locks.
  std::shared_lock lock(mu_);
  ReadDecoded({}, [&] {
    // The number of slots is looked at again, because filing or decoding may have changed it since
    // the first estimate.
    out.reserve(out.size() + slots_.size() * 48 + body_.size() + 2);
    AppendHeaderLinesLocked(out);
  });
  out += "\r\n";
  out += body_;
  return out;
}

// The text is printed at this moment, so later changes to the message don't show in it.
SentMessage SentMessage::Of(const Message& message) {
  return SentMessage{message.String(), message.Transport(), message.Source(), message.Destination()};
}

std::string Message::ViaAddress(std::string_view transport) const {
  auto hop = ViaHop();
  if (!hop) return {};
  std::string host = hop->host;
  Port port = hop->port ? *hop->port : DefaultPort(transport);
  if (hop->params) {
    if (auto received = hop->params->Text("received"); !received.empty()) {
      host = std::move(received);
    }
    // An "rport" without a value, or one that isn't a valid port, leaves the port from the hop or
    // the transport's default in place.
    if (auto rport = hop->params->Get("rport"); rport && *rport) {
      if (auto p = ParsePort(**rport)) port = *p;
    }
  }
  return JoinHostPort(host, port);
}

// The cast isn't checked at run time and relies on the flag given to the constructor, so only a
// Request may be constructed with is_request set. The result shares ownership with `message`; null
// gives null.
RequestPtr AsRequest(const MessagePtr& message) {
  if (!message || !message->IsRequest()) return nullptr;
  return std::static_pointer_cast<Request>(message);
}

ResponsePtr AsResponse(const MessagePtr& message) {
  if (!message || !message->IsResponse()) return nullptr;
  return std::static_pointer_cast<Response>(message);
}

}  // namespace sipstack::sip
