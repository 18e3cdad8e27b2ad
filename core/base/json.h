// JSON helpers shared by every file and wire format of the core.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace varnok {

using Json = nlohmann::ordered_json;

// Compact JSON with '<', '>' and '&' written as \u003c, \u003e and \u0026,
// the form of every file and wire record. Invalid UTF-8 in strings is
// replaced, never thrown.
std::string EncodeJson(const Json& j);
std::string EncodeJson(const nlohmann::json& j);

// JSON indented by `indent` spaces, with the same escapes.
std::string EncodeJsonIndented(const nlohmann::json& j, int indent);

}  // namespace varnok
