// Settings from the environment: the hub's variables, their precedence and their checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <filesystem>
#include <fstream>

#include "hub/env_guard.h"
#include "platform/hub/hub.h"

namespace {

using ::testing::HasSubstr;

// Each case expects the same precedence: HF_HUB_CACHE, then HF_HOME + "/hub", then XDG_CACHE_HOME
// + "/huggingface/hub", then HOME + "/.cache/huggingface/hub". The last case shows that an empty
// HF_HOME counts as unset.
TEST(HubSettings, CacheFolderPrecedence) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> vars;
    const char* cache;
  };
  const Case cases[] = {
      {{{"HOME", "/h"}}, "/h/.cache/huggingface/hub"},
      {{{"HOME", "/h"}, {"XDG_CACHE_HOME", "/x"}}, "/x/huggingface/hub"},
      {{{"HOME", "/h"}, {"XDG_CACHE_HOME", "/x"}, {"HF_HOME", "/hf"}}, "/hf/hub"},
      {{{"HOME", "/h"}, {"HF_HOME", "/hf"}, {"HF_HUB_CACHE", "/c"}}, "/c"},
      {{{"HOME", "/h"}, {"HF_HOME", ""}}, "/h/.cache/huggingface/hub"},
  };
  for (const Case& c : cases) {
    // A new guard in each pass restores the variables at the end of that pass, so no case sees the
    // one before it.
    hub_test::EnvGuard env;
    hub_test::clear_hub_environment(env);
    for (auto [name, value] : c.vars) env.set(name, value);
    auto s = hub::Settings::from_environment();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->cache_dir, c.cache);
    // With the hub variables cleared, the endpoint, offline flag and token fall back to their
    // defaults.
    EXPECT_EQ(s->endpoint, "https://huggingface.co");
    EXPECT_FALSE(s->offline);
    EXPECT_FALSE(s->token);
  }
}

TEST(HubSettings, EndpointOfflineTimeoutAndCertificates) {
  hub_test::EnvGuard env;
  hub_test::clear_hub_environment(env);
  env.set("HF_HUB_CACHE", "/c");
  // The trailing slash is kept in the settings. Client::create strips it, as the check on the
  // client's endpoint shows.
  env.set("HF_ENDPOINT", "https://mirror.example/");
  env.set("HF_HUB_OFFLINE", "1");
  // The timeout is read as fractional seconds: "2.5" becomes 2500 ms.
  env.set("HF_HUB_DOWNLOAD_TIMEOUT", "2.5");
  env.set("SSL_CERT_FILE", "/ca.pem");
  auto s = hub::Settings::from_environment();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->offline);
  EXPECT_EQ(s->stall_timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(s->ca_file, "/ca.pem");
  auto client = hub::Client::create(*s);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->settings().endpoint, "https://mirror.example");

  // A timeout that is not a number makes the whole settings load fail rather than fall back to a
  // default.
  env.set("HF_HUB_DOWNLOAD_TIMEOUT", "soon");
  EXPECT_FALSE(hub::Settings::from_environment());
  env.unset("HF_HUB_DOWNLOAD_TIMEOUT");
  for (const char* bad : {"http://huggingface.co", "huggingface.co", "ftp://x"}) {
    env.set("HF_ENDPOINT", bad);
    auto c = hub::Client::create();
    ASSERT_FALSE(c) << bad;
    EXPECT_THAT(c.error().message(), HasSubstr("https://"));
  }
}

TEST(HubSettings, TokenSourcesAndAnUnsendableToken) {
  hub_test::EnvGuard env;
  hub_test::clear_hub_environment(env);
  // mkdtemp needs a template ending in "XXXXXX" and rewrites it in place, so home holds the
  // created path afterwards.
  std::string home = (std::filesystem::temp_directory_path() / "hub-settings-XXXXXX").string();
  ASSERT_NE(::mkdtemp(home.data()), nullptr);
  // The token file sits under HF_HOME. Surrounding spaces and the newline must be trimmed away.
  std::ofstream(home + "/token") << "  hf_fromfile\n";
  env.set("HF_HOME", home);
  auto s = hub::Settings::from_environment();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->token, "hf_fromfile");

  // HF_TOKEN takes precedence over the token file.
  env.set("HF_TOKEN", "hf_fromenv");
  EXPECT_EQ(hub::Settings::from_environment()->token, "hf_fromenv");

  // A CR LF inside the token must be refused. The error names the variable and must not contain
  // the token's text.
  env.set("HF_TOKEN", "hf_bad\r\nX-Injected: 1");
  auto bad = hub::Settings::from_environment();
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("HF_TOKEN"));
  EXPECT_THAT(bad.error().message(), ::testing::Not(HasSubstr("hf_bad")));
  std::filesystem::remove_all(home);
}

}  // namespace
