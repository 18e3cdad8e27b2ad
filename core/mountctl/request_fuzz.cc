// libFuzzer target: arbitrary bytes as one request line, through the decoder,
// the dispatcher's immediate answers and the response encoder. Any crash,
// sanitizer report or malformed response line is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/mountctl/rpc.h"
#include "core/mountctl/service.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A response line must be one line of JSON holding an object.
void CheckLine(const std::string& out) {
  Check(out.find('\n') == std::string::npos);
  nlohmann::json doc = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  Check(!doc.is_discarded() && doc.is_object());
  Check(doc["jsonrpc"] == "2.0");
  Check(doc.contains("id"));
  Check(doc.contains("result") != doc.contains("error"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnok::mountctl;
  static const varnok::Context kCtx = varnok::Context::Background();
  static Service service(nullptr, nullptr);

  const std::string_view line(reinterpret_cast<const char*>(data), size);
  varnok::Result<Request> req = DecodeRequest(line);
  if (!req.ok()) {
    Check(!req.error().message().empty());
    CheckLine(EncodeResponse(Response::Failure(kParseError, req.error().message(), nullptr)));
    return 0;
  }
  // Echo whatever came in, as an id and as a result.
  CheckLine(EncodeResponse(Response::Success(req->id, req->id)));
  if (req->params) CheckLine(EncodeResponse(Response::Success(varnok::Json(*req->params), req->id)));

  // Only answers that need no engine, disk or network.
  if (service.AnswersAtOnce(*req)) CheckLine(EncodeResponse(service.Handle(kCtx, *req)));

  varnok::Result<ParamsReader> reader = ParamsReader::Open(req->params, "FuzzParams");
  if (reader.ok()) {
    std::string s;
    (void)reader->String("mount_point", &s);
  }
  return 0;
}
