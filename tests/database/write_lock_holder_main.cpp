// Another process on a user database: takes its write lock, says "held" and keeps the lock
// until it is killed.
#include <chrono>
#include <cstdio>
#include <thread>

#include "database/sqlite.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto conn = tovrel::database::Connection::open(argv[1]);
  if (!conn ||
      !conn->execute_batch("BEGIN IMMEDIATE; CREATE TABLE IF NOT EXISTS other_process (x);")) {
    std::puts("failed");
    return 1;
  }
  std::puts("held");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
