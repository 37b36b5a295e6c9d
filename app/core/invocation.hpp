#pragma once
// One command from the page: its name, its argument record, and the means to answer it once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/core/json.hpp"

namespace pelmora {

class Resolver {
 public:
  using Answer = std::function<void(bool ok, const ojson& value)>;
  explicit Resolver(Answer answer) : state_(std::make_shared<State>(std::move(answer))) {}
  // Each invocation is answered exactly once; later answers are ignored.
  void resolve(const ojson& value) const { answer(true, value); }
  void reject(const ojson& error) const { answer(false, error); }

 private:
  struct State {
    explicit State(Answer a) : answer(std::move(a)) {}
    Answer answer;
    std::atomic<bool> done{false};
  };
  void answer(bool ok, const ojson& v) const {
    if (!state_->done.exchange(true)) state_->answer(ok, v);
  }
  std::shared_ptr<State> state_;
};

// The connection a command was given for, bound by the dispatcher (app/connection/selected_motor.hpp);
// this layer knows it by name only.
struct BoundMotor;

struct Invocation {
  std::string cmd;
  json args = json::object();
  Resolver resolver;
  // The place of this command in the order the dispatcher received them (App::dispatch numbers them
  // from 1): a body that runs later on the pool can still tell what came before and after it.
  uint64_t sequence = 0;
  // For a row that works on the selected motor: the connection selected when the dispatcher took the
  // command (none: nothing was selected then), never the one selected when its body runs.
  std::shared_ptr<const BoundMotor> motor = nullptr;
};

}  // namespace pelmora
