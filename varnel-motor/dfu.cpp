/*
 * Sends a firmware package to the motor through a DfuLink. Each request goes out as a control
 * write led by its opcode, each answer comes back as a notification holding 0x60, the echoed
 * opcode and a result, and bulk data goes out as packets. transfer_firmware runs one pass: it
 * turns receipt notifications off, sends and executes the init packet as a command object, then
 * sends the image as data objects of the size the motor reports, checking each against a CRC-32 of
 * the image prefix before executing it. Where the motor already holds a matching prefix, the pass
 * resumes there. update_firmware_ble repeats passes across disconnections, reopening the link
 * through DfuTarget, and TracingDfuLink can log each exchange.
 */
#include "varnel-motor/dfu.hpp"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "varnel-motor/text.hpp"

namespace varnel {
namespace {

using namespace std::chrono_literals;

// Request opcodes, written as byte 0 of a control write; the motor echoes the opcode as byte 1 of
// its answer.
constexpr uint8_t kOpCreate = 0x01;
constexpr uint8_t kOpSetPrn = 0x02;
constexpr uint8_t kOpChecksum = 0x03;
constexpr uint8_t kOpExecute = 0x04;
constexpr uint8_t kOpSelect = 0x06;
// Byte 0 of every answer; byte 2 is the result, and kResultExtended means byte 3 carries an
// extended code.
constexpr uint8_t kResponse = 0x60;
constexpr uint8_t kResultSuccess = 0x01;
constexpr uint8_t kResultExtended = 0x0B;

constexpr size_t kPacketSize = kDfuPacketBytes;
// Floor on the data object size, used when the motor reports a maximum of 20 or less, zero
// included, so every object advances the offset.
constexpr uint32_t kSmallestObject = 20;
// How often one object is created and resent, after a wrong checksum or only answers for other
// offsets, before the pass fails.
constexpr int kAttemptsPerObject = 3;
constexpr size_t kProgressStep = 1024;
// Disconnections in a row without new progress that are tolerated; the sixth ends the update
// because the test is strikes > 5.
constexpr unsigned kStrikesLimit = 5;

// Little-endian u32 at `at`; the caller must make sure four bytes are there.
uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}

bool is_closed(const MotorError& e) { return e.kind == MotorError::Kind::Closed; }

// Clamped so a passed deadline gives a zero wait rather than a negative one.
DfuClock::duration time_left(DfuClock::time_point deadline) {
  return std::max<DfuClock::duration>(deadline - DfuClock::now(), DfuClock::duration::zero());
}

// A number right-aligned in `width` characters with `decimals` decimals, independent of the locale.
std::string fixed(float value, int decimals, size_t width) {
  // to_chars ignores the locale, so the decimal point is always '.'; fixed(1.5f, 3, 8) gives "
  // 1.500".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  std::string s(buf, r.ptr);
  if (s.size() < width) s.insert(0, width - s.size(), ' ');
  return s;
}

// Seconds in single precision from whole seconds plus nanoseconds.
float seconds_f32(DfuClock::duration d) {
  // For 2.5 s: 2 whole seconds plus 500000000 ns / 1e9 gives 2.5.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

// Turns the extended code from byte 3 of a failed answer into a message; unlisted codes get a
// generic message naming the code in hex.
std::string extended_error_text(uint8_t code) {
  switch (code) {
    case 0x05: return "この更新ファイルは、モーターのファームウェアより古いため書き込めません";
    case 0x06: return "このモーターには使えない更新ファイルです（ハードウェアが違います）";
    case 0x07: return "このモーターには使えない更新ファイルです（SoftDevice が違います）";
    case 0x08:
    case 0x0B:
    case 0x0C: return "更新ファイルの署名が正しくありません（ヴァーネルの正式なファイルではないか、壊れています）";
    case 0x0A: return "書き込んだファームウェアの確認に失敗しました。もう一度更新してください";
    case 0x0D: return "ファームウェアが大きすぎて書き込めません";
    default: return "モーターが更新ファイルを受け付けませんでした（拡張コード 0x" + hex_byte(code) + "）";
  }
}

MotorResult<void> write_request(DfuLink& link, std::initializer_list<uint8_t> bytes) {
  return link.write_control(std::span<const uint8_t>(bytes.begin(), bytes.size()));
}

// The first byte of the object that holds byte `offset - 1`; `offset` is at least 1.
size_t object_start_before(size_t offset, size_t object_size) { return (offset - 1) / object_size * object_size; }

}  // namespace

// --- DfuTarget ---

MotorResult<void> DfuTarget::write_control(std::span<const uint8_t> bytes) {
  // Each DfuTarget call fails as Closed while no link is held, as between drop_link and set_link
  // in the driver.
  if (!link_) return unexpected(MotorError::closed());
  return link_->write_control(bytes);
}

MotorResult<void> DfuTarget::write_packet(std::span<const uint8_t> bytes) {
  if (!link_) return unexpected(MotorError::closed());
  return link_->write_packet(bytes);
}

MotorResult<std::optional<std::vector<uint8_t>>> DfuTarget::wait_notification(DfuClock::duration timeout) {
  if (!link_) return unexpected(MotorError::closed());
  return link_->wait_notification(timeout);
}

// --- tracing ---

std::string dfu_trace_line(DfuClock::duration since_origin, std::string_view label, DfuClock::duration took,
                           std::span<const uint8_t> bytes) {
  // Seconds since the trace origin in an 8-wide field with three decimals, then the label, the
  // call's duration in milliseconds, and the bytes in hex.
  std::string line = "[" + fixed(seconds_f32(since_origin), 3, 8) + "] ";
  line += label;
  line += " " + fixed(seconds_f32(took) * 1000.0f, 1, 6) + " ms [";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) line += ", ";
    line += hex_byte(bytes[i]);
  }
  line += "]\n";
  return line;
}

void TracingDfuLink::print(DfuClock::time_point started, std::string_view label, std::span<const uint8_t> bytes) {
  auto now = DfuClock::now();
  std::string line = dfu_trace_line(now - origin_, label, now - started, bytes);
  // Flushed per line so each entry shows at once, even while the next call blocks on the motor.
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

MotorResult<void> TracingDfuLink::write_control(std::span<const uint8_t> bytes) {
  auto started = DfuClock::now();
  auto r = inner_.write_control(bytes);
  // Printed after the write returns, whether or not it failed, so the duration covers the write
  // itself.
  print(started, "ctrl ->", bytes);
  return r;
}

MotorResult<void> TracingDfuLink::write_packet(std::span<const uint8_t> bytes) {
  auto started = DfuClock::now();
  auto r = inner_.write_packet(bytes);
  // Packets are logged only when one write takes over 50 ms, and without their bytes, to keep a
  // line per packet out of the trace.
  if (DfuClock::now() - started > 50ms) print(started, "pkt slow", {});
  return r;
}

MotorResult<std::optional<std::vector<uint8_t>>> TracingDfuLink::wait_notification(DfuClock::duration timeout) {
  auto started = DfuClock::now();
  auto r = inner_.wait_notification(timeout);
  if (!r) print(started, "note error", {});
  else if (!*r) print(started, "note timeout", {});
  else print(started, "note <-", **r);
  return r;
}

// --- the steps of one pass ---

uint32_t DfuPrefixCrc::upto(size_t end) {
  // Extends the CRC from the last end instead of rehashing: upto(100) then upto(200) hashes only
  // bytes 100 to 199, while a shorter end such as upto(50) afterwards restarts from byte 0.
  if (end < end_) {
    end_ = 0;
    crc_ = 0;
  }
  crc_ = static_cast<uint32_t>(crc32_z(crc_, data_.data() + end_, end - end_));
  end_ = end;
  return crc_;
}

MotorResult<void> check_dfu_result(uint8_t opcode, std::span<const uint8_t> n) {
  // Not an error: notifications too short to hold a result, answers for another opcode, and
  // successes. Byte 0 is not checked here.
  if (n.size() <= 2 || n[1] != opcode || n[2] == kResultSuccess) return {};
  uint8_t result = n[2];
  // A plain failure, or an extended one without its code byte, gives a message naming the opcode
  // and the result.
  if (result != kResultExtended || n.size() == 3)
    return unexpected(MotorError::dfu("モーターが更新の手順を受け付けませんでした（操作 0x" + hex_byte(opcode) +
                                      "、コード 0x" + hex_byte(result) + "）"));
  return unexpected(MotorError::dfu(extended_error_text(n[3])));
}

MotorResult<std::vector<uint8_t>> wait_dfu_response(DfuLink& link, uint8_t opcode, const DfuTimings& timings) {
  // One deadline for the whole wait, so skipped notifications do not extend it.
  auto deadline = DfuClock::now() + timings.response_wait;
  for (;;) {
    auto note = link.wait_notification(time_left(deadline));
    if (!note) return unexpected(std::move(note).error());
    // An empty optional from the link means the wait timed out.
    if (!*note) return unexpected(MotorError::dfu(kDfuNoResponseText));
    const std::vector<uint8_t>& n = **note;
    // Skips notifications that do not answer this opcode, such as a late checksum answer.
    if (n.size() < 3 || n[0] != kResponse || n[1] != opcode) continue;
    if (auto ok = check_dfu_result(opcode, n); !ok) return unexpected(std::move(ok).error());
    return std::vector<uint8_t>(n.begin() + 3, n.end());
  }
}

MotorResult<DfuObjectState> select_dfu_object(DfuLink& link, DfuObjectType type, const DfuTimings& timings) {
  if (auto w = write_request(link, {kOpSelect, static_cast<uint8_t>(type)}); !w) return unexpected(std::move(w).error());
  auto payload = wait_dfu_response(link, kOpSelect, timings);
  if (!payload) return unexpected(std::move(payload).error());
  // The select answer must hold three little-endian u32 values at bytes 0, 4 and 8.
  if (payload->size() < 12) return unexpected(MotorError::dfu(kDfuUnexpectedAnswerText));
  return DfuObjectState{le32(*payload, 0), le32(*payload, 4), le32(*payload, 8)};
}

MotorResult<void> execute_dfu_object(DfuLink& link, const DfuTimings& timings) {
  if (auto w = write_request(link, {kOpExecute}); !w) return w;
  auto r = wait_dfu_response(link, kOpExecute, timings);
  if (!r) return unexpected(std::move(r).error());
  return {};
}

MotorResult<void> execute_final_object(DfuLink& link, const DfuTimings& timings) {
  if (auto w = write_request(link, {kOpExecute}); !w) return w;
  auto r = wait_dfu_response(link, kOpExecute, timings);
  // As execute_dfu_object, but a closed link counts as success, since the motor may restart before
  // it answers.
  if (!r && !is_closed(r.error())) return unexpected(std::move(r).error());
  return {};
}

MotorResult<void> send_dfu_object(DfuLink& link, DfuObjectType type, std::span<const uint8_t> data, size_t start,
                                  size_t end, DfuPrefixCrc& crc, const std::function<void(uint64_t)>& per_packet,
                                  const DfuTimings& timings) {
  // The motor's checksum answer is compared with the CRC-32 of the whole image prefix up to `end`,
  // not of this object alone.
  const uint32_t expected = crc.upto(end);
  const auto size = static_cast<uint32_t>(end - start);
  // Create carries the object type and its size little-endian: a size of 4096 gives the bytes 00
  // 10 00 00.
  const uint8_t create[] = {kOpCreate,
                            static_cast<uint8_t>(type),
                            static_cast<uint8_t>(size),
                            static_cast<uint8_t>(size >> 8),
                            static_cast<uint8_t>(size >> 16),
                            static_cast<uint8_t>(size >> 24)};
  for (int attempt = 0; attempt < kAttemptsPerObject; ++attempt) {
    if (auto w = link.write_control(create); !w) return w;
    if (auto r = wait_dfu_response(link, kOpCreate, timings); !r) return unexpected(std::move(r).error());

    for (size_t at = start; at < end; at += kPacketSize) {
      size_t upto = std::min(at + kPacketSize, end);
      if (auto w = link.write_packet(data.subspan(at, upto - at)); !w) return w;
      size_t written = upto - start;
      // Fires when `written` has just passed a multiple of 1024: with 20-byte packets, 1040 gives
      // 16 < 20 and fires, 1060 gives 36 and does not. The offset reported is absolute.
      if (per_packet && written % kProgressStep < kPacketSize) per_packet(start + written);
    }

    if (auto w = write_request(link, {kOpChecksum}); !w) return w;
    auto deadline = DfuClock::now() + timings.checksum_wait;
    bool answered = false;
    for (;;) {
      auto note = link.wait_notification(time_left(deadline));
      if (!note) return unexpected(std::move(note).error());
      if (!*note) {
        // A timeout with no success answer fails the pass; after success answers for other offsets
        // only, the object is sent again.
        if (!answered) return unexpected(MotorError::dfu(kDfuNoResponseText));
        break;  // only answers for other offsets: create and send the object again
      }
      const std::vector<uint8_t>& n = **note;
      if (auto ok = check_dfu_result(kOpChecksum, n); !ok) return ok;
      // A success answer carries the offset at byte 3 and the CRC at byte 7; only the answer for
      // this object's end decides.
      if (n.size() < 11 || n[0] != kResponse || n[1] != kOpChecksum || n[2] != kResultSuccess) continue;
      answered = true;
      if (le32(n, 3) != end) continue;
      if (le32(n, 7) == expected) return {};
      break;  // a wrong checksum: create and send the object again
    }
  }
  return unexpected(MotorError::dfu(kDfuDataNotDeliveredText));
}

MotorResult<void> transfer_firmware(DfuLink& link, const DfuPackage& package, const DfuProgressFn& progress,
                                    const DfuTimings& timings) {
  const std::span<const uint8_t> init = package.init_packet;
  const std::span<const uint8_t> image = package.firmware;

  // Receipt notifications off: packets go back to back and only requests wait for an answer.
  if (auto w = write_request(link, {kOpSetPrn, 0x00, 0x00}); !w) return w;
  if (auto r = wait_dfu_response(link, kOpSetPrn, timings); !r) return unexpected(std::move(r).error());

  auto command = select_dfu_object(link, DfuObjectType::Command, timings);
  if (!command) return unexpected(std::move(command).error());
  // An init packet larger than the command object's maximum is refused before anything is sent.
  if (init.size() > command->max_size) return unexpected(MotorError::dfu(kDfuInitTooLargeText));

  // Data already on the motor counts only when it follows this very init packet.
  DfuPrefixCrc init_crc(init);
  // The motor's command object must hold exactly this init packet, its full length with a matching
  // CRC; the same flag also gates any reuse of held image data.
  const bool may_resume = command->offset == init.size() && command->crc == init_crc.upto(init.size());
  // Any failure of that execute falls back to sending the init packet again.
  bool init_in_place = may_resume && execute_dfu_object(link, timings).has_value();
  if (!init_in_place) {
    if (auto s = send_dfu_object(link, DfuObjectType::Command, init, 0, init.size(), init_crc, nullptr, timings); !s)
      return s;
    if (auto e = execute_dfu_object(link, timings); !e) return e;
  }
  progress(DfuInitSent{});

  auto data = select_dfu_object(link, DfuObjectType::Data, timings);
  if (!data) return unexpected(std::move(data).error());
  // E.g. a reported maximum of 4096 gives 4096-byte objects; a maximum of 0 gives 20.
  const size_t size = data->max_size > kSmallestObject ? data->max_size : kSmallestObject;
  const uint64_t total = image.size();
  DfuPrefixCrc image_crc(image);

  size_t start = 0;
  const size_t held = data->offset;
  // Held data counts only after a matching init and only when no longer than the image.
  if (may_resume && held != 0 && held <= total) {
    // Size 4096: held 8192 with a matching CRC is executed and resumed at 8192; held 5000 resumes
    // at 4096, resending the partial object; held 8192 with a wrong CRC resumes at 4096, resending
    // the last whole object.
    if (held == total || held % size == 0) {
      if (data->crc == image_crc.upto(held)) {
        // The whole image is already held and matches, so only the final execute remains.
        if (held == total) {
          progress(DfuValidating{});
          return execute_final_object(link, timings);
        }
        // An error answer is of no matter here: the next Create starts after what the motor holds.
        if (auto e = execute_dfu_object(link, timings); !e && is_closed(e.error())) return e;
        start = held;
      } else {
        start = object_start_before(held, size);
      }
    } else {
      start = object_start_before(held, size);
    }
    // Reports the resume point so progress does not appear to start from zero.
    progress(DfuSending{start, total});
  }

  auto per_packet = [&](uint64_t sent) { progress(DfuSending{sent, total}); };
  while (start < total) {
    // Total 10000 with size 4096 gives the objects 0 to 4096, 4096 to 8192, and 8192 to 10000.
    size_t end = std::min<size_t>(start + size, total);
    if (auto s = send_dfu_object(link, DfuObjectType::Data, image, start, end, image_crc, per_packet, timings); !s)
      return s;
    if (end == total) {
      progress(DfuValidating{});
      if (auto w = write_request(link, {kOpExecute}); !w) return w;
      // The motor may restart into its new firmware before the answer reaches us.
      auto r = wait_dfu_response(link, kOpExecute, timings);
      if (!r && !is_closed(r.error())) return unexpected(std::move(r).error());
    } else if (auto e = execute_dfu_object(link, timings); !e) {
      return e;
    }
    progress(DfuSending{end, total});
    start = end;
  }
  return {};
}

// --- the driver ---

MotorResult<void> update_firmware_ble(DfuTarget& target, const DfuPackage& package, const DfuProgressFn& progress,
                                      const DfuUpdateOptions& options) {
  // Tracing is on whenever this variable is set, whatever its value.
  const bool trace = std::getenv("ZT_DFU_TRACE") != nullptr;

  uint64_t highest_sent = 0;
  uint64_t highest_at_last_disconnection = 0;
  bool validating = false;
  unsigned strikes = 0;
  uint64_t attempt = 0;
  // Wraps the caller's progress to record the furthest offset sent and whether validation began;
  // the first decides the strike count, the second how a failed reopen is read.
  DfuProgressFn report = [&](const DfuProgress& p) {
    if (const auto* s = std::get_if<DfuSending>(&p)) highest_sent = std::max(highest_sent, s->sent);
    if (std::holds_alternative<DfuValidating>(p)) validating = true;
    progress(p);
  };

  for (;;) {
    MotorResult<void> pass;
    if (trace) {
      TracingDfuLink traced(target, DfuClock::now(), options.trace_out);
      pass = transfer_firmware(traced, package, report, options.timings);
    } else {
      pass = transfer_firmware(target, package, report, options.timings);
    }
    if (pass) return pass;
    // Only a closed link leads to another pass; success and every other error end the update.
    if (!is_closed(pass.error())) return pass;

    // Only disconnections in a row without progress count against the motor.
    strikes = highest_sent > highest_at_last_disconnection ? 1 : strikes + 1;
    // After a pass that advanced, strikes is 1; five further disconnections without progress make
    // it 6 and end the update.
    if (strikes > kStrikesLimit) return unexpected(MotorError::dfu(kDfuTooManyDisconnectsText));
    progress(DfuReconnecting{++attempt});

    // The old link is released before the pause and the reopen, so the target holds none
    // meanwhile.
    target.drop_link();
    std::this_thread::sleep_for(options.timings.reopen_pause);
    // Without an open_link function, reopening fails as Closed.
    auto link = options.open_link ? options.open_link(target.address())
                                  : MotorResult<std::unique_ptr<DfuLink>>(unexpected(MotorError::closed()));
    if (!link) {
      // After the last Execute the motor restarts into its new firmware and no longer takes a link.
      if (validating) return {};
      return unexpected(std::move(link).error());
    }
    target.set_link(std::move(*link));
    // Moves the progress baseline so the next disconnection is judged against what this new link
    // achieves.
    highest_at_last_disconnection = highest_sent;
  }
}

}  // namespace varnel
