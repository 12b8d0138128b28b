/*
 * Keeps finished easy handles for reuse, so a later request to the same origin can travel over a
 * connection that is still open. A caller takes a handle, runs its transfer with no pool lock
 * held, then gives it back under the same origin string. One mutex guards the pool; a separate set
 * serves libcurl's share callbacks.
 */
#pragma once
// The shared state of a Client: its libcurl share and the idle easy handles by origin. Only
// client.cpp and the tests' support (tests/support/http) reach it.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http/client.hpp"

namespace tovrel::http {

struct Client::Impl {
  using Clock = std::chrono::steady_clock;

  explicit Impl(ClientSettings s) : settings(std::move(s)) {}

  // Handles go first: a reset leaves a handle attached to its share, and libcurl refuses to free a
  // share still in use.
  ~Impl() {
    for (auto& [origin, handles] : idle) {
      for (auto& h : handles) curl_easy_cleanup(h.handle);
    }
    if (share != nullptr) curl_share_cleanup(share);
  }

  struct Idle {
    CURL* handle;
    Clock::time_point since;
  };

  // Returns null when libcurl cannot create a handle. Expired handles are collected under the lock
  // but closed after it, since closing a connection can be slow.
  CURL* take(const std::string& origin) {
    std::vector<CURL*> stale;
    CURL* found = nullptr;
    {
      std::lock_guard lock(mutex);
      auto it = idle.find(origin);
      if (it != idle.end()) {
        const auto now = Clock::now();
        auto& handles = it->second;
        while (!handles.empty()) {
          Idle last = handles.back();
          handles.pop_back();
          // With an idle_age of 90 s, a handle returned 89 s ago is reused; at exactly 90 s it is
          // closed.
          if (now - last.since < settings.idle_age) {
            found = last.handle;
            break;
          }
          stale.push_back(last.handle);
        }
        // Older entries sit below the freshest; drop those past the age as well.
        const auto keep = std::partition(handles.begin(), handles.end(), [&](const Idle& h) {
          return now - h.since < settings.idle_age;
        });
        for (auto p = keep; p != handles.end(); ++p) stale.push_back(p->handle);
        handles.erase(keep, handles.end());
      }
    }
    for (CURL* h : stale) curl_easy_cleanup(h);
    if (found != nullptr) return found;
    CURL* fresh = curl_easy_init();
    if (fresh != nullptr) created.fetch_add(1, std::memory_order_relaxed);
    return fresh;
  }

  void give_back(const std::string& origin, CURL* handle) {
    // Clears the last request's options, including pointers into its data, before another thread
    // can take the handle.
    curl_easy_reset(handle);
    {
      std::lock_guard lock(mutex);
      auto& handles = idle[origin];
      // A handle with an empty origin, or one over the limit, is closed below.
      if (!origin.empty() && handles.size() < settings.idle_per_origin) {
        handles.push_back({handle, Clock::now()});
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

  static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->mutex_for(data).lock();
  }
  static void unlock_share(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->mutex_for(data).unlock();
  }
  std::mutex& mutex_for(curl_lock_data data) {
    const auto index = static_cast<std::size_t>(data);
    // An index past the array shares mutex 0, so lock and unlock still pair up.
    return share_mutexes[index < share_mutexes.size() ? index : 0];
  }

  ClientSettings settings;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_mutexes;
  std::mutex mutex;
  std::map<std::string, std::vector<Idle>> idle;
  std::atomic<std::uint64_t> created{0};
};

}  // namespace tovrel::http
