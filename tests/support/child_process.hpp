/*
 * Spawns the program in the constructor and keeps its pid, which the other methods act on.
 * wait_exit polls for the end and records in reaped_ that the status was collected, which tells
 * the destructor there is nothing left to kill or wait for. Output goes to a file and not a pipe,
 * so a child that writes a lot never stalls on a reader and can be read while it runs.
 */
#pragma once
// A program started by a test: its own environment additions, standard output and error into
// one file, ended with SIGKILL when the test lets go of it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tovrel::test {

class ChildProcess {
 public:
  ChildProcess(std::string program, std::vector<std::string> args,
               std::map<std::string, std::string> env, std::filesystem::path output)
      : output_(std::move(output)) {
    std::vector<std::string> env_text;
    // Inherited variables that env also names are left out, so that no name appears twice with two
    // values.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (!env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    // The arrays only point into args and env_text, so neither may change before the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // Comes after the open: descriptor 2 copies the file now behind 1, and both share one write
    // position.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The exit status (128 + signal when killed), or -1 when it did not end within the wait.
  int wait_exit(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once collected, the pid may be given to another process, so the destructor must not
        // signal it. A child ended by SIGKILL answers 128 + 9 = 137.
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

  void signal(int sig) const { ::kill(pid_, sig); }

  // Everything it wrote so far.
  std::string output() const {
    std::ifstream in(output_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace tovrel::test
