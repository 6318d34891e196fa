#pragma once
// The worker pool that runs asynchronous command bodies. It cannot starve: a task that finds no
// idle worker gets a new one, so long speed tests and tool runs never hold up other commands.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace lib {

// A move-only void() task (command calls own their responders).
class Task {
 public:
  Task() = default;
  template <class F>
  explicit Task(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  void operator()() { impl_->Run(); }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Run() = 0;
  };
  template <class F>
  struct Impl : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void Run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

class WorkerPool {
 public:
  WorkerPool() = default;
  // Finishes the running tasks and drops the queued ones.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(Task task);

  // The application's pool: made on first use, never destroyed.
  static WorkerPool& Shared();

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::size_t waiting_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace lib
