#pragma once
// The fixture build of the interface as it lies on disk, for comparing with what was embedded.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace tovrel::test {

inline std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// Key ("/" + path inside dist) to bytes.
inline std::map<std::string, std::string, std::less<>> fixture_files() {
  std::map<std::string, std::string, std::less<>> files;
  const std::filesystem::path dist = TOVREL_FIXTURE_DIST;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dist)) {
    if (e.is_regular_file())
      files["/" + e.path().lexically_relative(dist).generic_string()] = read_bytes(e.path());
  }
  return files;
}

}  // namespace tovrel::test
