// Text formatting with the printf-style verbs the agent's messages are written
// in: %s %d %x %X %o %b %c %f %e %g %t %q %v %#v %%, with flags (+ - # blank 0),
// width and precision. Values print in their default form under %v: numbers as
// they are (floats in the shortest form that reads back, "1e+06" style),
// texts as they are, lists as "[a b]", maps as "map[k:v]", durations as
// "1.5s" / "1m30s", statuses as their message ("<nil>" when OK), and types
// with a String() method through it. All functions are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "absl/status/status.h"

namespace agent::core {

// Duration text: "0s", "1.5s", "1m30s", "2h0m0s", "100ms", "1.5µs", "10ns".
std::string FormatDuration(std::chrono::nanoseconds d);
// A float in the given format ('e', 'f' or 'g'); prec -1 means the fewest
// digits that read back to the same value.
std::string FormatFloat(double v, char fmt, int prec);
// A text in double quotes with quotes, backslashes and non-printable
// characters escaped.
std::string Quote(std::string_view s);

struct FmtSpec {
  char verb = 'v';
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
};

// One argument, type-erased. Holds a reference to the caller's value: valid
// only for the duration of the formatting call.
struct FmtArg {
  enum class Kind { kBool, kInt, kUint, kFloat, kStr, kDuration, kCustom, kNil };
  Kind kind = Kind::kNil;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string_view s;
  const void* obj = nullptr;
  void (*custom)(std::string& out, const void* obj, const FmtSpec& spec) = nullptr;
};

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args);
// Appends one argument formatted by spec.
void AppendArg(std::string& out, const FmtArg& arg, const FmtSpec& spec);

namespace detail {

template <typename T, typename = void>
struct HasString : std::false_type {};
template <typename T>
struct HasString<T, std::void_t<decltype(std::declval<const T&>().String())>> : std::true_type {};

template <typename T, typename = void>
struct HasGoString : std::false_type {};
template <typename T>
struct HasGoString<T, std::void_t<decltype(std::declval<const T&>().GoString())>> : std::true_type {
};

template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <typename T>
struct IsList : std::false_type {};
template <typename T, typename A>
struct IsList<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsList<std::span<T>> : std::true_type {};
template <typename T, typename C, typename A>
struct IsList<std::set<T, C, A>> : std::true_type {};

template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace detail

template <typename T>
FmtArg MakeFmtArg(const T& v);

namespace detail {

template <typename T>
void AppendList(std::string& out, const void* obj, const FmtSpec& spec) {
  const T& list = *static_cast<const T*>(obj);
  out += '[';
  bool first = true;
  for (const auto& e : list) {
    if (!first) out += ' ';
    first = false;
    AppendArg(out, MakeFmtArg(e), spec);
  }
  out += ']';
}

template <typename T>
void AppendMap(std::string& out, const void* obj, const FmtSpec& spec) {
  const T& m = *static_cast<const T*>(obj);
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    AppendArg(out, MakeFmtArg(k), spec);
    out += ':';
    AppendArg(out, MakeFmtArg(v), spec);
  }
  out += ']';
}

template <typename T>
void AppendStringer(std::string& out, const void* obj, const FmtSpec& spec) {
  const T& v = *static_cast<const T*>(obj);
  if constexpr (HasGoString<T>::value) {
    if (spec.verb == 'v' && spec.sharp) {
      out += v.GoString();
      return;
    }
  }
  FmtArg s;
  s.kind = FmtArg::Kind::kStr;
  std::string text = v.String();
  s.s = text;
  AppendArg(out, s, spec);
}

void AppendStatus(std::string& out, const void* obj, const FmtSpec& spec);

template <typename T>
void AppendOptional(std::string& out, const void* obj, const FmtSpec& spec) {
  const T& v = *static_cast<const T*>(obj);
  if (!v.has_value()) {
    out += "<nil>";
  } else {
    AppendArg(out, MakeFmtArg(*v), spec);
  }
}

}  // namespace detail

template <typename T>
FmtArg MakeFmtArg(const T& v) {
  using D = std::decay_t<T>;
  FmtArg a;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::Kind::kBool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = FmtArg::Kind::kInt;
    a.i = static_cast<unsigned char>(v);
  } else if constexpr (std::is_enum_v<D> && !detail::HasString<D>::value) {
    a.kind = FmtArg::Kind::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FmtArg::Kind::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FmtArg::Kind::kUint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::Kind::kFloat;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = FmtArg::Kind::kStr;
    a.s = std::string_view(v);
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = FmtArg::Kind::kNil;
  } else if constexpr (detail::IsDuration<D>::value) {
    a.kind = FmtArg::Kind::kDuration;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
  } else if constexpr (std::is_same_v<D, absl::Status>) {
    a.kind = FmtArg::Kind::kCustom;
    a.obj = &v;
    a.custom = &detail::AppendStatus;
  } else if constexpr (detail::HasString<D>::value) {
    a.kind = FmtArg::Kind::kCustom;
    a.obj = &v;
    a.custom = &detail::AppendStringer<D>;
  } else if constexpr (detail::IsMap<D>::value) {
    a.kind = FmtArg::Kind::kCustom;
    a.obj = &v;
    a.custom = &detail::AppendMap<D>;
  } else if constexpr (detail::IsList<D>::value) {
    a.kind = FmtArg::Kind::kCustom;
    a.obj = &v;
    a.custom = &detail::AppendList<D>;
  } else if constexpr (detail::IsOptional<D>::value) {
    a.kind = FmtArg::Kind::kCustom;
    a.obj = &v;
    a.custom = &detail::AppendOptional<D>;
  } else if constexpr (std::is_pointer_v<D>) {
    a.kind = FmtArg::Kind::kUint;
    a.u = reinterpret_cast<uintptr_t>(v);
  } else {
    static_assert(sizeof(D) == 0, "type cannot be formatted: give it a String() method");
  }
  return a;
}

// printf-style formatting with the verbs above.
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatArgs(format, {});
  } else {
    const FmtArg a[] = {MakeFmtArg(args)...};
    return FormatArgs(format, a);
  }
}

// Values in their default form, with a blank between two operands when
// neither is a text.
std::string SprintArgs(std::span<const FmtArg> args);
// Values in their default form separated by blanks, ending with a line end.
std::string SprintlnArgs(std::span<const FmtArg> args);

template <typename... Args>
std::string Sprint(const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return "";
  } else {
    const FmtArg a[] = {MakeFmtArg(args)...};
    return SprintArgs(a);
  }
}

template <typename... Args>
std::string Sprintln(const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return "\n";
  } else {
    const FmtArg a[] = {MakeFmtArg(args)...};
    return SprintlnArgs(a);
  }
}

}  // namespace agent::core
