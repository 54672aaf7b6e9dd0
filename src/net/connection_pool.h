// The idle transfer handles of one HTTP client, each with the connections (and TLS
// sessions) it keeps open after a request.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include <curl/curl.h>

namespace velkaro {

// As many connections as a handle keeps; its oldest idle one is closed beyond that.
inline constexpr long kMaxConnectionsPerHandle = 4;

// A transfer handle with the sockets of the HTTP/1 connections it may keep open, the
// most recently used last.
struct PooledHandle {
  CURL* curl = nullptr;
  std::vector<int> sockets;
};

// The connection that served the transfer, when it stays open and speaks HTTP/1: a
// kept connection that a server later writes to unasked is then seen before reuse.
void remember_connection(CURL* curl, std::vector<int>& sockets);

// A request takes the handle given back last, unless one of its connections has unread
// bytes: that handle is closed with its connections.
class ConnectionPool {
 public:
  ConnectionPool() = default;
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  PooledHandle take();
  // The handle comes back with its options cleared (the client resets it after each transfer).
  void give_back(PooledHandle h);

  // A handle for the length of one request, redirects included.
  class Lease {
   public:
    explicit Lease(ConnectionPool& pool) : pool_(pool), handle_(pool.take()) {}
    ~Lease() {
      if (handle_.curl) pool_.give_back(std::move(handle_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    PooledHandle* get() { return handle_.curl ? &handle_ : nullptr; }

   private:
    ConnectionPool& pool_;
    PooledHandle handle_;
  };

 private:
  // As many as requests that usually run at once; more are closed after their request.
  static constexpr std::size_t kMaxIdle = 4;
  std::mutex mutex_;
  std::vector<PooledHandle> idle_;
};

}  // namespace velkaro
