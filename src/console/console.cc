// The output sink, error lines and the banner.
#include "console/console.h"

#include "platform/io.h"
#include "platform/signals.h"

namespace ostrel {
namespace {

// A standard output that can no longer be written (its reader went away) ends the program
// as SIGTERM does: the work in progress is saved first.
void writeStdout(std::string_view text) {
  if (!platform::writeAll(platform::kStdout, text)) platform::requestEnd();
}

Sink& currentSink() {
  static Sink sink = writeStdout;
  return sink;
}

constexpr std::string_view kBannerArt =
    "  ___  ____ _____ ____  _____ _\n"
    " / _ \\/ ___|_   _|  _ \\| ____| |\n"
    "| | | \\___ \\ | | | |_) |  _| | |\n"
    "| |_| |___) || | |  _ <| |___| |___\n"
    " \\___/|____/ |_| |_| \\_\\_____|_____|\n";

}  // namespace

Sink setSink(Sink sink) {
  Sink previous = std::move(currentSink());
  currentSink() = std::move(sink);
  return previous;
}

void out(std::string_view text) { currentSink()(text); }

std::string errorLine(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 32);
  line.append(color::kRed).append(color::kBold).append("error: ").append(color::kReset);
  line.append(color::kRed).append(message).append(color::kReset).push_back('\n');
  return line;
}

void printBanner() {
  std::string banner;
  banner.append(color::kCyan).append(color::kBold).push_back('\n');
  banner.append(kBannerArt);
  banner.append(color::kReset).push_back('\n');
  banner.append(color::kDim)
      .append("  Ostrel Code - AI coding in your terminal. Type /help for commands.")
      .append(color::kReset)
      .append("\n\n");
  out(banner);
}

}  // namespace ostrel
