#pragma once
// What the operator chose for one connection's interface (the motor's register 0x2E): the one record
// of it, shared by the connection and every handle taken of it, and kept in step with the pending-
// interface file. A step that writes an interface byte (a switch, a save's write-back, the resume after
// a reboot, the release) reads the record at the moment it writes, holding the record's turn from the
// reading to the frame's write, so that no other step's change comes between the two. Never a byte or a
// flag a step copied earlier: the operator may have switched meanwhile (a save pauses 3 s, a reboot
// takes seconds).
//
// Never held across a step's own pause or a wait for the motor's answer, only across the writes of the
// frames the record decides; those writes take their turn in the link's frame order, so the turn can
// last while the order holds them (behind a read of the same register not yet answered, up to its loss,
// or behind a task-set recording): a switch, a save or the release given meanwhile waits that long too.
// Never taken while the registry's lock is held (its lookups never wait for a motor).
// Once the connection is released no step records anything more and no step writes an interface byte
// of this connection: what the release wrote back is the last.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace pelmora {

class App;

class OperatorInterface {
 public:
  struct State {
    // The connection runs the motor with a byte of its own; the operator's is `operator_interface`,
    // which the release writes back and the pending-interface file keeps meanwhile.
    bool interface_changed = false;
    uint8_t operator_interface = 0;
    // The byte this connection last set the motor running with, when it knows it.
    std::optional<uint8_t> running;
    // How many switches the operator has made on this connection: a step that began before one of them
    // takes the operator's byte from the record, no longer from what it read then.
    uint64_t choices = 0;
    // A reboot frame went out and the resume has not run yet: the motor hears nothing while it restarts,
    // so a release meanwhile leaves its write-back to the resume, which writes once the motor is back.
    bool restarting = false;

    // The operator's byte as the record knows it: the recorded one while the connection runs its own,
    // else the one the connection set the motor running with (none when it never set one).
    std::optional<uint8_t> chosen() const { return interface_changed ? std::optional(operator_interface) : running; }
  };

  // `app` keeps the pending-interface file and hears what it could not take; none in a test of the record
  // alone (nothing is written then).
  OperatorInterface(App* app, std::string id, std::string name, State state);
  OperatorInterface(const OperatorInterface&) = delete;
  OperatorInterface& operator=(const OperatorInterface&) = delete;

  // A copy as it stands now: for what only answers the page (the motor state). Never waits for a step.
  State now() const;

  // One step's turn on the record, from its reading to the write of the frames it decides.
  class Turn {
   public:
    explicit Turn(OperatorInterface& record);
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    const State& state() const { return record_.state_; }
    // The connection has been released: nothing is recorded and no interface byte is written any more.
    bool released() const { return record_.released_; }
    // Makes `next` the record, the pending-interface line first (before the motor is written, so that a
    // crash after the write still finds the operator's byte). Nothing once released.
    void set(const State& next);
    // The operator's byte for a step that read `running` from the motor when the record had seen
    // `as_of` switches: the recorded byte while the connection runs its own, the switch made since
    // when there was one, else `running` as read. The motor-to-motor link and the second UART never
    // stay on in it.
    uint8_t operator_byte(uint8_t running, uint64_t as_of) const;
    // The motor now bears `name` (a colour change's reboot brings it back under a new one): a line the
    // connection keeps moves to it in one rewrite.
    void rename(const std::string& name);
    // The release: from now on nothing is recorded and no interface byte written (but the write-back of
    // a release that met a restart, by the resume). `wrote_back`: the operator's byte reached the motor,
    // and the pending line goes.
    void release(bool wrote_back);
    // The motor is back from its restart (or will not be waited for any longer).
    void resumed();

   private:
    OperatorInterface& record_;
    std::lock_guard<std::mutex> turn_;
  };

 private:
  // Brings the pending-interface file in step with `state` under `name`; a change it does not take goes
  // to the log.
  void record_line(const State& state) const;
  // Under the turn: makes `next` the record, its pending line first.
  void store(const State& next);

  App* app_;
  const std::string id_;
  // Held by a Turn: one step at a time, taken before `m_`.
  std::mutex turn_;
  // Guards what now() copies; held only for the copy and each change.
  mutable std::mutex m_;
  std::string name_;
  State state_;
  bool released_ = false;
};

}  // namespace pelmora
