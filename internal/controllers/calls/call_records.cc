/*
 * Turns call records into the JSON and log texts that the live calls and the history answer with.
 * Durations are not part of a record: a caller works them out with SinceStart or StartToEnd and
 * passes them in next to the records, matched by index in the lists. The `history` flag adds the
 * "end" member throughout. A list has two routes, direct text in CallsListText and a tree of
 * CallShortJson objects, and both have to carry the same members in step with the schema tables.
 */
#include "internal/controllers/calls/call_records.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "internal/services/database/datatypes/call_time.h"

namespace calls {
namespace {

using database::datatypes::Call;
using httpserver::FieldKind;
using httpserver::Json;
using httpserver::Schema;
using httpserver::SchemaField;

// Writes the fraction v / 10^prec in front of `out` (reversed digits), trailing zeros and
// then the point left out; gives v / 10^prec.
std::uint64_t Fraction(std::string& reversed, std::uint64_t v, int prec) {
  // Becomes true at the first non-zero digit, counted from the low end, and so drops trailing
  // zeros. With v = 45500000000 and prec 9, eight zeros are skipped, "5" and "." are appended, and
  // 45 is returned. If all the digits are zero, no point is written either.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) reversed += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) reversed += '.';
  return v;
}

// Digits come lowest first, to fit the reversed buffer. The do-while writes one "0" for zero,
// which "1h0m0s" depends on.
void Integer(std::string& reversed, std::uint64_t v) {
  do {
    reversed += static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

// Adds the nanoseconds to the seconds first and then converts to the system clock's own tick,
// which cuts off whatever is finer than that tick.
std::chrono::system_clock::time_point ToSystem(const database::datatypes::Time& t) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      t.Seconds().time_since_epoch() + std::chrono::nanoseconds(t.Nanos())));
}

// Text that cannot be parsed gives nullopt, which the duration functions turn into zero.
std::optional<std::chrono::system_clock::time_point> Instant(const std::string& text) {
  auto t = database::datatypes::ParseCallTime(text);
  if (!t) return std::nullopt;
  return ToSystem(*t);
}

// ---- the document's tables ----

constexpr SchemaField kId{"id", "ID", FieldKind::kText, {}, nullptr, "Идентификатор вызова"};
// The members are separate constants because the short and full tables of live and finished calls
// share them; an edit here shows in each table that lists the constant.
constexpr SchemaField kRemote{"remote", "Remote", FieldKind::kText, {}, nullptr, "Удалённая сторона вызова"};
constexpr SchemaField kDirection{"direction", "Direction", FieldKind::kText, {}, nullptr, "Направление вызова"};
constexpr SchemaField kSlug{"kamu_slug", "KamuSlug", FieldKind::kText, {}, nullptr, "Идентификатор (slug) комнаты"};
constexpr SchemaField kRoom{"kamu_room", "KamuRoom", FieldKind::kText, {}, nullptr, "Номер комнаты"};
constexpr SchemaField kBandwidth{"bandwidth", "Bandwidth", FieldKind::kInteger, {}, nullptr,
                                 "Полоса пропускания вызова, кбит/с"};
constexpr SchemaField kAudio{"audio", "Audio", FieldKind::kText, {}, nullptr, "Согласованный аудиокодек"};
constexpr SchemaField kVideo{"video", "Video", FieldKind::kText, {}, nullptr, "Согласованный видеокодек"};
constexpr SchemaField kContent{"content", "Content", FieldKind::kText, {}, nullptr, "Согласованный кодек презентации"};
constexpr SchemaField kStart{"start", "Start", FieldKind::kText, {}, nullptr,
                             "Время начала: дата, время, смещение и зона (2025-03-10 14:05:09.12 +0300 MSK)"};
constexpr SchemaField kEnd{"end", "End", FieldKind::kText, {}, nullptr, "Время окончания, в том же виде"};
// Two constants share the key "duration" because its end point differs: the moment of the answer
// for a live call, the recorded end for a finished one.
constexpr SchemaField kLiveDuration{"duration", "Duration", FieldKind::kText, {}, nullptr,
                                    "Длительность от начала до ответа (например, 1h2m3.456s)"};
constexpr SchemaField kHistoryDuration{"duration", "Duration", FieldKind::kText, {}, nullptr,
                                       "Длительность от начала до окончания (например, 45.5s)"};
constexpr SchemaField kTrunkID{"trunk_id", "TrunkID", FieldKind::kText, {}, nullptr, "Идентификатор транка"};
constexpr SchemaField kTrunkName{"trunk_name", "TrunkName", FieldKind::kText, {}, nullptr, "Имя транка"};
constexpr SchemaField kTrunkAddress{"trunk_address", "TrunkAddress", FieldKind::kText, {}, nullptr, "Адрес транка"};
constexpr SchemaField kStatus{"status", "Status", FieldKind::kText, {}, nullptr,
                              "Состояние: NEW, ACTIVE, FINISHED: причина или FAILED: ошибка"};
constexpr SchemaField kDisplayed{"displayed_records", "DisplayedRecords", FieldKind::kInteger, {}, nullptr,
                                 "Число показанных записей"};
constexpr SchemaField kTotal{"total_records", "TotalRecords", FieldKind::kInteger, {}, nullptr,
                             "Общее число записей"};

// Lists the members in the order in which CallShortJson adds them without history; the full table
// below does the same for CallJson.
constexpr SchemaField kLiveShortFields[] = {kId, kRemote, kSlug, kRoom, kStart, kLiveDuration, kStatus};
constexpr Schema kLiveShort{"calls", "CallShort", kLiveShortFields, "Текущий вызов, кратко"};
constexpr SchemaField kLiveFields[] = {kId,    kRemote, kDirection,    kSlug,    kRoom,      kBandwidth,
                                       kAudio, kVideo,  kContent,      kStart,   kLiveDuration, kTrunkID,
                                       kTrunkName, kTrunkAddress, kStatus};
constexpr Schema kLive{"calls", "Call", kLiveFields, "Текущий вызов"};
constexpr SchemaField kLiveListFields[] = {
    {"calls", "Calls", FieldKind::kObjectList, {}, &kLiveShort, "Текущие вызовы, новые первыми"}, kDisplayed, kTotal};
constexpr Schema kLiveList{"calls", "CallsList", kLiveListFields, "Список текущих вызовов"};

// Each rule judges its own field, so the either-or pairs, slug or room and trunk id or trunk name,
// are stated only in the descriptions. Whoever uses the form has to check the pairs itself.
constexpr SchemaField kCreateFields[] = {
    {"kamu_slug", "KamuSlug", FieldKind::kText, "omitempty,printable,min=1,max=64", nullptr,
     "Идентификатор (slug) комнаты; указывается он или номер комнаты"},
    {"kamu_room", "KamuRoom", FieldKind::kText, "omitempty,len=7,number", nullptr,
     "Номер комнаты из 7 цифр; указывается он или идентификатор комнаты"},
    {"remote", "Remote", FieldKind::kText, "required,printable,min=1,max=255", nullptr,
     "Вызываемый SIP-терминал"},
    {"bandwidth", "Bandwidth", FieldKind::kInteger, {}, nullptr, "Полоса пропускания вызова, кбит/с"},
    {"trunk_id", "TrunkID", FieldKind::kText, "printable", nullptr,
     "Транк вызова по идентификатору; указывается он или имя транка"},
    {"trunk_name", "TrunkName", FieldKind::kText, "printable", nullptr,
     "Транк вызова по имени; указывается оно или идентификатор транка"},
};
constexpr Schema kCreate{"calls", "createCallForm", kCreateFields, "Новый исходящий вызов"};

constexpr SchemaField kHistoryShortFields[] = {kId, kRemote, kSlug, kRoom, kStart, kEnd, kHistoryDuration, kStatus};
// The type names repeat those of the live calls; the package "calls_history" is what tells the two
// sets apart.
constexpr Schema kHistoryShort{"calls_history", "CallShort", kHistoryShortFields, "Завершённый вызов, кратко"};
constexpr SchemaField kHistoryFields[] = {kId,       kRemote,   kDirection, kSlug,  kRoom,
                                          kBandwidth, kAudio,   kVideo,     kContent, kStart,
                                          kEnd,      kHistoryDuration, kTrunkID, kTrunkName, kTrunkAddress, kStatus};
constexpr Schema kHistory{"calls_history", "Call", kHistoryFields, "Завершённый вызов"};
constexpr SchemaField kHistoryListFields[] = {
    {"calls", "Calls", FieldKind::kObjectList, {}, &kHistoryShort, "Завершённые вызовы, новые первыми"}, kDisplayed,
    kTotal};
constexpr Schema kHistoryList{"calls_history", "CallsList", kHistoryListFields, "Список завершённых вызовов"};

constexpr const Schema* kCallsSchemas[] = {&kLive, &kLiveShort, &kLiveList, &kCreate};
constexpr const Schema* kHistorySchemas[] = {&kHistory, &kHistoryShort, &kHistoryList};

// A JSON string: most texts of a record are plain ASCII and go as they are; any other takes
// the JSON library's escaping (and its replacement of bytes that are not UTF-8).
void AppendString(std::string& out, std::string_view text) {
  for (const char c : text) {
    // Viewed as unsigned so that the 0x80 test also works where plain char is signed.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') {
      out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

// The key is written without escaping and so must be a plain literal. Commas between members are
// left to the caller.
void AppendMember(std::string& out, std::string_view key, std::string_view value) {
  out += '"';
  out += key;
  out += "\":";
  AppendString(out, value);
}

}  // namespace

// Builds the text back to front, with unit, fraction, whole part and sign, and reverses it once at
// the end. For 3723456000000 ns the buffer collects "s", "654.", "3", "m", "2", "h", "1", which
// turns into "1h2m3.456s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  const bool negative = d.count() < 0;
  // The magnitude as unsigned, so that the most negative value has one too.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(d.count()) : static_cast<std::uint64_t>(d.count());
  std::string r;  // reversed
  constexpr std::uint64_t kSecond = 1'000'000'000;
  // Below one second a single smaller unit is used, and prec is the number of decimal digits
  // between nanoseconds and that unit. 1500000 ns takes prec 6, which leaves 1 and the fraction
  // .5, so "1.5ms".
  if (u < kSecond) {
    int prec = 0;
    // Without this early return zero would come out as "0ns".
    if (u == 0) return "0s";
    r += 's';
    if (u < 1'000) {
      r += 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The final reverse works on bytes, so the two bytes of this UTF-8 character are stored
      // swapped to end up in the right order.
      r += "\xB5\xC2";  // "µ", reversed
    } else {
      prec = 6;
      r += 'm';
    }
    u = Fraction(r, u, prec);
    Integer(r, u);
  } else {
    r += 's';
    // Nine digits bring nanoseconds to whole seconds; u counts seconds from here on, then minutes,
    // then hours.
    u = Fraction(r, u, 9);
    Integer(r, u % 60);
    u /= 60;
    // Minutes and hours appear only once they are reached, but lower units are still written when
    // zero. Hours are the largest unit: 90000 seconds give "25h0m0s".
    if (u > 0) {
      r += 'm';
      Integer(r, u % 60);
      u /= 60;
      if (u > 0) {
        r += 'h';
        Integer(r, u);
      }
    }
  }
  // Appended last so that the reversal puts the sign first.
  if (negative) r += '-';
  std::reverse(r.begin(), r.end());
  return r;
}

// The result is negative when `until` lies before the start, and FormatDuration can show that.
std::chrono::nanoseconds SinceStart(const Call& call, std::chrono::system_clock::time_point until) {
  const auto start = Instant(call.Start);
  if (!start) return {};
  return std::chrono::duration_cast<std::chrono::nanoseconds>(until - *start);
}

// Listed calls carry their start already parsed, so this overload avoids parsing the text again
// for each record.
std::chrono::nanoseconds SinceStart(const database::datatypes::Time& start, std::chrono::system_clock::time_point until) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(until - ToSystem(start));
}

// Only the end has to be parsed here. The listed call's record pointer is followed without a test,
// so it must be set.
std::chrono::nanoseconds StartToEnd(const database::ListedCall& listed) {
  const auto end = Instant(listed.call->End);
  if (!end) return {};
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*end - ToSystem(listed.start));
}

// Parses both texts, for a record that comes without a parsed start.
std::chrono::nanoseconds StartToEnd(const Call& call) {
  const auto start = Instant(call.Start);
  const auto end = Instant(call.End);
  if (!start || !end) return {};
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*end - *start);
}

// The members here have to stay the same as those CallsListText writes by hand; a change to one
// belongs in the other and in the short tables.
Json CallShortJson(const Call& c, std::chrono::nanoseconds duration, bool history) {
  Json j{{"id", c.ID}, {"remote", c.Remote}, {"kamu_slug", c.KamuSlug}, {"kamu_room", c.KamuRoom}, {"start", c.Start}};
  if (history) j["end"] = c.End;
  j["duration"] = FormatDuration(duration);
  j["status"] = c.Status;
  return j;
}

// The full record: the short one's members plus direction, bandwidth, codecs and trunk.
Json CallJson(const Call& c, std::chrono::nanoseconds duration, bool history) {
  Json j{{"id", c.ID},           {"remote", c.Remote}, {"direction", c.Direction}, {"kamu_slug", c.KamuSlug},
         {"kamu_room", c.KamuRoom}, {"bandwidth", c.Bandwidth}, {"audio", c.Audio}, {"video", c.Video},
         {"content", c.Content}, {"start", c.Start}};
  if (history) j["end"] = c.End;
  j["duration"] = FormatDuration(duration);
  j["trunk_id"] = c.TrunkID;
  j["trunk_name"] = c.TrunkName;
  j["trunk_address"] = c.TrunkAddress;
  j["status"] = c.Status;
  return j;
}

// Prints the record's own fields only, so there is no duration, and End is printed for live calls
// too.
std::string CallText(const Call& c) {
  return fmt::format("{{ID:{} Remote:{} Direction:{} KamuSlug:{} KamuRoom:{} Bandwidth:{} Audio:{} Video:{} "
                     "Content:{} Start:{} End:{} TrunkID:{} TrunkName:{} TrunkAddress:{} Status:{}}}",
                     c.ID, c.Remote, c.Direction, c.KamuSlug, c.KamuRoom, c.Bandwidth, c.Audio, c.Video, c.Content,
                     c.Start, c.End, c.TrunkID, c.TrunkName, c.TrunkAddress, c.Status);
}

// `durations` is read at the same index as `calls` and must be at least as long, since no bounds
// are checked.
std::string CallsListText(const std::vector<database::ListedCall>& calls,
                          const std::vector<std::chrono::nanoseconds>& durations, bool history) {
  std::string out;
  // A rough allowance for the envelope and each record that saves regrowth; longer texts still
  // fit, as the string grows when needed.
  out.reserve(64 + calls.size() * 256);
  out += "{\"calls\":[";
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& c = *calls[i].call;
    // The comma goes before each record but the first, so none is left trailing and an empty list
    // gives "[]".
    if (i > 0) out += ',';
    out += '{';
    AppendMember(out, "id", c.ID);
    out += ',';
    AppendMember(out, "remote", c.Remote);
    out += ',';
    AppendMember(out, "kamu_slug", c.KamuSlug);
    out += ',';
    AppendMember(out, "kamu_room", c.KamuRoom);
    out += ',';
    AppendMember(out, "start", c.Start);
    if (history) {
      out += ',';
      AppendMember(out, "end", c.End);
    }
    out += ',';
    // The duration text passes through AppendString as well, because "µ" is not ASCII and takes
    // the library route there.
    AppendMember(out, "duration", FormatDuration(durations[i]));
    out += ',';
    AppendMember(out, "status", c.Status);
    out += '}';
  }
  // Both counters take the same argument, as the whole list is always shown. Doubled braces stand
  // for a literal one, so two calls end in ],"displayed_records":2,"total_records":2}.
  out += fmt::format("],\"displayed_records\":{0},\"total_records\":{0}}}", calls.size());
  return out;
}

// Picks the cheaper route by default. Only the tree can be laid out for "pretty", so that query
// parameter decides which one is taken.
httpserver::Response CallsListAnswer(const httpserver::Context& c, const std::vector<database::ListedCall>& calls,
                                     const std::vector<std::chrono::nanoseconds>& durations, bool history) {
  if (!c.QueryParam("pretty")) {
    return httpserver::RawJsonAnswer(c.request, httpserver::http::status::ok, CallsListText(calls, durations, history));
  }
  Json list = Json::array();
  for (std::size_t i = 0; i < calls.size(); ++i) list.push_back(CallShortJson(*calls[i].call, durations[i], history));
  return httpserver::JsonAnswer(c, httpserver::http::status::ok, httpserver::ListEnvelope("calls", std::move(list)));
}

// These accessors hand out constants with static storage, so the spans and the reference stay
// valid for the whole run.
std::span<const Schema* const> CallsSchemas() { return kCallsSchemas; }
std::span<const Schema* const> HistorySchemas() { return kHistorySchemas; }
const Schema& CreateCallForm() { return kCreate; }

}  // namespace calls
