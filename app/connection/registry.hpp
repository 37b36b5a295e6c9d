#pragma once
// The registry of open motor connections and of the selected one (`AppState`). It owns the
// connections behind its own lock and offers only short lookups and updates: it never holds that
// lock across motor traffic, a disk write, a thread join or a sleep, so the commands answered on the
// window's thread (connections, select_motor) never wait on a motor or a disk. Command bodies work on
// `ConnectionHandle` copies; what a connection does when it is released is in registration.hpp.
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/connection/operator_interface.hpp"
#include "varnel-motor/motor.hpp"

namespace pelmora {

class App;

struct Sample {
  double t;  // seconds since AppState::started
  float pos, vel, trq;  // degrees, rpm, torque as reported
};

struct LatestSample {
  std::mutex m;
  std::optional<Sample> value;
  std::optional<Sample> get() {
    std::lock_guard l(m);
    return value;
  }
};

enum TransportKind : uint8_t { kUsb = 0, kBle = 1 };
inline const char* transport_text(uint8_t kind) { return kind == kBle ? "ble" : "usb"; }

// One open motor, owned by the registry while it is registered. Releasing it (release_connection,
// registration.hpp) writes the operator's interface byte back and stops the event pump; the
// destructor only stops a pump that was never stopped and never talks to the motor.
struct Connection {
  App* app = nullptr;
  // `name`: the device name the motor reports; while registered only AppState::rename changes it.
  std::string id, name;
  std::shared_ptr<varnel::Motor> motor;
  std::shared_ptr<std::atomic<bool>> quiet = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LatestSample> latest = std::make_shared<LatestSample>();
  // Takes the motor's events on its I/O thread until stop_event_pump (registration.hpp).
  std::shared_ptr<varnel::EventSink> pump;
  float firmware_number = 0;
  // What the operator chose for the interface, shared with every handle: each step reads it when it acts.
  std::shared_ptr<OperatorInterface> interface;
  uint8_t transport_kind = kUsb;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();
};

// What command bodies work on: a copy taken under the registry lock; it keeps the link open.
struct ConnectionHandle {
  App* app = nullptr;
  std::string id, name;
  std::shared_ptr<varnel::Motor> motor;
  std::shared_ptr<std::atomic<bool>> quiet;
  std::shared_ptr<LatestSample> latest;
  float firmware_number = 0;
  std::shared_ptr<OperatorInterface> interface;
  uint8_t transport_kind = kUsb;
};

// Which connection, without keeping its link open: the connection a command was given for, told apart
// from a newer one that took its id since (the motor is one connection's for its whole life).
struct ConnectionRef {
  std::string id;
  std::weak_ptr<varnel::Motor> motor;
};

// One entry of the `connections` result.
struct ConnectionInfo {
  std::string id, name;
  uint8_t transport_kind = kUsb;
  bool selected = false;
};

ConnectionHandle handle_from_connection(const Connection& c);

class AppState {
 public:
  AppState() : started(std::chrono::steady_clock::now()) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The time origin of every sample time; read without the lock.
  const std::chrono::steady_clock::time_point started;

  // Registers the connection under its id, selecting it when asked. An entry of the same id is
  // replaced and handed back, for the caller to release after the lock is gone. Once the registry is
  // closed (the exit has begun) the connection is not registered but handed back as refused: nobody
  // would stop or release it any more, so its caller does.
  struct Inserted {
    std::unique_ptr<Connection> replaced, refused;
  };
  Inserted insert(std::unique_ptr<Connection> connection, bool select);
  // Takes the entry out (clearing the selection when it named the id); the caller releases it.
  std::unique_ptr<Connection> remove_connection(const std::string& id);
  // Takes out the connection referred to, only while it is still registered: once it is gone, the
  // connection that took its id since is another one, and stays.
  std::unique_ptr<Connection> remove_connection(const ConnectionRef& ref);
  // A task-set write into a slot was cut by the loss of the link of connection `id`: the motor may still be
  // recording, or the slot hold part of the set. The next connection under that id takes the note, ends
  // the recording first and tells the user.
  void note_unfinished_slot(const std::string& id, varnel::Motor::UnfinishedSlot slot);
  std::optional<varnel::Motor::UnfinishedSlot> take_unfinished_slot(const std::string& id);

  // The exit's end of the registry, once it has said that the program ends (varnel::program_ending):
  // takes every entry out in ascending id order and clears the selection. From the moment the program
  // ends the registry is closed: a connect still at work registers nothing (insert refuses it, under the
  // same lock, so that a connection is either taken out here or refused) and none starts any more
  // (begin_connect).
  std::vector<std::unique_ptr<Connection>> close();

  // A connect at work, from before it takes an old connection out until it has answered: the exit
  // waits for it, since what it opens only it can stop and release once the registry is closed.
  class ConnectAtWork {
   public:
    explicit ConnectAtWork(AppState& state) : state_(&state) {}
    ConnectAtWork(ConnectAtWork&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
    ConnectAtWork& operator=(ConnectAtWork&&) = delete;
    ~ConnectAtWork();

   private:
    AppState* state_;
  };
  // None once the registry is closed: the connect is refused before it touches anything.
  std::optional<ConnectAtWork> begin_connect();
  // Whether the registry is closed (the program ends); a connect at work checks it between its steps.
  bool closed() const;
  // Waits until no connect is at work, at most until `deadline`; false when one still is.
  bool wait_for_connects(std::chrono::steady_clock::time_point deadline);

  // Selects an open connection and gives it back, under one hold of the lock; none (and the selection
  // unchanged) for an id that is not open.
  std::optional<ConnectionHandle> select(const std::string& id);
  std::optional<std::string> selected_id() const;
  std::optional<ConnectionHandle> selected_motor_handle() const;
  // The connection registered under `id`.
  std::optional<ConnectionHandle> handle_of(const std::string& id) const;
  // The first connection in id byte order whose motor reported exactly this device name.
  std::optional<ConnectionHandle> find_by_name(const std::string& name) const;
  // Every entry in id order with the selection, read under one hold of the lock.
  std::vector<ConnectionInfo> list() const;
  // Further references to every open motor, for stopping them all.
  std::vector<std::shared_ptr<varnel::Motor>> motors() const;
  // A handle of every open connection in id order, for work on all of them that names each.
  std::vector<ConnectionHandle> handles() const;

  // A command changes only the connection it was given for: the one its handle was taken of, while it
  // is registered. Ids do not tell connections apart (a USB id is the port's path, which the next motor
  // on that cable takes), so a late command of a connection that is gone finds none and changes nothing.
  //
  // Gives the handle's connection the device name its motor reports now. False when that connection is
  // not registered or already bears the name. (The pending-interface line it keeps moves with its
  // record: OperatorInterface::Turn::rename.)
  bool rename(const ConnectionHandle& handle, const std::string& name);

  // The exit owns every link the process opened, also one taken out of the registry (a disconnect, a
  // reconnect, a replaced or refused connection) while a command still holds it: each link is made
  // known here before anything is sent on it, and stays known until it is gone. False once the exit
  // has begun (varnel::program_ending): nothing may be sent on this one, which its opener drops.
  bool own_link(const std::shared_ptr<varnel::Motor>& motor);
  // For the exit's last step: every link still open.
  std::vector<std::shared_ptr<varnel::Motor>> take_links();

 private:
  // Guards `selected_`, `connections_` and the links; held only for lookups, updates and copies.
  mutable std::mutex mutex_;
  // Under mutex_: the registered connection with this id and motor, if it still is.
  Connection* registered(const std::string& id, const varnel::Motor* motor) const;
  // Under mutex_: takes the entry out, clearing the selection when it named the id.
  std::unique_ptr<Connection> take_out(const std::string& id);

  std::optional<std::string> selected_;
  std::map<std::string, std::unique_ptr<Connection>> connections_;  // byte order of the ids
  std::map<std::string, varnel::Motor::UnfinishedSlot> unfinished_slots_;  // by connection id
  std::vector<std::weak_ptr<varnel::Motor>> links_;  // every link opened, until it is gone
  size_t connects_at_work_ = 0;
  std::condition_variable connects_ended_;  // with mutex_
};

}  // namespace pelmora
