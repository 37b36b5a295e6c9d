#include "app/program/files.hpp"

#include "app/core/args.hpp"
#include "app/core/files.hpp"

namespace pelmora {

namespace {

const char* const kReadFailed = "ファイルを開けませんでした（";
const char* const kWriteFailed = "ファイルに保存できませんでした（";

}  // namespace

void program_file_read_command(App&, const Invocation& inv) {
  std::string path = arg(inv, "path", read::string);
  auto text = read_utf8_file(path);
  if (!text) return inv.resolver.reject(kReadFailed + text.error() + "）");
  inv.resolver.resolve(*text);
}

void program_file_write_command(App&, const Invocation& inv) {
  // Both arguments are read before the file is touched: a missing text leaves the file as it was.
  std::string path = arg(inv, "path", read::string);
  std::string text = arg(inv, "text", read::string);
  if (auto saved = write_file_replacing(path, text); !saved)
    return inv.resolver.reject(kWriteFailed + saved.error() + "）");
  inv.resolver.resolve(nullptr);
}

}  // namespace pelmora
