#pragma once
// Test-only: makes the system refuse new threads, as an exhausted process or memory limit would
// (pthread_create fails with EAGAIN, so std::thread throws std::system_error). Linking this
// library into a test binary interposes pthread_create; only threads started by the thread that
// holds a RefuseThreads are affected, and only while it lives. (Tests run as root in CI, where
// RLIMIT_NPROC does not bind.)
namespace testpeer {

class RefuseThreads {
 public:
  // The first `allowed` thread starts of this thread still succeed; every later one is refused.
  explicit RefuseThreads(int allowed = 0);
  ~RefuseThreads();
  RefuseThreads(const RefuseThreads&) = delete;
  RefuseThreads& operator=(const RefuseThreads&) = delete;

  // How many starts were refused so far.
  int refused() const;
};

}  // namespace testpeer
