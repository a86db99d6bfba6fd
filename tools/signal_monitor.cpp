/*
 * Blocks the stop signals and reads them from a signalfd on a separate thread, which turns them
 * into plain calls. The constructor sets the mask, opens both descriptors and starts the thread;
 * Loop then waits in poll for a wake-up, a signal or a timeout. The destructor wakes and joins the
 * thread, drains what is still pending and puts the old mask back.
 */
#include "signal_monitor.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace Korvel::Cli {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

SignalMonitor::SignalMonitor(std::function<void(int)> on_signal, std::function<void()> on_tick,
                             std::chrono::milliseconds tick)
    : on_signal_(std::move(on_signal)), on_tick_(std::move(on_tick)), tick_(tick) {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, &previous_mask_);
  signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ < 0 || wake_fd_ < 0) {
    // Saved first, because the clean-up calls below may overwrite errno.
    const int error = errno;
    if (signal_fd_ >= 0) ::close(signal_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    throw std::system_error(error, std::generic_category(), "cannot watch for signals");
  }
  thread_ = std::thread([this] { Loop(); });
}

SignalMonitor::~SignalMonitor() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  // Joined before the descriptors close, since Loop still polls them until it returns.
  thread_.join();
  ::close(signal_fd_);
  ::close(wake_fd_);
  TakePendingStopSignals();
  pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

// A stop signal that arrives after the watcher stopped came after the run's last step: every output is
// complete, so it is taken here instead of ending the process, without a word, once the mask is restored.
void SignalMonitor::TakePendingStopSignals() {
  const sigset_t set = StopSignals();
  // A zero timeout makes sigtimedwait return at once when nothing is pending.
  const timespec now{};
  while (::sigtimedwait(&set, nullptr, &now) > 0) {
  }
}

void SignalMonitor::Loop() {
  const int timeout = tick_.count() > 0 ? static_cast<int>(tick_.count()) : -1;
  bool signalled = false;
  for (;;) {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) return;
    // Tested before the signal descriptor, so shutdown wins when both are ready.
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) {
      signalfd_siginfo info{};
      // Later signals are read too, though not reported: left unread, they would keep poll
      // returning at once.
      if (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info) && !signalled) {
        signalled = true;
        on_signal_(static_cast<int>(info.ssi_signo));
      }
    } else if (ready == 0 && on_tick_) {
      on_tick_();
    }
  }
}

// SIGINT (2) gives the fallback exit status 130.
void SignalMonitor::TerminateBy(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(signal);
  // Only reached if the signal could not end the process.
  std::_Exit(128 + signal);
}

}  // namespace Korvel::Cli
