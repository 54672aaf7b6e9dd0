// velkaro-test-release-service: the release service on 127.0.0.1 for tests and scripts. It
// serves releases from a folder of plain files and signs each release with a test key.
//
//   velkaro-test-release-service --root DIR --secret-key FILE [--port N] [--mode MODE]...
//   velkaro-test-release-service --secret-key FILE --print-public-key   (the public-key file on stdout)
//   velkaro-test-release-service --make-key DIR      (a fresh pair: DIR/release.key, DIR/release.pub)
//
// Once listening it prints one line, its base address "http://127.0.0.1:<port>" (for
// VELKARO_API_URL), and serves until SIGTERM, SIGINT or the end of its standard input.
// The key files are minisign's unencrypted form; the public one is what the host's
// --release-public-key takes.
//
// DIR holds one folder per game version, named as the client asks ("1.36.0.1"):
//   DIR/<game>/release.json    {"version": "2.4.0"}, optionally "status" (default "compatible"),
//                              "publishedAt", "games" (default [<game>]) and "notes" {"ru", "en"}
//   DIR/<game>/catalog.json    optional: the release's component catalog, served unchanged
//   DIR/<game>/packages/<file> the release's packages, in file-name order; a package's id is the
//                              id of the catalog component whose "file" names it, else the
//                              file name without its last extension
// Sizes and digests come from the files at each request (a file is hashed again only when
// its size or time changes), so a test may change the folder while the service runs. A game
// without a folder is answered "waiting" without a release.
//
// Requests (anything else answers 404):
//   GET /modpack/releases/latest?game=<game>     {"game", "status", "release"}
//   GET /modpack/files/<game>/catalog.json
//   GET /modpack/files/<game>/packages/<file>
//
// Modes (--mode, repeatable):
//   down                 every request answers 503
//   waiting              every game is answered "waiting" without a release
//   bad-digest:<file>    that package is served with its last byte changed (an empty one as one byte)
//   slow-body[:<ms>]     every package body trickles out in pieces over about <ms> (default 4000)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <fmt/format.h>

#include "digest/sha256.h"
#include "json/json_io.h"
#include "support/minisign_signer.h"
#include "support/release_service.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TestSigningKey;

constexpr const char* kProgram = "velkaro-test-release-service";
constexpr std::size_t kPieceBytes = 256 * 1024;
constexpr int kSlowPieces = 20;

struct Modes {
  bool down = false;
  bool waiting = false;
  std::set<std::string> bad_digest;
  std::optional<std::chrono::milliseconds> slow_body;
};

struct Options {
  std::optional<fs::path> root;
  std::optional<fs::path> secret_key;
  std::optional<fs::path> make_key;
  bool print_public_key = false;
  int port = 0;
  Modes modes;
};

[[noreturn]] void usage_error(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
  std::fprintf(stderr,
               "usage: %s --root DIR --secret-key FILE [--port N] [--mode MODE]...\n"
               "       %s --secret-key FILE --print-public-key\n"
               "       %s --make-key DIR\n",
               kProgram, kProgram, kProgram);
  std::exit(2);
}

bool parse_mode(const std::string& text, Modes& modes) {
  if (text == "down") {
    modes.down = true;
  } else if (text == "waiting") {
    modes.waiting = true;
  } else if (text.starts_with("bad-digest:") && text.size() > 11) {
    modes.bad_digest.insert(text.substr(11));
  } else if (text == "slow-body") {
    modes.slow_body = 4000ms;
  } else if (text.starts_with("slow-body:")) {
    std::string ms = text.substr(10);
    if (ms.empty() || ms.size() > 7 || !std::all_of(ms.begin(), ms.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    modes.slow_body = std::chrono::milliseconds(std::stol(ms));
  } else {
    return false;
  }
  return true;
}

Options parse_options(int argc, char** argv) {
  Options options;
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) usage_error(fmt::format("{} needs a value", argv[i]));
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--root") {
      options.root = value(i);
    } else if (arg == "--secret-key") {
      options.secret_key = value(i);
    } else if (arg == "--make-key") {
      options.make_key = value(i);
    } else if (arg == "--print-public-key") {
      options.print_public_key = true;
    } else if (arg == "--port") {
      std::string text = value(i);
      char* end = nullptr;
      long port = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || port < 0 || port > 65535) usage_error("--port needs a number from 0 to 65535");
      options.port = static_cast<int>(port);
    } else if (arg == "--mode") {
      std::string mode = value(i);
      if (!parse_mode(mode, options.modes)) usage_error(fmt::format("unknown mode {}", mode));
    } else {
      usage_error(fmt::format("unknown argument {}", arg));
    }
  }
  return options;
}

std::optional<std::string> read_whole(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  return out;
}

bool write_whole(const fs::path& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

TestSigningKey load_key(const fs::path& file) {
  auto text = read_whole(file);
  if (!text) usage_error(fmt::format("cannot read {}", file.native()));
  auto key = TestSigningKey::from_secret_key_file(*text);
  if (!key) usage_error(fmt::format("{}: {}", file.native(), key.error()));
  return std::move(*key);
}

// Bytes other than letters, digits and "-._~" as %XX, for a path segment.
std::string encode_segment(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// One plain name: no separator and neither "." nor "..".
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

struct FileFacts {
  std::uint64_t size = 0;
  std::string sha256;
};

class ReleaseFolder {
 public:
  ReleaseFolder(fs::path root, TestSigningKey key, Modes modes, std::string base_url)
      : root_(std::move(root)), key_(std::move(key)), modes_(std::move(modes)), base_url_(std::move(base_url)) {}

  const Modes& modes() const { return modes_; }

  // The folder of a game, when there is one.
  std::optional<fs::path> game_folder(const std::string& game) const {
    if (!plain_name(game)) return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(root_ / game, ec)) return std::nullopt;
    return root_ / game;
  }

  // The package file of a game, when there is one.
  std::optional<fs::path> package_file(const std::string& game, const std::string& file) const {
    auto folder = game_folder(game);
    if (!folder || !plain_name(file)) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(*folder / "packages" / file, ec)) return std::nullopt;
    return *folder / "packages" / file;
  }

  // The answer to GET /modpack/releases/latest; an error text for a broken folder.
  std::expected<std::string, std::string> latest(const std::string& game) {
    auto folder = game_folder(game);
    if (!folder || modes_.waiting) return test::latest_release_body(game, "waiting", std::nullopt);
    auto text = read_whole(*folder / "release.json");
    if (!text) return std::unexpected(fmt::format("cannot read {}", (*folder / "release.json").native()));
    Json doc = Json::parse(*text, nullptr, false);
    if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string()) {
      return std::unexpected(fmt::format("{}: an object with a text \"version\" is needed", (*folder / "release.json").native()));
    }
    Release release;
    release.version = doc["version"];
    release.published_at = doc.value("publishedAt", std::string("2025-01-01T00:00:00Z"));
    release.games = doc.contains("games") ? doc["games"].get<std::vector<std::string>>() : std::vector<std::string>{game};
    if (doc.contains("notes") && doc["notes"].is_object()) {
      release.notes = Localized{doc["notes"].value("ru", std::string()), doc["notes"].value("en", std::string())};
    }
    std::string status = doc.value("status", std::string("compatible"));
    const std::string files_url = fmt::format("{}/modpack/files/{}", base_url_, encode_segment(game));

    std::map<std::string, std::string> ids;
    fs::path catalog = *folder / "catalog.json";
    std::error_code ec;
    if (fs::is_regular_file(catalog, ec)) {
      auto facts = facts_of(catalog);
      if (!facts) return std::unexpected(fmt::format("cannot read {}", catalog.native()));
      release.catalog = ReleaseCatalog{files_url + "/catalog.json", facts->sha256};
      ids = component_ids(catalog);
    }
    for (const auto& name : package_names(*folder / "packages")) {
      auto facts = facts_of(*folder / "packages" / name);
      if (!facts) return std::unexpected(fmt::format("cannot read {}", (*folder / "packages" / name).native()));
      auto id = ids.find(name);
      release.packages.push_back({id != ids.end() ? id->second : fs::path(name).stem().string(), name,
                                  files_url + "/packages/" + encode_segment(name), facts->sha256, facts->size});
    }
    key_.sign_release(release);
    return test::latest_release_body(game, status, release);
  }

 private:
  // Sorted names of the regular files in the folder.
  static std::vector<std::string> package_names(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec)) out.push_back(it->path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // File name to component id from the catalog's components; nothing when it does not read.
  static std::map<std::string, std::string> component_ids(const fs::path& catalog) {
    std::map<std::string, std::string> out;
    auto text = read_whole(catalog);
    if (!text) return out;
    Json doc = Json::parse(*text, nullptr, false);
    if (!doc.is_object() || !doc.contains("components") || !doc["components"].is_array()) return out;
    for (const auto& c : doc["components"]) {
      if (c.is_object() && c.contains("id") && c["id"].is_string() && c.contains("file") && c["file"].is_string()) {
        out.try_emplace(c["file"].get<std::string>(), c["id"].get<std::string>());
      }
    }
    return out;
  }

  std::optional<FileFacts> facts_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    auto stamp = std::make_tuple(static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                                 static_cast<std::uint64_t>(st.st_ino));
    {
      std::lock_guard lock(mutex_);
      auto it = cache_.find(path.native());
      if (it != cache_.end() && it->second.first == stamp) return it->second.second;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Sha256Stream digest;
    std::vector<char> buffer(1 << 20);
    std::uint64_t size = 0;
    while (true) {
      ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        ::close(fd);
        return std::nullopt;
      }
      if (got == 0) break;
      digest.update(buffer.data(), static_cast<std::size_t>(got));
      size += static_cast<std::uint64_t>(got);
    }
    ::close(fd);
    FileFacts facts{size, digest.hex_digest()};
    std::lock_guard lock(mutex_);
    cache_[path.native()] = {stamp, facts};
    return facts;
  }

  fs::path root_;
  TestSigningKey key_;
  Modes modes_;
  std::string base_url_;
  std::mutex mutex_;
  std::map<std::string, std::pair<std::tuple<std::uint64_t, long, long, std::uint64_t>, FileFacts>> cache_;
};

std::atomic<bool> g_stopping{false};

// Sleeps for the pause unless the service is stopping; false once it is.
bool pause(std::chrono::milliseconds total) {
  auto until = std::chrono::steady_clock::now() + total;
  while (std::chrono::steady_clock::now() < until) {
    if (g_stopping) return false;
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        20ms, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()) + 1ms));
  }
  return !g_stopping;
}

void serve_file(httplib::Response& res, const fs::path& path, bool damaged, std::optional<std::chrono::milliseconds> slow) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    res.status = 500;
    res.set_content("cannot read " + path.native(), "text/plain");
    return;
  }
  auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  std::size_t real = static_cast<std::size_t>(st.st_size);
  if (damaged && real == 0) {
    res.set_content("x", "application/octet-stream");
    return;
  }
  if (real == 0) {
    res.set_header("Content-Length", "0");
    return;
  }
  std::size_t piece = kPieceBytes;
  std::chrono::milliseconds delay{0};
  if (slow) {
    std::size_t pieces = std::min<std::size_t>(real, kSlowPieces);
    piece = (real + pieces - 1) / pieces;
    delay = *slow / static_cast<int>(pieces);
  }
  res.set_content_provider(real, "application/octet-stream",
                           [file, real, damaged, piece, delay](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             if (delay.count() > 0 && !pause(delay)) return false;
                             if (g_stopping) return false;
                             std::size_t n = std::min(piece, real - offset);
                             std::string buffer(n, '\0');
                             std::size_t got = 0;
                             while (got < n) {
                               ssize_t r = ::pread(*file, buffer.data() + got, n - got, static_cast<off_t>(offset + got));
                               if (r < 0 && errno == EINTR) continue;
                               if (r <= 0) return false;
                               got += static_cast<std::size_t>(r);
                             }
                             if (damaged && offset + n == real) buffer.back() = static_cast<char>(buffer.back() ^ 0x01);
                             return sink.write(buffer.data(), n);
                           });
}

// "/modpack/files/<game>/<rest>": the game and the rest, or nothing.
std::optional<std::pair<std::string, std::string>> files_path(const std::string& path) {
  constexpr std::string_view prefix = "/modpack/files/";
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string tail = path.substr(prefix.size());
  auto slash = tail.find('/');
  if (slash == std::string::npos) return std::nullopt;
  return std::make_pair(tail.substr(0, slash), tail.substr(slash + 1));
}

void answer(ReleaseFolder& folder, const httplib::Request& req, httplib::Response& res) {
  const Modes& modes = folder.modes();
  if (modes.down) {
    res.status = 503;
    res.set_content("the release service is down", "text/plain");
    return;
  }
  if (req.path == test::kLatestReleasePath) {
    if (!req.has_param("game")) {
      res.status = 400;
      res.set_content("the query game is required", "text/plain");
      return;
    }
    std::expected<std::string, std::string> body;
    try {
      body = folder.latest(req.get_param_value("game"));
    } catch (const std::exception& e) {
      // A member of release.json of the wrong type.
      body = std::unexpected(fmt::format("release.json of {}: {}", req.get_param_value("game"), e.what()));
    }
    if (!body) {
      std::fprintf(stderr, "%s: %s\n", kProgram, body.error().c_str());
      res.status = 500;
      res.set_content(body.error(), "text/plain");
      return;
    }
    res.set_content(*body, "application/json");
    return;
  }
  if (auto parts = files_path(req.path)) {
    const auto& [game, rest] = *parts;
    if (rest == "catalog.json") {
      auto dir = folder.game_folder(game);
      std::error_code ec;
      if (dir && fs::is_regular_file(*dir / "catalog.json", ec)) {
        serve_file(res, *dir / "catalog.json", false, std::nullopt);
        return;
      }
    } else if (rest.starts_with("packages/")) {
      std::string file = rest.substr(9);
      if (auto path = folder.package_file(game, file)) {
        serve_file(res, *path, modes.bad_digest.contains(file), modes.slow_body);
        return;
      }
    }
  }
  res.status = 404;
  res.set_content("not found", "text/plain");
}

int run(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  if (options.make_key) {
    std::error_code ec;
    fs::create_directories(*options.make_key, ec);
    TestSigningKey key;
    if (ec || !write_whole(*options.make_key / "release.key", key.secret_key_file()) ||
        !write_whole(*options.make_key / "release.pub", key.public_key_file())) {
      std::fprintf(stderr, "%s: cannot write the key pair into %s\n", kProgram, options.make_key->c_str());
      return 1;
    }
    return 0;
  }
  if (!options.secret_key) usage_error("--secret-key is required");
  TestSigningKey key = load_key(*options.secret_key);
  if (options.print_public_key) {
    std::string text = key.public_key_file();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (!options.root) usage_error("--root is required");
  std::error_code ec;
  if (!fs::is_directory(*options.root, ec)) usage_error(fmt::format("{} is not a folder", options.root->native()));

  // The signals are taken by sigwait below, not by whichever thread they land on.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  httplib::Server server;
  // Kept connections, as file servers do; without no-delay a body waits for the client's
  // delayed acknowledgement.
  server.set_keep_alive_max_count(1000);
  server.set_tcp_nodelay(true);
  // An idle kept connection holds a worker until it times out: room for several clients.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "%s: cannot listen on 127.0.0.1:%d\n", kProgram, options.port);
    return 1;
  }
  std::string base_url = fmt::format("http://127.0.0.1:{}", port);
  ReleaseFolder folder(*options.root, std::move(key), options.modes, base_url);
  server.Get(".*", [&folder](const httplib::Request& req, httplib::Response& res) { answer(folder, req, res); });

  std::atomic<bool> listened{false};
  std::thread listener([&server, &listened] {
    server.listen_after_bind();
    listened = true;
  });
  std::printf("%s\n", base_url.c_str());
  std::fflush(stdout);

  // The end of standard input stops the service as a signal does.
  std::thread([] {
    char buffer[256];
    while (true) {
      ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (got > 0 || (got < 0 && errno == EINTR)) continue;
      break;
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  g_stopping = true;
  // A stop that comes before the listener runs is lost, and the listener would then run
  // for ever: an end of input right after the address line is printed.
  while (!server.is_running() && !listened) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server.stop();
  listener.join();
  return 0;
}

}  // namespace
}  // namespace velkaro

int main(int argc, char** argv) { return velkaro::run(argc, argv); }
