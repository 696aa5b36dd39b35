/*
 * Failures by server key and the keys that answered share one mutex; two atomics let waiting
 * exchanges check for marks without it.
 */
#include "transport/silent_servers.h"

#include <utility>

namespace orvo::transport {

std::string SilentServers::Find(const std::string& key) const {
  // With nothing marked, a lookup costs no lock.
  if (marked_.load() == 0) return "";
  std::lock_guard lock(mu_);
  auto it = silent_.find(key);
  return it == silent_.end() ? "" : it->second;
}

void SilentServers::Answered(const std::string& key) {
  std::lock_guard lock(mu_);
  answered_.insert(key);
  silent_.erase(key);
  marked_.store(silent_.size());
}

void SilentServers::NoAnswer(const std::string& key, std::string failure) {
  std::lock_guard lock(mu_);
  if (answered_.contains(key)) return;
  silent_[key] = std::move(failure);
  marked_.store(silent_.size());
  // Raised last, so whoever sees the new count finds the failure stored, unless an answer has
  // cleared it.
  marks_.fetch_add(1);
}

bool SilentServers::HasAnswered(const std::string& key) const {
  std::lock_guard lock(mu_);
  return answered_.contains(key);
}

SilentServers& Silent() {
  static auto* silent = new SilentServers;
  return *silent;
}

}  // namespace orvo::transport
