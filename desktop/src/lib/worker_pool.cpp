#include "lib/worker_pool.h"

namespace lib {

WorkerPool::~WorkerPool() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
}

void WorkerPool::Submit(Task task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
    if (queue_.size() > waiting_) workers_.emplace_back([this] { Work(); });
  }
  cv_.notify_one();
}

WorkerPool& WorkerPool::Shared() {
  static auto* pool = new WorkerPool();
  return *pool;
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++waiting_;
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --waiting_;
    if (stopping_) return;
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = Task();
    lock.lock();
  }
}

}  // namespace lib
