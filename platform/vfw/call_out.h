// The one guard for a call out of an object into code that may do anything to it: a callback,
// an observer, a dialog, any nested event loop. The object owns a Lifeline and marks on it what
// its callers may hold; a guard taken before the call says afterwards how much of that still
// stands, and the caller goes on only as far as the answer allows.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

// What a call-out left standing of the object that made it, weakest first.
enum class Survived {
  Nothing,     // the object was deleted: touch nothing of it
  Closing,     // it is being closed and lives only until the work under way returns
  Reattached,  // it lives, but what it was attached to (a driver) was let go or replaced
  Released,    // the same attachment, but the item handed over (a frame) was given up
  Everything,  // everything the caller held is still valid
};

class Lifeline {
 public:
  Lifeline() = default;
  Lifeline(const Lifeline&) = delete;
  Lifeline& operator=(const Lifeline&) = delete;

  // The object is being closed: every guard under way answers Closing at most.
  void Close() { state_->closing = true; }
  bool Closing() const { return state_->closing; }
  // What the object is attached to was let go or replaced; the item goes with it.
  void Detached() {
    ++state_->attachment;
    ++state_->item;
  }
  // The item handed over last is no longer valid.
  void Released() { ++state_->item; }

 private:
  friend class CallOutGuard;
  struct State {
    bool closing = false;
    std::uint64_t attachment = 0;
    std::uint64_t item = 0;
  };
  // Shared with the guards only to learn that the object is gone: they never keep it alive.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Taken just before the call; reads only its own copy of the lifeline's state afterwards, so it
// may be asked after the object has been deleted.
class CallOutGuard {
 public:
  explicit CallOutGuard(const Lifeline& life)
      : state_(life.state_), attachment_(life.state_->attachment), item_(life.state_->item) {}

  Survived Left() const {
    const std::shared_ptr<const Lifeline::State> state = state_.lock();
    if (!state) return Survived::Nothing;
    if (state->closing) return Survived::Closing;
    if (state->attachment != attachment_) return Survived::Reattached;
    if (state->item != item_) return Survived::Released;
    return Survived::Everything;
  }
  bool Alive() const { return !state_.expired(); }

 private:
  std::weak_ptr<const Lifeline::State> state_;
  std::uint64_t attachment_;
  std::uint64_t item_;
};

// Runs `call`, which leaves the object for code that may do anything to it, and says what
// survived it.
template <class Call>
[[nodiscard]] Survived RunCallOut(const Lifeline& life, Call&& call) {
  const CallOutGuard guard(life);
  std::forward<Call>(call)();
  return guard.Left();
}
