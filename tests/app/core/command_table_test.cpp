// The command table: the order the dispatcher compares names in, where each row runs, and the
// table-driven reader of tagged variants that the argument records use.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/core/command_table.hpp"
#include "app/core/variants.hpp"
#include "harness.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace core_command_table_test {

using namespace pelmora;
using namespace pelmora::testing;

TEST(CommandTable, RowsStandInTheDispatchTablesOrder) {
  TempDir tmp;
  RecordingShell shell(tmp.path);
  App app(shell);
  struct Row {
    const char* name;
    Answered answered;
  };
  using A = Answered;
  // The whole table of the page's 47 commands: by name length, then the order in which names of one
  // length are compared, across modules, each answered as it says. The back end has a row for every
  // one of them and for nothing else. program_run reads and binds a program of any length, so it runs
  // on the pool, its starts kept in the order they came.
  const Row table[] = {
      {"motor", A::TaskJob},           {"connect", A::TaskJob},          {"ble_scan", A::TaskJob},
      {"open_help", A::Inline},        {"use_motor", A::TaskJob},        {"radio_set", A::TaskJob},
      {"list_ports", A::Inline},       {"disconnect", A::TaskJob},       {"read_state", A::TaskJob},
      {"radio_read", A::TaskJob},      {"safety_set", A::TaskJob},       {"connect_ble", A::TaskJob},
      {"connections", A::Handler},     {"safety_read", A::TaskJob},      {"program_run", A::Task},
      {"select_motor", A::Inline},     {"taskset_list", A::TaskJob},     {"taskset_read", A::TaskJob},
      {"taskset_play", A::TaskJob},    {"taskset_test", A::TaskJob},     {"motor_reboot", A::TaskJob},
      {"program_stop", A::Inline},     {"ble_scan_stop", A::TaskJob},    {"set_interface", A::TaskJob},
      {"save_settings", A::TaskJob},   {"taskset_write", A::TaskJob},    {"taskset_erase", A::TaskJob},
      {"settings_read", A::TaskJob},   {"settings_save", A::TaskJob},    {"device_detail", A::TaskJob},
      {"own_color_set", A::TaskJob},   {"automation_set", A::TaskJob},   {"settings_apply", A::TaskJob},
      {"settings_reset", A::TaskJob},  {"firmware_check", A::Task},      {"automation_read", A::TaskJob},
      {"motor_model_set", A::TaskJob}, {"firmware_update", A::TaskJob},  {"program_file_read", A::Task},
      {"taskset_import_csv", A::TaskJob}, {"taskset_export_csv", A::TaskJob}, {"program_file_write", A::Task},
      {"resume_after_reboot", A::TaskJob}, {"enable_digital_input", A::TaskJob},
      {"position_offset_save", A::TaskJob}, {"taskset_export_python", A::TaskJob},
      {"firmware_update_cancel", A::TaskJob},
  };
  ASSERT_EQ(std::size(table), 47u);
  auto rows = app.commands.rows();
  // Both ways: a command of the table without a row, and a row of no command of the table, are named;
  // a row out of its place shows as a difference of the two lists.
  std::vector<std::string_view> expected, present;
  for (const auto& r : table) expected.push_back(r.name);
  for (const auto& row : rows) present.push_back(row.name);
  auto absent_from = [](const std::vector<std::string_view>& names, const std::vector<std::string_view>& in) {
    std::string out;
    for (auto name : names) {
      if (std::find(in.begin(), in.end(), name) != in.end()) continue;
      if (!out.empty()) out += ", ";
      out += name;
    }
    return out;
  };
  EXPECT_EQ(absent_from(expected, present), "") << "commands without a row";
  EXPECT_EQ(absent_from(present, expected), "") << "rows of no command of the table";
  ASSERT_EQ(present, expected);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].answered, table[i].answered) << rows[i].name;
  // The application core's own rows are all there; of them only save_settings rejects with a
  // command-error record.
  const char* core[] = {"motor", "connect", "ble_scan", "open_help", "use_motor", "list_ports", "disconnect",
                        "read_state", "connect_ble", "connections", "select_motor", "program_stop",
                        "ble_scan_stop", "set_interface", "save_settings"};
  for (const char* name : core) {
    auto row = std::find_if(rows.begin(), rows.end(), [&](const CommandRow& r) { return r.name == name; });
    ASSERT_NE(row, rows.end()) << name;
    EXPECT_EQ(row->rejection, std::string_view(name) == "save_settings" ? Rejection::CommandError : Rejection::Text)
        << name;
  }
  // The 27 commands that work on the selected motor take it when they are dispatched, and no other does.
  const std::vector<std::string_view> on_selected = {
      "motor", "radio_set", "read_state", "radio_read", "safety_set", "safety_read", "taskset_list",
      "taskset_read", "taskset_play", "taskset_test", "motor_reboot", "set_interface", "save_settings",
      "taskset_write", "taskset_erase", "settings_read", "settings_save", "device_detail", "own_color_set",
      "automation_set", "settings_apply", "settings_reset", "automation_read", "motor_model_set",
      "resume_after_reboot", "enable_digital_input", "position_offset_save"};
  ASSERT_EQ(on_selected.size(), 27u);
  std::vector<std::string_view> bound;
  for (const auto& row : rows)
    if (row.target == Target::SelectedMotor) bound.push_back(row.name);
  EXPECT_EQ(bound, on_selected);
}

TEST(CommandTable, ARowOfNoValidLengthOrAddedTwiceStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [](App&, const Invocation&) {};
  EXPECT_DEATH(CommandTable().add({"stop", body, Answered::Inline, Rejection::Text}), "no valid length");
  EXPECT_DEATH(CommandTable().add({"a_name_of_twenty_three_", body, Answered::Inline, Rejection::Text}),
               "no valid length");
  EXPECT_DEATH(
      {
        CommandTable t;
        t.add({"motor", body, Answered::TaskJob, Rejection::Text});
        t.add({"motor", body, Answered::Inline, Rejection::Text});
      },
      "added twice");
}

TEST(CommandTable, InlineRowsAnswerBeforeRunReturnsAndTasksRunOnThePool) {
  TempDir tmp;
  RecordingShell shell(tmp.path);
  App app(shell);
  for (Answered where : {Answered::Inline, Answered::Handler, Answered::Task, Answered::TaskJob}) {
    auto answered = std::make_shared<std::promise<std::thread::id>>();
    auto f = answered->get_future();
    Invocation inv{"probe", json::object(), Resolver([answered](bool, const ojson&) {
                     answered->set_value(std::this_thread::get_id());
                   })};
    app.run({"probe", [](App&, const Invocation& inv) { inv.resolver.resolve(nullptr); }, where, Rejection::Text}, inv);
    const bool now = where == Answered::Inline || where == Answered::Handler;
    if (now) {
      ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready) << int(where);
      EXPECT_EQ(f.get(), std::this_thread::get_id()) << int(where);
    } else {
      ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << int(where);
      EXPECT_NE(f.get(), std::this_thread::get_id()) << int(where);
    }
  }
}

// What must happen in the order commands came happens on the caller's thread, before a task's body
// is queued.
TEST(CommandTable, TheDispatchedStepRunsOnTheCallersThreadBeforeTheTaskIsQueued) {
  TempDir tmp;
  RecordingShell shell(tmp.path);
  App app(shell);
  static std::atomic<uint64_t> seen{0};
  static std::thread::id on;
  auto answered = std::make_shared<std::promise<uint64_t>>();
  auto f = answered->get_future();
  Invocation inv{"probe", json::object(), Resolver([answered](bool, const ojson& v) { answered->set_value(v.get<uint64_t>()); })};
  inv.sequence = 7;
  app.run({"probe", [](App&, const Invocation& i) { i.resolver.resolve(seen.load()); }, Answered::Task, Rejection::Text, Target::None,
           [](App&, Invocation& i) {
             on = std::this_thread::get_id();
             seen.store(i.sequence);
           }},
          inv);
  EXPECT_EQ(on, std::this_thread::get_id());
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), 7u) << "the body saw what the dispatched step did";
}

struct Shape {
  enum Kind { Dot, Circle, Box } kind = Dot;
  float r = 0;
  std::string label{};
  float w = 0, h = 0;
};
void read_circle(Shape& s, size_t field, const json& v) {
  if (field == 0) s.r = read::f32(v);
  if (field == 1) s.label = read::string(v);
}
void read_box(Shape& s, size_t field, const json& v) { (field == 0 ? s.w : s.h) = read::f32(v); }
const TaggedReader<Shape> read_shape("Shape", {
                                                  {"dot", Shape{Shape::Dot}},
                                                  {"circle", Shape{Shape::Circle}, {{"r"}, {"label", true}}, read_circle},
                                                  {"rectangleBox", Shape{Shape::Box}, {{"w"}, {"h"}}, read_box},
                                              });

TEST(TaggedReader, ReadsEachVariantAndNamesWhatWasWrong) {
  Shape c = read_shape(json::parse(R"({"type": "circle", "r": 2, "label": "x"})"));
  EXPECT_EQ(c.kind, Shape::Circle);
  EXPECT_EQ(c.r, 2.0f);
  EXPECT_EQ(c.label, "x");
  Shape b = read_shape(json::parse(R"({"h": 3, "type": "rectangleBox", "w": 4, "extra": true})"));
  EXPECT_EQ(b.kind, Shape::Box);
  EXPECT_EQ(b.w, 4.0f);
  EXPECT_EQ(b.h, 3.0f);
  EXPECT_EQ(read_shape(json::parse(R"({"type": "dot", "r": "ignored"})")).kind, Shape::Dot);

  const std::pair<const char*, const char*> failures[] = {
      {R"([1])", "invalid type: sequence, expected internally tagged enum Shape"},
      {R"({"r": 1})", "missing field `type`"},
      {R"({"type": 1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type": "Circle"})", "unknown variant `Circle`, expected one of `dot`, `circle`, `rectangleBox`"},
      {R"({"type": "circle"})", "missing field `r`"},
      {R"({"type": "circle", "r": 1, "label": 2})", "invalid type: integer `2`, expected a string"},
      {R"({"type": "rectangleBox", "w": "wide", "h": 1})", "invalid type: string \"wide\", expected f32"},
  };
  for (const auto& [text, message] : failures) {
    try {
      read_shape(json::parse(text));
      ADD_FAILURE() << text << " was read";
    } catch (const ArgError& e) {
      EXPECT_EQ(std::string(e.what()), message) << text;
    }
  }
  // The unit enumerations use the same names-and-message rule.
  const char* const states[] = {"off", "on"};
  EXPECT_EQ(read::unit_variant(json("on"), states), 1u);
}

}  // namespace core_command_table_test
