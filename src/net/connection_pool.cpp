#include "net/connection_pool.h"

#include <poll.h>

#include <utility>

namespace velkaro {
namespace {

// An idle HTTP/1 connection has nothing to say: bytes on it (more than a response
// announced, or an answer to no request, such as a 408 before the server closes) would
// be read as the next request's response, and libcurl takes a connection with pending
// bytes for a live one. A descriptor that is no longer open belongs to a connection
// that libcurl closed itself.
bool has_unread_bytes(const std::vector<int>& sockets) {
  for (int socket : sockets) {
    pollfd p{socket, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & POLLNVAL) == 0) return true;
  }
  return false;
}

}  // namespace

void remember_connection(CURL* curl, std::vector<int>& sockets) {
  curl_socket_t socket = CURL_SOCKET_BAD;
  long version = 0;
  if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD) return;
  if (curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version) != CURLE_OK ||
      (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1)) {
    return;
  }
  std::erase(sockets, static_cast<int>(socket));
  sockets.push_back(static_cast<int>(socket));
  if (sockets.size() > static_cast<std::size_t>(kMaxConnectionsPerHandle)) sockets.erase(sockets.begin());
}

ConnectionPool::~ConnectionPool() {
  for (auto& h : idle_) curl_easy_cleanup(h.curl);
}

PooledHandle ConnectionPool::take() {
  {
    std::lock_guard lock(mutex_);
    while (!idle_.empty()) {
      PooledHandle h = std::move(idle_.back());
      idle_.pop_back();
      if (!has_unread_bytes(h.sockets)) return h;
      curl_easy_cleanup(h.curl);
    }
  }
  return {curl_easy_init(), {}};
}

void ConnectionPool::give_back(PooledHandle h) {
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(h));
      return;
    }
  }
  curl_easy_cleanup(h.curl);
}

}  // namespace velkaro
