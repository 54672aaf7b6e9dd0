#include <gtest/gtest.h>

#include "clients/client_state.h"
#include "fixtures/catalog_fixture.h"
#include "fixtures/client_state_fixture.h"
#include "fixtures/game_client_fixture.h"
#include "support/temp_dir.h"
#include "support/test_manager.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

TEST(ClientKey, DigestOfThePathKey) {
  // SHA-256 of the UTF-16LE text, first 8 bytes in lowercase hex.
  EXPECT_EQ(client_key("/home/player/Games/Tanki"), "2b52af04d2e6b09c");
  EXPECT_EQ(client_key("/home/player/Games/Tanki/"), "2b52af04d2e6b09c");
  EXPECT_EQ(client_key("/home/player//Games/./Tanki"), "2b52af04d2e6b09c");
  EXPECT_NE(client_key("/home/player/games/tanki"), "2b52af04d2e6b09c");  // Linux folders keep their case
  EXPECT_NE(client_key("/home/player/Игры"), client_key("/home/player/игры"));

  // A Windows text keeps the Windows comparison.
  EXPECT_EQ(client_key("C:\\Games\\Tanki\\\\"), "323fa3041c37fc07");
  EXPECT_EQ(client_key("c:\\GAMES\\tanki"), "323fa3041c37fc07");
  EXPECT_NE(client_key("C:\\"), client_key("C:"));  // a drive root keeps its backslash

  EXPECT_EQ(client_state_dir("/state", "/home/player/Games/Tanki"), fs::path("/state/clients/2b52af04d2e6b09c"));
}

}  // namespace
}  // namespace velkaro
