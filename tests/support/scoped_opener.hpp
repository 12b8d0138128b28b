#pragma once
// A fresh recording opener in the process-wide slot for one test, the previous one put back at
// the end of the scope.
#include <memory>

#include "platform/opener.hpp"
#include "support/platform/recording_opener.hpp"

namespace tovrel::test {

class ScopedOpener {
 public:
  ScopedOpener() : previous_(platform::set_opener(opener_)) {}
  ~ScopedOpener() { platform::set_opener(previous_); }
  ScopedOpener(const ScopedOpener&) = delete;
  ScopedOpener& operator=(const ScopedOpener&) = delete;
  platform::RecordingOpener* operator->() const { return opener_.get(); }

 private:
  std::shared_ptr<platform::RecordingOpener> opener_ =
      std::make_shared<platform::RecordingOpener>();
  std::shared_ptr<platform::Opener> previous_;
};

}  // namespace tovrel::test
