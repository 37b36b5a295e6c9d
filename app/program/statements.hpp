#pragma once
// The statement tree of a block program, as plain owning values, and its reader. A program is read
// whole before it runs: the first fault anywhere refuses all of it, so no half-read program exists.
// Reading checks forms and JSON types only; it never checks motor names, block ids or value ranges
// (the run does), and it never talks to a motor.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/core/json.hpp"
#include "app/program/conditions.hpp"

namespace pelmora {

struct Stmt;

// One guarded alternative of an if statement: the first branch whose condition holds runs its body.
struct Branch {
  Cond cond;
  std::vector<Stmt> body;
  bool operator==(const Branch&) const;
};

// Like Cond, the kinds hold no default member values.
struct Stmt {
  struct Move {
    std::string motor;
    float deg;  // the target, or the distance when relative
    bool relative;
    float rpm;
    bool wait;  // wait for the arrival
    bool operator==(const Move&) const = default;
  };
  struct Run {
    std::string motor;
    float rpm;
    bool operator==(const Run&) const = default;
  };
  struct Stop {
    std::string motor;
    bool operator==(const Stop&) const = default;
  };
  struct Free {
    std::string motor;
    bool operator==(const Free&) const = default;
  };
  struct Led {
    std::string motor;
    std::optional<std::array<uint8_t, 3>> color;  // none: the LED is switched off
    bool operator==(const Led&) const = default;
  };
  struct SetOrigin {
    std::string motor;
    bool operator==(const SetOrigin&) const = default;
  };
  struct Wait {
    float secs;
    bool operator==(const Wait&) const = default;
  };
  struct WaitArrival {
    std::string motor;
    bool operator==(const WaitArrival&) const = default;
  };
  struct WaitUntil {
    Cond cond;
    bool operator==(const WaitUntil&) const = default;
  };
  struct Repeat {
    uint32_t times;
    std::vector<Stmt> body;
    bool operator==(const Repeat&) const;
  };
  struct Forever {
    std::vector<Stmt> body;
    bool operator==(const Forever&) const;
  };
  struct RepeatUntil {
    Cond cond;
    std::vector<Stmt> body;
    bool operator==(const RepeatUntil&) const;
  };
  struct If {
    std::vector<Branch> branches;
    std::vector<Stmt> otherwise;  // empty when there is no else part
    bool operator==(const If&) const;
  };
  struct Together {
    std::vector<Stmt> body;  // its frames go to the motors at the same time
    bool operator==(const Together&) const;
  };

  // The block id: progress events and errors name the statement by it. Any text, the empty one too.
  std::string id;
  // In declaration order: the index of a kind is its integer tag.
  std::variant<Move, Run, Stop, Free, Led, SetOrigin, Wait, WaitArrival, WaitUntil, Repeat, Forever, RepeatUntil, If,
               Together>
      kind;
  bool operator==(const Stmt&) const;
};

// Reads the argument "program": a JSON array of statements. Reading errors are ArgErrors whose text
// names the key, value or expectation at fault; the command layer puts its own prefix before them.
// Recurses once per level of the tree with no bound of its own: the front door's nesting limit
// bounds it. `motor_numbers` is what the numbers sent to a motor take (the angle and speed of a move,
// the speed of a run): Finite for a program about to run; other numbers take any number.
std::vector<Stmt> read_program(const json& v, F32Rule motor_numbers = F32Rule::Any);

}  // namespace pelmora
