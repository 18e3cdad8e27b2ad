// Secrets in the desktop Secret Service (libsecret), one item per target name
// under the schema "org.varnok.Mount" with the attribute "target".
#include <libsecret/secret.h>

#include <string>

#include "core/platform/platform.h"

namespace varnok::platform {
namespace {

// A function-local static, built once, so every call shares one pointer; the entry with a null
// name ends the attribute list, leaving "target" as the only attribute.
const SecretSchema* Schema() {
  static const SecretSchema schema = {"org.varnok.Mount",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Takes ownership of err and turns it into an Error with the service's text.
Error FromGError(GError* err) {
  // The message is read before g_error_free releases err, which the caller must not use
  // afterwards.
  Error out = Error::New(err->message != nullptr ? err->message : "secret service error");
  g_error_free(err);
  return out;
}

}  // namespace

Result<std::string> SecretRead(const std::string& target) {
  GError* err = nullptr;
  // Looks the item up by its "target" attribute and takes its value as bytes with a length.
  SecretValue* value =
      secret_password_lookup_binary_sync(Schema(), nullptr, &err, "target", target.c_str(), nullptr);
  if (err != nullptr) {
    // An error wins: any value returned alongside it is released first.
    if (value != nullptr) secret_value_unref(value);
    return FromGError(err);
  }
  // No error and no value means no matching item, reported as kSecretNotFound rather than as a
  // service error.
  if (value == nullptr) return Error::New(kSecretNotFound);
  gsize len = 0;
  const gchar* data = secret_value_get(value, &len);
  // Built from pointer and length, so zero bytes inside the secret survive; it must be made before
  // the unref releases data.
  std::string out(data, len);
  secret_value_unref(value);
  return out;
}

// Deletes first, then stores into the collection chosen by scope: kLogonSession uses the session
// collection, any other scope the default one. A failed delete stops the write with its error.
Error SecretWriteScoped(const std::string& target, std::string_view secret, SecretScope scope) {
  // An entry of the same target may sit in the other collection; remove it so
  // exactly one remains.
  if (Error e = SecretDelete(target); !e.ok()) return e;
  const char* collection =
      scope == SecretScope::kLogonSession ? SECRET_COLLECTION_SESSION : SECRET_COLLECTION_DEFAULT;
  // The size is passed explicitly, so the secret needs no terminator; the value is released once
  // the store call returns, whatever its outcome.
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* err = nullptr;
  // target serves both as the item's label and as its lookup attribute.
  gboolean ok = secret_password_store_binary_sync(Schema(), collection, target.c_str(), value, nullptr, &err,
                                                  "target", target.c_str(), nullptr);
  secret_value_unref(value);
  if (err != nullptr) return FromGError(err);
  // A false result without a GError still counts as failure.
  if (!ok) return Error::New("secret service refused to store the secret");
  return Error();
}

Error SecretWrite(const std::string& target, std::string_view secret) {
  // Unscoped writes go to the default collection.
  return SecretWriteScoped(target, secret, SecretScope::kUser);
}

Error SecretDelete(const std::string& target) {
  GError* err = nullptr;
  // The boolean result is ignored and only a GError fails, so clearing a target that has no item
  // succeeds.
  secret_password_clear_sync(Schema(), nullptr, &err, "target", target.c_str(), nullptr);
  if (err != nullptr) return FromGError(err);
  return Error();
}

}  // namespace varnok::platform
