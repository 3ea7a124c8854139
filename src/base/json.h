// JSON as the control socket, the connection config and telemetry read and write it: member
// names matched without regard to ASCII letter case, unknown members ignored, a member of the
// wrong type an error; written compactly with Go's escaping, object members in the order the
// container keeps them (JSON: ascending byte order of keys; OrderedJSON: insertion order).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace halvik::base {

using JSON = nlohmann::json;
using OrderedJSON = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are a parse error. No document of the system comes
// near it, and the library copies and writes nested values recursively, so deep input must not
// reach it.
inline constexpr int kMaxJSONDepth = 512;

// Parses text as exactly one JSON value; white space around it is allowed. Objects keep their
// members in document order.
Result<OrderedJSON> ParseJSON(std::string_view text);

// Binds the members of one JSON object to variables, the way Go's decoder fills a struct.
class JSONFields {
 public:
  // typeName names the record in error texts ("json: cannot unmarshal ... into request.op").
  explicit JSONFields(std::string_view typeName) : type_(typeName) {}

  JSONFields& String(std::string_view key, std::string& dst);
  JSONFields& Bool(std::string_view key, bool& dst);
  JSONFields& Int(std::string_view key, int64_t& dst);

  // Stores every member whose key matches a bound key without regard to ASCII case, in
  // document order. null leaves the variables alone, both as the whole value and as a member.
  // Any other non-object value, or a member of the wrong type, fails.
  Error Decode(const OrderedJSON& value) const;

 private:
  struct Field {
    std::string_view key;
    std::variant<std::string*, bool*, int64_t*> dst;
  };
  Error store(const Field& f, const OrderedJSON& v) const;

  std::string_view type_;
  std::vector<Field> fields_;
};

// ParseJSON, then fields.Decode.
Error DecodeJSON(std::string_view text, const JSONFields& fields);

// Compact JSON text. Strings are escaped as Go's encoder does: quote, backslash and control
// characters, '<', '>', '&', U+2028 and U+2029 escaped; invalid UTF-8 bytes become U+FFFD.
std::string WriteJSON(const JSON& v);
std::string WriteJSON(const OrderedJSON& v);

// Appends s as a quoted JSON string with the escaping of WriteJSON.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace halvik::base
