/*
 * Parses the DSN and delivers report envelopes over HTTP from a background thread. Sender::enqueue
 * puts an envelope into a bounded queue; run takes them one at a time, asks the item's gate, posts
 * through the Transport and pauses after a 429. Sender and thread share a State object whose mutex
 * guards the queue and the delivery status. Stopping goes through one stop source that ends waits
 * and aborts a running transfer. A failed envelope is not queued again.
 */
#include "observability/transport.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/curl_global.hpp"

namespace tovrel::observability {

namespace {

constexpr std::string_view kClientName = "tovrel-uploader-report/2.6.2";

// An empty text is not a number, which also rejects an empty port or project id in parse_dsn.
bool all_digits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string Dsn::envelope_url() const {
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, path, project_id);
}

std::string Dsn::auth_header() const {
  return fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", kClientName,
                     public_key);
}

// Splits the text from left to right and returns the first problem found as an error text. Each
// part is cut off before the next is searched, so the order of the steps matters.
std::expected<Dsn, std::string> parse_dsn(const std::string& text) {
  Dsn dsn;
  dsn.original = text;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return std::unexpected("esquema ausente");
  dsn.scheme = text.substr(0, scheme_end);
  if (dsn.scheme != "http" && dsn.scheme != "https") {
    return std::unexpected("esquema não suportado: " + dsn.scheme);
  }
  std::string rest = text.substr(scheme_end + 3);
  // The query and fragment go first, so an "@" or "/" inside them cannot be taken for a separator.
  if (const auto cut = rest.find_first_of("?#"); cut != std::string::npos) rest.resize(cut);
  const auto at = rest.find('@');
  if (at == std::string::npos) return std::unexpected("chave pública ausente");
  std::string userinfo = rest.substr(0, at);
  // Only the part before the colon is the public key; a secret after it is discarded.
  if (const auto colon = userinfo.find(':'); colon != std::string::npos) userinfo.resize(colon);
  if (userinfo.empty()) return std::unexpected("chave pública ausente");
  dsn.public_key = userinfo;
  std::string hostpath = rest.substr(at + 1);
  const auto slash = hostpath.find('/');
  if (slash == std::string::npos) return std::unexpected("projeto ausente");
  dsn.host = hostpath.substr(0, slash);
  if (dsn.host.empty() || dsn.host.front() == ':') return std::unexpected("host ausente");
  // A host with "]" is a bracketed IPv6 address whose own colons are not port separators, so the
  // port check is skipped for it.
  if (const auto colon = dsn.host.rfind(':');
      colon != std::string::npos && dsn.host.find(']') == std::string::npos) {
    if (!all_digits(std::string_view(dsn.host).substr(colon + 1))) {
      return std::unexpected("porta inválida");
    }
  }
  std::string path = hostpath.substr(slash);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto last = path.rfind('/');
  dsn.project_id = path.substr(last + 1);
  dsn.path = path.substr(0, last);
  if (!all_digits(dsn.project_id)) return std::unexpected("projeto inválido");
  // These parts go into the request URL and the auth header, where a space or line break would
  // corrupt the request.
  for (const char c : dsn.public_key + dsn.host + dsn.path) {
    if (std::isspace(static_cast<unsigned char>(c)) ||
        std::iscntrl(static_cast<unsigned char>(c))) {
      return std::unexpected("caractere inválido");
    }
  }
  return dsn;
}

// Accepts both forms of Retry-After, a number of seconds or an HTTP date. The result lies between
// zero and kMaxRetryAfter; text that is neither form gives nothing.
std::optional<std::chrono::seconds> parse_retry_after(const std::string& value,
                                                      std::chrono::system_clock::time_point now) {
  const std::string v = trim_ascii(value);
  if (all_digits(v)) {
    std::uint64_t n = 0;
    const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // A number too large for 64 bits is still a valid request for a long pause, so it is capped,
    // not rejected.
    if (ec == std::errc::result_out_of_range) return kMaxRetryAfter;
    if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
    // Capping before the cast keeps the value within the signed range.
    if (n >= static_cast<std::uint64_t>(kMaxRetryAfter.count())) return kMaxRetryAfter;
    return std::chrono::seconds(static_cast<std::int64_t>(n));
  }
  const time_t when = curl_getdate(v.c_str(), nullptr);
  if (when < 0) return std::nullopt;
  const auto delta = std::chrono::system_clock::from_time_t(when) - now;
  // Rounds up so that the pause does not end before the given date: 1.2 s becomes 2 s. A date
  // already past gives zero.
  return std::clamp(std::chrono::ceil<std::chrono::seconds>(delta), std::chrono::seconds(0),
                    kMaxRetryAfter);
}

namespace {

// Posts with a fresh easy handle per request. The share handle carries connections and DNS results
// from one request to the next; if it cannot be created, requests still work without that reuse.
class CurlTransport : public Transport {
 public:
  explicit CurlTransport(std::chrono::milliseconds timeout) : timeout_(timeout) {
    platform::ensure_curl_initialized();
    share_ = curl_share_init();
    if (share_ != nullptr) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
  }
  // The mutexes are destroyed after this body, so they still exist when the cleanup calls the lock
  // callbacks.
  ~CurlTransport() override {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  // The share handle holds a pointer to this object and is freed by its destructor, so a copy
  // would use the other object's mutexes and free the handle twice.
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  std::expected<HttpResponse, std::string> post(const HttpRequest& request,
                                                std::stop_token stop) override {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return std::unexpected("curl_easy_init falhou");
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    HttpResponse response;
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is returned as an ordinary status and not followed.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which is required in a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only this pointer, so the request body must stay alive until the transfer
    // ends. The explicit size below lets the body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CurlTransport::discard);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CurlTransport::header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
    // The progress callback is called only when this is off; without it a stop request could not
    // abort the transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CurlTransport::progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stop);
    if (share_ != nullptr) curl_easy_setopt(curl, CURLOPT_SHARE, share_);
    const CURLcode rc = curl_easy_perform(curl);
    // An HTTP error such as 429 still counts as CURLE_OK, so it reaches the caller as a status;
    // the error result is for transfers that failed.
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    curl_easy_cleanup(curl);
    // The header list is borrowed by the handle and may be freed only after the transfer is over.
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
    return response;
  }

 private:
  // libcurl may hold one kind of shared data while it locks another: one mutex per kind.
  static std::mutex& mutex_for(void* self, curl_lock_data data) {
    auto& mutexes = static_cast<CurlTransport*>(self)->share_mutexes_;
    const auto index = static_cast<std::size_t>(data);
    return mutexes[index < mutexes.size() ? index : 0];
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    mutex_for(self, data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { mutex_for(self, data).unlock(); }
  // Claims the whole block as handled; a smaller count would make libcurl fail the transfer.
  // Without this callback the body would go to standard output.
  static size_t discard(char*, size_t size, size_t n, void*) { return size * n; }
  // Called often while a transfer runs, at least once a second even when nothing moves.
  static int progress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A non-zero return makes libcurl abort, and post then reports an error.
    return static_cast<std::stop_token*>(stop)->stop_requested() ? 1 : 0;
  }
  // Receives one header line at a time. Names are lower-cased because HTTP header names ignore
  // case, and trimming removes the line ending from the value.
  static size_t header(char* data, size_t size, size_t n, void* user) {
    const std::string_view line(data, size * n);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (name == "retry-after") {
        static_cast<HttpResponse*>(user)->retry_after = trim_ascii(line.substr(colon + 1));
      }
    }
    return size * n;
  }

  std::chrono::milliseconds timeout_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_mutexes_;
};

}  // namespace

std::shared_ptr<Transport> make_curl_transport(std::chrono::milliseconds timeout) {
  return std::make_shared<CurlTransport>(timeout);
}

namespace {

// now + pause, the latest representable instant when the sum would not fit.
std::chrono::steady_clock::time_point saturating_after(std::chrono::steady_clock::time_point now,
                                                       std::chrono::milliseconds pause) {
  // Compares with the room left before adding, because the sum itself could overflow. The cast
  // rounds down, so a pause below room always fits.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::time_point::max() - now);
  if (pause >= room) return std::chrono::steady_clock::time_point::max();
  return now + pause;
}

}  // namespace

// Shared with the thread, which may outlive the Sender by the time an aborted transfer takes.
struct Sender::State {
  struct Item {
    std::string envelope;
    DeliveryGate gate;
  };

  // The fields up to settings are filled before the thread starts and then only read, so they need
  // no lock; the queue, in_flight, dropped and blocked_until are guarded by the mutex.
  std::shared_ptr<Transport> transport;
  std::string url;
  std::string auth;
  SenderSettings settings;
  std::stop_source stop;
  std::mutex mutex;
  // The _any variant is needed because waits that take a stop token exist only there.
  std::condition_variable_any wake;
  std::condition_variable idle;
  std::deque<Item> queue;
  bool in_flight = false;
  std::size_t dropped = 0;
  std::optional<std::chrono::steady_clock::time_point> blocked_until;
};

Sender::Sender(std::shared_ptr<Transport> transport, std::string url, std::string auth,
               SenderSettings settings)
    : state_(std::make_shared<State>()) {
  state_->transport = std::move(transport);
  state_->url = std::move(url);
  state_->auth = std::move(auth);
  state_->settings = settings;
  // The thread owns its own reference to the state, so it can finish safely after the Sender is
  // gone.
  std::thread([state = state_] { run(state, state->stop.get_token()); }).detach();
}

// Does not wait for the thread. Envelopes still queued are discarded, so a caller that needs them
// delivered must call flush first.
Sender::~Sender() {
  state_->stop.request_stop();
  state_->wake.notify_all();
}

bool Sender::enqueue(std::string envelope, DeliveryGate gate) {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    // When the queue is full the new envelope is refused and counted, and the older ones stay. The
    // envelope being sent is already out of the queue and takes no room.
    if (s.queue.size() >= s.settings.queue_capacity) {
      ++s.dropped;
      return false;
    }
    s.queue.push_back({std::move(envelope), std::move(gate)});
  }
  s.wake.notify_one();
  return true;
}

// True means nothing is queued or in flight, not that each envelope arrived: failed ones and those
// refused by their gate also count as done. During a pause with items queued it usually runs into
// the timeout.
bool Sender::flush(std::chrono::milliseconds timeout) {
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  return s.idle.wait_for(lock, timeout, [&s] { return s.queue.empty() && !s.in_flight; });
}

std::size_t Sender::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

void Sender::run(const std::shared_ptr<State>& state, std::stop_token stop) {
  auto& s = *state;
  std::unique_lock lock(s.mutex);
  while (!stop.stop_requested()) {
    if (s.queue.empty()) {
      s.idle.notify_all();
      // Returns on a new item or on a stop request; the loop condition then tells them apart.
      s.wake.wait(lock, stop, [&s] { return !s.queue.empty(); });
      continue;
    }
    if (s.blocked_until) {
      const auto until = *s.blocked_until;
      // The predicate is always false, so new envelopes do not shorten the pause; only the
      // deadline or a stop request ends it.
      s.wake.wait_until(lock, stop, until, [] { return false; });
      if (stop.stop_requested()) break;
      if (std::chrono::steady_clock::now() < until) continue;
      s.blocked_until.reset();
    }
    State::Item item = std::move(s.queue.front());
    s.queue.pop_front();
    // Set under the same lock as the pop, so flush cannot see an empty queue while this item is
    // still unsent.
    s.in_flight = true;
    // The gate and the transfer run without the lock, so enqueue does not block behind a slow
    // network.
    lock.unlock();

    std::optional<std::chrono::milliseconds> pause;
    // The gate is asked only now, on this thread and after any pause; an item without a gate is
    // always sent.
    if (!item.gate || item.gate()) {
      HttpRequest request{
          s.url,
          {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", s.auth}},
          std::move(item.envelope)};
      const auto result = s.transport->post(request, stop);
      if (!result) {
        if (s.settings.debug)
          std::fprintf(stderr, "[Sentry] envio falhou: %s\n", result.error().c_str());
      } else if (result->status == 429) {
        std::optional<std::chrono::seconds> secs;
        if (result->retry_after) {
          secs = parse_retry_after(*result->retry_after, std::chrono::system_clock::now());
        }
        // The header's seconds are scaled by a setting: with retry_after_second at 1000 ms, "30"
        // gives 30000 ms. A missing or unreadable header uses the default pause. The envelope that
        // got the 429 is not sent again.
        pause =
            secs ? s.settings.retry_after_second * secs->count() : s.settings.default_retry_after;
        if (s.settings.debug) {
          std::fprintf(stderr, "[Sentry] limite de envio (429); pausa de %lld ms\n",
                       static_cast<long long>(pause->count()));
        }
      } else if (s.settings.debug) {
        std::fprintf(stderr, "[Sentry] envelope enviado (HTTP %ld)\n", result->status);
      }
    }

    lock.lock();
    s.in_flight = false;
    // The pause starts when the response has been handled and holds back the next queued item, not
    // this one.
    if (pause) s.blocked_until = saturating_after(std::chrono::steady_clock::now(), *pause);
  }
  s.idle.notify_all();
}

}  // namespace tovrel::observability
