// Catching the signals that ask a run to stop, on a thread of its own.
#ifndef KORVEL_TOOLS_SIGNAL_MONITOR_H
#define KORVEL_TOOLS_SIGNAL_MONITOR_H

#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

namespace Korvel::Cli {

// Blocks SIGINT, SIGTERM and SIGHUP in the constructing thread, and so in every thread it starts
// afterwards; a monitor thread receives them and calls `on_signal(number)` (a normal function call,
// not a signal handler, so it may lock and allocate). The same thread calls `on_tick` every `tick`
// when `tick` is positive. The destructor stops the thread and restores the signal mask.
class SignalMonitor {
 public:
  SignalMonitor(std::function<void(int)> on_signal, std::function<void()> on_tick, std::chrono::milliseconds tick);
  ~SignalMonitor();
  SignalMonitor(const SignalMonitor&) = delete;
  SignalMonitor& operator=(const SignalMonitor&) = delete;

  // Ends the process as if `signal` had not been caught, so that a calling shell or scheduler sees
  // the interruption for what it is.
  [[noreturn]] static void TerminateBy(int signal);

 private:
  void Loop();
  static void TakePendingStopSignals();

  std::function<void(int)> on_signal_;
  std::function<void()> on_tick_;
  std::chrono::milliseconds tick_;
  sigset_t previous_mask_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace Korvel::Cli

#endif
