#pragma once
// Task-set steps in their JSON form, the form in which they cross to and from the page: the writer
// and the strict reader whose messages the command layer reports unchanged.
#include <vector>

#include "app/core/json.hpp"
#include "varnel-motor/taskset.hpp"

namespace pelmora {

// {"type": tag, then the variant's keys in their fixed order}; "led" of run, move and stop is
// always present (null without an LED); f32 values as json_f32 writes them.
ojson step_to_json(const varnel::Step& step);
ojson steps_to_json(const std::vector<varnel::Step>& steps);

// Objects only. Keys a variant does not know are ignored; the first unreadable key in key order is
// reported, then the first missing key in declaration order. Integer fields take JSON integers in
// range only; f32 fields take numbers by `rule` (Finite for steps that go to a motor). Throws ArgError with the reader's message.
varnel::Step read_step(const json& v, F32Rule rule = F32Rule::Any);
// A list; the first refused element fails the whole list. read_steps reads f32 fields as Any (steps
// for a file), read_motor_steps as Finite (steps about to go to a motor).
std::vector<varnel::Step> read_steps(const json& v);
std::vector<varnel::Step> read_motor_steps(const json& v);

// A StopKind's JSON string ("stop", "free", "hold", "disable").
const char* stop_kind_name(varnel::StopKind kind);

}  // namespace pelmora
