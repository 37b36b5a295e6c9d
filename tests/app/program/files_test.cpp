// How failed file operations are described: the system's English text and its error number, the
// same whatever the locale.
#include <gtest/gtest.h>

#include <cerrno>

#include "app/program/files.hpp"

using namespace pelmora;

TEST(FileErrorText, IsTheSystemsEnglishTextWithItsNumber) {
  const std::pair<int, const char*> cases[] = {
      {ENOENT, "No such file or directory (os error 2)"},
      {EACCES, "Permission denied (os error 13)"},
      {EISDIR, "Is a directory (os error 21)"},
      {EFBIG, "File too large (os error 27)"},
      {ENOSPC, "No space left on device (os error 28)"},
  };
  for (const auto& [number, text] : cases) EXPECT_EQ(file_error_text(number), text);
  EXPECT_EQ(std::string(kInvalidUtf8Text), "stream did not contain valid UTF-8");
}
