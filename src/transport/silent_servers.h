// The servers that did not answer in this run. When the last attempt of a
// request the command needs gets no answer from its server (by pool key:
// scheme, host, port and proxy) within a limit, and that server has
// answered nothing in this process, the server is marked with that
// request's failure ("Get \"u\": no reply from h:1 within 1s"). Every
// exchange looks before it starts, and again while it waits for its first
// byte whenever a server was marked since it last looked. A server that
// has answered anything is never marked (a slow route is no silent
// server), and an answer clears a mark.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace orvo::transport {

class SilentServers {
 public:
  // The failure that marked `key`; empty while it is not marked.
  std::string Find(const std::string& key) const;
  // `key` answered an exchange: its mark goes, and it is not marked again.
  void Answered(const std::string& key);
  // The last attempt of a request the command needs got no answer from
  // `key`, failing with `failure`: marked unless it has answered before.
  void NoAnswer(const std::string& key, std::string failure);
  // Whether `key` has answered anything in this run.
  bool HasAnswered(const std::string& key) const;
  // How many marks were made so far: an exchange waiting for its first byte
  // looks its server up again only when this moved.
  uint64_t Marks() const { return marks_.load(); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> silent_;
  std::set<std::string> answered_;
  std::atomic<size_t> marked_{0};  // the size of silent_, read without the lock
  std::atomic<uint64_t> marks_{0};
};

// The process's registry. Never torn down: a detached thread may still be
// sending.
SilentServers& Silent();

}  // namespace orvo::transport
