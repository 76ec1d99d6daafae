// Child-process control of the test hub server.
#include "hub/test_hub_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

// environ passes the current environment to posix_spawnp, so variables set by an EnvGuard also
// reach the server.
extern char** environ;

namespace hub_test {
namespace {

base::Error error(std::string text) {
  return base::Error::message(std::move(text));
}

}  // namespace

// The QV_SOURCE_DIR environment variable, when set, overrides the compile-time QV_SOURCE_DIR path.
std::string hub_server_script() {
  const char* dir = std::getenv("QV_SOURCE_DIR");
  std::string root = dir != nullptr ? dir : QV_SOURCE_DIR;
  return root + "/tests/hub/hub_server.py";
}

base::Result<TestHubServer> TestHubServer::start(const std::string& root,
                                                 const std::string& tls_dir,
                                                 const std::vector<std::string>& extra) {
  // argv holds pointers into args, so args must outlive the spawn call below.
  std::vector<std::string> args = {"python3", hub_server_script(), "--root",
                                   root,      "--tls-dir",         tls_dir};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // O_CLOEXEC keeps the read end out of the child. The dup2 file action gives the child its own
  // stdout copy of the write end. Once the parent closes its write end, a read sees EOF if the
  // child exits without printing a line.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::Error::last_os());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  // posix_spawnp searches PATH for python3. Its result is an error number, not errno, which is why
  // rc is handed to Error::os.
  int rc = ::posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return base::fail(base::Error::os(rc));
  }
  // The server object exists before the wait. Any early return therefore destroys it, and the
  // destructor stops the child.
  TestHubServer server(pid, 0);

  std::string text;
  // All reads share one 20-second deadline, so a child that prints slowly in small pieces cannot
  // extend the wait. Reading stops at the first newline.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (text.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    // A poll timeout or error ends the wait, and the "PORT " check below then reports what was
    // read so far.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    // 0 means the child closed its stdout, for example by exiting. A negative value is a read
    // error.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // Everything read is quoted into the error so a failed start can be diagnosed.
  if (!text.starts_with("PORT ")) {
    return base::fail(
        error(fmt::format("the test hub server did not start (said {})", base::debug_quote(text))));
  }
  // atoi reads the digits after the five characters "PORT ": "PORT 8443\n" gives 8443.
  server.port_ = std::atoi(text.c_str() + 5);
  return server;
}

// The moved-from object gets pid -1, so its destructor's stop() returns at once.
TestHubServer::TestHubServer(TestHubServer&& other) noexcept
    : pid_(other.pid_), port_(other.port_) {
  other.pid_ = -1;
}

TestHubServer::~TestHubServer() {
  stop();
}

std::string TestHubServer::endpoint() const {
  return fmt::format("https://127.0.0.1:{}", port_);
}

// A pid of 0 or less marks an object that was moved from or already stopped.
void TestHubServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // The loop stops when the child is reaped, or when waitpid fails for any reason other than an
    // interrupt.
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    // After 5 seconds the child is sent SIGKILL, and a blocking wait reaps it.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    // The child's exit is polled every 10 ms until it is reaped or the deadline passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Clearing the pid makes a second stop() do nothing.
  pid_ = -1;
}

}  // namespace hub_test
