/*
 * Implements the RPC service declared in service.h: each method is a plain function returning a
 * Reply, and a fixed table pairs method names with those functions and with whether they may be
 * answered at once. Handle checks the version, finds the method by exact name, runs it under a
 * catch for std::exception, and turns the Reply into a success or failure Response carrying the
 * request id. Reply's implicit constructors let a method return a Json value for success or an
 * Error for -32603, with BadParams for -32602.
 */
#include "core/mountctl/service.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "core/grant/grant.h"
#include "core/mountctl/backups.h"
#include "core/mountctl/engine.h"
#include "core/mountpoint/mountpoint.h"

namespace varnok::mountctl {
namespace {

// Deadline of mount.meta, which may run the file-system executable.
constexpr std::chrono::seconds kMetaTimeout{20};

// What a method hands back: its result, or a failure with the code it maps to.
struct Reply {
  // Implicit so methods can return a Json result or an Error directly; an Error maps to -32603
  // unless BadParams overrides the code.
  Reply(Json value) : result(std::move(value)) {}                    // NOLINT(google-explicit-constructor)
  Reply(Error err) : code(kInternalError), error(std::move(err)) {}  // NOLINT(google-explicit-constructor)
  // Used only where the request's params fail to decode, so those failures are -32602 rather than
  // -32603.
  static Reply BadParams(Error err) {
    Reply r(std::move(err));
    r.code = kInvalidParams;
    return r;
  }

  Json result;
  int code = 0;  // 0: success
  Error error;
};

using MethodFn = Reply (*)(Service& svc, const Context& ctx, const Request& req);

struct Method {
  std::string_view name;
  MethodFn run;
  // Answered without disk, process or network work, so it may run on an I/O thread.
  bool at_once;
};

Error NoEngine() { return Error::New("mount engine not available"); }

// Decodes {"config": Config} of mount.mount and mount.remount.
Result<Config> DecodeConfigParams(const std::optional<nlohmann::json>& params, std::string_view record) {
  // record names the params object in decode errors, as in "cannot unmarshal array into
  // MountParams object"; ServiceTest shows absent params fail here while null params decode.
  Result<ParamsReader> reader = ParamsReader::Open(params, record);
  if (!reader.ok()) return reader.error();
  const nlohmann::json* cfg = reader->Member("config");
  // A missing or null config yields a default Config, so required fields are checked later by the
  // engine's Mount and fail as -32603, not as a params error.
  if (cfg == nullptr || cfg->is_null()) return Config{};
  return ConfigFromJson(*cfg);
}

Reply Ping(Service&, const Context&, const Request&) { return Json("pong"); }

// Never fails: a missing or unreadable database reads as "no volume".
Reply MountMeta(Service& svc, const Context& ctx, const Request&) {
  if (svc.engine() == nullptr) return NoEngine();
  const std::string url = DefaultMetaURL();
  // The volume name is looked up under its own 20 s deadline derived from the request context.
  std::optional<std::string> name = svc.engine()->MetaVolumeName(ctx.WithTimeout(kMetaTimeout), url);
  // An empty name counts as no volume, the same as no answer at all.
  const bool exists = name.has_value() && !name->empty();
  Json out = Json::object();
  out["meta_url"] = url;
  out["volume_name"] = exists ? *name : std::string();
  out["metadata_exists"] = exists;
  // needs_format is derived from the URL alone, separately from the volume lookup.
  out["needs_format"] = MetadataNeedsFormat(url);
  return out;
}

Reply MountMount(Service& svc, const Context& ctx, const Request& req) {
  Result<Config> cfg = DecodeConfigParams(req.params, "MountParams");
  // Params are decoded before the engine is checked, so bad params are -32602 even when there is
  // no engine.
  if (!cfg.ok()) return Reply::BadParams(cfg.error());
  if (svc.engine() == nullptr) return NoEngine();
  // An engine error becomes a -32603 Reply through the implicit constructor; on success the answer
  // is the engine's status after the mount.
  if (Error err = svc.engine()->Mount(ctx, std::move(*cfg)); err) return err;
  return MountStatusToJson(svc.engine()->Status());
}

// A failed remount is retried once with the same configuration.
Reply MountRemount(Service& svc, const Context& ctx, const Request& req) {
  Result<Config> cfg = DecodeConfigParams(req.params, "RemountParams");
  if (!cfg.ok()) return Reply::BadParams(cfg.error());
  if (svc.engine() == nullptr) return NoEngine();
  // The same configuration is passed for both the first attempt and the retry.
  if (Error err = svc.engine()->RemountSafe(ctx, *cfg, *cfg); err) return err;
  return MountStatusToJson(svc.engine()->Status());
}

Reply MountUmount(Service& svc, const Context& ctx, const Request& req) {
  Result<ParamsReader> reader = ParamsReader::Open(req.params, "UmountParams");
  if (!reader.ok()) return Reply::BadParams(reader.error());
  std::string mount_point;
  if (Error err = reader->String("mount_point", &mount_point); err) return Reply::BadParams(err);
  if (svc.engine() == nullptr) return NoEngine();
  // An empty mount point means the engine's current one, so params of {} unmount whatever is
  // mounted.
  if (mount_point.empty()) mount_point = svc.engine()->Status().mount_point;
  if (Error err = svc.engine()->Umount(ctx, mount_point); err) return err;
  return MountStatusToJson(svc.engine()->Status());
}

Reply MountStatusMethod(Service& svc, const Context&, const Request&) {
  if (svc.engine() == nullptr) return NoEngine();
  return MountStatusToJson(svc.engine()->Status());
}

Reply DriveLetters(Service&, const Context&, const Request&) {
  return mountpoint::DriveLettersResult(grant::ResolvedMountPoint());
}

// Shared by both backup methods: an error passes through as -32603, a count becomes
// {"files_synced": n}.
Reply FilesSynced(Result<int64_t> n) {
  if (!n.ok()) return n.error();
  Json out = Json::object();
  out["files_synced"] = *n;
  return out;
}

Reply UploadBackups(Service&, const Context& ctx, const Request& req) {
  return FilesSynced(HandleUploadMetaBackups(ctx, req.params));
}

Reply DownloadBackups(Service&, const Context& ctx, const Request& req) {
  return FilesSynced(HandleDownloadMetaBackups(ctx, req.params));
}

// The method table. A name not listed here is answered "unknown method".
constexpr Method kMethods[] = {
    {"ping", Ping, true},
    {"mount.meta", MountMeta, false},
    {"mount.mount", MountMount, false},
    {"mount.remount", MountRemount, false},
    {"mount.umount", MountUmount, false},
    {"mount.status", MountStatusMethod, false},  // waits while a mount holds the engine lock
    {"drive.letters", DriveLetters, false},      // examines 26 drive folders
    {"metadata.upload_backups", UploadBackups, false},
    {"metadata.download_backups", DownloadBackups, false},
};

const Method* FindMethod(std::string_view name) {
  // Linear, exact and case-sensitive, so "Ping" is not found.
  for (const Method& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// An absent jsonrpc member reads as empty and is accepted like "2.0"; "1.0" is refused.
bool VersionAccepted(const Request& req) { return req.jsonrpc.empty() || req.jsonrpc == "2.0"; }

}  // namespace

Service::Service(Engine* engine, AutotuneController* autotune) : engine_(engine), autotune_(autotune) {}

bool Service::HasMethod(std::string_view method) { return FindMethod(method) != nullptr; }

bool Service::AnswersAtOnce(const Request& req) const {
  // A refused version or an unknown method only builds an error response, so it can be answered at
  // once.
  if (!VersionAccepted(req)) return true;
  const Method* m = FindMethod(req.method);
  return m == nullptr || m->at_once;
}

Response Service::Handle(const Context& ctx, const Request& req) {
  // The version is checked before the method lookup, so a refused version wins over an unknown
  // method, and it uses the parse error code -32700.
  if (!VersionAccepted(req)) return Response::Failure(kParseError, "invalid jsonrpc version", req.id);
  const Method* m = FindMethod(req.method);
  if (m == nullptr) return Response::Failure(kMethodNotFound, "unknown method: " + req.method, req.id);

  std::optional<Reply> reply;
  try {
    reply.emplace(m->run(*this, ctx, req));
  } catch (const std::exception& e) {
    // A handler bug must cost one request, not the daemon.
    reply.emplace(Error::Format("{}: internal error: {}", req.method, e.what()));
  }
  // A non-zero code selects failure, with the Error's text as the message.
  if (reply->code != 0) return Response::Failure(reply->code, reply->error.message(), req.id);
  return Response::Success(std::move(reply->result), req.id);
}

}  // namespace varnok::mountctl
