// SHA-256 through OpenSSL, which uses the processor's SHA instructions where there are
// any: every digest of the manager (downloads, staged files, copies) is made here.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velkaro {

// 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// A digest over bytes that arrive in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(const void* data, std::size_t size);
  // 64 lowercase hexadecimal characters; the stream is spent afterwards.
  std::string hex_digest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace velkaro
