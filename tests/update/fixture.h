// Fixtures for the update tests: a release server on loopback (plain HTTP or HTTPS
// under a certificate authority the test makes), Ed25519 keys made on the spot, and a
// writer of tar.gz archives that can hold any member, also the ones tar refuses.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diag/fixtures.h"
#include "support/tempdir.h"

namespace dorv::updatetest {

struct Reply {
  Reply(int st = 200, std::string b = "", std::string loc = "", std::chrono::milliseconds d = {},
        std::chrono::milliseconds s = {})
      : status(st), body(std::move(b)), redirect(std::move(loc)), delay(d), stall(s) {}
  int status;
  std::string body;
  std::string redirect;             // a Location to send with a 302
  std::chrono::milliseconds delay;  // before the answer starts
  std::chrono::milliseconds stall;  // after the first half of the body
};

// Serves fixed replies by path. With tls, it presents a certificate for 127.0.0.1
// issued by a CA of its own, whose PEM file the client is pointed at.
class ReleaseServer {
 public:
  explicit ReleaseServer(bool tls = false);
  ~ReleaseServer();
  void Set(const std::string& path, Reply r);
  void Set(const std::string& path, std::string body) { Set(path, Reply{200, std::move(body)}); }
  std::string URL(const std::string& path = "") const;
  // Headers of the last request for a path ("" when none came).
  std::string Seen(const std::string& path, const std::string& header);
  int Hits(const std::string& path);
  const std::string& CAFile() const { return caFile_; }

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  test::TempDir dir_;
  std::string caFile_;
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;
  bool tls_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, httplib::Headers> seen_;
  std::map<std::string, int> hits_;
};

// Points the HTTP client at a CA file for the life of the object.
class UseCA {
 public:
  explicit UseCA(const std::string& file);
  ~UseCA();

 private:
  std::string old_;
  bool had_ = false;
};

// An Ed25519 key pair.
class KeyPair {
 public:
  KeyPair();  // a fresh one
  // From a 32-byte seed (the RFC 8032 test vectors).
  static KeyPair FromSeed(const std::string& seed);
  std::string Public() const;  // 32 raw bytes
  std::string PublicB64() const;
  std::string Sign(const std::string& msg) const;  // 64 raw bytes
  std::string SignB64(const std::string& msg) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

std::string Hex(const std::string& bytes);
std::string Unhex(const std::string& hex);
std::string SumHex(const std::string& data);
// The names in a directory (none when it does not exist).
std::vector<std::string> Entries(const std::string& dir);

// A tar archive built member by member, written gzip-compressed.
class TarGz {
 public:
  TarGz& File(const std::string& name, const std::string& data, int mode = 0644);
  TarGz& Dir(const std::string& name);
  TarGz& Symlink(const std::string& name, const std::string& target);
  TarGz& Hardlink(const std::string& name, const std::string& target);
  TarGz& Fifo(const std::string& name);
  // A GNU long-name member naming the next one.
  TarGz& LongName(const std::string& name);
  std::string Bytes() const;  // the compressed archive
  void Write(const std::string& path) const;

 private:
  void header(const std::string& name, char type, const std::string& link, std::size_t size, int mode);
  std::string tar_;
};

}  // namespace dorv::updatetest
