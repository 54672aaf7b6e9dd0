// Set codes: decoding the largest codes the decoder takes, against a bare inflation of
// the same stream into the same cap, and the peak memory one decode adds.
//
// The memory goal: a decode grows the peak resident size by less than 2 MiB over the
// 262,144-byte inflation cap, whatever the code holds. The peak is reset through
// /proc/self/clear_refs before each measured decode.
#include <malloc.h>
#include <zlib.h>

#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "sets/set_code.h"

namespace {

using namespace velkaro;
using namespace velkaro::bench;

std::string zlib_stream(std::string_view content) {
  uLongf size = compressBound(static_cast<uLong>(content.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(content.data()),
            static_cast<uLong>(content.size()), 9);
  out.resize(size);
  return out;
}

long status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

// The largest stream of this content whose code stays within the decoder's limit.
std::string largest_stream(const std::function<std::string(std::size_t)>& content_of) {
  std::size_t lo = 1, hi = 64u << 20;
  std::string best;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo + 1) / 2;
    std::string stream = zlib_stream(content_of(mid));
    if (4 + (stream.size() * 4 + 2) / 3 <= sets::kMaxSetCodeBytes) {
      lo = mid;
      best = std::move(stream);
    } else {
      hi = mid - 1;
    }
  }
  return best;
}

struct Workload {
  std::string name;
  std::string stream;
};

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  const std::string head = R"({"name":"Bomb","components":["crosshair"])";
  std::vector<Workload> workloads;
  if (options.smoke) {
    workloads.push_back({"small code", zlib_stream(R"({"name":"Main","components":["crosshair","minimap"]})")});
  } else {
    // White space after the payload: a decompression bomb of about 1000:1.
    workloads.push_back({"bomb of spaces", largest_stream([&](std::size_t n) {
                           return head + "}" + std::string(n, ' ');
                         })});
    // Tiny ids and unknown members: what a whole document in memory would cost most for.
    workloads.push_back({"65,000 component ids", largest_stream([&](std::size_t n) {
                           std::string s = R"({"name":"Ids","components":[)";
                           for (std::size_t i = 0; i < n && s.size() + 16 < sets::kMaxInflatedPayloadBytes; ++i) s += "\"a\",";
                           return s + "\"a\"]}";
                         })});
    workloads.push_back({"130,000 unknown numbers", largest_stream([&](std::size_t n) {
                           std::string s = head + R"(,"x":[)";
                           for (std::size_t i = 0; i < n && s.size() + 16 < sets::kMaxInflatedPayloadBytes; ++i) s += "0,";
                           return s + "0]}";
                         })});
  }

  // Memory first, before any timing loop has warmed the allocator: one decode, then, as
  // the reference, the same content read whole into a document.
  struct Growth {
    std::string name;
    long ours_kib = 0;
    long document_kib = 0;
  };
  std::vector<Growth> growth;
  auto peak_growth = [](const std::function<void()>& work) {
    // Free pages kept by the allocator would hide what the work needs.
    malloc_trim(0);
    if (!reset_peak()) fail("/proc/self/clear_refs");
    long before = status_kib("VmRSS:");
    work();
    return status_kib("VmHWM:") - before;
  };
  for (const Workload& w : workloads) {
    const std::string code = "DS1." + sets::encode_base64url(w.stream);
    Growth g{w.name};
    g.ours_kib = peak_growth([&] {
      if (!sets::decode_set_code(code)) fail("decode");
    });
    g.document_kib = peak_growth([&] {
      auto content = sets::inflate_zlib_capped(w.stream, sets::kMaxInflatedPayloadBytes);
      if (!content) fail("inflate");
      auto document = nlohmann::json::parse(*content, nullptr, false);
      if (document.is_discarded()) fail("parse");
    });
    growth.push_back(std::move(g));
  }

  print_header("set codes (decode of the largest code, ours against inflating into the cap)");
  for (const Workload& w : workloads) {
    const std::string code = "DS1." + sets::encode_base64url(w.stream);
    if (code.size() > sets::kMaxSetCodeBytes) fail("a code over the limit");
    for (int scale : options.scales) {
      const int decodes = scale == 0 ? 1 : 20 * scale;
      Timing t = interleave(
          options.rounds, [] {},
          [&] {
            for (int i = 0; i < decodes; ++i) {
              if (!sets::decode_set_code(code)) fail("decode");
            }
          },
          [&] {
            for (int i = 0; i < decodes; ++i) {
              if (!sets::inflate_zlib_capped(w.stream, sets::kMaxInflatedPayloadBytes)) fail("inflate");
            }
          });
      print_row(fmt::format("{} x {}", w.name, decodes), fmt::format("{} B code", code.size()), t);
    }
  }

  fmt::print("\n{:<44} {:>14} {:>12} {:>12}\n", "peak resident growth of one decode", "ours KiB", "document KiB",
             "goal KiB");
  const long goal = static_cast<long>(sets::kMaxInflatedPayloadBytes / 1024 + 2048);
  bool met = true;
  for (const Growth& g : growth) {
    fmt::print("{:<44} {:>14} {:>12} {:>12}\n", g.name, g.ours_kib, g.document_kib, goal);
    met = met && g.ours_kib < goal;
  }
  if (!met) fail("a decode grew the peak resident size by more than 2 MiB over the cap");
  return 0;
}
