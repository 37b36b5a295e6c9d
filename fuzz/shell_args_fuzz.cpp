// Fuzz target: the argument records of the window's own services (shell.open_file, shell.save_file,
// shell.message), which the page sends and the window reads before it opens any dialog. Any JSON is
// read or refused with the command layer's argument text; nothing the page sends can end the window.
// What a save dialog would answer for the record's default name keeps that name as its beginning.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/core/args.hpp"
#include "app/shell/embedded.hpp"
#include "app/shell/services.hpp"

namespace {

template <class Read>
void read_or_refuse(Read read, const pelmora::Invocation& inv) {
  try {
    read(inv);
  } catch (const pelmora::InvalidArgs& e) {
    if (e.text.find(inv.cmd) == std::string::npos) std::abort();  // the text names the command
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelmora;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json args = json::parse(text, nullptr, false);
  if (args.is_discarded() || argument_nesting_refusal("shell", args)) return 0;  // the window refuses these first
  const Resolver nobody([](bool, const ojson&) {});
  for (const char* cmd : {"shell.open_file", "shell.save_file"}) {
    const Invocation inv{cmd, args, nobody};
    read_or_refuse(
        [](const Invocation& i) {
          const shell::FileDialogRequest r = shell::read_file_dialog_request(i);
          const std::string ext = r.extensions.empty() ? std::string() : r.extensions.front();
          if (shell::with_filter_extension(r.default_name, ext).rfind(r.default_name, 0) != 0) std::abort();
        },
        inv);
  }
  read_or_refuse([](const Invocation& i) { (void)shell::read_message_request(i); }, Invocation{"shell.message", args, nobody});
  return 0;
}
