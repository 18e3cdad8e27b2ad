#include "core/mountctl/rpc.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

namespace varnok::mountctl {
namespace {

// Counts the nesting of arrays and objects outside strings without parsing,
// so that the recursive parts of the JSON library (copying, writing,
// comparing) only ever see bounded depth. Malformed text is left to the
// parser; this scan only has to be right for text that would parse.
bool NestingWithinLimit(std::string_view s) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : s) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxNestingDepth) return false;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

bool OnlySpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// The library's message without its "[json.exception.x.n] " tag. Input that
// stops inside a value reads as the end of the input; the library also
// reports a NUL byte as an end, which here is named for what it is.
std::string ParserText(const nlohmann::json::exception& e, size_t input_size) {
  std::string_view msg = e.what();
  if (const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&e); pe != nullptr) {
    if (pe->byte > input_size) return kUnexpectedEnd;
    if (msg.find("unexpected end of input") != std::string_view::npos) {
      return fmt::format("invalid character NUL at byte {}", pe->byte);
    }
  }
  if (!msg.empty() && msg.front() == '[') {
    size_t close = msg.find("] ");
    if (close != std::string_view::npos) msg.remove_prefix(close + 2);
  }
  return std::string(msg);
}

// Every number of an id goes through a double, as the wire format promises;
// whole values within the 64-bit range are written without a fraction.
Json NormalizeId(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      Json out = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = NormalizeId(it.value());
      return out;
    }
    case nlohmann::json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : v) out.push_back(NormalizeId(e));
      return out;
    }
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: {
      const double d = v.get<double>();
      // 2^63 is exactly representable; every double below it in magnitude
      // converts to int64 without overflow.
      constexpr double kTwo63 = 9223372036854775808.0;
      if (std::trunc(d) == d && d > -kTwo63 && d < kTwo63) return static_cast<int64_t>(d);
      return d;
    }
    default:
      return Json(v);
  }
}

Error StringMember(const nlohmann::json& obj, std::string_view name, std::string_view record,
                   std::string* out) {
  const nlohmann::json* m = FindMember(obj, name);
  if (m == nullptr || m->is_null()) return Error();
  if (!m->is_string()) {
    return Error::Format("cannot unmarshal {} into {}.{} of type string", JsonKind(*m), record, name);
  }
  *out = m->get<std::string>();
  return Error();
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Response Response::Success(Json result, Json id) {
  Response r;
  r.result = std::move(result);
  r.id = std::move(id);
  return r;
}

Response Response::Failure(int code, std::string message, Json id) {
  Response r;
  r.error = RPCError{code, std::move(message)};
  r.id = std::move(id);
  return r;
}

const char* JsonKind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::binary:
      return "binary";
    default:
      return "number";
  }
}

const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFoldAscii(it.key(), name)) return &it.value();
  }
  return nullptr;
}

Result<Request> DecodeRequest(std::string_view line) {
  if (OnlySpace(line)) return Error::New(kUnexpectedEnd);
  if (!NestingWithinLimit(line)) return Error::New("exceeded max depth");

  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(line.begin(), line.end());
  } catch (const nlohmann::json::exception& e) {
    return Error::New(ParserText(e, line.size()));
  }

  Request req;
  if (doc.is_null()) return req;  // decodes as a request with every member absent
  if (!doc.is_object()) return Error::Format("cannot unmarshal {} into request object", JsonKind(doc));

  if (Error err = StringMember(doc, "jsonrpc", "request", &req.jsonrpc); err) return err;
  if (Error err = StringMember(doc, "method", "request", &req.method); err) return err;
  if (const nlohmann::json* p = FindMember(doc, "params"); p != nullptr) req.params = *p;
  if (const nlohmann::json* id = FindMember(doc, "id"); id != nullptr) req.id = NormalizeId(*id);
  return req;
}

std::string EncodeResponse(const Response& resp) {
  // The envelope's own names hold nothing to escape, so only the values go
  // through the encoder.
  std::string out = R"({"jsonrpc":"2.0",)";
  if (resp.error) {
    out += R"("error":{"code":)";
    out += std::to_string(resp.error->code);
    out += R"(,"message":)";
    out += EncodeJson(Json(resp.error->message));
    out += '}';
  } else {
    out += R"("result":)";
    out += EncodeJson(resp.result);
  }
  out += R"(,"id":)";
  out += EncodeJson(resp.id);
  out += '}';
  return out;
}

Result<ParamsReader> ParamsReader::Open(const std::optional<nlohmann::json>& params,
                                        std::string_view record) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  if (!params) return Error::New(kUnexpectedEnd);
  if (params->is_null()) return ParamsReader(&kEmpty, std::string(record));
  if (!params->is_object()) {
    return Error::Format("cannot unmarshal {} into {} object", JsonKind(*params), record);
  }
  return ParamsReader(&*params, std::string(record));
}

Error ParamsReader::String(std::string_view name, std::string* out) const {
  return StringMember(*obj_, name, record_, out);
}

}  // namespace varnok::mountctl
