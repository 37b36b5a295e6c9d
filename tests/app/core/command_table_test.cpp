// The command table: the order the dispatcher compares names in, where each row runs, and the
// table-driven reader of tagged variants that the argument records use.
#include <gtest/gtest.h>

#include <thread>

#include "app/core/command_table.hpp"
#include "app/core/variants.hpp"
#include "harness.hpp"

using namespace pelmora;
using namespace pelmora::testing;

TEST(CommandTable, RowsStandInTheDispatchTablesOrder) {
  TempDir tmp;
  RecordingShell shell(tmp.path);
  App app(shell);
  struct Row {
    const char* name;
    Answered answered;
    Rejection rejection;
  };
  using A = Answered;
  using R = Rejection;
  // By name length, then the order in which names of one length are compared, across modules.
  const Row expected[] = {
      {"motor", A::TaskJob, R::Text},          {"connect", A::TaskJob, R::Text},
      {"ble_scan", A::TaskJob, R::Text},       {"open_help", A::Inline, R::Text},
      {"use_motor", A::TaskJob, R::Text},      {"list_ports", A::Inline, R::Text},
      {"disconnect", A::TaskJob, R::Text},     {"read_state", A::TaskJob, R::Text},
      {"connect_ble", A::TaskJob, R::Text},    {"connections", A::Handler, R::Text},
      {"select_motor", A::Inline, R::Text},    {"program_stop", A::Inline, R::Text},
      {"ble_scan_stop", A::TaskJob, R::Text},  {"set_interface", A::TaskJob, R::Text},
      {"save_settings", A::TaskJob, R::CommandError},
  };
  auto rows = app.commands.rows();
  ASSERT_EQ(rows.size(), std::size(expected));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].name, expected[i].name) << i;
    EXPECT_EQ(rows[i].answered, expected[i].answered) << expected[i].name;
    EXPECT_EQ(rows[i].rejection, expected[i].rejection) << expected[i].name;
  }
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

namespace {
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
}  // namespace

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
