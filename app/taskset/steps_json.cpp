/*
 * Converts task-set steps between the Step variant and JSON objects tagged by "type". Writing
 * visits the variant and puts "type" first, followed by the variant's keys in a fixed order.
 * Reading finds the tag's position in kTags and has read_variant build that variant through
 * read_record, with a callback keyed by the field's position in its list. Both directions go by
 * position: kTags follows the variant order and kStopKinds follows StopKind's values, so
 * reordering either table without the matching type changes what is written and read. Reader
 * failures surface as the errors from read_record, invalid_type and unknown_variant.
 */
#include "app/taskset/steps_json.hpp"

#include <type_traits>

#include "app/core/variants.hpp"

namespace pelmora {

using namespace varnel;

namespace {

// The tags in the order of the Step variants; also the order the "unknown variant" message lists.
constexpr const char* kTags[] = {"memo", "speed",     "run",  "move",           "stop",    "led",
                                 "acc",  "dec",       "maxTorque", "presetPosition", "wait", "waitInput",
                                 "output", "radioTx", "radioRx", "playMotion", "raw"};
// Only the count is checked. A tag out of place against the variant order still compiles, and
// step.index() and the reader's switch would then pair tags with the wrong variant.
static_assert(std::size(kTags) == std::variant_size_v<Step>);

// A name's position is its StopKind value: read_stop_kind casts the index it finds, and
// stop_kind_name indexes by the cast value, so "hold" is StopKind 2 in both directions.
constexpr const char* kStopKinds[] = {"stop", "free", "hold", "disable"};

ojson led_json(const Led& l) {
  ojson j = ojson::object();
  j["state"] = l.state;
  j["r"] = l.r;
  j["g"] = l.g;
  j["b"] = l.b;
  return j;
}

ojson optional_led_json(const std::optional<Led>& l) { return l ? led_json(*l) : ojson(nullptr); }

uint16_t read_u16(const json& v) { return read::integer<uint16_t>(v, "u16"); }
uint32_t read_u32(const json& v) { return read::integer<uint32_t>(v, "u32"); }

Led read_led(const json& v) {
  if (!v.is_object()) invalid_type(v, "struct Led");
  Led l{};
  // read_record hands each found key with its position in this list, and positions 0 to 3 map to
  // state, r, g and b through read::u8. For example, {"state":1,"r":255,"g":0,"b":0} gives
  // Led{1,255,0,0}.
  read_record(v, "struct Led", {{"state"}, {"r"}, {"g"}, {"b"}}, [&](size_t i, const json& x) {
    uint8_t b = read::u8(x);
    (i == 0 ? l.state : i == 1 ? l.r : i == 2 ? l.g : l.b) = b;
  });
  return l;
}

// "led" of run, move and stop: absent or null both mean none.
std::optional<Led> read_optional_led(const json& v) {
  // Null is the no-LED case; any other value must be a complete Led object or the read fails.
  if (v.is_null()) return std::nullopt;
  return read_led(v);
}

StopKind read_stop_kind(const json& v) {
  // Only the string form is accepted; "string or map" is the expected-type text the message
  // carries.
  if (!v.is_string()) invalid_type(v, "string or map");
  const auto& s = v.get_ref<const std::string&>();
  // An exact, case-sensitive match against the four names; the index found becomes the StopKind
  // value.
  for (size_t i = 0; i < std::size(kStopKinds); ++i)
    if (s == kStopKinds[i]) return static_cast<StopKind>(i);
  unknown_variant(s, kStopKinds);
}

Bytes read_bytes(const json& v) {
  // Each element goes through read::u8, so a single refused element fails the whole list.
  if (!v.is_array()) invalid_type(v, "a sequence");
  Bytes out;
  out.reserve(v.size());
  for (const auto& b : v) out.push_back(read::u8(b));
  return out;
}

// The fields of one variant: `read(i, value)` stores field i; "led" of run, move and stop is the one
// optional key.
template <class Read>
void fields(const json& v, std::initializer_list<Field> names, Read read) {
  // The initializer list is copied into the vector that read_record takes.
  read_record(v, "", std::vector<Field>(names), read);
}

Step read_variant(size_t tag, const json& v, F32Rule rule) {
  // Every f32 field of the step goes through the one rule the caller chose, with the field name
  // passed for the message.
  auto number = [rule](const json& x, const char* field) { return read::f32_field(x, rule, field); };
  // Case numbers are kTags positions: read_step passes the index where the tag matched, so
  // {"type":"wait","ms":500} arrives as 10 and becomes Wait{500}.
  switch (tag) {
    case 0: {
      step::Memo s;
      fields(v, {{"text"}}, [&](size_t, const json& x) { s.text = read::string(x); });
      return s;
    }
    case 1: {
      step::Speed s{};
      fields(v, {{"rpm"}}, [&](size_t, const json& x) { s.rpm = number(x, "rpm"); });
      return s;
    }
    case 2: {
      step::Run s{};
      // The callback is keyed by position in the field list, so i == 1 is "led" here. Reordering
      // the list means reordering these tests to match.
      fields(v, {{"forward"}, {"led", true}}, [&](size_t i, const json& x) {
        if (i == 0) s.forward = read::boolean(x);
        if (i == 1) s.led = read_optional_led(x);
      });
      return s;
    }
    case 3: {
      step::Move s{};
      fields(v, {{"relative"}, {"deg"}, {"wait"}, {"led", true}}, [&](size_t i, const json& x) {
        if (i == 0) s.relative = read::boolean(x);
        if (i == 1) s.deg = number(x, "deg");
        if (i == 2) s.wait = read::boolean(x);
        if (i == 3) s.led = read_optional_led(x);
      });
      return s;
    }
    case 4: {
      step::Stop s{};
      fields(v, {{"kind"}, {"led", true}}, [&](size_t i, const json& x) {
        if (i == 0) s.kind = read_stop_kind(x);
        if (i == 1) s.led = read_optional_led(x);
      });
      return s;
    }
    case 5: {
      step::SetLed s{};
      fields(v, {{"led"}}, [&](size_t, const json& x) { s.led = read_led(x); });
      return s;
    }
    case 6: {
      step::Acc s{};
      fields(v, {{"value"}}, [&](size_t, const json& x) { s.value = number(x, "value"); });
      return s;
    }
    case 7: {
      step::Dec s{};
      fields(v, {{"value"}}, [&](size_t, const json& x) { s.value = number(x, "value"); });
      return s;
    }
    case 8: {
      step::MaxTorque s{};
      fields(v, {{"nm"}}, [&](size_t, const json& x) { s.nm = number(x, "nm"); });
      return s;
    }
    case 9: {
      step::PresetPosition s{};
      fields(v, {{"deg"}}, [&](size_t, const json& x) { s.deg = number(x, "deg"); });
      return s;
    }
    case 10: {
      step::Wait s{};
      fields(v, {{"ms"}}, [&](size_t, const json& x) { s.ms = read_u32(x); });
      return s;
    }
    case 11: {
      step::WaitInput s{};
      // Pins and edges are read as u8; only timeoutMs takes a u32.
      fields(v, {{"pin"}, {"edge"}, {"timeoutMs"}, {"subPin"}, {"subEdge"}}, [&](size_t i, const json& x) {
        if (i == 0) s.pin = read::u8(x);
        if (i == 1) s.edge = read::u8(x);
        if (i == 2) s.timeout_ms = read_u32(x);
        if (i == 3) s.sub_pin = read::u8(x);
        if (i == 4) s.sub_edge = read::u8(x);
      });
      return s;
    }
    case 12: {
      step::Output s{};
      fields(v, {{"pin0"}, {"state0"}, {"pin1"}, {"state1"}, {"pulseMs"}}, [&](size_t i, const json& x) {
        if (i == 0) s.pin0 = read::u8(x);
        if (i == 1) s.state0 = read::u8(x);
        if (i == 2) s.pin1 = read::u8(x);
        if (i == 3) s.state1 = read::u8(x);
        if (i == 4) s.pulse_ms = read_u32(x);
      });
      return s;
    }
    case 13: {
      step::RadioTx s{};
      fields(v, {{"event"}, {"timeoutMs"}, {"withResp"}}, [&](size_t i, const json& x) {
        if (i == 0) s.event = read_u32(x);
        if (i == 1) s.timeout_ms = read_u32(x);
        if (i == 2) s.with_resp = read::boolean(x);
      });
      return s;
    }
    case 14: {
      step::RadioRx s{};
      fields(v, {{"event"}, {"timeoutMs"}}, [&](size_t i, const json& x) {
        if (i == 0) s.event = read_u32(x);
        if (i == 1) s.timeout_ms = read_u32(x);
      });
      return s;
    }
    case 15: {
      step::PlayMotion s{};
      fields(v, {{"index"}, {"repeat"}, {"option"}}, [&](size_t i, const json& x) {
        if (i == 0) s.index = read_u16(x);
        if (i == 1) s.repeat = read_u32(x);
        if (i == 2) s.option = read::u8(x);
      });
      return s;
    }
    // Index 16, the tag "raw", is the only one left for default, because read_step only calls with
    // an index below std::size(kTags).
    default: {
      step::Raw s;
      fields(v, {{"bytes"}}, [&](size_t, const json& x) { s.bytes = read_bytes(x); });
      return s;
    }
  }
}

}  // namespace

// The value must be 0 to 3, one of the four entries of kStopKinds.
const char* stop_kind_name(StopKind kind) { return kStopKinds[static_cast<size_t>(kind)]; }

ojson step_to_json(const Step& step) {
  ojson j = ojson::object();
  j.get_ref<ojson::object_t&>().reserve(6);  // the most keys of a variant: a large list is written in one go
  // The tag comes from the variant's index, so "type" is the first key. Acc and Dec share one
  // branch below, and this key is the only thing that tells them apart.
  j["type"] = kTags[step.index()];
  // Each branch inserts its keys in a fixed order, and that insertion order is the output's key
  // order: Wait{500} becomes {"type":"wait","ms":500}.
  std::visit(
      [&j](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, step::Memo>) {
          j["text"] = s.text;
        } else if constexpr (std::is_same_v<T, step::Speed>) {
          j["rpm"] = json_f32(s.rpm);
        } else if constexpr (std::is_same_v<T, step::Run>) {
          j["forward"] = s.forward;
          j["led"] = optional_led_json(s.led);
        } else if constexpr (std::is_same_v<T, step::Move>) {
          j["relative"] = s.relative;
          j["deg"] = json_f32(s.deg);
          j["wait"] = s.wait;
          j["led"] = optional_led_json(s.led);
        } else if constexpr (std::is_same_v<T, step::Stop>) {
          j["kind"] = stop_kind_name(s.kind);
          j["led"] = optional_led_json(s.led);
        } else if constexpr (std::is_same_v<T, step::SetLed>) {
          j["led"] = led_json(s.led);
        } else if constexpr (std::is_same_v<T, step::Acc> || std::is_same_v<T, step::Dec>) {
          j["value"] = json_f32(s.value);
        } else if constexpr (std::is_same_v<T, step::MaxTorque>) {
          j["nm"] = json_f32(s.nm);
        } else if constexpr (std::is_same_v<T, step::PresetPosition>) {
          j["deg"] = json_f32(s.deg);
        } else if constexpr (std::is_same_v<T, step::Wait>) {
          j["ms"] = s.ms;
        } else if constexpr (std::is_same_v<T, step::WaitInput>) {
          j["pin"] = s.pin;
          j["edge"] = s.edge;
          j["timeoutMs"] = s.timeout_ms;
          j["subPin"] = s.sub_pin;
          j["subEdge"] = s.sub_edge;
        } else if constexpr (std::is_same_v<T, step::Output>) {
          j["pin0"] = s.pin0;
          j["state0"] = s.state0;
          j["pin1"] = s.pin1;
          j["state1"] = s.state1;
          j["pulseMs"] = s.pulse_ms;
        } else if constexpr (std::is_same_v<T, step::RadioTx>) {
          j["event"] = s.event;
          j["timeoutMs"] = s.timeout_ms;
          j["withResp"] = s.with_resp;
        } else if constexpr (std::is_same_v<T, step::RadioRx>) {
          j["event"] = s.event;
          j["timeoutMs"] = s.timeout_ms;
        } else if constexpr (std::is_same_v<T, step::PlayMotion>) {
          j["index"] = s.index;
          j["repeat"] = s.repeat;
          j["option"] = s.option;
        } else if constexpr (std::is_same_v<T, step::Raw>) {
          // Bytes are written as an array of numbers, the form read_bytes reads back.
          ojson bytes = ojson::array();
          for (uint8_t b : s.bytes) bytes.push_back(b);
          j["bytes"] = std::move(bytes);
        }
      },
      step);
  return j;
}

ojson steps_to_json(const std::vector<Step>& steps) {
  ojson out = ojson::array();
  out.get_ref<ojson::array_t&>().reserve(steps.size());
  for (const auto& s : steps) out.push_back(step_to_json(s));
  return out;
}

Step read_step(const json& v, F32Rule rule) {
  // The object check comes first; then "type" must be present and must be a string.
  if (!v.is_object()) invalid_type(v, "internally tagged enum Step");
  auto t = v.find("type");
  if (t == v.end()) throw ArgError("missing field `type`");
  if (!t->is_string()) invalid_type(*t, "variant identifier");
  const auto& tag = t->get_ref<const std::string&>();
  // A linear scan over the 17 tags in variant order; the position found selects the case in
  // read_variant.
  for (size_t i = 0; i < std::size(kTags); ++i)
    if (tag == kTags[i]) return read_variant(i, v, rule);
  // An unmatched tag is reported together with every tag, listed in kTags order.
  unknown_variant(tag, kTags);
}

namespace {
std::vector<Step> read_step_list(const json& v, F32Rule rule) {
  // A value that is not an array fails before any element is read. Otherwise the first element
  // read_step refuses ends the read, and no partial list is returned.
  if (!v.is_array()) invalid_type(v, "a sequence");
  std::vector<Step> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(read_step(e, rule));
  return out;
}
}  // namespace

// The two entry points differ only in the F32Rule passed to every f32 field of every step.
std::vector<Step> read_steps(const json& v) { return read_step_list(v, F32Rule::Any); }
std::vector<Step> read_motor_steps(const json& v) { return read_step_list(v, F32Rule::Finite); }

}  // namespace pelmora
