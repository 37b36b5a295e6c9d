#include "app/core/request_line.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace pelmora {
namespace {

// Finds the text of the request's top-level "id" when it is a number the parsed record holds only as
// a double. Walks the line as events without building anything, so it keeps no state per level.
class IdNumberText final : public nlohmann::json_sax<json> {
 public:
  std::optional<std::string> text;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t& s) override {
    // The parsed record keeps the last of repeated keys; so does this.
    if (depth_ == 1 && at_id_) text = s;
    return value();
  }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    value();
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    at_id_ = depth_ == 1 && k == "id";
    if (at_id_) text.reset();
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    value();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception&) override { return false; }

 private:
  bool value() {
    if (depth_ == 1) at_id_ = false;
    return true;
  }
  size_t depth_ = 0;
  bool at_id_ = false;
};

// The id as JSON text, or none when it is no number and no string. An absent id answers as null.
// `line` is the text the request was read from.
std::optional<std::string> id_text_of(const json& request, std::string_view line) {
  auto id = request.find("id");
  if (id == request.end()) return "null";
  if (id->is_string() || id->is_number_integer()) return id->dump();
  // A number beyond the range of a double cannot come back as written: the reply would be no JSON
  // its reader takes.
  if (!id->is_number_float() || !std::isfinite(id->get<double>())) return std::nullopt;
  // A double may be an integer beyond 64 bits or a decimal with more digits than a double keeps: the
  // reply carries the number exactly as the request wrote it.
  IdNumberText finder;
  json::sax_parse(line, &finder);
  return finder.text ? *finder.text : id->dump();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `t` is one whole JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.' && (++i, !digits())) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// Whether the JSON number `t` is beyond the range of a double, rounded as the JSON reader rounds it
// (a number up to half a unit beyond the largest double is that double). from_chars tells a number
// out of range, too large or too small alike; a too small one (1e-400) is read as zero, so the
// decimal exponent of its first significant digit tells them apart: it is above 300 or below -300.
bool beyond_double(std::string_view t) {
  double value = 0;
  const std::errc error = std::from_chars(t.data(), t.data() + t.size(), value).ec;
  if (error != std::errc::result_out_of_range) return error == std::errc() && std::isinf(value);
  int64_t magnitude = 0;  // the first significant digit stands for 10^(magnitude - 1), before the exponent
  bool significant = false, fraction = false;
  size_t i = t[0] == '-' ? 1 : 0;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    if (t[i] == '.') {
      fraction = true;
    } else if (!significant && t[i] == '0') {
      if (fraction) --magnitude;
    } else {
      significant = true;
      if (!fraction) ++magnitude;
      else break;
    }
  }
  if (!significant) return false;
  while (i < t.size() && t[i] != 'e' && t[i] != 'E') ++i;
  int64_t exponent = 0;
  if (i < t.size()) {
    const bool negative = t[++i] == '-';
    if (t[i] == '+' || t[i] == '-') ++i;
    // Saturates well beyond any digit count a line can hold.
    for (; i < t.size(); ++i) exponent = std::min<int64_t>(exponent * 10 + (t[i] - '0'), int64_t{1} << 40);
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

// The numbers of a JSON text beyond the range of a double, found in one pass: each one's place among
// all the numbers of the text, in the order they stand, and whether it is negative. The text comes
// back with each of them written as 0 and blanks of the same length, which the JSON reader takes.
struct NumbersBeyondADouble {
  std::string text;
  std::vector<std::pair<size_t, bool>> places;
};

NumbersBeyondADouble numbers_beyond_a_double(std::string_view text) {
  NumbersBeyondADouble found;
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {  // a string, escaped quotes included: nothing in it is a number
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      ++i;
      continue;
    }
    if (c != '-' && !is_digit(c)) {
      ++i;
      continue;
    }
    // A run of the characters numbers are written with: a number when the whole run is one. Any other
    // run makes the text no JSON, and stays as it is so that the reader refuses it.
    const size_t from = i;
    while (i < text.size() && (is_digit(text[i]) || std::string_view("+-.eE").find(text[i]) != std::string_view::npos))
      ++i;
    const std::string_view run = text.substr(from, i - from);
    if (!is_json_number(run)) continue;
    if (beyond_double(run)) {
      if (found.text.empty()) found.text = std::string(text);
      found.text.replace(from, run.size(), "0" + std::string(run.size() - 1, ' '));
      found.places.emplace_back(count, run[0] == '-');
    }
    ++count;
  }
  return found;
}

// The line as JSON, with each number beyond the range of a double held as the infinity of its sign.
// `rewritten` gets the text the reader took when it is not the line itself: the line with each such
// number written as 0.
json parse_line(std::string_view line, std::string& rewritten) {
  // The reader takes a NUL byte for the end of its input, so a request followed by one and anything
  // else would be run as if the rest were not there. A NUL is no part of any JSON text.
  if (line.find('\0') != std::string_view::npos) return json(json::value_t::discarded);
  NumbersBeyondADouble beyond = numbers_beyond_a_double(line);
  if (beyond.places.empty()) return json::parse(line, nullptr, false);
  rewritten = std::move(beyond.text);
  size_t number = 0, next = 0;
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  return json::parse(
      rewritten,
      [&](int, json::parse_event_t event, json& value) {
        if (event != json::parse_event_t::value || !value.is_number()) return true;
        if (next < beyond.places.size() && beyond.places[next].first == number) {
          value = beyond.places[next].second ? -kInfinity : kInfinity;
          ++next;
        }
        ++number;
        return true;
      },
      false);
}

RequestLine refused(std::string id_text, std::string text) {
  RequestLine r;
  r.kind = RequestLine::Kind::Refused;
  r.id_text = std::move(id_text);
  r.refusal = std::move(text);
  return r;
}

}  // namespace

json parse_request_json(std::string_view line) {
  std::string rewritten;
  return parse_line(line, rewritten);
}

RequestLine read_request_line(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return {};
  std::string rewritten;
  json request = parse_line(line, rewritten);
  if (request.is_discarded()) return refused("null", "invalid request: not valid JSON");
  if (!request.is_object()) return refused("null", "invalid request: not a JSON object");
  if (auto ctl = request.find("ctl"); ctl != request.end()) {
    if (ctl->is_string() && ctl->get_ref<const std::string&>() == "exit") {
      RequestLine exit;
      exit.kind = RequestLine::Kind::Exit;
      return exit;
    }
    return refused("null", "invalid request: unknown ctl");
  }
  std::optional<std::string> id = id_text_of(request, rewritten.empty() ? line : std::string_view(rewritten));
  if (!id) return refused("null", "invalid request: \"id\" must be a number or a string");
  auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) return refused(*id, "invalid request: \"cmd\" must be a string");
  RequestLine r;
  r.kind = RequestLine::Kind::Command;
  r.id_text = std::move(*id);
  r.cmd = cmd->get<std::string>();
  if (auto given = request.find("args"); given != request.end()) {
    if (auto refusal = argument_nesting_refusal(r.cmd, *given)) return refused(std::move(r.id_text), *refusal);
    r.args = std::move(*given);
  } else {
    r.args = json::object();
  }
  return r;
}

std::string reply_line(const std::string& id_text, bool ok, const ojson& value) {
  // A text that is not UTF-8 (a byte from a file or a motor) is written with replacement characters
  // instead of losing the reply.
  return "{\"id\":" + id_text + (ok ? ",\"ok\":" : ",\"err\":") +
         value.dump(-1, ' ', false, ojson::error_handler_t::replace) + "}";
}

bool serve_request_line(std::string_view line, const std::function<void(std::string)>& write,
                        const std::function<bool(Invocation)>& dispatch) {
  RequestLine request = read_request_line(line);
  switch (request.kind) {
    case RequestLine::Kind::Blank: return true;
    case RequestLine::Kind::Exit: return false;
    case RequestLine::Kind::Refused: write(reply_line(request.id_text, false, request.refusal)); return true;
    case RequestLine::Kind::Command: break;
  }
  std::string cmd = request.cmd;
  Invocation inv{cmd, std::move(request.args), Resolver([write, id = request.id_text](bool ok, const ojson& value) {
                   write(reply_line(id, ok, value));
                 })};
  if (!dispatch(std::move(inv))) write(reply_line(request.id_text, false, "unknown command: " + cmd));
  return true;
}

}  // namespace pelmora
