#pragma once
// A simulated motor in update mode: a Secure DFU bootloader model that the transfer reaches through an
// in-process link, optionally with a model of a Bluetooth LE connection's timing.
//
// The bootloader keeps command and data objects and their progress across links, as the motor's
// flash does: Create of a command object clears the data progress, Create of a data object drops
// data that was never executed, the last Execute validates the image and restarts into the
// application, after which no link opens. A fault script makes it misbehave in named ways, and it
// records every write and every notification it sent. It never touches a radio, a bus or a file.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "varnel-motor/dfu.hpp"

namespace varnel::sim {

using DfuBytes = std::vector<uint8_t>;

// The request a fault acts on. Checksum and Execute belong to the object type last selected or created.
enum class DfuRequest {
  SetPrn, SelectCommand, SelectData, CreateCommand, CreateData, ChecksumCommand, ChecksumData,
  ExecuteCommand, ExecuteData, Packet, Other
};

struct DfuFault {
  enum class Act {
    LoseWrite,         // the write fails and the link drops; the motor never sees the request
    DropBeforeAnswer,  // the motor acts on the request, then the link drops before it answers
    DropAfterAnswer,   // the motor acts and answers, then the link drops
    Swallow,           // the motor acts and never answers
    WrongCrc,          // a checksum answer carrying `value` as its CRC
    CrcForOffset,      // a checksum answer for offset `value` (with the CRC up to there)
    ShortSelect,       // a Select answer cut to `value` payload bytes
    Result,            // the request is refused with result code `value`
    ExtendedError,     // the request is refused with the extended error code `value`
    StrayBefore,       // `bytes` are notified before the answer
    AnswerEarly,       // the answer arrives before the write has returned
    Answer,            // the motor acts on the request but answers `bytes` instead
  };
  DfuRequest on = DfuRequest::Other;
  Act act = Act::Swallow;
  unsigned nth = 0;      // only the n-th matching request (from 1); 0: every one
  uint32_t value = 0;
  DfuBytes bytes{};
};

// One write that reached the link, in order.
struct DfuWrite {
  enum class Kind { Control, Packet };  // Control: with response; Packet: without response
  Kind kind = Kind::Control;
  DfuBytes bytes{};
  bool lost = false;  // the write failed on the way: the motor never saw it
  bool operator==(const DfuWrite&) const = default;
};

// The timing of a Bluetooth LE connection: a write with response takes one connection interval, a
// notification reaches the host one interval after the write that caused it, and at most
// `packets_per_interval` writes without response go out per interval.
struct DfuLinkModel {
  std::chrono::nanoseconds interval{7'500'000};
  unsigned packets_per_interval = 4;
};

class DfuBootloader {
 public:
  struct Config {
    uint32_t command_max = 512;  // the command object's reported maximum size
    uint32_t data_max = 4096;    // the data objects' reported maximum size
    DfuBytes image;              // what validation expects once this many bytes are executed
  };
  explicit DfuBootloader(Config config);
  ~DfuBootloader();
  DfuBootloader(const DfuBootloader&) = delete;
  DfuBootloader& operator=(const DfuBootloader&) = delete;

  // A new link, replacing (and dropping) the one before. Fails with the opening's timeout text while
  // the motor refuses connections or runs its application. Links must not outlive the bootloader.
  MotorResult<std::unique_ptr<DfuLink>> connect(std::optional<DfuLinkModel> model = std::nullopt);
  // An opener for the transfer's reconnections.
  DfuLinkOpener opener(std::optional<DfuLinkModel> model = std::nullopt);

  // --- knobs ---
  void add_fault(DfuFault fault);
  void refuse_connections(unsigned count);  // the next `count` connects fail
  // Starts as a motor that already holds this executed init packet and `data`, of which the first
  // `executed` bytes were executed.
  void hold(DfuBytes init_packet, DfuBytes data, size_t executed);
  // Notifies `bytes` on the current link now, unasked.
  void notify(DfuBytes bytes);
  // Drops the current link now.
  void drop_link();

  // --- what happened ---
  std::vector<DfuWrite> writes() const;
  std::vector<DfuBytes> control_writes() const;  // delivered control writes only
  std::vector<DfuBytes> notifications() const;   // every notification sent, in order
  unsigned connects() const;
  bool in_application() const;
  DfuBytes installed() const;  // the image that validation accepted
  DfuBytes init_packet() const;

  struct LinkState;  // shared by the bootloader and its links

  // Called by the links.
  MotorResult<void> on_control(const std::shared_ptr<LinkState>& link, std::span<const uint8_t> bytes);
  MotorResult<void> on_packet(const std::shared_ptr<LinkState>& link, std::span<const uint8_t> bytes);

 private:
  struct Reaction;
  Reaction handle(std::span<const uint8_t> bytes);
  std::optional<DfuFault> fault_for(DfuRequest request);
  DfuBytes checksum_answer(uint32_t offset, uint32_t crc) const;

  mutable std::mutex m_;
  Config config_;
  std::vector<DfuFault> faults_;
  std::vector<unsigned> fault_seen_;
  unsigned refusals_ = 0;
  unsigned connects_ = 0;
  std::shared_ptr<LinkState> link_;

  // The bootloader's own state, kept across links.
  DfuBytes command_;
  bool init_valid_ = false;
  DfuBytes data_;
  size_t executed_ = 0;
  size_t object_end_ = 0;
  int current_type_ = 0;
  bool application_ = false;
  DfuBytes installed_;

  std::vector<DfuWrite> writes_;
  std::vector<DfuBytes> notified_;
};

}  // namespace varnel::sim
