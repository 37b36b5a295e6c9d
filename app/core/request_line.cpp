#include "app/core/request_line.hpp"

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
std::optional<std::string> id_text_of(const json& request, std::string_view line) {
  auto id = request.find("id");
  if (id == request.end()) return "null";
  if (id->is_string() || id->is_number_integer()) return id->dump();
  if (!id->is_number_float()) return std::nullopt;
  // A double may be an integer beyond 64 bits or a decimal with more digits than a double keeps: the
  // reply carries the number exactly as the request wrote it.
  IdNumberText finder;
  json::sax_parse(line, &finder);
  return finder.text ? *finder.text : id->dump();
}

// Why a line that did not parse failed, when the reason is a number beyond the range of a double:
// JSON allows 1e400, but the parsed record cannot hold it. Walks the line as events up to that
// number, noting the request's id and command as far as they came before it and the key whose value
// it was, so that the refusal reads like the argument readers' own refusal of a number too large.
class NumberOverflow final : public nlohmann::json_sax<json> {
 public:
  std::optional<std::string> id_text, cmd, field, number;

  bool null() override { return value("null"); }
  bool boolean(bool b) override { return value(b ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return value(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& s) override { return value(s); }
  bool string(string_t& s) override {
    if (at_top_key("cmd")) cmd = s;
    return value(json(s).dump());
  }
  bool binary(binary_t&) override { return value(""); }
  bool start_object(std::size_t) override {
    value("");
    levels_.push_back({true, {}});
    return true;
  }
  bool key(string_t& k) override {
    levels_.back().key = k;
    return true;
  }
  bool end_object() override {
    levels_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    value("");
    levels_.push_back({false, {}});
    return true;
  }
  bool end_array() override {
    levels_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string& token, const json::exception& e) override {
    if (e.id != 406) return false;  // nlohmann's "number overflow"
    number = token;
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it)
      if (it->object) {
        field = it->key;
        break;
      }
    return false;
  }

 private:
  struct Level {
    bool object;
    std::string key;  // the key of the value being read, in an object
  };
  bool at_top_key(const char* k) const { return levels_.size() == 1 && levels_[0].key == k; }
  bool value(const std::string& text) {
    if (at_top_key("id") && !text.empty() && text != "null" && text != "true" && text != "false") id_text = text;
    return true;
  }
  std::vector<Level> levels_;
};

RequestLine refused(std::string id_text, std::string text) {
  RequestLine r;
  r.kind = RequestLine::Kind::Refused;
  r.id_text = std::move(id_text);
  r.refusal = std::move(text);
  return r;
}

}  // namespace

RequestLine read_request_line(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return {};
  // The parser takes a NUL byte for the end of its input, so a request followed by one and anything
  // else would be run as if the rest were not there. A NUL is no part of any JSON text.
  if (line.find('\0') != std::string_view::npos) return refused("null", "invalid request: not a JSON object");
  json request = json::parse(line, nullptr, false);
  if (request.is_discarded()) {
    NumberOverflow overflow;
    json::sax_parse(line, &overflow);
    if (overflow.number) {
      const std::string what = overflow.cmd ? "invalid args for command `" + *overflow.cmd + "`: " : "invalid request: ";
      return refused(overflow.id_text.value_or("null"),
                     what + "invalid value: floating point `" + *overflow.number + "`, expected a finite f32" +
                         (overflow.field ? " in field `" + *overflow.field + "`" : ""));
    }
  }
  if (request.is_discarded() || !request.is_object()) return refused("null", "invalid request: not a JSON object");
  if (auto ctl = request.find("ctl"); ctl != request.end()) {
    if (ctl->is_string() && ctl->get_ref<const std::string&>() == "exit") {
      RequestLine exit;
      exit.kind = RequestLine::Kind::Exit;
      return exit;
    }
    return refused("null", "invalid request: unknown ctl");
  }
  std::optional<std::string> id = id_text_of(request, line);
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
