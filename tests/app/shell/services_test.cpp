// The arguments of the window's own services: every shape the page could send is read or refused with
// the command layer's text, never thrown past the window.
#include <gtest/gtest.h>

#include "app/core/args.hpp"
#include "app/shell/services.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace shell_services_test {

using namespace pelmora;
using namespace pelmora::shell;

// Builds an Invocation from a command name, the parsed argument text and a Resolver whose callback
// ignores both of its arguments, so the readers can run with no page to answer. json::parse throws
// on malformed text, and every argument text here is well-formed JSON.
Invocation invocation(const char* cmd, const char* args) {
  return {cmd, json::parse(args), Resolver([](bool, const ojson&) {})};
}

// Runs one reader and returns the text of the InvalidArgs it throws, or "read" when the reader
// accepts. That way a case that should have been refused fails with a visible value instead of
// passing. Any other exception type leaves the function and fails the test.
template <class Read>
std::string refusal(Read read, const char* cmd, const char* args) {
  try {
    // Only whether the reader throws matters, so its result is dropped.
    read(invocation(cmd, args));
  } catch (const InvalidArgs& e) {
    return e.text;
  }
  return "read";
}

TEST(ShellServices, ReadsWhatThePageSends) {
  // The page's camelCase keys (filterName, defaultName) land in the snake_case fields, and the
  // UTF-8 title comes through byte for byte.
  auto save = read_file_dialog_request(invocation(
      "shell.save_file", R"({"title":"保存","filterName":"CSV","extensions":["csv","txt"],"defaultName":"steps.csv"})"));
  EXPECT_EQ(save.title, "保存");
  EXPECT_EQ(save.filter_name, "CSV");
  EXPECT_EQ(save.extensions, (std::vector<std::string>{"csv", "txt"}));
  EXPECT_EQ(save.default_name, "steps.csv");
  // An empty object is accepted. The title falls back to an empty string and the extensions to an
  // empty list, so no field of the dialog request is required.
  auto open = read_file_dialog_request(invocation("shell.open_file", "{}"));
  EXPECT_EQ(open.title, "");
  EXPECT_TRUE(open.extensions.empty());
  auto message = read_message_request(invocation("shell.message", R"({"message":"消しますか？","kind":"warning","buttons":["はい","いいえ"]})"));
  EXPECT_EQ(message.kind, "warning");
  EXPECT_EQ(message.buttons, (std::vector<std::string>{"はい", "いいえ"}));
  // With no kind given, the message kind falls back to "info".
  EXPECT_EQ(read_message_request(invocation("shell.message", "{}")).kind, "info");
}

TEST(ShellServices, OtherShapesAreArgumentErrors) {
  // Each tuple holds a command, an argument text and the expected refusal. One reader serves both
  // file commands, and the command name only shows up in the text. A bad value under a key names
  // that key in backquotes, while a top level that is not an object (the "[]" case) names no
  // field.
  const std::tuple<const char*, const char*, const char*> files[] = {
      {"shell.open_file", R"({"title":5})",
       "invalid args `title` for command `shell.open_file`: invalid type: integer `5`, expected a string"},
      {"shell.open_file", "[]", "invalid args for command `shell.open_file`: invalid type: sequence, expected a map"},
      {"shell.save_file", R"({"defaultName":null})",
       "invalid args `defaultName` for command `shell.save_file`: invalid type: null, expected a string"},
      {"shell.save_file", R"({"extensions":"csv"})",
       "invalid args `extensions` for command `shell.save_file`: invalid type: string \"csv\", expected a sequence"},
      {"shell.save_file", R"({"extensions":["csv",1]})",
       "invalid args `extensions` for command `shell.save_file`: invalid type: integer `1`, expected a string"},
  };
  // Streaming the args on failure shows which case differed.
  for (const auto& [cmd, args, text] : files) EXPECT_EQ(refusal(read_file_dialog_request, cmd, args), text) << args;
  // The message reader is refused in three shapes: a top level that is not a map, a null inside
  // the buttons array and a map where the kind string belongs.
  const std::pair<const char*, const char*> messages[] = {
      {"7", "invalid args for command `shell.message`: invalid type: integer `7`, expected a map"},
      {R"({"buttons":[null]})", "invalid args `buttons` for command `shell.message`: invalid type: null, expected a string"},
      {R"({"kind":{}})", "invalid args `kind` for command `shell.message`: invalid type: map, expected a string"},
  };
  for (const auto& [args, text] : messages) EXPECT_EQ(refusal(read_message_request, "shell.message", args), text) << args;
}

}  // namespace shell_services_test
