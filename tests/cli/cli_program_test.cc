// The quenvale program run as a user runs it: usage, bad arguments, unwritable output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// Passed to posix_spawn so that the child inherits the test's environment.
extern char** environ;

namespace {

// Where the child's standard output goes.
enum class Stdout { kPipe, kClosedPipe, kFull, kClosed };

// These are filled from waitpid. Only one of WIFEXITED and WIFSIGNALED holds, so at most one of
// exit_status and signal leaves its initial value.
struct RunResult {
  int exit_status = -1;  // -1 when the child did not exit normally
  int signal = 0;
  std::string out, err;
};

// Reads until end of file or a read error, then closes fd, so each read end may be drained only
// once. End of file comes only after every write end, in the parent and the child, is closed.
std::string drain(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// Runs the program with `args` after its name. Outputs are small, so the child can finish
// before the pipes are read.
RunResult run(const std::vector<std::string>& args, Stdout mode = Stdout::kPipe) {
  // out_pipe starts at -1 so the code below can tell when no standard output pipe exists, as in
  // kFull and kClosed.
  int err_pipe[2], out_pipe[2] = {-1, -1};
  EXPECT_EQ(::pipe(err_pipe), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard error is piped in every mode, since the tests check its messages.
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  int full_fd = -1;
  switch (mode) {
    case Stdout::kPipe:
    case Stdout::kClosedPipe:
      EXPECT_EQ(::pipe(out_pipe), 0);
      posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
      if (mode == Stdout::kClosedPipe) {
        ::close(out_pipe[0]);  // nobody reads: writes fail with EPIPE
        // Marked as gone so that the code below neither closes nor drains it again.
        out_pipe[0] = -1;
      }
      break;
    case Stdout::kFull:
      // Opening /dev/full succeeds, but every write to it fails with ENOSPC.
      full_fd = ::open("/dev/full", O_WRONLY);
      EXPECT_GE(full_fd, 0);
      posix_spawn_file_actions_adddup2(&actions, full_fd, STDOUT_FILENO);
      break;
    case Stdout::kClosed:
      // The child starts with descriptor 1 closed, so its writes to standard output fail with
      // EBADF.
      posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
      break;
  }

  std::vector<std::string> full = {QUENVALE_PROGRAM};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into full, which must outlive the spawn call. data() gives the non-const char*
  // that posix_spawn takes.
  for (std::string& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, QUENVALE_PROGRAM, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  if (full_fd >= 0) ::close(full_fd);

  RunResult result;
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.err = drain(err_pipe[0]);
  if (out_pipe[0] >= 0) result.out = drain(out_pipe[0]);
  return result;
}

// Written out here, byte for byte, independently of the program's source.
constexpr std::string_view kUsage =
    "\xF0\x9F\xA6\x99 Quenvale CLI - Native .qvl inference\n"
    "\n"
    "Usage: quenvale --model <path.qvl> [options] \"<prompt>\"\n"
    "\n"
    "Options:\n"
    "  --model <path>       Path to .qvl model file\n"
    "  --gpu <index>        GPU index (default: 0)\n"
    "  --max-tokens <n>     Max tokens to generate (default: 50)\n"
    "  --tokenizer <path>   Path to tokenizer (optional)\n"
    "\n"
    "Example:\n"
    "  quenvale --model /srv/dellmora/models/dellmora-32b.qvl --gpu 0 \"Hoi!\"\n";

constexpr std::string_view kWakingUp = "\xF0\x9F\xA7\xA0 Quenvale waking up...\n";

TEST(CliProgramTest, IncompleteCallsPrintUsageOnly) {
  // Each list has no usable prompt under the parser's rules. The program must print exactly the
  // usage text to standard error, exit 1 and write nothing to standard output.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--gpu"}, {"hi", "--gpu", "0"}, {"--model", "x", "x"}}) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0] + " ...");
    RunResult r = run(args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
}

// With a prompt present, standard output must begin with the waking line and usage must not
// appear; only the start of the output is checked.
TEST(CliProgramTest, StartsWithTheWakingLine) {
  RunResult r = run({"--max-tokens", "3", "hi"});
  EXPECT_TRUE(r.out.starts_with(kWakingUp)) << r.out;
  EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
}

// Each list holds bytes that fail validation, one of them inside an option's value. The run must
// exit 1 before even the waking line, and it must name the invalid argument rather than show
// usage.
TEST(CliProgramTest, InvalidUtf8ArgumentIsRefusedBeforeAnyOutput) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"h\xFFi"}, {"--model", "m\xC3", "hi"}, {"\xED\xA0\x80"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("is not valid UTF-8"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
  }
}

TEST(CliProgramTest, UnwritableOutputEndsWithAMessage) {
  for (Stdout mode : {Stdout::kClosedPipe, Stdout::kFull, Stdout::kClosed}) {
    // The trace shows the mode as its number: 1 for the closed pipe, 2 for the full device and 3
    // for the closed descriptor.
    SCOPED_TRACE(static_cast<int>(mode));
    RunResult r = run({"hi"}, mode);
    // A zero signal shows the write failure ended the run through a normal exit of 1 and not
    // through a signal such as SIGPIPE.
    EXPECT_EQ(r.signal, 0) << "killed by a signal";
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("cannot write to standard output"), std::string::npos) << r.err;
  }
}

}  // namespace
