// Shared by the fuzz targets: the input as text, the test signing key, inputs of several
// parts, a scratch folder and invariant checks that end the run like a crash.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velkaro::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The public-key file of the tests' minisign fixture, base64 as the host's option takes it.
inline constexpr std::string_view kFixturePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzkyMTE2RDEyQjdEQ0VEMgpSV1RTem4wcjBSWWhP"
    "UjUvNzlOTGwxaENmLy9pZGV4WEhkc0dKTDlpUmNnQ1krYVZPN3pJOVlLQwo=";

// Seeds that feed several documents to one target separate them with this line.
inline constexpr std::string_view kPartSeparator = "\n=====\n";

// The input cut at each separator into at most `count` parts (the last takes the rest);
// missing parts are empty.
inline std::vector<std::string_view> split_parts(std::string_view text, std::size_t count) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < count) {
    auto at = text.find(kPartSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + kPartSeparator.size());
  }
  parts.push_back(text);
  parts.resize(count);
  return parts;
}

// A folder of this process under $TMPDIR (scripts/fuzz points it into the build folder),
// removed when the process ends normally.
inline const std::filesystem::path& scratch_dir() {
  struct Scratch {
    std::filesystem::path path;
    Scratch() {
      const char* tmp = std::getenv("TMPDIR");
      std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velkaro-fuzz-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) std::abort();
      path = pattern;
    }
    ~Scratch() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static Scratch scratch;
  return scratch.path;
}

// Writes the bytes as the whole file (folders made as needed).
inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

inline void remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

[[noreturn]] inline void broken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::abort();
}

}  // namespace velkaro::fuzz

// A property every input must keep; a broken one is reported as a crash.
#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::velkaro::fuzz::broken(#condition, __FILE__, __LINE__))
