#include "transport/connection_pool.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <vector>

#include "transport/url.h"

namespace orvo::transport {
namespace {

// How many idle handles are kept per key, and for all keys together.
constexpr size_t kIdlePerOrigin = 4;
constexpr size_t kIdleInAll = 16;

// Every connection is close-on-exec from its first moment: a kept
// connection must not reach a child the tool starts, from this thread or
// another.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// The sockets of this process that a child would inherit.
std::vector<int> InheritableSockets() {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return out;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    struct stat st {};
    if (flags >= 0 && !(flags & FD_CLOEXEC) && ::fstat(static_cast<int>(fd), &st) == 0 &&
        S_ISSOCK(st.st_mode))
      out.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  return out;
}

// A handle's first transfer makes the descriptors it keeps for itself (the
// wake-up pair of its transfer loop), which libcurl opens inheritable; the
// kept handle would hand them to every later child. The tool opens every
// descriptor of its own close-on-exec, so a socket that appeared without
// the flag during that transfer is libcurl's, and gets it.
void MarkNewSocketsCloseOnExec(const std::vector<int>& before) {
  for (int fd : InheritableSockets()) {
    if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

std::mutex& SharedDataMu(curl_lock_data data) {
  static auto* mus = new std::mutex[CURL_LOCK_DATA_LAST];
  return mus[data >= 0 && data < CURL_LOCK_DATA_LAST ? data : 0];
}
void LockShared(CURL*, curl_lock_data data, curl_lock_access, void*) { SharedDataMu(data).lock(); }
void UnlockShared(CURL*, curl_lock_data data, void*) { SharedDataMu(data).unlock(); }

// The idle handles and the share handle. A handle is used by one thread at
// a time: libcurl shares no connection between threads that send at once
// (the version lists and the background checks do).
class ConnectionPool {
 public:
  ConnectionPool() : share_(curl::ShareInit()) {
    if (!share_) return;
    curl::ShareSetOpt(share_, CURLSHOPT_LOCKFUNC, LockShared);
    curl::ShareSetOpt(share_, CURLSHOPT_UNLOCKFUNC, UnlockShared);
    curl::ShareSetOpt(share_, CURLSHOPT_SHARE, static_cast<long>(CURL_LOCK_DATA_DNS));
    curl::ShareSetOpt(share_, CURLSHOPT_SHARE, static_cast<long>(CURL_LOCK_DATA_SSL_SESSION));
  }

  PooledHandle Take(const std::string& key) {
    std::vector<CURL*> stale;
    CURL* kept = nullptr;
    {
      std::lock_guard lock(mu_);
      for (auto it = idle_.rbegin(); it != idle_.rend() && !kept;) {
        if (it->key != key) {
          ++it;
          continue;
        }
        const Idle idle = *it;
        it = std::make_reverse_iterator(idle_.erase(std::next(it).base()));
        // Bytes waiting on a kept HTTP/1.x connection (a reply sent late,
        // by a server or a middlebox) would be read as the next reply.
        if (!idle.multiplexed && !Quiet(idle.handle))
          stale.push_back(idle.handle);
        else
          kept = idle.handle;
      }
    }
    for (CURL* h : stale) curl::EasyCleanup(h);
    if (kept) return {kept, false};
    CURL* h = curl::EasyInit();
    if (h && share_) curl::SetOpt(h, CURLOPT_SHARE, static_cast<void*>(share_));
    return {h, true};
  }

  // The reset keeps nothing of this exchange (body, headers, trusted roots,
  // proxy, callbacks into its state) for the next. A failed transfer (a
  // stall, a cancellation, a body cut short or refused, a broken
  // connection) closes its handle. The cap of all keys together keeps a
  // process that talked to many servers from holding descriptors for those
  // it has left.
  void Give(const std::string& key, CURL* h, bool clean) {
    CURL* closed = h;
    if (clean) {
      // The reset forgets which protocol the transfer spoke; the socket
      // stays readable through CURLINFO_ACTIVESOCKET.
      long version = CURL_HTTP_VERSION_NONE;
      curl::GetInfo(h, CURLINFO_HTTP_VERSION, &version);
      const bool multiplexed = version == CURL_HTTP_VERSION_2_0 || version == CURL_HTTP_VERSION_3;
      curl::EasyReset(h);
      std::lock_guard lock(mu_);
      const auto same = std::count_if(idle_.begin(), idle_.end(),
                                      [&](const Idle& idle) { return idle.key == key; });
      if (static_cast<size_t>(same) < kIdlePerOrigin) {
        closed = nullptr;
        if (idle_.size() >= kIdleInAll) {
          closed = idle_.front().handle;
          idle_.erase(idle_.begin());
        }
        idle_.push_back({key, h, multiplexed});
      }
    }
    if (closed) curl::EasyCleanup(closed);
  }

 private:
  struct Idle {
    std::string key;
    CURL* handle;
    bool multiplexed;  // the last transfer spoke HTTP/2 (or 3)
  };

  // Whether the kept connection of `h` has nothing to read and is still
  // open, asked without waiting. A handle whose connection libcurl has
  // already closed has nothing to test: its next transfer connects anew.
  static bool Quiet(CURL* h) {
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (curl::GetInfo(h, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD)
      return true;
    pollfd p{fd, POLLIN, 0};
    int n;
    do {
      n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 0;
  }

  CURLSH* share_;
  std::mutex mu_;
  std::vector<Idle> idle_;  // the handle idle longest first
};

ConnectionPool& Pool() {
  static auto* pool = new ConnectionPool;
  return *pool;
}

}  // namespace

std::string PoolKey(const std::string& url, const std::string& proxy_url) {
  auto parsed = ParseURL(url);
  if (!parsed) return url + " " + proxy_url;
  return fmt::format("{}://[{}]:{} {}", parsed->scheme, parsed->host, parsed->EffectivePort(),
                     proxy_url);
}

PooledHandle TakeHandle(const std::string& key) { return Pool().Take(key); }

void SetPoolOptions(CURL* handle) {
  curl::SetOpt(handle, CURLOPT_MAXCONNECTS, 1L);
  curl::SetOpt(handle, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
}

CURLcode Perform(const PooledHandle& taken) {
  if (!taken.fresh) return curl::EasyPerform(taken.handle);
  const std::vector<int> inheritable = InheritableSockets();
  const CURLcode rc = curl::EasyPerform(taken.handle);
  MarkNewSocketsCloseOnExec(inheritable);
  return rc;
}

void GiveBack(const std::string& key, CURL* handle, bool clean) { Pool().Give(key, handle, clean); }

}  // namespace orvo::transport
