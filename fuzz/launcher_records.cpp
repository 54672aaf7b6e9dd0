// The launcher's records in a Wine prefix: lgc_path.dat naming the launcher, and its
// preferences.xml listing the clients. Input: preferences.xml, then optionally
// lgc_path.dat after a "=====" line (else the usual record naming the launcher).
#include "clients/discovery.h"
#include "fuzz_support.h"

using namespace velkaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::split_parts(fuzz::text_of(data, size), 2);
  auto prefix = fuzz::scratch_dir() / "prefix";
  LauncherLocation location{prefix / "drive_c" / "ProgramData", prefix};
  auto launcher = prefix / "drive_c" / "ProgramData" / "Lesta" / "GameCenter";
  fuzz::put_file(lgc_path_file(location),
                 parts[1].empty() ? std::string_view("C:\\ProgramData\\Lesta\\GameCenter\\lgc.exe\r\n") : parts[1]);
  fuzz::put_file(launcher / "preferences.xml", parts[0]);

  LauncherClients clients = read_launcher_clients(location);
  for (const auto& folder : clients.folders) FUZZ_CHECK(!folder.empty());
  if (clients.preferred) FUZZ_CHECK(!clients.preferred->empty());
  return 0;
}
