/*
 * Simulates a motor's Secure DFU bootloader behind an in-process link, with optional Bluetooth LE
 * timing. Each SimDfuLink write goes to on_control or on_packet, which run under m_ and act only
 * for the newest link. handle turns a control write into changes to the command and data objects
 * plus a Reaction, and on_control timestamps the answers into the LinkState queue.
 * wait_notification hands each queued answer out once its time has come. LinkState is shared
 * between the bootloader and the link it created, so closing it from either side fails both.
 */
#include "sim/dfu_target.hpp"

#include <zlib.h>

#include <condition_variable>
#include <deque>
#include <thread>

namespace varnel::sim {
namespace {

using Clock = std::chrono::steady_clock;

// An answer starts with kResponse, the request's opcode and a result code; Select and Checksum
// answers append little-endian 32-bit fields after these three bytes.
constexpr uint8_t kResponse = 0x60;
constexpr uint8_t kSuccess = 0x01;
constexpr uint8_t kOpcodeNotSupported = 0x02;
constexpr uint8_t kInvalidParameter = 0x03;
constexpr uint8_t kInsufficientResources = 0x04;
constexpr uint8_t kNotPermitted = 0x08;
constexpr uint8_t kExtendedError = 0x0B;
constexpr uint8_t kHashFailed = 0x0A;

const char* const kConnectTimeoutText = "更新モードのモーターに接続できません（タイムアウト）";

// zlib CRC-32 of the first len bytes, seeded with 0; len must not exceed b.size(), which the
// CrcForOffset path ensures with std::min.
uint32_t crc_of(const DfuBytes& b, size_t len) { return static_cast<uint32_t>(crc32_z(0, b.data(), len)); }

// Appends little-endian, so 0x01020304 becomes 04 03 02 01.
void put32(DfuBytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Little-endian read of b[at..at+3]; callers check the length first: Create requires 6 bytes
// before reading at 2, and WrongCrc requires 11 before reading at 3.
uint32_t get32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}

DfuBytes result(uint8_t opcode, uint8_t code) { return {kResponse, opcode, code}; }

}  // namespace

// One link's notification queue and timing. Notifications carry the moment they reach the host; a
// dropped link still hands out what reached the host before it dropped.
struct DfuBootloader::LinkState {
  // Guards queue, closed and closed_at; cv wakes readers on every push and close.
  std::mutex m;
  std::condition_variable cv;
  struct Note {
    Clock::time_point at;
    DfuBytes bytes;
  };
  std::deque<Note> queue;
  bool closed = false;
  Clock::time_point closed_at{};
  std::optional<DfuLinkModel> model;
  // Packet slots of the connection events; used only by the writing thread.
  Clock::time_point next_event{};
  unsigned in_event = 0;

  bool is_closed() {
    std::lock_guard lock(m);
    return closed;
  }
  // Once closed, pushes are dropped, so nothing said after a drop ever reaches the host.
  void push(Clock::time_point at, DfuBytes bytes) {
    {
      std::lock_guard lock(m);
      if (closed) return;
      queue.push_back({at, std::move(bytes)});
    }
    cv.notify_all();
  }
  // Only the first close counts, so closed_at keeps the earliest drop time.
  void close(Clock::time_point at) {
    {
      std::lock_guard lock(m);
      if (closed) return;
      closed = true;
      closed_at = at;
    }
    cv.notify_all();
  }
  // Zero without a model: on_control then neither delays answers nor sleeps.
  Clock::duration interval() const { return model ? Clock::duration(model->interval) : Clock::duration::zero(); }
};

namespace {

class SimDfuLink final : public DfuLink {
 public:
  SimDfuLink(DfuBootloader& target, std::shared_ptr<DfuBootloader::LinkState> state)
      : target_(target), state_(std::move(state)) {}

  // Packets still queued in the current connection event are waited out first, so the request is
  // handled after them.
  MotorResult<void> write_control(std::span<const uint8_t> bytes) override {
    if (state_->is_closed()) return unexpected(MotorError::closed());
    flush_packets();
    return target_.on_control(state_, bytes);
  }

  MotorResult<void> write_packet(std::span<const uint8_t> bytes) override {
    if (state_->is_closed()) return unexpected(MotorError::closed());
    if (state_->model) take_packet_slot();
    return target_.on_packet(state_, bytes);
  }

  // Returns a note only once its time has come, even if it is already queued. If the head is due
  // after the deadline, the wait ends at the deadline; a push or close can wake it early, and the
  // loop then re-checks. A closed link reports closed only after closed_at and after every due
  // note is taken, so answers queued before a drop are still read. A zero timeout returns an empty
  // optional at once unless a note is due.
  MotorResult<std::optional<std::vector<uint8_t>>> wait_notification(DfuClock::duration timeout) override {
    auto deadline = Clock::now() + timeout;
    std::unique_lock lock(state_->m);
    for (;;) {
      auto now = Clock::now();
      if (!state_->queue.empty()) {
        auto& head = state_->queue.front();
        if (head.at <= now) {
          DfuBytes bytes = std::move(head.bytes);
          state_->queue.pop_front();
          return std::optional<std::vector<uint8_t>>(std::move(bytes));
        }
        if (head.at > deadline) {
          state_->cv.wait_until(lock, deadline);
          if (Clock::now() >= deadline) return std::optional<std::vector<uint8_t>>();
          continue;
        }
        state_->cv.wait_until(lock, head.at);
        continue;
      }
      if (state_->closed && state_->closed_at <= now) return unexpected(MotorError::closed());
      if (now >= deadline) return std::optional<std::vector<uint8_t>>();
      auto until = state_->closed ? std::min(deadline, state_->closed_at) : deadline;
      state_->cv.wait_until(lock, until);
    }
  }

 private:
  // At most so many packets per connection event; the writer waits for the next event.
  void take_packet_slot() {
    // With interval 7.5 ms and packets_per_interval 4, packets 1–4 share an event and the 5th
    // sleeps until next_event. If the writer was idle past next_event, a fresh event starts at
    // now.
    auto now = Clock::now();
    if (now >= state_->next_event) {
      state_->next_event = now + state_->interval();
      state_->in_event = 0;
    }
    if (state_->in_event == state_->model->packets_per_interval) {
      std::this_thread::sleep_until(state_->next_event);
      state_->next_event += state_->interval();
      state_->in_event = 0;
    }
    ++state_->in_event;
  }
  // A request goes out after the packets queued before it.
  void flush_packets() {
    // Nothing to wait for without a model or when no packet was sent in this event.
    if (!state_->model || state_->in_event == 0) return;
    std::this_thread::sleep_until(state_->next_event);
    state_->in_event = 0;
  }

  DfuBootloader& target_;
  std::shared_ptr<DfuBootloader::LinkState> state_;
};

}  // namespace

// lose_write: the motor never saw the write. answers are pushed in order. drop closes the link at
// the answers' time. early timestamps the answers at the write's start.
struct DfuBootloader::Reaction {
  bool lose_write = false;
  std::vector<DfuBytes> answers;
  bool drop = false;
  bool early = false;
};

DfuBootloader::DfuBootloader(Config config) : config_(std::move(config)) {}

DfuBootloader::~DfuBootloader() {
  // Closing here makes a reader still waiting on the link get closed rather than wait out its
  // timeout.
  if (link_) link_->close(Clock::now());
}

MotorResult<std::unique_ptr<DfuLink>> DfuBootloader::connect(std::optional<DfuLinkModel> model) {
  std::lock_guard lock(m_);
  // Each refused connect uses up one refusal; while the application runs, every connect fails.
  if (application_ || refusals_ > 0) {
    if (refusals_ > 0) --refusals_;
    return unexpected(MotorError::dfu(kConnectTimeoutText));
  }
  // The replaced link is closed, and on_control and on_packet reject it because it is no longer
  // link_.
  if (link_) link_->close(Clock::now());
  link_ = std::make_shared<LinkState>();
  link_->model = model;
  ++connects_;
  return std::unique_ptr<DfuLink>(std::make_unique<SimDfuLink>(*this, link_));
}

DfuLinkOpener DfuBootloader::opener(std::optional<DfuLinkModel> model) {
  // Captures this, so the opener must not outlive the bootloader.
  return [this, model](const std::string&) { return connect(model); };
}

void DfuBootloader::add_fault(DfuFault fault) {
  std::lock_guard lock(m_);
  faults_.push_back(std::move(fault));
  // fault_seen_ runs parallel to faults_ and counts the matching requests of each fault.
  fault_seen_.push_back(0);
}

void DfuBootloader::refuse_connections(unsigned count) {
  std::lock_guard lock(m_);
  refusals_ = count;
}

void DfuBootloader::hold(DfuBytes init_packet, DfuBytes data, size_t executed) {
  std::lock_guard lock(m_);
  command_ = std::move(init_packet);
  init_valid_ = true;
  data_ = std::move(data);
  executed_ = std::min(executed, data_.size());
  // The object in progress ends one maximum object after the executed data, or at the image's end.
  size_t image_end = std::max(config_.image.size(), data_.size());
  // Example: data_max 4096, image 6000 bytes, data 5000 with 4096 executed gives object_end_ =
  // min(8192, 6000) = 6000. If every held byte is executed, no object is open and object_end_
  // equals executed_.
  object_end_ = data_.size() > executed_ ? std::min<size_t>(executed_ + std::max<uint32_t>(config_.data_max, 20), image_end)
                                         : executed_;
}

void DfuBootloader::notify(DfuBytes bytes) {
  std::lock_guard lock(m_);
  if (!link_) return;
  // Timestamped now, so it is due at once, and it is recorded like any answer.
  notified_.push_back(bytes);
  link_->push(Clock::now(), std::move(bytes));
}

void DfuBootloader::drop_link() {
  std::lock_guard lock(m_);
  if (link_) link_->close(Clock::now());
}

std::vector<DfuWrite> DfuBootloader::writes() const {
  std::lock_guard lock(m_);
  return writes_;
}

std::vector<DfuBytes> DfuBootloader::control_writes() const {
  std::lock_guard lock(m_);
  std::vector<DfuBytes> out;
  for (const auto& w : writes_)
    if (w.kind == DfuWrite::Kind::Control && !w.lost) out.push_back(w.bytes);
  return out;
}

std::vector<DfuBytes> DfuBootloader::notifications() const {
  std::lock_guard lock(m_);
  return notified_;
}

unsigned DfuBootloader::connects() const {
  std::lock_guard lock(m_);
  return connects_;
}

bool DfuBootloader::in_application() const {
  std::lock_guard lock(m_);
  return application_;
}

DfuBytes DfuBootloader::installed() const {
  std::lock_guard lock(m_);
  return installed_;
}

DfuBytes DfuBootloader::init_packet() const {
  std::lock_guard lock(m_);
  return command_;
}

std::optional<DfuFault> DfuBootloader::fault_for(DfuRequest request) {
  std::optional<DfuFault> chosen;
  // Every matching fault's counter advances even after one is chosen; the earliest added fault
  // that fires wins. With nth 2 only the second matching request is hit.
  for (size_t i = 0; i < faults_.size(); ++i) {
    if (faults_[i].on != request) continue;
    ++fault_seen_[i];
    if (!chosen && (faults_[i].nth == 0 || faults_[i].nth == fault_seen_[i])) chosen = faults_[i];
  }
  return chosen;
}

DfuBytes DfuBootloader::checksum_answer(uint32_t offset, uint32_t crc) const {
  DfuBytes a = result(0x03, kSuccess);
  put32(a, offset);
  put32(a, crc);
  return a;
}

DfuBootloader::Reaction DfuBootloader::handle(std::span<const uint8_t> bytes) {
  Reaction r;
  const uint8_t op = bytes.empty() ? 0 : bytes[0];
  const uint8_t type = bytes.size() >= 2 ? bytes[1] : 0;
  DfuRequest request = DfuRequest::Other;
  switch (op) {
    case 0x02: request = DfuRequest::SetPrn; break;
    case 0x06: request = type == 1 ? DfuRequest::SelectCommand : DfuRequest::SelectData; break;
    case 0x01: request = type == 1 ? DfuRequest::CreateCommand : DfuRequest::CreateData; break;
    // Checksum and Execute are classified by the type selected or created before this request.
    case 0x03: request = current_type_ == 1 ? DfuRequest::ChecksumCommand : DfuRequest::ChecksumData; break;
    case 0x04: request = current_type_ == 1 ? DfuRequest::ExecuteCommand : DfuRequest::ExecuteData; break;
    default: break;
  }
  auto fault = fault_for(request);
  using Act = DfuFault::Act;
  // Recorded before the empty check, so even an empty write appears in writes(); it gets no
  // answer.
  writes_.push_back({DfuWrite::Kind::Control, DfuBytes(bytes.begin(), bytes.end()), fault && fault->act == Act::LoseWrite});
  if (bytes.empty()) return r;
  // These three act before the motor does: its objects stay untouched.
  if (fault && fault->act == Act::LoseWrite) {
    r.lose_write = true;
    return r;
  }
  if (fault && fault->act == Act::Result) {
    r.answers.push_back(result(op, static_cast<uint8_t>(fault->value)));
    return r;
  }
  if (fault && fault->act == Act::ExtendedError) {
    r.answers.push_back({kResponse, op, kExtendedError, static_cast<uint8_t>(fault->value)});
    return r;
  }

  DfuBytes answer;
  bool restart = false;
  switch (op) {
    case 0x02: answer = result(op, kSuccess); break;
    case 0x06:
      // The answer is 15 bytes: the maximum size, the object's current size as offset, and the CRC
      // of the whole object.
      if (type == 1 || type == 2) {
        current_type_ = type;
        const DfuBytes& object = type == 1 ? command_ : data_;
        answer = result(op, kSuccess);
        put32(answer, type == 1 ? config_.command_max : config_.data_max);
        put32(answer, static_cast<uint32_t>(object.size()));
        put32(answer, crc_of(object, object.size()));
      } else {
        answer = result(op, kInvalidParameter);
      }
      break;
    case 0x01: {
      if (bytes.size() < 6 || (type != 1 && type != 2)) {
        answer = result(op, kInvalidParameter);
        break;
      }
      uint32_t size = get32(bytes, 2);
      // Only the size is checked against command_max; the bytes arrive later by packets.
      if (type == 1) {
        if (size > config_.command_max) {
          answer = result(op, kInsufficientResources);
          break;
        }
        // A new init packet makes every data byte on the motor worthless.
        command_.clear();
        init_valid_ = false;
        data_.clear();
        executed_ = 0;
        object_end_ = 0;
      } else {
        if (!init_valid_) {
          answer = result(op, kNotPermitted);
          break;
        }
        // Objects are never smaller than 20 bytes, whatever maximum the motor reported.
        if (size > std::max<uint32_t>(config_.data_max, 20)) {
          answer = result(op, kInsufficientResources);
          break;
        }
        data_.resize(executed_);  // data never executed is dropped
        // Execute later requires data_ to reach exactly this end.
        object_end_ = executed_ + size;
      }
      current_type_ = type;
      answer = result(op, kSuccess);
      break;
    }
    case 0x03:
      // The offset reported is the object's current length, and the CRC covers all of it.
      if (current_type_ == 1) answer = checksum_answer(static_cast<uint32_t>(command_.size()), crc_of(command_, command_.size()));
      else if (current_type_ == 2) answer = checksum_answer(static_cast<uint32_t>(data_.size()), crc_of(data_, data_.size()));
      else answer = result(op, kNotPermitted);
      break;
    case 0x04:
      if (current_type_ == 1) {
        if (command_.empty()) {
          answer = result(op, kNotPermitted);
          break;
        }
        // Any non-empty command object is accepted; its content is not inspected.
        init_valid_ = true;
        answer = result(op, kSuccess);
      } else if (current_type_ == 2) {
        // Refused unless the object is filled exactly and holds bytes not yet executed. Example:
        // executed 4096 and Create of 4096 set the end to 8192; at 8000 bytes Execute is not
        // permitted, and Execute again after 8192 is refused too.
        if (!init_valid_ || data_.size() != object_end_ || data_.size() == executed_) {
          answer = result(op, kNotPermitted);
          break;
        }
        executed_ = data_.size();
        // Validation happens only once the executed length reaches the image size; an empty image
        // never validates.
        if (!config_.image.empty() && executed_ >= config_.image.size()) {
          if (data_ != config_.image) {
            answer = {kResponse, op, kExtendedError, kHashFailed};
            break;
          }
          installed_ = data_;
          application_ = true;
          restart = true;
        }
        answer = result(op, kSuccess);
      } else {
        answer = result(op, kNotPermitted);
      }
      break;
    default: answer = result(op, kOpcodeNotSupported); break;
  }

  // These faults shape the answer after the motor has acted on the request.
  if (fault) {
    switch (fault->act) {
      case Act::WrongCrc:
        // Applies only to answers of at least 11 bytes, keeping bytes 3–6 as the offset.
        if (answer.size() >= 11) answer = checksum_answer(get32(answer, 3), fault->value);
        break;
      case Act::CrcForOffset: {
        const DfuBytes& object = current_type_ == 1 ? command_ : data_;
        // Reports offset value but the CRC covers only min(value, size) bytes of the object.
        answer = checksum_answer(fault->value, crc_of(object, std::min<size_t>(fault->value, object.size())));
        break;
      }
      case Act::ShortSelect:
        // Keeps the three header bytes plus value payload bytes.
        if (answer.size() > 3 + fault->value) answer.resize(3 + fault->value);
        break;
      case Act::Swallow: answer.clear(); break;
      case Act::DropBeforeAnswer:
        answer.clear();
        r.drop = true;
        break;
      case Act::DropAfterAnswer: r.drop = true; break;
      // Pushed now, and the real answer is appended at the end, so the stray bytes arrive first.
      case Act::StrayBefore: r.answers.push_back(fault->bytes); break;
      case Act::AnswerEarly: r.early = true; break;
      case Act::Answer: answer = fault->bytes; break;
      default: break;
    }
  }
  if (!answer.empty()) r.answers.push_back(std::move(answer));
  // The motor restarts into its new firmware right after it answered the last Execute.
  if (restart) r.drop = true;
  return r;
}

MotorResult<void> DfuBootloader::on_control(const std::shared_ptr<LinkState>& link, std::span<const uint8_t> bytes) {
  // started is taken before the lock, so waiting for m_ does not shift the timing.
  const auto started = Clock::now();
  const auto interval = link->interval();
  {
    std::lock_guard lock(m_);
    if (link != link_ || link->is_closed()) return unexpected(MotorError::closed());
    Reaction r = handle(bytes);
    if (r.lose_write) {
      link->close(started);
      return unexpected(MotorError::closed());
    }
    // A notification reaches the host one interval after the write's own interval.
    auto at = r.early ? started : started + 2 * interval;
    for (auto& a : r.answers) {
      notified_.push_back(a);
      link->push(at, std::move(a));
    }
    // Closing at the answers' own time lets the host read them before it sees the link closed.
    if (r.drop) link->close(at);
  }
  // Sleeps after m_ is released, so notify, drop_link and queries are not blocked. With 7.5 ms the
  // write returns at started+7.5 ms and its answer is due at started+15 ms.
  if (interval > Clock::duration::zero()) std::this_thread::sleep_until(started + interval);
  return {};
}

MotorResult<void> DfuBootloader::on_packet(const std::shared_ptr<LinkState>& link, std::span<const uint8_t> bytes) {
  std::lock_guard lock(m_);
  // Packets are paced by take_packet_slot, so no interval sleep here.
  if (link != link_ || link->is_closed()) return unexpected(MotorError::closed());
  auto fault = fault_for(DfuRequest::Packet);
  using Act = DfuFault::Act;
  bool lost = fault && fault->act == Act::LoseWrite;
  writes_.push_back({DfuWrite::Kind::Packet, DfuBytes(bytes.begin(), bytes.end()), lost});
  if (lost) {
    link->close(Clock::now());
    return unexpected(MotorError::closed());
  }
  DfuBytes& object = current_type_ == 1 ? command_ : data_;
  // With nothing selected or created, the bytes are recorded but not stored. Bytes beyond
  // object_end_ are still appended, and Execute then refuses the object.
  if (current_type_ != 0) object.insert(object.end(), bytes.begin(), bytes.end());
  // The packet is stored before the link drops, so the motor keeps it.
  if (fault && (fault->act == Act::DropAfterAnswer || fault->act == Act::DropBeforeAnswer)) link->close(Clock::now());
  return {};
}

}  // namespace varnel::sim
