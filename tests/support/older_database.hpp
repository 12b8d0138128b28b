#pragma once
// A user database as an older version of the program wrote it, and the bootstrap steps that
// open it as a start does, minus what needs a running program, failing the test on a wipe.
#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "database/bootstrap.hpp"

namespace tovrel::test {

// Every table of the schema before uploads kept their storage names and registration marks,
// with uploads in every status.
inline std::string older_database_sql() {
  std::ifstream in(std::filesystem::path(TOVREL_SOURCE_DIR) /
                   "tests/fixtures/database/uploads_before_marks.sql");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline database::BootstrapSteps keeping_bootstrap_steps() {
  database::BootstrapSteps steps = database::default_bootstrap_steps();
  steps.force_recover = nullptr;
  steps.run_maintenance = nullptr;
  steps.reset_database = [](const std::string&) -> std::expected<void, std::string> {
    ADD_FAILURE() << "the database was wiped";
    return {};
  };
  return steps;
}

}  // namespace tovrel::test
