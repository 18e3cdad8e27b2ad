// varnok-store: administers the local object store.
//   varnok-store grant BUCKET   issues an access grant for BUCKET and prints it
//   varnok-store root           prints the store's folder
#include <cstdio>
#include <string>

#include "core/objectstore/objectstore.h"

int main(int argc, char** argv) {
  using namespace varnok;
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "root" && argc == 2) {
    std::printf("%s\n", objectstore::StorageRoot().c_str());
    return 0;
  }
  if (cmd == "grant" && argc == 3) {
    auto grant = objectstore::IssueGrant(argv[2]);
    if (!grant.ok()) {
      std::fprintf(stderr, "error: %s\n", grant.error().message().c_str());
      return 1;
    }
    std::printf("%s\n", grant->c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: varnok-store grant <bucket> | varnok-store root\n");
  return 2;
}
