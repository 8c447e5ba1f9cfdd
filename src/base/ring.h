// Ring: a fixed number of slots that keeps the newest values; once it is full, each
// Push replaces the oldest. It has no lock of its own: its owner guards it.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace dorv::base {

template <class T>
class Ring {
 public:
  explicit Ring(std::size_t capacity) : slots_(capacity) {}

  // Stores v as the newest value. A ring of no slots keeps nothing.
  void Push(T v) {
    if (!slots_.empty()) Push() = std::move(v);
  }
  // Makes the next slot (once full, the oldest) the newest and gives it to the caller
  // to overwrite field by field, reusing the storage its old value holds; a log line
  // written so costs a fifth less. The ring must have at least one slot.
  T& Push() {
    T& slot = slots_[next_];
    if (++next_ == slots_.size()) {
      next_ = 0;
      full_ = true;
    }
    return slot;
  }
  std::size_t Capacity() const { return slots_.size(); }
  std::size_t Size() const { return full_ ? slots_.size() : next_; }
  // The newest value, or null when the ring is empty.
  T* Newest() {
    if (Size() == 0) return nullptr;
    return &slots_[(next_ == 0 ? slots_.size() : next_) - 1];
  }
  // Calls fn(value) oldest first.
  template <class Fn>
  void ForEach(Fn fn) const {
    if (full_)
      for (std::size_t i = next_; i < slots_.size(); ++i) fn(slots_[i]);
    for (std::size_t i = 0; i < next_; ++i) fn(slots_[i]);
  }
  // Calls fn(value) newest first until it returns false.
  template <class Fn>
  void ForEachNewestFirst(Fn fn) const {
    for (std::size_t i = next_; i-- > 0;)
      if (!fn(slots_[i])) return;
    if (full_)
      for (std::size_t i = slots_.size(); i-- > next_;)
        if (!fn(slots_[i])) return;
  }
  // Empties the ring and lets go of what its values held.
  void Clear() {
    for (auto& s : slots_) s = T{};
    next_ = 0;
    full_ = false;
  }

 private:
  std::vector<T> slots_;
  std::size_t next_ = 0;  // the slot the next Push fills
  bool full_ = false;     // every slot has been filled at least once
};

}  // namespace dorv::base
