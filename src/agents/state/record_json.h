/*
 * Each reader goes through the Decode<T> that matches the requested type. required throws
 * UnreadableRecord when the key is absent, optional treats an absent key and null alike, and
 * orDefault falls back in either case. A value of the wrong JSON type always throws rather than
 * being coerced. Writing goes through encode, which turns Dates into reference seconds and hands
 * every other type to the json constructor; putIfPresent leaves empty optionals out entirely.
 */
#pragma once

// Strict reading and sparse writing of record fields, shared by the record
// coders (agent_records.cpp, agents_state.cpp). Not for use elsewhere.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/state/agent_records.h"
#include "runtime/date.h"

namespace veltrane::record_json {

using nlohmann::json;

// Marked noreturn so each Decode::from may end in this call with no return after it.
[[noreturn]] inline void unreadable(const std::string& why) { throw UnreadableRecord(why); }

// Hands back its argument unchanged, so a caller can check and bind in one expression.
inline const json& object(const json& j, const char* what) {
  if (!j.is_object()) unreadable(std::string(what) + " is not an object");
  return j;
}

// The key is ignored here, so an error raised by a type's own from_json does not name the field.
template <class T>
struct Decode {
  // Records and enumerations check their own JSON type.
  static T from(const json& j, const char*) {
    T value{};
    from_json(j, value);
    return value;
  }
};

template <>
struct Decode<std::string> {
  static std::string from(const json& j, const char* key) {
    if (!j.is_string()) unreadable(std::string(key) + " is not a string");
    return j.get<std::string>();
  }
};

template <>
struct Decode<bool> {
  static bool from(const json& j, const char* key) {
    if (!j.is_boolean()) unreadable(std::string(key) + " is not a truth value");
    return j.get<bool>();
  }
};

template <>
struct Decode<std::int32_t> {
  static std::int32_t from(const json& j, const char* key) {
    // Worked cases: 3000000000 is unsigned and above the 32-bit maximum, so it falls through to
    // the throw; -5 is a signed integer in range and is returned.
    if (j.is_number_unsigned()) {
      // Above the 64-bit signed range a signed read would wrap round.
      auto v = j.get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return static_cast<std::int32_t>(v);
    } else if (j.is_number_integer()) {
      auto v = j.get<std::int64_t>();
      if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max())
        return static_cast<std::int32_t>(v);
    } else if (j.is_number_float()) {
      // A float passes only when it is whole and in range: 4.0 gives 4 and 4.5 throws; NaN fails
      // the trunc comparison and infinity fails the range check.
      double d = j.get<double>();
      if (std::trunc(d) == d && d >= std::numeric_limits<std::int32_t>::min() &&
          d <= std::numeric_limits<std::int32_t>::max())
        return static_cast<std::int32_t>(d);
    }
    unreadable(std::string(key) + " is not a 32-bit integer");
  }
};

template <>
struct Decode<Date> {
  static Date from(const json& j, const char* key) {
    // Integers and floats are both read as a double of seconds; encode writes dates back through
    // toReferenceSeconds.
    if (!j.is_number()) unreadable(std::string(key) + " is not a date number");
    return fromReferenceSeconds(j.get<double>());
  }
};

template <class T>
struct Decode<std::vector<T>> {
  static std::vector<T> from(const json& j, const char* key) {
    if (!j.is_array()) unreadable(std::string(key) + " is not a list");
    std::vector<T> out;
    out.reserve(j.size());
    // A bad element is reported under the list's key, not its position.
    for (const auto& e : j) out.push_back(Decode<T>::from(e, key));
    return out;
  }
};

template <class T>
T required(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) unreadable(std::string("missing ") + key);
  return Decode<T>::from(*it, key);
}

template <class T>
std::optional<T> optional(const json& o, const char* key) {
  auto it = o.find(key);
  // A null counts as absent, so an explicit null never reaches Decode and is not a type error.
  if (it == o.end() || it->is_null()) return std::nullopt;
  return Decode<T>::from(*it, key);
}

template <class T>
T orDefault(const json& o, const char* key, T fallback) {
  auto value = optional<T>(o, key);
  // Only absence or null takes the fallback; a present value of the wrong type still throws.
  return value ? std::move(*value) : std::move(fallback);
}

// This non-template overload wins over the template for Date, so dates are written as the numbers
// Decode<Date> reads.
inline json encode(const Date& d) { return toReferenceSeconds(d); }
template <class T>
json encode(const T& v) {
  return json(v);
}

template <class T>
void put(json& o, const char* key, const T& value) {
  // Replaces any value already under the key.
  o[key] = encode(value);
}

template <class T>
void putIfPresent(json& o, const char* key, const std::optional<T>& value) {
  // An empty optional writes nothing, not null; optional() reads either form as nullopt.
  if (value) o[key] = encode(*value);
}

}  // namespace veltrane::record_json
