#include "core/base/json.h"

namespace varnok {
namespace {

// Outside strings, JSON text never holds '<', '>' or '&', so escaping every
// occurrence in the dumped text only touches string contents.
std::string EscapeHtml(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string EncodeJson(const Json& j) {
  return EscapeHtml(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string EncodeJson(const nlohmann::json& j) {
  return EscapeHtml(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string EncodeJsonIndented(const nlohmann::json& j, int indent) {
  return EscapeHtml(j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace varnok
