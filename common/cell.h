#pragma once
// A value behind its own lock, copied out and replaced as a whole. Each cell is held by
// shared_ptr so that the holders of one client can lock its cells independently.
#include <memory>
#include <mutex>
#include <utility>

namespace common {

template <class T>
class Cell {
 public:
  explicit Cell(T initial = T{}) : value_(std::move(initial)) {}

  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }
  // For writers that must hold several cells in a fixed order.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mu_); }
  T& locked_value(const std::unique_lock<std::mutex>&) { return value_; }

 private:
  mutable std::mutex mu_;
  T value_;
};

template <class T>
using SharedCell = std::shared_ptr<Cell<T>>;

template <class T>
SharedCell<T> make_cell(T initial = T{}) {
  return std::make_shared<Cell<T>>(std::move(initial));
}

}  // namespace common
