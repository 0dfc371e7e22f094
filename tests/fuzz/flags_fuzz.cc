// The command line, with the flags the subcommands register.
#include "base/flags.h"
#include "fuzz_support.h"

using namespace qb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Arguments separated by NUL bytes, as the system hands them over.
  std::vector<std::string> args;
  // The loop below cuts this at each NUL, so "a\0\0b" gives "a", "" and "b", while a trailing NUL
  // adds no empty argument.
  std::string_view text = fuzz::AsText(data, size);
  while (!text.empty()) {
    size_t end = text.find('\0');
    args.emplace_back(text.substr(0, end));
    // Without a further NUL, end is npos and the rest has just been taken; end + 1 would wrap to 0
    // and repeat the same text forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  base::FlagSet fs("run");
  fs.SetOutput([](std::string_view) {});
  fs.String("config", "/home/user/.config/quillbridge/agent.json", "path to the agent config file");
  fs.String("token", "", "single-use enrollment token (qbe_...)");
  fs.String("server", "https://api.quillbridge.io", "Quillbridge API base URL");
  fs.String("update-url", "", "release sidecar\nchecked for updates");
  fs.Bool("autostart", false, "launched at login");
  fs.Bool("v", true, "verbose");
  if (fs.Parse(args) == base::FlagSet::Outcome::kOk) {
    // Positional arguments are what parsing leaves over, so there can never be more than went in.
    if (fs.Args().size() > args.size()) __builtin_trap();
    (void)fs.IsSet("config");
  }
  return 0;
}
