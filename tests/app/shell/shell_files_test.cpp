// What the window serves and how its save dialog completes a file name.
#include <gtest/gtest.h>

#include "app/shell/embedded.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace shell_shell_files_test {

using namespace pelmora::shell;

TEST(WindowFiles, ContentTypesTheEngineAccepts) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},         {"/assets/index.js", "text/javascript"},
      {"/assets/index.css", "text/css"},    {"/pelmora-logo.svg", "image/svg+xml"},
      {"/x.woff2", "font/woff2"},           {"/unknown.bin", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_STREQ(mime_type(path), type) << path;
}

TEST(WindowFiles, SaveDialogAddsTheFiltersExtensionOnlyWhenNoneWasTyped) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/home/u/tasks", "csv", "/home/u/tasks.csv"},
      {"/home/u/tasks.csv", "csv", "/home/u/tasks.csv"},
      {"/home/u/tasks.txt", "csv", "/home/u/tasks.txt"},
      {"/home/u.d/tasks", "py", "/home/u.d/tasks.py"},
      {"/home/u/.hidden", "csv", "/home/u/.hidden.csv"},
      {"/home/u/tasks", "", "/home/u/tasks"},
  };
  for (const auto& [path, ext, expected] : cases) EXPECT_EQ(with_filter_extension(path, ext), expected) << path;
}

}  // namespace shell_shell_files_test
