// Fuzz target: the decoder of incoming frames on any bytes. It never reads past the frame, and what
// it gives is what the rest of the program may rely on: texts that are UTF-8, a firmware number that
// is finite and not negative, at most 50 task-list values that the frame holds, stored data that the
// frame holds, and an unknown frame kept whole.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "fuzz/require.hpp"
#include "varnel-motor/response.hpp"
#include "varnel-motor/text.hpp"

namespace {

using fuzzing::require;

void check_register(const varnel::RegisterValue& value) {
  using namespace varnel;
  if (const auto* v = std::get_if<reg::Name>(&value)) require(is_valid_utf8(v->text));
  if (const auto* v = std::get_if<reg::DeviceInfo>(&value)) {
    require(is_valid_utf8(v->text) && is_valid_utf8(v->version));
    require(std::isfinite(v->firmware) && v->firmware >= 0);
  }
  if (const auto* v = std::get_if<reg::SlotInfo>(&value)) require(is_valid_utf8(v->name));
  if (const auto* v = std::get_if<reg::Radio>(&value)) require(is_valid_utf8(v->key) && v->level <= 5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnel;
  Frame frame{Bytes(data, data + size), 0};
  frame.crc = crc16_kermit(frame.bytes);
  std::optional<MotorEvent> event = decode_frame(frame);
  if (!event) return 0;
  if (const auto* r = std::get_if<event::Register>(&*event)) check_register(r->value);
  if (const auto* t = std::get_if<event::TaskList>(&*event)) require(t->values.size() <= 50 && 16 + 4 * t->values.size() <= size);
  if (const auto* s = std::get_if<event::StorageData>(&*event)) require(11 + s->data.size() <= size);
  if (const auto* o = std::get_if<event::Other>(&*event)) require(o->bytes == frame.bytes);
  return 0;
}
