#pragma once
// The worker pool that runs asynchronous command bodies. It cannot starve: a task that finds no
// idle worker gets a new one, so long speed tests and tool runs never hold up other commands.
// When the system refuses a new thread, the task is refused at once instead (Task::Refuse); idle
// workers beyond a small core end after a while.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace lib {

// A move-only void() task (command calls own their responders). A callable that also has
// Refuse(std::string_view why) is told when the pool will not run it.
class Task {
 public:
  Task() = default;
  template <class F>
  explicit Task(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  void operator()() { impl_->Run(); }
  void Refuse(std::string_view why) {
    if (impl_) impl_->Refuse(why);
  }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Run() = 0;
    virtual void Refuse(std::string_view why) = 0;
  };
  template <class F>
  struct Impl : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void Run() override { f(); }
    void Refuse(std::string_view why) override {
      if constexpr (requires { f.Refuse(why); }) f.Refuse(why);
    }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

class WorkerPool {
 public:
  struct Options {
    std::size_t core = 4;                         // workers that never end while idle
    std::chrono::milliseconds idle_exit{30000};  // how long a worker beyond them stays idle
  };

  WorkerPool() : WorkerPool(Options{}) {}
  explicit WorkerPool(Options options) : options_(options) {}
  // Refuses the queued tasks and waits for the running ones.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(Task task);

  // Stops accepting tasks: the queued ones and every later one are refused; running tasks finish.
  void Close();

  // Live worker threads, and those of them waiting for a task.
  std::size_t workers() const;
  std::size_t idle() const;

  // The application's pool: made on first use, never destroyed.
  static WorkerPool& Shared();

 private:
  void Work();
  void RefuseQueued(std::unique_lock<std::mutex>& lock, std::string_view why);

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable ended_;
  std::deque<Task> queue_;
  std::size_t waiting_ = 0;
  std::size_t live_ = 0;
  bool closed_ = false;
};

inline constexpr std::string_view kPoolClosed = "the application is shutting down";

}  // namespace lib
