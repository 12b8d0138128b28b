#pragma once
// A listing of names held in memory, handed out in the order given.
#include <string>
#include <utility>
#include <vector>

#include "platform/dir_listing.hpp"

namespace tovrel::platform {

class NamesListing : public DirListing {
 public:
  explicit NamesListing(std::vector<std::string> names) : names_(std::move(names)) {}
  std::expected<std::optional<std::string>, int> next() override {
    if (next_ == names_.size()) return std::optional<std::string>{};
    return std::optional<std::string>{names_[next_++]};
  }

 private:
  std::vector<std::string> names_;
  std::size_t next_ = 0;
};

}  // namespace tovrel::platform
