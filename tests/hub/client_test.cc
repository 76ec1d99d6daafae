// The hub client against a real HTTPS server on 127.0.0.1 (tests/hub/hub_server.py).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "hub/env_guard.h"
#include "hub/test_hub_server.h"
#include "platform/hub/hub.h"

namespace {

namespace fs = std::filesystem;
using hub_test::EnvGuard;
using hub_test::TestHubServer;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Fixture files live under root_/owner/model, and the cache folder name models--owner--model used
// by snapshot() follows from this repository name.
constexpr const char* kRepo = "owner/model";
// Every server is started with this commit id, so refs/main holds it and every snapshot path lies
// under it.
constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";
// The server accepts only this token on gated repositories, and the tests check that its text
// shows up in no output, error or log.
constexpr const char* kToken = "hf_SecretTestToken123";

// Parent folders are made first, so a nested path such as nested/dir/tokenizer.json needs only one
// call.
void write_file(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Reads the whole file in binary; a file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A body big enough to arrive in several pieces.
std::string big_body() {
  std::string body;
  // The numbers 0 to 19999, each with a comma, take 20 + 270 + 3600 + 45000 + 60000 = 108890
  // bytes, which is the 106.3 KiB the progress bar test expects.
  for (int i = 0; i < 20000; ++i) body += std::to_string(i) + ",";
  return body;
}

class HubClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces XXXXXX in place, so templ must be writable and afterwards names the folder
    // it made.
    std::string templ = (fs::temp_directory_path() / "hub-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    root_ = dir_ + "/root";
    cache_ = dir_ + "/cache";
    tls_ = dir_ + "/tls";
    fs::create_directories(dir_ + "/home");
    // Hub variables inherited from the outer environment are cleared, so hub::Client sees only
    // what each test sets.
    hub_test::clear_hub_environment(env_);
    env_.set("HF_HUB_CACHE", cache_);
    env_.set("HF_HOME", dir_ + "/home");
    // The client is pointed at the CA file under tls_, the folder handed to the server, which lets
    // it accept the local HTTPS server.
    env_.set("SSL_CERT_FILE", tls_ + "/ca.crt");
    // A small file, a large one two folders deep and an empty one cover plain, streamed and
    // zero-length downloads.
    write_file(root_ + "/owner/model/config.json", "{\"hidden_size\": 64}\n");
    write_file(root_ + "/owner/model/nested/dir/tokenizer.json", big_body());
    write_file(root_ + "/owner/model/empty.txt", "");
  }
  // Removes the whole temporary folder, cache and server files included.
  void TearDown() override { fs::remove_all(dir_); }

  // Starts a server on the fixture's files and points HF_ENDPOINT at it.
  base::Result<TestHubServer> serve(std::vector<std::string> extra = {},
                                    const std::string& tls = "") {
    // Whatever extra options a test passes, every server gets the fixed commit and a request log.
    extra.insert(extra.end(), {"--commit", kCommit, "--log", log_path()});
    auto server = TestHubServer::start(root_, tls.empty() ? tls_ : tls, extra);
    // HF_ENDPOINT changes only when the server started, so after a failed start the earlier
    // endpoint stays set.
    if (server) env_.set("HF_ENDPOINT", server->endpoint());
    return server;
  }

  base::Result<std::string> fetch(const std::string& file, const std::string& repo = kRepo) {
    // Each call builds a new Client, so a variable set between two fetches takes effect on the
    // next one.
    TRY_ASSIGN(hub::Client client, hub::Client::create());
    return client.repo(repo, hub::RepoKind::kModel, "main").get(file);
  }

  // The snapshot path of a file under kCommit; a successful fetch returns exactly this path.
  std::string snapshot(const std::string& file) const {
    return cache_ + "/models--owner--model/snapshots/" + kCommit + "/" + file;
  }

  // Every file and link in the cache, folders left out.
  std::vector<std::string> cache_entries() const {
    // A cache folder that does not exist counts as empty, which the early-refusal tests expect.
    std::vector<std::string> out;
    if (!fs::exists(cache_)) return out;
    for (auto& e : fs::recursive_directory_iterator(cache_)) {
      // is_directory follows links, so the symlink test keeps linked entries that point to
      // folders.
      if (!e.is_directory() || e.is_symlink()) out.push_back(e.path().string());
    }
    return out;
  }

  std::string log_path() const { return dir_ + "/requests.log"; }
  std::string request_log() const { return read_file(log_path()); }

  EnvGuard env_;
  std::string dir_, root_, cache_, tls_;
};

TEST_F(HubClientTest, MissDownloadsIntoTheCacheLayoutAndHitNeedsNoServer) {
  auto server = serve();
  ASSERT_TRUE(server) << server.error().message();

  // Both streams are captured around the three fetches only.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto config = fetch("config.json");
  auto tokenizer = fetch("nested/dir/tokenizer.json");
  auto empty = fetch("empty.txt");
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(config) << config.error().message();
  ASSERT_TRUE(tokenizer) << tokenizer.error().message();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(read_file(*empty), "");
  // stderr is no terminal here, so no progress bar; stdout is never used.
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");

  EXPECT_EQ(*config, snapshot("config.json"));
  EXPECT_EQ(read_file(*config), "{\"hidden_size\": 64}\n");
  EXPECT_EQ(read_file(*tokenizer), big_body());
  // refs/main holds the bare commit id with no newline.
  EXPECT_EQ(read_file(cache_ + "/models--owner--model/refs/main"), kCommit);
  // Snapshot entries are relative links to blobs named by the ETag (a git blob id here).
  ASSERT_TRUE(fs::is_symlink(*config));
  std::string target = fs::read_symlink(*config).string();
  // config.json lies directly in the snapshot folder, so its link climbs two folders to reach
  // blobs; the tokenizer, two folders deeper, climbs four.
  EXPECT_THAT(target, testing::MatchesRegex("\\.\\./\\.\\./blobs/[0-9a-f]{40}"));
  EXPECT_THAT(fs::read_symlink(*tokenizer).string(),
              testing::MatchesRegex("\\.\\./\\.\\./\\.\\./\\.\\./blobs/[0-9a-f]{40}"));
  // substr(12) drops the 12 characters of "../../blobs/" and leaves the blob's name.
  EXPECT_EQ(read_file(cache_ + "/models--owner--model/blobs/" + target.substr(12)),
            "{\"hidden_size\": 64}\n");
  EXPECT_EQ(cache_entries().size(), 7u);  // 3 blobs, 3 links, 1 ref

  // With the server stopped, a file already cached is still answered from the cache.
  server->stop();
  auto again = fetch("config.json");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *config);
  // A file that is not cached needs the stopped server.
  write_file(root_ + "/owner/model/other.json", "{}");
  auto missing = fetch("other.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), base::ErrorKind::kHub);
  EXPECT_THAT(missing.error().message(),
              AllOf(HasSubstr("other.json"), HasSubstr(kRepo), HasSubstr("was refused")));
}

TEST_F(HubClientTest, OfflineUsesOnlyTheCache) {
  // Port 1 has no server, so only the cache could answer; HF_HUB_OFFLINE is set to "1" here and to
  // "true" below.
  env_.set("HF_HUB_OFFLINE", "1");
  env_.set("HF_ENDPOINT", "https://127.0.0.1:1");
  auto miss = fetch("config.json");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().kind(), base::ErrorKind::kHub);
  EXPECT_THAT(miss.error().message(),
              AllOf(HasSubstr("config.json"), HasSubstr(kRepo), HasSubstr("HF_HUB_OFFLINE"),
                    HasSubstr("not in the cache")));

  // The cache is filled while a server runs and the server is stopped before the offline fetch, so
  // the hit can come only from the cache.
  env_.unset("HF_HUB_OFFLINE");
  auto server = serve();
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE(fetch("config.json"));
  server->stop();
  env_.set("HF_HUB_OFFLINE", "true");
  auto hit = fetch("config.json");
  ASSERT_TRUE(hit) << hit.error().message();
  EXPECT_EQ(*hit, snapshot("config.json"));
}

TEST_F(HubClientTest, RedirectIsFollowedAndTheTokenStaysWithTheHub) {
  env_.set("HF_TOKEN", kToken);
  // "localhost" is another host than the endpoint's 127.0.0.1, though the same server.
  auto server = serve({"--token", kToken, "--redirect", "--redirect-host", "localhost"});
  ASSERT_TRUE(server) << server.error().message();
  auto path = fetch("nested/dir/tokenizer.json");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(read_file(*path), big_body());
  // The blob is named by the hub's X-Linked-Etag (a sha256), not the CDN's own ETag.
  EXPECT_THAT(fs::read_symlink(*path).string(), testing::MatchesRegex(".*/blobs/[0-9a-f]{64}"));

  std::string log = request_log();
  // The hub's request carried the matching token, while the request to the redirect host carried
  // none.
  EXPECT_THAT(log, HasSubstr("\"path\": \"/owner/model/resolve/main/nested/dir/tokenizer.json\", "
                             "\"auth\": \"match\""));
  EXPECT_THAT(log, testing::MatchesRegex("(.|\n)*\"path\": \"/cdn/[0-9a-f]+\", \"auth\": "
                                         "\"none\"(.|\n)*"));
}

TEST_F(HubClientTest, RedirectToPlainHttpIsRefused) {
  auto server = serve({"--redirect", "--redirect-scheme", "http"});
  ASSERT_TRUE(server) << server.error().message();
  auto r = fetch("config.json");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), AllOf(HasSubstr("http://127.0.0.1"), HasSubstr("not https")));
  // The http target is never requested, and nothing is cached.
  EXPECT_THAT(request_log(), Not(HasSubstr("/cdn/")));
  EXPECT_EQ(cache_entries(), std::vector<std::string>());
}

TEST_F(HubClientTest, TokenFromTheTokenFileReachesTheHubAndNoOutput) {
  // The token comes only from the file under HF_HOME, and it has a trailing newline.
  write_file(dir_ + "/home/token", std::string(kToken) + "\n");
  // The repository is gated, so the fetch succeeds only if that token reaches the server.
  auto server = serve({"--token", kToken, "--gated", kRepo});
  ASSERT_TRUE(server) << server.error().message();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto path = fetch("config.json");
  auto missing = fetch("absent.json");
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_THAT(request_log(), HasSubstr("\"auth\": \"match\""));
  ASSERT_FALSE(missing);
  for (const std::string& text :
       {out, err, missing.error().message(), missing.error().debug(), request_log()})
    EXPECT_THAT(text, Not(HasSubstr(kToken)));
}

TEST_F(HubClientTest, HttpErrorsNameTheCauseAndLeaveNoFile) {
  // Only owner/gated needs a token; the other cases fail on missing files or a missing repository.
  auto server = serve({"--token", kToken, "--gated", "owner/gated"});
  ASSERT_TRUE(server) << server.error().message();
  write_file(root_ + "/owner/gated/config.json", "{}");
  struct Case {
    const char* repo;
    const char* file;
    const char* token;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {kRepo, "absent.json", nullptr, {"absent.json", "HTTP 404", "not in the repository"}},
      {"owner/nothing", "config.json", nullptr, {"owner/nothing", "HTTP 404", "does not exist"}},
      {"owner/gated", "config.json", nullptr, {"owner/gated", "HTTP 401", "HF_TOKEN", "gated"}},
      {"owner/gated",
       "config.json",
       "hf_wrong",
       {"owner/gated", "HTTP 403", "refused the access token", "request access"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.repo) + " " + c.file);
    // The environment carries over between cases, so HF_TOKEN is set or unset explicitly each
    // time.
    if (c.token != nullptr) {
      env_.set("HF_TOKEN", c.token);
    } else {
      env_.unset("HF_TOKEN");
    }
    auto r = fetch(c.file, c.repo);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kHub);
    for (const std::string& w : c.words) EXPECT_THAT(r.error().message(), HasSubstr(w));
    // Even with a wrong token sent, its text does not show up in the message.
    EXPECT_THAT(r.error().message(), Not(HasSubstr("hf_wrong")));
  }
  EXPECT_EQ(cache_entries(), std::vector<std::string>());
}

TEST_F(HubClientTest, BrokenTransfersLeaveTheCacheAsItWas) {
  // A one-second download timeout makes the 10-second stall fail well under the 6-second bound
  // checked below.
  env_.set("HF_HUB_DOWNLOAD_TIMEOUT", "1");
  struct Case {
    std::vector<std::string> args;
    const char* words;
  };
  const Case cases[] = {
      {{"--drop-after", "5000"}, "broke off before the answer was complete"},
      {{"--stall-after", "5000", "--stall-seconds", "10"}, "stalled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    auto server = serve(c.args);
    ASSERT_TRUE(server) << server.error().message();
    auto start = std::chrono::steady_clock::now();
    auto r = fetch("nested/dir/tokenizer.json");
    ASSERT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    EXPECT_THAT(r.error().message(), AllOf(HasSubstr("tokenizer.json"), HasSubstr(c.words)));
    // A body cut off partway leaves no blob, link or ref behind.
    EXPECT_EQ(cache_entries(), std::vector<std::string>());
  }
}

TEST_F(HubClientTest, UntrustedCertificatesAreRefused) {
  // A certificate from the trusted CA but for another host name.
  std::string other_tls = dir_ + "/tls-other";
  // A separate tls folder gets its own CA; trusting that CA means only the host name is wrong.
  auto wrong_name = serve({"--cert-name", "other.invalid"}, other_tls);
  ASSERT_TRUE(wrong_name) << wrong_name.error().message();
  env_.set("SSL_CERT_FILE", other_tls + "/ca.crt");
  auto r = fetch("config.json");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), AllOf(HasSubstr("certificate"), HasSubstr("127.0.0.1")));
  wrong_name->stop();

  // The right host name, but a CA that is not trusted.
  auto server = serve();
  ASSERT_TRUE(server) << server.error().message();
  r = fetch("config.json");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("certificate"));
  EXPECT_EQ(cache_entries(), std::vector<std::string>());

  // Once the right CA is trusted again the same server is accepted, so the failures above came
  // from the certificate alone.
  env_.set("SSL_CERT_FILE", tls_ + "/ca.crt");
  EXPECT_TRUE(fetch("config.json"));
}

// A TCP socket on 127.0.0.1 at a port of the system's choice; returns fd and port.
std::pair<int, int> loopback_socket() {
  // The address is zeroed, so the port is 0 and bind picks a free one, which getsockname then
  // reads back.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return {fd, ntohs(addr.sin_port)};
}

TEST_F(HubClientTest, NetworkFailuresAreWorded) {
  // A port that was free a moment ago: nothing listens there.
  auto [fd, port] = loopback_socket();
  ::close(fd);
  // The port was just freed, so connecting is expected to be refused.
  env_.set("HF_ENDPOINT", "https://127.0.0.1:" + std::to_string(port));
  auto refused = fetch("config.json");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              AllOf(HasSubstr("config.json"), HasSubstr("refused"), HasSubstr("127.0.0.1")));

  // The .invalid top-level domain is reserved and does not resolve, so this fails in name lookup.
  env_.set("HF_ENDPOINT", "https://hub.invalid");
  auto dns = fetch("config.json");
  ASSERT_FALSE(dns);
  EXPECT_THAT(dns.error().message(), AllOf(HasSubstr("hub.invalid"), HasSubstr("DNS")));
}

TEST_F(HubClientTest, ASilentServerTimesOutWhileConnecting) {
  // The kernel accepts the TCP connection, but no one ever answers the TLS handshake.
  auto [fd, port] = loopback_socket();
  // With listen, the kernel completes the TCP handshake without an accept, so the connect succeeds
  // and the TLS handshake then waits.
  ASSERT_EQ(::listen(fd, 4), 0);
  // Settings are made by hand so that the connect timeout can be 700 ms, which the message shows
  // as "0.7 s".
  auto settings = hub::Settings::from_environment();
  ASSERT_TRUE(settings);
  settings->endpoint = "https://127.0.0.1:" + std::to_string(port);
  settings->connect_timeout = std::chrono::milliseconds(700);
  // No test server ran, so there is no CA file to name.
  settings->ca_file.clear();  // no server made a CA here
  auto client = hub::Client::create(*settings);
  ASSERT_TRUE(client);
  auto start = std::chrono::steady_clock::now();
  auto r = client->repo(kRepo, hub::RepoKind::kModel, "main").get("config.json");
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), AllOf(HasSubstr("timed out"), HasSubstr("0.7 s")));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(HubClientTest, AFullDiskFailsTheDownloadAndLeavesNoFile) {
  auto server = serve();
  ASSERT_TRUE(server) << server.error().message();
  // A file-size limit makes writes fail like a full disk does (EFBIG instead of ENOSPC).
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ is ignored, so a write past the limit fails with EFBIG instead of killing the test
  // process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // 4096 bytes is far below the 108890-byte tokenizer body, so the write fails partway.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = fetch("nested/dir/tokenizer.json");
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), AllOf(HasSubstr("could not write"), HasSubstr("too large")));
  EXPECT_EQ(cache_entries(), std::vector<std::string>());
}

TEST_F(HubClientTest, ConcurrentDownloadsOfOneFileAgree) {
  auto server = serve();
  ASSERT_TRUE(server) << server.error().message();
  // Two other processes, then two threads of this one, all after the same file at once.
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child fetches in its own process and reports through its exit status alone; _exit skips
    // the test framework's exit handlers.
    if (pid == 0) {
      auto r = fetch("nested/dir/tokenizer.json");
      ::_exit(r && read_file(*r) == big_body() ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Results start as failures, so a thread that never assigns its result still fails the check.
  std::vector<base::Result<std::string>> results(2, base::fail_message("not run"));
  std::vector<std::thread> threads;
  // Each thread writes only to its own element of results.
  for (auto& r : results) threads.emplace_back([&] { r = fetch("nested/dir/tokenizer.json"); });
  for (auto& t : threads) t.join();
  for (auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(read_file(*r), big_body());
  }
  // One shared 15-second deadline bounds the wait; a child still running then is killed and
  // reaped, which fails the exit check.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (pid_t pid : children) {
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid;
  }
  // One blob, one link, one ref: the losers' temporary files are gone.
  EXPECT_EQ(cache_entries().size(), 3u);
}

TEST_F(HubClientTest, ProgressBarIsDrawnWhenStderrIsATerminal) {
  auto server = serve();
  ASSERT_TRUE(server) << server.error().message();
  int master = -1, slave = -1;
  // stderr is pointed at the slave side of a pseudo-terminal during the fetch, so the client finds
  // a terminal there.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(slave, STDERR_FILENO);
  auto r = fetch("nested/dir/tokenizer.json");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(slave);
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  std::string drawn;
  char buf[4096];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) drawn.append(buf, n);
  ::close(master);
  ASSERT_TRUE(r) << r.error().message();
  // 106.3 KiB is big_body's 108890 bytes divided by 1024.
  EXPECT_THAT(drawn, AllOf(HasSubstr("nested/dir/tokenizer.json  ["), HasSubstr("100%"),
                           HasSubstr("106.3 KiB / 106.3 KiB"), HasSubstr("B/s")));
}

TEST_F(HubClientTest, NamesThatWouldLeaveTheCacheAreRefusedBeforeAnyRequest) {
  // With no server at port 1, a request would fail in another way, so the "invalid" message and
  // the absent cache folder show the refusal came first.
  env_.set("HF_ENDPOINT", "https://127.0.0.1:1");
  // File cases try climbing out, absolute paths, "." parts, empty names and doubled slashes;
  // repository cases try the same plus three parts and a name holding "--".
  const std::pair<const char*, const char*> cases[] = {
      {kRepo, "../../../etc/passwd"},
      {kRepo, "/etc/passwd"},
      {kRepo, "a/./b"},
      {kRepo, ""},
      {kRepo, "a//b"},
      {"../..", "config.json"},
      {"a/b/c", "config.json"},
      {"/abs", "config.json"},
      {"own--er/x", "config.json"},
      {"", "config.json"},
  };
  for (auto [repo, file] : cases) {
    SCOPED_TRACE(std::string(repo) + " | " + file);
    auto r = fetch(file, repo);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kHub);
    EXPECT_THAT(r.error().message(), HasSubstr("invalid"));
  }
  EXPECT_FALSE(fs::exists(cache_));
}

}  // namespace
