#pragma once
// The headless driver's front door: one JSON line in, a command handed on or a refusal answered.
// Everything a request carries is checked here before anything copies, writes or reads it, because
// copying and writing JSON recurse once per level of nesting: the id must be a number or a string
// (anything else is refused; a number comes back exactly as written, so an id beyond 64 bits does not
// come back as a rounded float, and one beyond the range of a double, which cannot, is refused), and the argument record is refused when nested too deep. It never
// runs a command itself: it hands the invocation to the caller's dispatch.
#include <functional>
#include <string>
#include <string_view>

#include "app/core/invocation.hpp"
#include "app/core/json.hpp"

namespace pelmora {

// What one request line asks for.
struct RequestLine {
  enum class Kind { Blank, Exit, Refused, Command };
  Kind kind = Kind::Blank;
  std::string id_text = "null";  // the request's id as JSON text, for the reply
  std::string refusal;           // Refused: the error text of the reply
  std::string cmd;               // Command
  json args;                     // Command: the argument record, nested less than the limit
};

// A line that is no JSON (a NUL byte included, or a lone surrogate escape) is refused as "not valid
// JSON"; JSON that is no object as "not a JSON object".
RequestLine read_request_line(std::string_view line);

// The line as JSON, or a discarded value when it is none. JSON sets no bound on numbers but a double
// does: a number beyond its range (1e400) is held as the infinity of its sign, as 1e39 becomes in an
// f32 field, so that each argument reader refuses it in its own words and a key nobody reads is
// ignored, instead of the whole line being refused.
json parse_request_json(std::string_view line);

// {"id":<id_text>,"ok":<value>} or {"id":<id_text>,"err":<value>}.
std::string reply_line(const std::string& id_text, bool ok, const ojson& value);

// Serves one line: refusals and unknown commands are answered through `write` (one reply line each);
// a command goes to `dispatch` (false: no such command) with a resolver that writes its reply.
// False when the line asks the driver to exit.
bool serve_request_line(std::string_view line, const std::function<void(std::string)>& write,
                        const std::function<bool(Invocation)>& dispatch);

}  // namespace pelmora
