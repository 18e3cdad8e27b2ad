/*
 * Checks the JSON-RPC line codec from both ends: DecodeRequest turning one text line into a
 * Request, EncodeResponse writing a Response envelope, and ParamsReader reading members out of a
 * request's params. Failing lines must produce a parse error whose text is either exact or, for
 * the "*" cases, at least nonempty and free of the JSON library's own exception prefix. Successful
 * decodes are checked member by member, including case-insensitive member names and the
 * nesting-depth limit. Numeric ids are traced through decoding and back out through encoding to
 * show the precision they keep.
 */
#include "core/mountctl/rpc.h"

#include <gtest/gtest.h>

#include <string>

namespace varnok::mountctl {
namespace {

TEST(DecodeRequest, RejectsLinesThatAreNotRequestObjects) {
  // 1,048,576 opening brackets. The decoder must stop at the depth limit and report that, not run
  // to the end of input and report truncation.
  const std::string deep_array(1 << 20, '[');
  std::string deep_object;
  while (deep_object.size() < (1 << 20)) deep_object += "{\"a\":";
  // The object plus 1000 arrays makes 1001 levels, one more than the 1000 levels that
  // KeepsMembersAndParams shows being accepted.
  const std::string depth_1001 = "{\"params\":" + std::string(1000, '[') + std::string(1000, ']') + "}";

  struct Case {
    const char* name;
    std::string line;
    std::string want;  // exact error text, or "*" for any parser text
  } cases[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"blanks", " \t ", "unexpected end of JSON input"},
      {"open brace", "{", "unexpected end of JSON input"},
      {"truncated member", R"({"method":"ping")", "unexpected end of JSON input"},
      {"truncated string", R"({"method":"pi)", "unexpected end of JSON input"},
      {"array", R"([{"method":"ping"}])", "cannot unmarshal array into request object"},
      {"string", R"("ping")", "cannot unmarshal string into request object"},
      {"number", "42", "cannot unmarshal number into request object"},
      {"method not a string", R"({"method":5})",
       "cannot unmarshal number into request.method of type string"},
      {"jsonrpc not a string", R"({"jsonrpc":2,"method":"ping"})",
       "cannot unmarshal number into request.jsonrpc of type string"},
      {"method an object", R"({"method":{}})", "cannot unmarshal object into request.method of type string"},
      {"id out of range", R"({"method":"ping","id":1e999})", "*"},
      {"params out of range", R"({"method":"ping","params":{"n":-1e400}})", "*"},
      {"invalid utf-8", "{\"method\":\"p\xff\xfeng\"}", "*"},
      {"trailing garbage", R"({"method":"ping"} x)", "*"},
      {"two objects", R"({"method":"ping"}{"method":"ping"})", "*"},
      {"binary", std::string("\x00\x01\x02\xff\x7f", 5), "*"},
      {"nul inside string", std::string("{\"method\":\"pi\0ng\"}", 18), "*"},
      {"bare word", "ping", "*"},
      {"megabyte of [", deep_array, "exceeded max depth"},
      {"megabyte of {\"a\":", deep_object, "exceeded max depth"},
      {"depth 1001", depth_1001, "exceeded max depth"},
  };
  // Every case must fail; the case name is streamed into each assertion so a failure says which
  // line broke.
  for (const auto& c : cases) {
    Result<Request> got = DecodeRequest(c.line);
    ASSERT_FALSE(got.ok()) << c.name;
    const std::string msg = got.error().message();
    // "*" accepts any parser text, but it still must not be the truncation message or a raw
    // library exception text.
    if (c.want == "*") {
      EXPECT_FALSE(msg.empty()) << c.name;
      EXPECT_NE(msg, "unexpected end of JSON input") << c.name;
      // "[json.exception" is the prefix the JSON library puts on its exception messages, so
      // finding it means an exception text leaked through unchanged.
      EXPECT_EQ(msg.find("[json.exception"), std::string::npos) << c.name << ": " << msg;
    } else {
      EXPECT_EQ(msg, c.want) << c.name;
    }
  }
}

TEST(DecodeRequest, KeepsMembersAndParams) {
  Result<Request> r =
      DecodeRequest(R"({"jsonrpc":"2.0","method":"mount.umount","params":{"mount_point":"T:"},"id":"a"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->jsonrpc, "2.0");
  EXPECT_EQ(r->method, "mount.umount");
  ASSERT_TRUE(r->params.has_value());
  // params keeps the raw JSON value, re-serialized compactly.
  EXPECT_EQ(r->params->dump(), R"({"mount_point":"T:"})");
  EXPECT_EQ(r->id.dump(), R"("a")");

  // Absent members decode to defaults: params is an empty optional, id is JSON null and jsonrpc is
  // an empty string.
  r = DecodeRequest(R"({"method":"ping"})");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->params.has_value());
  EXPECT_TRUE(r->id.is_null());
  EXPECT_EQ(r->jsonrpc, "");

  // An explicit null params is kept as a present value holding null, which is different from
  // absent; a null jsonrpc is accepted too.
  r = DecodeRequest(R"({"method":"ping","params":null,"jsonrpc":null})");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->params.has_value());
  EXPECT_TRUE(r->params->is_null());

  // Member names match regardless of case; an exact match wins.
  r = DecodeRequest(R"({"METHOD":"ping","Id":3})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->method, "ping");
  EXPECT_EQ(r->id.dump(), "3");
  // Both spellings are present, and the exact "method" gives "a" even though the case-insensitive
  // "Method" comes first.
  r = DecodeRequest(R"({"Method":"b","method":"a"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->method, "a");

  // Brackets inside strings are not nesting.
  r = DecodeRequest("{\"method\":\"" + std::string(5000, '[') + "\"}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->method.size(), 5000u);

  // Exactly the allowed depth: the object plus 999 arrays.
  r = DecodeRequest("{\"params\":" + std::string(999, '[') + std::string(999, ']') + "}");
  EXPECT_TRUE(r.ok()) << r.error().message();

  // A null line decodes as a request with every member absent.
  r = DecodeRequest("null");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->method, "");
}

TEST(DecodeRequest, IdNumbersPassThroughADouble) {
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"7", "7"},
      {"-3", "-3"},
      {"0", "0"},
      {"9007199254740992", "9007199254740992"},  // 2^53
      {"9007199254740993", "9007199254740992"},  // 2^53 + 1 rounds
      {"1.0", "1"},
      {"1.5", "1.5"},
      {"1e3", "1000"},
      {"18446744073709551615", "1.8446744073709552e+19"},
      {R"("x<y")", R"("x<y")"},
      {"null", "null"},
      {"true", "true"},
      {R"({"b":[1,2.0],"a":"s"})", R"({"a":"s","b":[1,2]})"},
  };
  for (const auto& c : cases) {
    // The id text is spliced in raw, so each case is parsed exactly as a client would send it.
    Result<Request> r = DecodeRequest(std::string(R"({"method":"ping","id":)") + c.id + "}");
    ASSERT_TRUE(r.ok()) << c.id << ": " << r.error().message();
    EXPECT_EQ(r->id.dump(), c.want) << c.id;
  }
}

TEST(EncodeResponse, WritesTheEnvelopeInOrder) {
  EXPECT_EQ(EncodeResponse(Response::Success("pong", 7)), R"({"jsonrpc":"2.0","result":"pong","id":7})");
  EXPECT_EQ(
      EncodeResponse(Response::Failure(-32700, "unexpected end of JSON input", nullptr)),
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"unexpected end of JSON input"},"id":null})");
  EXPECT_EQ(EncodeResponse(Response::Success(Json{{"z", 1}, {"a", "<b>&"}}, "i")),
            R"({"jsonrpc":"2.0","result":{"z":1,"a":"\u003cb\u003e\u0026"},"id":"i"})");
  // A null result is still written on success.
  EXPECT_EQ(EncodeResponse(Response::Success(nullptr, 1)), R"({"jsonrpc":"2.0","result":null,"id":1})");
  // Invalid UTF-8 in a message is replaced, never thrown.
  EXPECT_EQ(EncodeResponse(Response::Failure(-32603, "bad \xff", 1)),
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32603,\"message\":\"bad \xef\xbf\xbd\"},\"id\":1}");

  // Round trip: the 2^53+1 id decodes to 2^53, and that rounded value is what the response echoes
  // back.
  Result<Request> r = DecodeRequest(R"({"method":"ping","id":9007199254740993})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(EncodeResponse(Response::Success("pong", r->id)),
            R"({"jsonrpc":"2.0","result":"pong","id":9007199254740992})");
}

// Open fails on absent params with the truncation message, and on an array with a message naming
// the given type. Null params open as an empty reader whose lookups leave their targets unchanged.
TEST(ParamsReader, DecodesLikeAStruct) {
  std::optional<nlohmann::json> absent;
  Result<ParamsReader> r = ParamsReader::Open(absent, "UmountParams");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unexpected end of JSON input");

  std::optional<nlohmann::json> arr = nlohmann::json::array();
  r = ParamsReader::Open(arr, "UmountParams");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "cannot unmarshal array into UmountParams object");

  std::optional<nlohmann::json> null = nlohmann::json(nullptr);
  r = ParamsReader::Open(null, "UmountParams");
  ASSERT_TRUE(r.ok());
  std::string mp = "keep";
  EXPECT_TRUE(r->String("mount_point", &mp).ok());
  EXPECT_EQ(mp, "keep");

  // "Mount_Point" still matches the lookup of "mount_point", because member names match without
  // regard to case.
  std::optional<nlohmann::json> obj = nlohmann::json::parse(R"({"Mount_Point":"T:","n":1})");
  r = ParamsReader::Open(obj, "UmountParams");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->String("mount_point", &mp).ok());
  EXPECT_EQ(mp, "T:");
  // A type mismatch names the type and the member, e.g. "UmountParams.n".
  Error err = r->String("n", &mp);
  EXPECT_EQ(err.message(), "cannot unmarshal number into UmountParams.n of type string");
}

}  // namespace
}  // namespace varnok::mountctl
