// The FUSE binding: libfuse's low-level (inode) API over a Vfs, one small
// function per operation, errors leaving as negative errno.
#pragma once

#include <functional>
#include <string>

#include "core/base/error.h"
#include "fs/options.h"
#include "fs/vfs.h"

struct fuse_session;

namespace varnok::fs {

class FuseServer {
 public:
  FuseServer(Vfs* vfs, const MountOptions& opts);
  ~FuseServer();
  FuseServer(const FuseServer&) = delete;
  FuseServer& operator=(const FuseServer&) = delete;

  // Creates the session and mounts it on host_path (as root directly,
  // otherwise through fusermount3). fsname is what mount tables show.
  Error Mount(const std::string& host_path, const std::string& fsname);
  // Serves requests on several threads until the file system is unmounted
  // or the process gets SIGINT, SIGTERM or SIGHUP. Returns 0 or an error code.
  int Loop();
  // Unmounts (idempotent); safe after Loop returned.
  void Unmount();

 private:
  Vfs* vfs_;
  MountOptions opts_;
  fuse_session* se_ = nullptr;
  bool mounted_ = false;
};

}  // namespace varnok::fs
