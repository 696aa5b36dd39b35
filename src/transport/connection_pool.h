// The connections the transport keeps for the life of the process: libcurl
// easy handles, each with the connection of its last exchange, waiting by
// origin (scheme, host and port) and proxy, so the next exchange with the
// same server reuses the connection. DNS results and TLS sessions are
// shared by every handle. Every connection is close-on-exec, so no child
// the tool starts inherits one. The pool is never torn down: a detached
// background thread may still be sending while the process ends.
#pragma once

#include <string>

#include "transport/curl_api.h"

namespace orvo::transport {

// The pool key of a hop to `url` through the proxy `proxy_url` (empty for
// a direct connection): handles are reused only for the same scheme, host
// and port, reached the same way.
std::string PoolKey(const std::string& url, const std::string& proxy_url);

// A handle lent for one exchange.
struct PooledHandle {
  CURL* handle = nullptr;  // null when libcurl cannot make one
  bool fresh = false;      // made for this exchange: it has run no transfer yet
};

// The idle handle for `key` used last whose connection is still quiet, or
// a new one. A kept HTTP/1.x connection that has bytes to read before its
// next request holds a reply nobody asked for, or was closed by its peer:
// it is closed with its handle rather than reused. (Over HTTP/2 a readable
// connection may hold a PING or SETTINGS frame, and every reply names its
// stream, so it is not tested.)
PooledHandle TakeHandle(const std::string& key);

// Sets the pool's own options on `handle` for an exchange: one connection
// per handle, opened close-on-exec.
void SetPoolOptions(CURL* handle);

// Runs the transfer of `taken`. On a fresh handle, the sockets libcurl
// opens for itself during the first transfer get close-on-exec too.
CURLcode Perform(const PooledHandle& taken);

// Returns a handle after its exchange. `clean`: the transfer ended cleanly
// and the connection is at the start of the next reply; the handle waits
// for the next exchange with its options reset. Otherwise, or beyond 4
// idle handles for its key, it is closed with its connection. Beyond 16
// idle handles in all, the one idle longest is closed.
void GiveBack(const std::string& key, CURL* handle, bool clean);

}  // namespace orvo::transport
