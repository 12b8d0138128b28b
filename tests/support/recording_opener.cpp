// Linked with the in-memory credential store: every test process starts with a recording opener,
// so no test hands an address or folder to the desktop.
#include <memory>

#include "platform/opener.hpp"
#include "support/platform/recording_opener.hpp"

namespace {

const bool kOpenerInstalled = [] {
  tovrel::platform::set_opener(std::make_shared<tovrel::platform::RecordingOpener>());
  return true;
}();

}  // namespace
