// JSON-RPC 2.0 records of the daemon's control connection: decoding one
// request line, encoding one response line, and the small decoder that the
// methods use for their parameter objects.
//
// Decoding never throws and never recurses deeper than kMaxNestingDepth, so
// any byte string (a megabyte of "[", binary garbage) yields an error value.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"

namespace varnok::mountctl {

// The longest request line, line feed included.
inline constexpr size_t kMaxLineBytes = 1 << 20;

// Arrays and objects may nest at most this deep in a request line. Parsing,
// copying and writing JSON recurse once per level; at this depth that stays
// far below the smallest stack a handler runs on (also under sanitizers),
// while no real request nests more than a handful of levels.
inline constexpr int kMaxNestingDepth = 1000;

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The decoder's text for empty input or input that ends inside a value.
inline constexpr const char* kUnexpectedEnd = "unexpected end of JSON input";

struct RPCError {
  int code = 0;
  std::string message;
};

struct Request {
  std::string jsonrpc;  // "" when absent or null
  std::string method;   // "" when absent or null
  // The parameters as sent; nullopt when the member was absent. A JSON null
  // is kept as a null value (it decodes as all fields at their zero value).
  std::optional<nlohmann::json> params;
  // Echoed in the response; null when absent. Numbers have passed through a
  // double, so integers up to 2^53 are exact and larger ones are rounded.
  Json id;
};

struct Response {
  Json result;  // written when error is absent
  std::optional<RPCError> error;
  Json id;

  static Response Success(Json result, Json id);
  static Response Failure(int code, std::string message, Json id);
};

// Decodes one request line (without its line feed). Errors carry the text
// that goes into the -32700 response: "unexpected end of JSON input" for an
// empty line or a truncated value, "exceeded max depth" for nesting beyond
// kMaxNestingDepth, the parser's text for bad syntax, invalid UTF-8 or a
// number out of range, and "cannot unmarshal <kind> into ..." for a value that
// is not an object or a member of the wrong type. Member names are matched
// without regard to case, an exact match winning; unknown members are ignored.
Result<Request> DecodeRequest(std::string_view line);

// Compact JSON with members jsonrpc ("2.0"), result or error, id, in that
// order; '<', '>' and '&' inside strings are written as \u003c, \u003e,
// \u0026. No line feed is appended. Never throws.
std::string EncodeResponse(const Response& resp);

// ---- Parameter decoding for method handlers ----

// The JSON kind as a decoder error names it: "object", "array", "string",
// "number", "bool", "null".
const char* JsonKind(const nlohmann::json& v);

// Finds the member `name` of an object: an exact match, else the first match
// ignoring ASCII case. Null when absent.
const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view name);

// Decodes a parameter object. Absent params fail with "unexpected end of JSON
// input"; a null is an empty object; anything but an object fails with
// "cannot unmarshal <kind> into <record> object".
class ParamsReader {
 public:
  // params must outlive the reader.
  static Result<ParamsReader> Open(const std::optional<nlohmann::json>& params, std::string_view record);

  // Reads a string member; absent or null leaves *out unchanged. Error:
  // "cannot unmarshal <kind> into <record>.<name> of type string".
  Error String(std::string_view name, std::string* out) const;
  // The raw member, or null when absent.
  const nlohmann::json* Member(std::string_view name) const { return FindMember(*obj_, name); }

 private:
  ParamsReader(const nlohmann::json* obj, std::string record) : obj_(obj), record_(std::move(record)) {}
  const nlohmann::json* obj_;  // an object
  std::string record_;
};

}  // namespace varnok::mountctl
