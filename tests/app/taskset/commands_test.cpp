// The task-set file commands through the dispatcher: arguments, answers and rejections.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../harness.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace taskset_commands_test {

using namespace pelmora;
using namespace pelmora::testing;
namespace fs = std::filesystem;

// Each test gets a fresh directory from mkdtemp, removed with its contents afterwards. The App
// reads the shell member, which is declared first so it exists when app is constructed. The
// RecordingShell is given std::nullopt instead of a directory.
class TasksetCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing X's in place, so the template must be a writable array and not
    // a string literal.
    char name[] = "/tmp/pelmora-taskset-XXXXXX";
    dir_ = ::mkdtemp(name);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before the next line reads it.
  void put(const std::string& name, const std::string& bytes) const { std::ofstream(dir_ / name, std::ios::binary) << bytes; }
  std::string get(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  RecordingShell shell{std::nullopt};
  App app{shell};
};

TEST_F(TasksetCommands, ExportThenImportGivesTheStepsBack) {
  json steps = json::parse(R"([{"type":"memo","text":"x"},{"type":"speed","rpm":10},{"type":"run","forward":true}])");
  Answer exported = call(app, "taskset_export_csv", {{"path", path("a.csv")}, {"steps", steps}, {"settingsRows", {"設定,1"}}});
  EXPECT_TRUE(exported.ok) << exported.value.dump();
  // A successful export answers null.
  EXPECT_EQ(exported.value, nullptr);
  Answer imported = call(app, "taskset_import_csv", {{"path", path("a.csv")}});
  EXPECT_TRUE(imported.ok);
  // The steps come back in their normalized form: rpm as the float 10.0 and the run step with an
  // explicit null led. The settings row is unchanged and nothing is skipped.
  EXPECT_EQ(imported.value.dump(),
            R"({"steps":[{"type":"memo","text":"x"},{"type":"speed","rpm":10.0},{"type":"run","forward":true,"led":null}],)"
            R"("settingsRows":["設定,1"],"skipped":[]})");
}

TEST_F(TasksetCommands, RejectionsAreCommandErrorRecordsOrArgumentTexts) {
  put("junk.csv", "hello\r\nworld\r\n");
  // A BOM and the "No." header with nothing after it reads successfully with all three lists
  // empty, unlike junk.csv, which has no task at all.
  put("header.csv", "\xEF\xBB\xBFNo., x\r\n");
  struct Case {
    const char* cmd;
    json args;
    bool ok;
    const char* value;
  };
  // Failures take two shapes. File and content problems come back as message-and-code records,
  // while argument problems come back as the plain string that names the field. The path
  // "no/dir.csv" fails because its parent directory does not exist.
  const Case cases[] = {
      {"taskset_import_csv", {{"path", path("junk.csv")}}, false,
       R"({"message":"Pelmora のタスクの CSV ではないようです（読み込めるタスクがありません）","code":null})"},
      {"taskset_import_csv", {{"path", path("header.csv")}}, true, R"({"steps":[],"settingsRows":[],"skipped":[]})"},
      {"taskset_import_csv", {{"path", path("none.csv")}}, false,
       R"({"message":"ファイルを開けませんでした（No such file or directory (os error 2)）","code":null})"},
      {"taskset_import_csv", json::object(), false, R"("invalid args `path` for command `taskset_import_csv`: missing field `path`")"},
      {"taskset_export_csv", {{"path", path("no/dir.csv")}, {"steps", json::array()}, {"settingsRows", json::array()}}, false,
       R"({"message":"ファイルに保存できませんでした（No such file or directory (os error 2)）。ほかのアプリで開いていないか確認してください","code":null})"},
      {"taskset_export_csv", {{"path", path("x.csv")}, {"steps", json::array()}, {"settingsRows", {1}}}, false,
       R"("invalid args `settingsRows` for command `taskset_export_csv`: invalid type: integer `1`, expected a string")"},
      {"taskset_export_csv", {{"path", path("x.csv")}, {"steps", json::array()}}, false,
       R"("invalid args `settingsRows` for command `taskset_export_csv`: missing field `settingsRows`")"},
      {"taskset_export_python", {{"path", path("x.py")}, {"steps", json::array()}, {"name", ""}, {"port", "p"}, {"record", 65536}},
       false, R"("invalid args `record` for command `taskset_export_python`: invalid value: integer `65536`, expected u16")"},
      {"taskset_export_python", {{"path", path("x.py")}, {"steps", json::array()}, {"name", 1}, {"port", "p"}}, false,
       R"("invalid args `name` for command `taskset_export_python`: invalid type: integer `1`, expected a string")"},
  };
  for (const auto& c : cases) {
    Answer a = call(app, c.cmd, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.cmd << " " << c.args.dump();
    EXPECT_EQ(a.value.dump(), c.value) << c.cmd << " " << c.args.dump();
  }
  // Argument errors are raised before anything is written, so neither target file was created.
  EXPECT_FALSE(fs::exists(path("x.csv")));
  EXPECT_FALSE(fs::exists(path("x.py")));
}

TEST_F(TasksetCommands, PythonExportWithAndWithoutASlot) {
  json base = {{"steps", json::parse(R"([{"type":"wait","ms":500}])")}, {"name", "n"}, {"port", "/dev/ttyACM0"}};
  json with_slot = base, absent = base, null_slot = base;
  with_slot["path"] = path("slot.py");
  with_slot["record"] = 5;
  absent["path"] = path("absent.py");
  null_slot["path"] = path("null.py");
  null_slot["record"] = nullptr;
  // The three arguments differ only in record: 5, missing, and null.
  for (const json& args : {with_slot, absent, null_slot}) EXPECT_TRUE(call(app, "taskset_export_python", args).ok);
  EXPECT_NE(get("slot.py").find("dev.erase_taskset(5)\n"), std::string::npos);
  // A missing record and a null record write the same script, and neither contains an erase call.
  EXPECT_EQ(get("absent.py"), get("null.py"));
  EXPECT_EQ(get("absent.py").find("erase_taskset"), std::string::npos);
}

}  // namespace taskset_commands_test
