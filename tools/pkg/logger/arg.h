#pragma once
// One value handed to the logger: a printf argument, a plain-form argument or the value of a
// key-value field. It is built only after the level check, holds a scalar as it is and any
// other value as its text, and knows how to print itself as text and as JSON.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "pkg/common/error.h"

namespace logger {

// A value that is already JSON text (an object, an array); written into a line as it is.
struct RawJson {
  std::string text;
};

class Arg;

namespace detail {
template <class T>
concept TextLike = std::convertible_to<const T&, std::string_view>;
template <class T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept Duration = requires { typename T::rep; typename T::period; } &&
                   std::is_same_v<T, std::chrono::duration<typename T::rep, typename T::period>>;
template <class T>
concept ListLike = std::ranges::input_range<T> && !TextLike<T> && !HasStringMethod<T>;
}  // namespace detail

// The text Go-style printing gives a duration: "1.5s", "2m0s", "300ms", "0s".
std::string DurationText(std::chrono::nanoseconds d);

class Arg {
 public:
  // What a `%v` of the value needs to know besides its text.
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kChar, kText, kPointer, kList, kJson };

  Arg() : kind_(Kind::kNil) {}
  Arg(std::nullptr_t) : kind_(Kind::kNil) {}
  Arg(bool v) : kind_(Kind::kBool), scalar_(static_cast<uint64_t>(v)) {}
  Arg(char c) : kind_(Kind::kChar), scalar_(static_cast<uint64_t>(static_cast<unsigned char>(c))) {}
  template <std::signed_integral T>
  Arg(T v) : kind_(Kind::kInt), scalar_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::is_same_v<T, bool>)
  Arg(T v) : kind_(Kind::kUint), scalar_(static_cast<uint64_t>(v)) {}
  template <std::floating_point T>
  Arg(T v) : kind_(Kind::kFloat), scalar_(static_cast<double>(v)) {}
  template <class T>
    requires std::is_enum_v<T>
  Arg(T v) : Arg(static_cast<std::underlying_type_t<T>>(v)) {}
  template <detail::TextLike T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, char> && !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t>)
  Arg(const T& v) : kind_(Kind::kText), text_(std::string_view(v)) {}
  Arg(const void* p) : kind_(Kind::kPointer), scalar_(reinterpret_cast<uintptr_t>(p)) {}
  Arg(const common::Error& e) : kind_(Kind::kText), text_(e.Text()) {}
  Arg(const std::exception& e) : kind_(Kind::kText), text_(e.what()) {}
  Arg(RawJson json) : kind_(Kind::kJson), text_(std::move(json.text)) {}
  template <detail::Duration T>
  Arg(T d) : kind_(Kind::kText), text_(DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}
  template <detail::HasStringMethod T>
    requires(!detail::TextLike<T>)
  Arg(const T& v) : kind_(Kind::kText), text_(v.String()) {}
  template <class T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg()) {}
  template <detail::ListLike T>
  Arg(const T& list) : kind_(Kind::kList) {
    for (const auto& item : list) items_.emplace_back(item);
  }

  Kind kind() const { return kind_; }
  bool IsText() const { return kind_ == Kind::kText; }
  int64_t Int() const { return std::get<int64_t>(scalar_); }
  uint64_t Uint() const { return std::get<uint64_t>(scalar_); }
  double Float() const { return std::get<double>(scalar_); }
  bool Bool() const { return std::get<uint64_t>(scalar_) != 0; }
  const std::string& Text() const { return text_; }
  const std::vector<Arg>& Items() const { return items_; }

  // The plain form: a text as it is, a list as its entries separated by blanks inside square
  // brackets, an absent value as "<nil>", a switch as true or false.
  std::string ToText() const;
  // Appends the value as JSON: texts escaped and cut at their bound (common::text::
  // AppendJsonLogText), numbers as numbers (NaN and infinities as texts), lists as arrays.
  void AppendJson(std::string& out) const;

 private:
  Kind kind_;
  std::variant<uint64_t, int64_t, double> scalar_{uint64_t{0}};
  std::string text_;
  std::vector<Arg> items_;
};

// Go-style printf: %v %+v %#v %s %q %d %c %x %X %o %b %e %f %g %t %p %w %% with flags
// (-, +, #, blank, 0), width and precision. A missing argument prints "%!d(MISSING)", a
// surplus one "%!(EXTRA <value>)", a verb that does not fit "%!d(<value>)"; nothing throws.
std::string SprintfArgs(std::string_view format, std::span<const Arg> args);
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const Arg packed[] = {Arg(), Arg(args)...};
  return SprintfArgs(format, std::span<const Arg>(packed + 1, sizeof...(A)));
}

// The plain form of several values: joined, with a blank between two neighbours unless one
// of them is a text.
std::string SprintArgs(std::span<const Arg> args);
template <class... A>
std::string Sprint(const A&... args) {
  const Arg packed[] = {Arg(), Arg(args)...};
  return SprintArgs(std::span<const Arg>(packed + 1, sizeof...(A)));
}

}  // namespace logger
