/*
 * Runs submitted tasks on detached threads that share one queue, two counters and a closed flag
 * under a single mutex. Submit queues a task and starts a thread when the queue outgrows the idle
 * workers; Work takes tasks until the pool closes or the worker is surplus. Closing refuses what
 * is still queued, and the destructor then waits for the live count to reach zero.
 */
#include "lib/worker_pool.h"

#include <string>
#include <system_error>
#include <thread>

namespace lib {

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  closed_ = true;
  RefuseQueued(lock, kPoolClosed);
  cv_.notify_all();
  ended_.wait(lock, [this] { return live_ == 0; });
}

void WorkerPool::RefuseQueued(std::unique_lock<std::mutex>& lock, std::string_view why) {
  std::deque<Task> refused;
  refused.swap(queue_);
  // Refusing runs the tasks' own code, so the mutex is released first; a refusal that calls back
  // into the pool would otherwise deadlock.
  lock.unlock();
  for (auto& task : refused) task.Refuse(why);
  refused.clear();
  lock.lock();
}

void WorkerPool::Submit(Task task) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    return task.Refuse(kPoolClosed);
  }
  queue_.push_back(std::move(task));
  // With one idle worker, one queued task needs no thread, but a second does (2 > 1).
  if (queue_.size() > waiting_) {
    try {
      std::thread([this] { Work(); }).detach();
      // The new worker blocks on the mutex held here, so it is counted before it can run.
      ++live_;
    } catch (const std::system_error& e) {
      // No thread for it: take the task out again (nothing else has touched the queue since).
      Task refused = std::move(queue_.back());
      queue_.pop_back();
      lock.unlock();
      refused.Refuse(std::string("cannot start a thread for the command: ") + e.what());
      return;
    }
  }
  lock.unlock();
  cv_.notify_one();
}

void WorkerPool::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  RefuseQueued(lock, kPoolClosed);
}

std::size_t WorkerPool::workers() const {
  std::lock_guard lock(mu_);
  return live_;
}

std::size_t WorkerPool::idle() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

WorkerPool& WorkerPool::Shared() {
  static auto* pool = new WorkerPool();
  return *pool;
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++waiting_;
    bool woken = cv_.wait_for(lock, options_.idle_exit, [this] { return closed_ || !queue_.empty(); });
    --waiting_;
    if (closed_ && queue_.empty()) break;
    if (!woken) {
      if (live_ > options_.core) break;
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    // Destroys the finished task while the mutex is still released.
    task = Task();
    lock.lock();
  }
  // The last touch of the pool: its destructor may run as soon as the lock is released.
  if (--live_ == 0) ended_.notify_all();
}

}  // namespace lib
