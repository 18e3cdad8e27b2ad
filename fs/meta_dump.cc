// Dump and load of a whole volume: gzip-compressed JSON, written and read as
// a stream so a large volume never has to fit in memory.
//
// {"Setting": {...}, "Counters": {...}, "Nodes": [...], "Edges": [...],
//  "Symlinks": [...], "Blocks": [[ino, idx, id, len], ...], "DelBlocks": [[id, len], ...]}
//
// Names and symlink targets that are not valid UTF-8 are written as hex
// ("name_hex", "target_hex") so every byte survives.

#include <fmt/format.h>
#include <sqlite3.h>
#include <zlib.h>

#include <cerrno>
#include <functional>
#include <istream>
#include <streambuf>

#include "fs/meta.h"
#include "fs/meta_sql.h"
#include "fs/posix_io.h"

namespace varnok::fs {
namespace {

// Checks only the lead-byte pattern and that each following byte has the form 10xxxxxx; "\xC3\xA9"
// passes, while a lone "\xC3" at the end fails because i + n runs past the size.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Sequence length from the lead byte's top bits: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3,
    // 11110xxx is 4; any other lead, such as a stray continuation byte, gives 0 and fails.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// Two lowercase digits per byte, so the result is twice the input's length; FromHex reads this
// form back.
std::string ToHex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Accepts only an even count of lowercase hex digits; uppercase or any other character returns
// false, leaving out with the bytes decoded so far.
bool FromHex(const std::string& h, std::string* out) {
  if (h.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < h.size(); i += 2) {
    auto v = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    int a = v(h[i]), b = v(h[i + 1]);
    if (a < 0 || b < 0) return false;
    // The high digit comes first: "4f" gives 4*16 + 15 = 79.
    out->push_back(static_cast<char>(a * 16 + b));
  }
  return true;
}

// The bytes as a JSON member: "key":"text" or "key_hex":"..." for bytes
// that are not UTF-8.
std::string BytesMember(const char* key, std::string_view bytes) {
  // Valid UTF-8 goes through nlohmann::json so quotes, backslashes and control bytes are escaped;
  // dumping invalid UTF-8 would throw, so such bytes take the hex form instead.
  if (ValidUtf8(bytes)) return fmt::format("\"{}\":{}", key, nlohmann::json(std::string(bytes)).dump());
  return fmt::format("\"{}_hex\":\"{}\"", key, ToHex(bytes));
}

// Batches output and hands it to gzwrite in chunks of about 1 MiB; after the first failed write
// ok_ stays false and later data is dropped, so callers only need the final Flush result.
class GzWriter {
 public:
  explicit GzWriter(gzFile gz) : gz_(gz) {}
  void Put(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= (1 << 20)) Flush();
  }
  bool Flush() {
    if (!buf_.empty() && ok_) {
      // gzwrite returns the count of uncompressed bytes taken, or 0 on error, so anything short of
      // the whole buffer counts as a failure.
      ok_ = gzwrite(gz_, buf_.data(), static_cast<unsigned>(buf_.size())) == static_cast<int>(buf_.size());
    }
    // Cleared even after a failure, so memory stays bounded.
    buf_.clear();
    return ok_;
  }
  bool ok() const { return ok_; }

 private:
  gzFile gz_;
  std::string buf_;
  bool ok_ = true;
};

// Exposes a gzFile as an istream source with a 64 KiB buffer, so the SAX parser pulls decompressed
// bytes on demand.
class GzStreamBuf : public std::streambuf {
 public:
  explicit GzStreamBuf(gzFile gz) : gz_(gz), buf_(1 << 16) {}
  bool failed() const { return failed_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // gzread gives -1 on error and 0 at the end; only the error sets failed_, which lets Load tell
    // a damaged or non-gzip file from a plain end of input.
    int n = gzread(gz_, buf_.data(), static_cast<unsigned>(buf_.size()));
    if (n < 0) failed_ = true;
    if (n <= 0) return traits_type::eof();
    setg(buf_.data(), buf_.data(), buf_.data() + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  gzFile gz_;
  std::vector<char> buf_;
  bool failed_ = false;
};

// Builds each element of the top-level arrays (and the top-level objects) as
// a small JSON value and hands it on, so memory stays bounded.
class DumpSax {
 public:
  using json = nlohmann::json;
  using Sink = std::function<bool(const std::string& section, json&& value)>;
  explicit DumpSax(Sink sink) : sink_(std::move(sink)) {}

  bool null() { return Value(json(nullptr)); }
  bool boolean(bool v) { return Value(json(v)); }
  bool number_integer(json::number_integer_t v) { return Value(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return Value(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return Value(json(v)); }
  bool string(json::string_t& v) { return Value(json(v)); }
  bool binary(json::binary_t&) { return Fail("binary values are not part of a dump"); }
  // Inside a record a key names the next member; at depth 1 with nothing being built it names the
  // section, which the sink then receives with each record.
  bool key(json::string_t& k) {
    if (!stack_.empty()) {
      key_ = k;
    } else if (depth_ == 1) {
      section_ = k;
    }
    return true;
  }
  bool start_object(std::size_t) { return Start(json::object()); }
  bool start_array(std::size_t) { return Start(json::array()); }
  bool end_object() { return End(); }
  bool end_array() { return End(); }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = fmt::format("dump is damaged at byte {}: {}", pos, ex.what());
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  bool Fail(const std::string& msg) {
    error_ = msg;
    return false;
  }
  bool Building() const { return !stack_.empty(); }
  // A new container: the document, a section array, or part of an element.
  bool Start(json&& container) {
    if (Building()) {
      json* c = Insert(std::move(container));
      stack_.push_back(c);
      return true;
    }
    // The outermost value must be an object; it is never built in memory.
    if (depth_ == 0) {
      if (!container.is_object()) return Fail("a dump is a JSON object");
      depth_ = 1;
      return true;
    }
    // A section whose value is an array, such as "Nodes", only moves to depth 2; each element is
    // then built on its own.
    if (depth_ == 1 && container.is_array()) {
      depth_ = 2;  // a section's array of elements
      return true;
    }
    // A section object (depth 1) or an element of a section array (depth 2).
    root_ = std::move(container);
    // root_ holds one record at a time: the whole "Setting" or "Counters" object, or one element
    // like {"ino":1,...} or [ino, idx, id, len].
    stack_.push_back(&root_);
    return true;
  }
  bool End() {
    if (Building()) {
      stack_.pop_back();
      if (!stack_.empty()) return true;
      // Closing a record's outermost container hands it to the sink; a false return stops the
      // parse.
      if (!sink_(section_, std::move(root_))) return Fail(error_.empty() ? "bad dump record" : error_);
      return true;
    }
    // Closing a section array returns to depth 1; closing the document returns to 0.
    if (depth_ == 2) {
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) depth_ = 0;
    return true;
  }
  bool Value(json&& v) {
    if (Building()) {
      Insert(std::move(v));
      return true;
    }
    // A scalar directly in a section array is a record by itself and goes straight to the sink.
    if (depth_ == 2) return sink_(section_, std::move(v)) || Fail("bad dump record");
    return true;  // a scalar member of the document: ignored
  }
  // Only the innermost container grows while its children are open, so the pointers in stack_ stay
  // valid; the returned address lets a nested container be pushed.
  json* Insert(json&& v) {
    json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    // A repeated key overwrites, so the last value wins.
    json& slot = (*top)[key_];
    slot = std::move(v);
    return &slot;
  }

  Sink sink_;
  // 0 outside the document, 1 inside it, 2 inside a section array; a non-empty stack_ means a
  // record is being built whatever the depth.
  int depth_ = 0;
  std::string section_;
  std::string key_;
  json root_;
  std::vector<json*> stack_;
  std::string error_;
};

}  // namespace

// Writes to file + ".tmp" and renames it into place only after every write and the gzip close
// succeed; on any failure the temporary file is removed.
Error MetaStore::Dump(const std::string& file, bool keep_secret) {
  auto f = LoadFormat();
  if (!f.ok()) return Error::Wrap("dump", f.error());
  // Clearing the grant keeps it out of the Setting section; ToJson(false) below is unmasked, so a
  // kept grant is written in clear.
  if (!keep_secret) f->access_key.clear();
  std::string tmp = file + ".tmp";
  int fd = io::Open(tmp, io::OpenMode::kCreateTrunc, 0600);
  if (fd < 0) return Error::FromErrno("create " + tmp, -fd);
  // Level 6 compression; once this succeeds, gz owns fd.
  gzFile gz = gzdopen(fd, "wb6");
  if (gz == nullptr) {
    // gzdopen failed, so fd was not taken over and must be closed here.
    io::Close(fd);
    return Error::New("gzip: out of memory");
  }
  GzWriter w(gz);
  Error err;
  {
    std::lock_guard<std::mutex> l(mu_);
    // One read transaction: the dump is a snapshot even while a mount writes.
    if (Error e = ExecError("BEGIN")) {
      gzclose(gz);
      io::Unlink(tmp);
      return Error::Wrap("dump", e);
    }
    // The text is built by hand in the layout DumpSax reads back, each record on its own line.
    w.Put("{\"Setting\":");
    w.Put(f->ToJson(false).dump());
    w.Put(",\n\"Counters\":{");
    {
      Stmt q(this, "SELECT name, value FROM counter ORDER BY name");
      bool first = true;
      while (q.Step() == SQLITE_ROW) {
        w.Put(fmt::format("{}{}:{}", first ? "" : ",", nlohmann::json(q.Str(0)).dump(), q.Int(1)));
        first = false;
      }
    }
    w.Put("},\n\"Nodes\":[");
    {
      Stmt q(this,
             "SELECT ino, mode, uid, gid, rdev, nlink, length, atime, mtime, ctime, parent FROM node ORDER "
             "BY ino");
      bool first = true;
      int rc;
      while ((rc = q.Step()) == SQLITE_ROW) {
        w.Put(fmt::format(
            "{}\n{{\"ino\":{},\"mode\":{},\"uid\":{},\"gid\":{},\"rdev\":{},\"nlink\":{},\"length\":{},"
            "\"atime\":{},\"mtime\":{},\"ctime\":{},\"parent\":{}}}",
            first ? "" : ",", q.Int(0), q.Int(1), q.Int(2), q.Int(3), q.Int(4), q.Int(5), q.Int(6), q.Int(7),
            q.Int(8), q.Int(9), q.Int(10)));
        first = false;
      }
      // A failing step ends that loop early; the first error is kept, later sections are still
      // written, and the error makes the temporary file be discarded.
      if (rc != SQLITE_DONE) err = Error::Format("read inodes: {}", LastError());
    }
    w.Put("],\n\"Edges\":[");
    {
      Stmt q(this, "SELECT parent, name, ino, mode FROM edge ORDER BY parent, name");
      bool first = true;
      int rc;
      while ((rc = q.Step()) == SQLITE_ROW) {
        w.Put(fmt::format("{}\n{{\"parent\":{},{},\"ino\":{},\"mode\":{}}}", first ? "" : ",", q.Int(0),
                          BytesMember("name", q.Str(1)), q.Int(2), q.Int(3)));
        first = false;
      }
      if (rc != SQLITE_DONE && err.ok()) err = Error::Format("read names: {}", LastError());
    }
    w.Put("],\n\"Symlinks\":[");
    {
      Stmt q(this, "SELECT ino, target FROM symlink ORDER BY ino");
      bool first = true;
      while (q.Step() == SQLITE_ROW) {
        w.Put(fmt::format("{}\n{{\"ino\":{},{}}}", first ? "" : ",", q.Int(0),
                          BytesMember("target", q.Str(1))));
        first = false;
      }
    }
    w.Put("],\n\"Blocks\":[");
    {
      Stmt q(this, "SELECT ino, idx, id, len FROM block ORDER BY ino, idx");
      bool first = true;
      int rc;
      while ((rc = q.Step()) == SQLITE_ROW) {
        // Blocks are bare arrays [ino, idx, id, len] to keep the most numerous records small.
        w.Put(fmt::format("{}\n[{},{},{},{}]", first ? "" : ",", q.Int(0), q.Int(1), q.Int(2), q.Int(3)));
        first = false;
      }
      if (rc != SQLITE_DONE && err.ok()) err = Error::Format("read blocks: {}", LastError());
    }
    w.Put("],\n\"DelBlocks\":[");
    {
      Stmt q(this, "SELECT id, len FROM delblock ORDER BY id");
      bool first = true;
      while (q.Step() == SQLITE_ROW) {
        w.Put(fmt::format("{}[{},{}]", first ? "" : ",", q.Int(0), q.Int(1)));
        first = false;
      }
    }
    w.Put("]}\n");
    (void)ExecError("COMMIT");
  }
  // Writes whatever stayed below the 1 MiB threshold.
  bool wrote = w.Flush();
  int zrc = gzclose(gz);  // also closes fd
  // A read error found during the transaction takes precedence over a write error.
  if (err.ok() && (!wrote || zrc != Z_OK)) err = Error::New("write dump: gzip write failed");
  if (err.ok()) {
    int rc = io::Rename(tmp, file);
    if (rc != 0) err = Error::FromErrno("rename dump into place", -rc);
  }
  if (!err.ok()) {
    io::Unlink(tmp);
    return Error::Wrap("dump", err);
  }
  return Error();
}

// Everything happens inside one transaction begun before the schema is created, so a failure at
// any point rolls back the tables and every record together.
Error MetaStore::Load(const std::string& file) {
  int fd = io::Open(file, io::OpenMode::kRead);
  if (fd < 0) return Error::FromErrno("open dump " + file, -fd);
  gzFile gz = gzdopen(fd, "rb");
  if (gz == nullptr) {
    io::Close(fd);
    return Error::New("gzip: out of memory");
  }
  GzStreamBuf sb(gz);
  std::istream in(&sb);
  std::lock_guard<std::mutex> l(mu_);
  // IMMEDIATE takes the write lock at once, so no other connection writes between the schema and
  // the last record.
  if (Error e = ExecError("BEGIN IMMEDIATE")) {
    gzclose(gz);
    return Error::Wrap("load", e);
  }
  // Every failure after BEGIN goes through here: roll back, close gz and with it fd, and prefix
  // "load".
  auto rollback = [&](const Error& e) {
    (void)ExecError("ROLLBACK");
    gzclose(gz);
    return Error::Wrap("load", e);
  };
  if (Error e = ExecError(SchemaSql())) return rollback(e);

  bool have_setting = false, have_root = false;
  std::string sink_error;
  // Called once per record. A missing member or wrong type makes at or get throw; that is caught
  // and named with the section in sink_error.
  auto sink = [&](const std::string& section, nlohmann::json&& v) -> bool {
    try {
      if (section == "Setting") {
        auto f = VolumeFormat::FromJson(v);
        if (!f.ok()) {
          sink_error = f.error().message();
          return false;
        }
        Stmt s(this, "INSERT INTO setting(name, value) VALUES('format', ?)");
        // The settings pass through FromJson and ToJson, so they are checked and stored in the
        // current form; unmasked, a kept grant survives.
        std::string text = EncodeJson(f->ToJson(false));
        s.T(1, text);
        have_setting = true;
        return s.Run() == 0;
      }
      if (section == "Counters") {
        // INSERT OR REPLACE: a counter named twice keeps its last value.
        for (auto& [k, val] : v.items()) {
          Stmt s(this, "INSERT OR REPLACE INTO counter(name, value) VALUES(?, ?)");
          s.T(1, k).I(2, val.get<int64_t>());
          if (s.Run() != 0) return false;
        }
        return true;
      }
      if (section == "Nodes") {
        Stmt s(this,
               "INSERT INTO node(ino, mode, uid, gid, rdev, nlink, length, atime, mtime, ctime, parent)"
               " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        // rdev and parent may be absent and default to 0; the other members are required.
        uint64_t ino = v.at("ino").get<uint64_t>();
        s.U(1, ino).I(2, v.at("mode").get<int64_t>()).I(3, v.at("uid").get<int64_t>());
        s.I(4, v.at("gid").get<int64_t>())
            .I(5, v.value("rdev", int64_t{0}))
            .I(6, v.at("nlink").get<int64_t>());
        s.I(7, v.at("length").get<int64_t>()).I(8, v.at("atime").get<int64_t>());
        s.I(9, v.at("mtime").get<int64_t>()).I(10, v.at("ctime").get<int64_t>());
        s.I(11, v.value("parent", int64_t{0}));
        if (ino == kRootIno) have_root = true;
        return s.Run() == 0;
      }
      if (section == "Edges") {
        std::string name;
        // name_hex wins when both forms are present; bad hex returns false with no sink message,
        // so the reported error is "bad dump record".
        if (v.contains("name_hex")) {
          if (!FromHex(v["name_hex"].get<std::string>(), &name)) return false;
        } else {
          name = v.at("name").get<std::string>();
        }
        Stmt s(this, "INSERT INTO edge(parent, name, ino, mode) VALUES(?, ?, ?, ?)");
        s.I(1, v.at("parent").get<int64_t>()).B(2, name).I(3, v.at("ino").get<int64_t>());
        s.I(4, v.at("mode").get<int64_t>());
        return s.Run() == 0;
      }
      if (section == "Symlinks") {
        std::string target;
        if (v.contains("target_hex")) {
          if (!FromHex(v["target_hex"].get<std::string>(), &target)) return false;
        } else {
          target = v.at("target").get<std::string>();
        }
        Stmt s(this, "INSERT INTO symlink(ino, target) VALUES(?, ?)");
        s.I(1, v.at("ino").get<int64_t>()).B(2, target);
        return s.Run() == 0;
      }
      if (section == "Blocks") {
        Stmt s(this, "INSERT INTO block(ino, idx, id, len) VALUES(?, ?, ?, ?)");
        s.I(1, v.at(0).get<int64_t>()).I(2, v.at(1).get<int64_t>()).I(3, v.at(2).get<int64_t>());
        s.I(4, v.at(3).get<int64_t>());
        return s.Run() == 0;
      }
      if (section == "DelBlocks") {
        // A repeated id keeps its first row; since is the load time, as the dump does not carry
        // it.
        Stmt s(this, "INSERT OR IGNORE INTO delblock(id, len, since) VALUES(?, ?, ?)");
        s.I(1, v.at(0).get<int64_t>()).I(2, v.at(1).get<int64_t>()).I(3, NowNs());
        return s.Run() == 0;
      }
      return true;  // a section of a newer format: skipped
    } catch (const nlohmann::json::exception& e) {
      sink_error = fmt::format("bad {} record: {}", section, e.what());
      return false;
    }
  };
  DumpSax sax(sink);
  bool parsed = nlohmann::json::sax_parse(in, &sax);
  // Checked before parsed: a gzip read error ends the stream early, and the parse error it causes
  // would otherwise hide the real cause.
  if (sb.failed()) return rollback(Error::Format("read {}: not a gzip file or damaged", file));
  if (!parsed) {
    // The sink's message is the most specific, then the parser's, then SQLite's last error for an
    // insert that failed without a message.
    std::string why = !sink_error.empty() ? sink_error : !sax.error().empty() ? sax.error() : LastError();
    return rollback(Error::New(why));
  }
  if (!have_setting) return rollback(Error::New("the dump has no volume settings"));
  if (!have_root) return rollback(Error::New("the dump has no root folder"));
  // Counters a dump may lack.
  if (Error e = ExecError("INSERT OR IGNORE INTO counter(name, value) VALUES('syncs', 0)"))
    return rollback(e);
  if (Error e = ExecError("COMMIT")) return rollback(e);
  gzclose(gz);
  // The load is already committed; truncating the checkpoint moves it from the WAL into the main
  // file and empties the WAL, and a failure here does not undo the data.
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc != SQLITE_OK) return Error::Format("load: checkpoint: {}", LastError());
  return Error();
}

}  // namespace varnok::fs
