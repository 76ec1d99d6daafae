// The SIGBUS handler over a fixed table of guarded mappings. The handler takes no lock and
// calls only async-signal-safe functions: it reads the table through lock-free atomics,
// write(2)s a message prepared at registration and _exit(2)s.
#include "platform/base/mapping_guard.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace base {
namespace {

constexpr size_t kSlotCount = 64;
constexpr size_t kMessageBytes = 4352;  // a PATH_MAX path and the sentence around it
constexpr size_t kPrefixBytes = 64;

// A slot is claimed (kFree -> kBusy), filled, then published (kReady); the handler reads
// only published slots.
enum SlotState : int { kFree, kBusy, kReady };

struct Slot {
  std::atomic<int> state{kFree};
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  size_t message_len = 0;
  char message[kMessageBytes];
};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<size_t>::is_always_lock_free);
static_assert(std::atomic<uintptr_t>::is_always_lock_free);

std::array<Slot, kSlotCount> g_slots;
char g_prefix[kPrefixBytes];
std::atomic<size_t> g_prefix_len{0};

void write_all(const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
}

void on_sigbus(int sig, siginfo_t* info, void*) {
  // Only a fault raised by the kernel has a meaningful address (not a SIGBUS sent by kill).
  if (info != nullptr && info->si_code > 0) {
    const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
    for (const Slot& slot : g_slots) {
      if (slot.state.load(std::memory_order_acquire) != kReady) continue;
      if (addr < slot.begin.load(std::memory_order_relaxed) ||
          addr >= slot.end.load(std::memory_order_relaxed)) {
        continue;
      }
      write_all(g_prefix, g_prefix_len.load(std::memory_order_acquire));
      write_all(slot.message, slot.message_len);
      ::_exit(1);
    }
  }
  // Not a guarded mapping: the default action, delivered once this handler returns.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  ::raise(sig);
}

}  // namespace

void exit_on_mapping_fault(std::string_view prefix) {
  const size_t len = std::min(prefix.size(), kPrefixBytes);
  std::memcpy(g_prefix, prefix.data(), len);
  g_prefix_len.store(len, std::memory_order_release);
  struct sigaction action {};
  action.sa_sigaction = on_sigbus;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, nullptr);
}

bool register_mapping(const void* begin, size_t length, std::string_view what,
                      std::string_view path) {
  std::string message = "the ";
  message.append(what).append(" ").append(path);
  message += " changed while in use (it was cut short)\n";
  if (message.size() > kMessageBytes) {
    message.resize(kMessageBytes - 1);
    message.back() = '\n';
  }
  // Faults land anywhere in the last page, past the mapped length too.
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(begin);
  for (Slot& slot : g_slots) {
    int expected = kFree;
    if (!slot.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) continue;
    slot.begin.store(start, std::memory_order_relaxed);
    slot.end.store(start + (length + page - 1) / page * page, std::memory_order_relaxed);
    std::memcpy(slot.message, message.data(), message.size());
    slot.message_len = message.size();
    slot.state.store(kReady, std::memory_order_release);
    return true;
  }
  return false;
}

void unregister_mapping(const void* begin) {
  const auto start = reinterpret_cast<uintptr_t>(begin);
  for (Slot& slot : g_slots) {
    int expected = kReady;
    if (slot.begin.load(std::memory_order_relaxed) != start) continue;
    if (slot.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) {
      slot.begin.store(0, std::memory_order_relaxed);
      slot.end.store(0, std::memory_order_relaxed);
      slot.state.store(kFree, std::memory_order_release);
      return;
    }
  }
}

}  // namespace base
