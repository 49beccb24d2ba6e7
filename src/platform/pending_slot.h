// The one process-wide piece of state of the platform layer, forced on it by
// the system: the path of the pending file (PendingFile in platform.h), which
// the handler of an interruption removes. That handler may run on any thread
// at any moment (a signal handler on POSIX, a thread of its own for a console
// event on Windows), so the slot is a fixed buffer that is never freed and a
// lock-free state; the handler only reads, claims and removes.
//
// States: kEmpty -> kFilling (the owner writes the path and creates the file)
// -> kSet (pending) -> kEmpty (moved into place or removed). A handler that
// finds kSet claims it (kTaken), removes the file and leaves kRemoved; from
// then on the process is ending and the slot is never used again. A handler
// that finds kFilling or kTaken waits for the thread that holds the slot,
// which never waits on anything but the system call it is in: the owner
// holds interruptions back on its own thread while it fills (POSIX), and a
// handler that has claimed the slot holds back the other interruptions.
#pragma once

#include <atomic>
#include <cstddef>

namespace imgcollect::platform {

template <typename Char, std::size_t kCapacity>
class PendingSlot {
 public:
  static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free state");

  enum class Begin { kReady, kOccupied, kEnding };

  // Owner: starts filling the slot with `path` (`length` characters, no NUL
  // inside). kOccupied when another file is pending or the path does not
  // fit; kEnding when a handler has claimed the slot (the process is ending).
  Begin BeginFilling(const Char* path, std::size_t length) {
    if (length + 1 > kCapacity) return Begin::kOccupied;
    int expected = kEmpty;
    if (!state_.compare_exchange_strong(expected, kFilling)) {
      return expected == kSet ? Begin::kOccupied : Begin::kEnding;
    }
    for (std::size_t i = 0; i < length; ++i) path_[i] = path[i];
    path_[length] = Char{};
    return Begin::kReady;
  }
  // Owner: the file now exists (`created`) and is pending, or was not made.
  void EndFilling(bool created) { state_.store(created ? kSet : kEmpty); }

  // Owner: the file was moved into place or removed. Does nothing once a
  // handler has claimed the slot.
  void Clear() {
    int expected = kSet;
    state_.compare_exchange_strong(expected, kEmpty);
  }

  // Handler: removes the pending file with `remove(path)`, if there is one,
  // once whatever holds the slot has let go of it.
  template <typename Remove>
  void RemoveNow(Remove remove) {
    for (;;) {
      int seen = state_.load();
      if (seen == kFilling || seen == kTaken) continue;  // held for a system call's time
      if (seen != kSet) return;                          // nothing pending, or removed already
      if (state_.compare_exchange_strong(seen, kTaken)) {
        remove(path_);
        state_.store(kRemoved);
        return;
      }
    }
  }

 private:
  enum State : int { kEmpty, kFilling, kSet, kTaken, kRemoved };
  std::atomic<int> state_{kEmpty};
  Char path_[kCapacity] = {};
};

}  // namespace imgcollect::platform
