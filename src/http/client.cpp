/*
 * Sends HTTP requests through pooled curl easy handles and turns each outcome into a Response or a
 * TransportError. Client::send takes a handle for the request's origin, sets its options, lets the
 * callbacks fill one Transfer on the stack, and gives the handle back before it judges the result.
 * A reason recorded by a callback outranks curl's own code. The handles of a client share DNS and
 * TLS session data through its share object. On top stand two process-wide clients built on first
 * use, the texts for failures, and the helpers that build and send API requests.
 */
#include "http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "http/client_impl.hpp"
#include "observability/panic.hpp"
#include "platform/curl_global.hpp"
#include "shared/api_url.hpp"
#include "shared/error_helpers.hpp"
#include "shared/text.hpp"
#include "telemetry/log.hpp"
#include "telemetry/log_redact.hpp"

namespace tovrel::http {

namespace {

constexpr std::string_view kLogTarget = "app::http::client";
// The largest upload buffer of a streamed body.
constexpr long kUploadBuffer = 512L * 1024L;

using shared::iequals_ascii;

// Decides in send whether one of curl's default headers has to be suppressed. Case is ignored, so
// a caller's "accept" counts as Accept and is not cancelled by the bare "Accept:" line.
bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return iequals_ascii(h.first, name); });
}

// Line ends are cut only at the back, since curl hands over each header line with its CRLF: "
// text/html\r\n" becomes "text/html". The result is a view into the caller's bytes.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The category word comes first so the callers' text tables find it whatever curl wrote.
std::string_view transport_category(CURLcode code) {
  // Codes not listed, CURLE_SEND_FAIL_REWIND among them, fall to the general "request error: ";
  // send replaces the text of that one for single_send requests.
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return "timed out: ";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "dns error: ";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED: return "TLS error: ";
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY: return "connection error: ";
    // The same request fails the same way every time: never worth a retry.
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT: return shared::kInvalidRequestCategory;
    default: return "request error: ";
  }
}

// scheme://host:port, the key of the idle pool.
std::string origin_of(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return {};
  std::string origin;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(handle, CURLUPART_HOST, &host, 0);
    curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    origin = shared::to_lower_ascii(
        fmt::format("{}://{}:{}", scheme ? scheme : "", host ? host : "", port ? port : ""));
    // The parts are curl's allocations and must go through curl_free; a part that was not obtained
    // is still null, which curl_free accepts.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(handle);
  return origin;
}

// The state of one send, reached by the callbacks through their user pointer. It lives on send's
// stack, so it is valid only until curl_easy_perform returns. `stream` points into the caller's
// request, and `sent` runs on across the calls of on_read.
struct Transfer {
  Response response;
  const StreamBody* stream = nullptr;
  std::uint64_t sent = 0;
  std::optional<std::string> abort_reason;
  std::stop_token stop;
};

// Installed only when the caller's stop token can be triggered. A non-zero return makes curl abort
// the transfer; the reason is noted first because curl's code does not tell who asked for the end.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (!t.stop.stop_requested()) return 0;
  t.abort_reason = "cancelled";
  return 1;
}

// curl takes any count other than the one it offered as a write error, so the full size is
// returned.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->response.body.append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& headers = static_cast<Transfer*>(user)->response.headers;
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    headers.clear();  // an interim reply came first
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                         std::string(trim_blanks(line.substr(colon + 1))));
  }
  return size * count;
}

// Fills curl's buffer with several reads of at most 4096 bytes, never past the declared length.
size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  // The loop stops when curl's buffer is full or the declared length is reached. With 10000 bytes
  // declared and a larger buffer, the reader is asked for 4096, 4096 and 1808 bytes.
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t room = size * count;
  std::size_t filled = 0;
  while (filled < room && t.sent < t.stream->length) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>({kMaxStreamRead, room - filled, t.stream->length - t.sent}));
    auto got = t.stream->read(buffer + filled, want);
    if (!got) {
      t.abort_reason = std::move(got.error());
      return CURL_READFUNC_ABORT;
    }
    // The declared length is already promised to the service, so a reader that ends early cannot
    // be passed on as a normal end of body. A count above `want` is refused before it is added to
    // `filled` and `sent`, which would otherwise run past their limits.
    if (*got == 0 || *got > want) {
      t.abort_reason =
          *got == 0 ? fmt::format("body ended after {} of {} bytes", t.sent, t.stream->length)
                    : std::string("body reader returned more than asked");
      return CURL_READFUNC_ABORT;
    }
    filled += *got;
    t.sent += *got;
  }
  // Zero, returned once `sent` has reached the length, tells curl that the body is complete; a
  // stream of length 0 gets there without its reader being called.
  return filled;
}

// curl rewinds a body when it replays a request on a fresh connection; only an unread stream
// can start over.
int on_seek(void* user, curl_off_t offset, int origin) {
  const auto& t = *static_cast<Transfer*>(user);
  return offset == 0 && origin == SEEK_SET && t.sent == 0 ? CURL_SEEKFUNC_OK
                                                          : CURL_SEEKFUNC_CANTSEEK;
}

// Bytes sent once: a replay would need them from the start again, which is refused, so curl's
// own resend on a reused connection that died fails instead of reaching the service twice.
struct OnceReader {
  // Not a copy: the caller's body or form value must stay alive until the transfer ends.
  std::string_view bytes;
  std::size_t read = 0;
};

size_t read_once(char* buffer, size_t size, size_t count, void* user) {
  auto& r = *static_cast<OnceReader*>(user);
  // The smaller of curl's room and what is left: with 10 bytes of which 8 are read, the next call
  // copies 2, and the one after returns 0, the end of the body.
  const std::size_t n = std::min(size * count, r.bytes.size() - r.read);
  std::copy_n(r.bytes.data() + r.read, n, buffer);
  r.read += n;
  return n;
}

int seek_once(void* user, curl_off_t offset, int origin) {
  const auto& r = *static_cast<OnceReader*>(user);
  // Rewinding is accepted while no byte has been handed out, because nothing can have reached the
  // service then. After the first byte the refusal ends the transfer instead of starting a second
  // one.
  return offset == 0 && origin == SEEK_SET && r.read == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// Owns the header list for the length of send; curl keeps only the pointer, so the list must
// outlive curl_easy_perform.
struct SlistGuard {
  curl_slist* list = nullptr;
  ~SlistGuard() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    // curl_slist_append returns null on failure and leaves the old list as it was, so `list` is
    // replaced only on success and the lines so far are still freed.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// Owns the multipart form; curl_mime_free accepts null, which is what stays here for requests
// without a form.
struct MimeGuard {
  curl_mime* mime = nullptr;
  ~MimeGuard() { curl_mime_free(mime); }
};

}  // namespace

ClientSettings default_api_settings() { return {}; }

// The long total limit leaves room for large bodies: it covers the whole transfer, not just the
// wait for an answer.
ClientSettings default_upload_settings() {
  ClientSettings s;
  s.connect_timeout = std::chrono::seconds(30);
  s.total_timeout = std::chrono::seconds(3600);
  s.idle_per_origin = 100;
  s.idle_age = std::chrono::seconds(120);
  s.keepalive_idle = std::chrono::seconds(60);
  return s;
}

ClientSettings default_listing_settings() {
  ClientSettings s;
  s.connect_timeout = std::chrono::seconds(30);
  s.total_timeout = std::chrono::seconds(30);
  s.idle_per_origin = 1;
  return s;
}

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
  }
  // Reached only by a value outside the enumeration; the switch itself names each method without a
  // default.
  return "GET";
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  // The first match wins, so of a repeated header only the first value is seen. The view points
  // into this Response and dies with it.
  for (const auto& [key, value] : headers) {
    if (iequals_ascii(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

// The share object is set up in full before a Client exists, so send never meets a half-built one.
// The lock callbacks get the Impl's address as user data; it stays valid when the unique_ptr moves
// into the Client, since the Impl itself does not move.
std::expected<std::unique_ptr<Client>, std::string> Client::create(ClientSettings settings) {
  if (!platform::ensure_curl_initialized()) return std::unexpected("curl_global_init falhou");
  auto impl = std::make_unique<Impl>(std::move(settings));
  impl->share = curl_share_init();
  if (impl->share == nullptr) return std::unexpected("curl_share_init falhou");
  // Connections are not shared: libcurl's shared connection cache is unsafe between threads
  // that transfer at once. Each pooled easy handle keeps its own connection instead.
  const bool ok =
      curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock_share) == CURLSHE_OK &&
      curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_share) == CURLSHE_OK &&
      curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get()) == CURLSHE_OK &&
      curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
      curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!ok) return std::unexpected("curl_share_setopt falhou");
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

const ClientSettings& Client::settings() const { return impl_->settings; }

// Blocks until the transfer ends. The body, the stream's reader and the form values are used in
// place, so `request` must stay unchanged until the return. An HTTP error status is not a failure
// here: a 404 comes back as a Response.
SendResult Client::send(const Request& request, std::stop_token stop) const {
  const std::string origin = origin_of(request.url);
  CURL* curl = impl_->take(origin);
  if (curl == nullptr)
    return std::unexpected(TransportError{CURLE_OUT_OF_MEMORY, "request error: curl_easy_init"});
  const ClientSettings& s = impl_->settings;
  Transfer transfer;
  // Zeroed, so that it reads as empty text when curl writes no detail; transport_error_text then
  // falls back to curl's general wording for the code.
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  SlistGuard headers;
  MimeGuard mime;
  std::vector<OnceReader> once;
  // Stays false once a step of the assembly has failed; the later steps are then skipped or
  // harmless, and the check before curl_easy_perform keeps an incomplete request from going out.
  bool built = true;

  const bool plain_http_allowed = shared::get_api_url().starts_with("http://");
  const char* protocols = plain_http_allowed ? "http,https" : "https";
  curl_easy_setopt(curl, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // A redirect comes back to the caller as a 3xx Response with its Location header, and the
  // request's headers are not carried on to another address.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its time-outs, which act on the whole process and do not fit
  // transfers on several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer.data());
  // The bare count goes to an option in milliseconds, so the time-out fields must count
  // milliseconds; the keep-alive field below must count seconds in the same way.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(request.timeout.value_or(s.total_timeout).count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.keepalive_idle.count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.keepalive_idle.count()));
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, s.no_delay ? 1L : 0L);
  // One connection per handle, in line with the pool: handles are kept by origin and do not share
  // connections.
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
  // Rounded up because curl takes whole seconds here: an age of 1500 ms becomes 2, and an age
  // under one second does not become 0.
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(std::chrono::ceil<std::chrono::seconds>(s.idle_age).count()));
  if (!s.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, s.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  // A token without a source can never ask for a stop, so such a transfer goes without the
  // progress callback.
  if (stop.stop_possible()) {
    transfer.stop = std::move(stop);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  }

  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    built = built && headers.add(value.empty() ? name + ";" : name + ": " + value);
  }
  // A name with a colon and no value tells curl to leave its own default header out, so the
  // service sees an Accept only when the caller set one. Without an Expect header curl also does
  // not hold a large body back waiting for a 100 reply.
  if (!has_header(request.headers, "Accept")) built = built && headers.add("Accept:");
  if (!has_header(request.headers, "Expect")) built = built && headers.add("Expect:");

  const std::string_view method = method_name(request.method);
  // An empty POST would otherwise go out typed as a form by curl.
  const bool empty_post =
      std::holds_alternative<std::monostate>(request.body) && request.method != Method::Get;
  const bool raw_body = std::holds_alternative<std::string>(request.body) ||
                        std::holds_alternative<BorrowedBody>(request.body) ||
                        std::holds_alternative<StreamBody>(request.body) || empty_post;
  // Keeps curl from labelling these bodies as a URL-encoded form. A FormBody is left out on
  // purpose: its Content-Type carries the boundary that curl generates.
  if (raw_body && !has_header(request.headers, "Content-Type")) {
    built = built && headers.add("Content-Type:");
  }

  if (std::holds_alternative<std::monostate>(request.body)) {
    if (request.method == Method::Get) {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
      // Covers each method but GET. The empty field text gives curl a body of known length 0; with
      // a plain POST option it would look for one through the read callback.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    }
  } else if (std::holds_alternative<std::string>(request.body) ||
             std::holds_alternative<BorrowedBody>(request.body)) {
    const std::string_view bytes = std::holds_alternative<std::string>(request.body)
                                       ? std::string_view(std::get<std::string>(request.body))
                                       : std::get<BorrowedBody>(request.body).bytes;
    // Bytes given as POSTFIELDS can be sent again by curl on its own. Passing them through
    // read_once and seek_once takes that ability away, for calls that must not reach the service
    // twice.
    if (request.single_send) {
      once.push_back({bytes});
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, &read_once);
      curl_easy_setopt(curl, CURLOPT_READDATA, &once.back());
      curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &seek_once);
      curl_easy_setopt(curl, CURLOPT_SEEKDATA, &once.back());
    } else {
      // curl keeps this pointer and does not copy the bytes. Their length is set separately below,
      // so a body with zero bytes in it is sent whole.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, bytes.data());
    }
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
  } else if (const auto* form = std::get_if<FormBody>(&request.body)) {
    mime.mime = curl_mime_init(curl);
    built = built && mime.mime != nullptr;
    once.reserve(form->fields.size());  // the parts keep pointers into it
    for (const auto& [name, value] : form->fields) {
      if (!built) break;
      curl_mimepart* part = curl_mime_addpart(mime.mime);
      built = part != nullptr && curl_mime_name(part, name.c_str()) == CURLE_OK;
      if (!built) break;
      if (request.single_send) {
        once.push_back({value});
        // The size is given up front so that curl can compute the length of the whole form. There
        // is no free callback because `once` owns the reader.
        built = curl_mime_data_cb(part, static_cast<curl_off_t>(value.size()), &read_once,
                                  &seek_once, nullptr, &once.back()) == CURLE_OK;
      } else {
        // This variant copies the value into the part, so curl can replay it.
        built = curl_mime_data(part, value.data(), value.size()) == CURLE_OK;
      }
    }
    if (built) curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime.mime);
  } else if (const auto* stream = std::get_if<StreamBody>(&request.body)) {
    transfer.stream = stream;
    // A stream without a reader function ends in the build error below rather than in a call to an
    // empty function during the transfer.
    built = built && static_cast<bool>(stream->read);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &on_seek);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &transfer);
    // No bigger than the body (libcurl raises it to its own minimum).
    curl_easy_setopt(
        curl, CURLOPT_UPLOAD_BUFFERSIZE,
        static_cast<long>(std::min(stream->length, static_cast<std::uint64_t>(kUploadBuffer))));
    // curl's upload mode sends PUT by itself. A stream with another method goes through the POST
    // options, and the verb is corrected below where needed.
    if (request.method == Method::Put) {
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(stream->length));
    } else {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(stream->length));
    }
  }
  // True where the options above already make curl send the right verb. A PUT with a string body
  // is set up as a POST and needs the override; a PUT with a stream does not. An empty POST gets
  // its verb spelled out as well, which changes nothing on the wire.
  const bool default_verb =
      request.method == Method::Get ||
      (request.method == Method::Post && !std::holds_alternative<std::monostate>(request.body)) ||
      (request.method == Method::Put && std::holds_alternative<StreamBody>(request.body));
  // curl copies this string, so the temporary may end with the statement.
  if (!default_verb) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);

  // The handle goes back to the pool on this path too; nothing has been sent yet.
  if (!built) {
    impl_->give_back(origin, curl);
    return std::unexpected(
        TransportError{CURLE_OUT_OF_MEMORY, "request error: could not build the request"});
  }

  const CURLcode rc = curl_easy_perform(curl);
  // Stays 0 when no status line arrived. It must be read before the handle is given back, as
  // another thread may take the handle from then on.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  std::string text = rc == CURLE_OK ? std::string() : transport_error_text(rc, error_buffer.data());
  // curl wanted to send the body again and seek_once refused. The text says so under the
  // "connection error: " category instead of the general one.
  if (rc == CURLE_SEND_FAIL_REWIND && request.single_send) {
    text = "connection error: the connection closed before a reply; not sent again";
  }
  // curl_easy_reset keeps a handle's upload buffer; setting its size again frees it, so an idle
  // handle keeps nothing of the body it sent (a hundred pooled handles kept 512 KiB each).
  if (transfer.stream != nullptr) curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
  impl_->give_back(origin, curl);

  // Checked first: a cancelled or failed body is reported with its own reason even when part of a
  // reply has arrived. A stop in the middle of a 200 reply's body gives "request error:
  // cancelled", not a Response.
  if (transfer.abort_reason) {
    return std::unexpected(
        TransportError{CURLE_ABORTED_BY_CALLBACK,
                       telemetry::redact_secrets("request error: " + *transfer.abort_reason)});
  }
  // Without a final status there is no reply to hand over: 0, or an interim 100, ends as a
  // TransportError. If the connection breaks after a 200, the caller gets the Response with that
  // status, the bytes so far and body_error set, so body_error has to be checked before the body
  // is relied on.
  if (rc != CURLE_OK && status < 200) {
    return std::unexpected(TransportError{static_cast<int>(rc), std::move(text)});
  }
  transfer.response.status = status;
  if (rc != CURLE_OK) transfer.response.body_error = std::move(text);
  return std::move(transfer.response);
}

std::string transport_error_text(int curl_code, std::string_view detail) {
  const auto code = static_cast<CURLcode>(curl_code);
  // An unresolved host gives, for example, "dns error: " followed by curl's detail. Redaction runs
  // last, over the complete text, because the detail may repeat parts of the address.
  std::string text(detail.empty() ? std::string_view(curl_easy_strerror(code)) : detail);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return telemetry::redact_secrets(std::string(transport_category(code)) + text);
}

// --- Shared clients ---

namespace {

// Used once for each shared client. The last line reads the built client unconditionally and so
// relies on observability::panic not returning.
const Client* build_shared(std::string_view kind, ClientSettings settings,
                           std::string_view log_line) {
  telemetry::info(kLogTarget, log_line);
  auto built = Client::create(std::move(settings));
  if (!built)
    observability::panic(fmt::format("Falha ao criar {} client: {}", kind, built.error()));
  return built->release();  // lives as long as the process
}

}  // namespace

// Weak, so that a test executable's own definition takes its place at link time.
__attribute__((weak)) SharedClientSettings shared_client_settings() { return {}; }

// Asks for the settings at each call and keeps no client, unlike the two getters below.
ClientSettings listing_client_settings() { return shared_client_settings().listing; }

const Client& get_api_client() {
  // The static's initialiser runs once even when several threads arrive together: the others wait
  // for it. Settings are therefore read at first use, and later changes do not reach the client.
  static const Client* client = [] {
    ClientSettings s = shared_client_settings().api;
    return build_shared("API", std::move(s),
                        "[http::client] Inicializando API client singleton (pool_max=50)");
  }();
  return *client;
}

const Client& get_upload_client() {
  // A client apart from the API one, with its own handles and limits, so long uploads do not use
  // up the idle places of short calls. The figures in the log line are fixed text and do not
  // follow the settings.
  static const Client* client = [] {
    ClientSettings s = shared_client_settings().upload;
    return build_shared(
        "Upload", std::move(s),
        "[http::client] Inicializando Upload client singleton (pool_idle=100, keep-alive 60s)");
  }();
  return *client;
}

// --- Texts ---

std::string_view reason_phrase(long status) {
  // The phrase comes from this table, not from the service, whose status line on_header does not
  // keep. A code that is not listed, such as 299, gives "Unknown Status".
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "Unknown Status";
  }
}

std::string status_line(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

std::string status_error_text(long status, std::string_view body) {
  // Reads like "HTTP 404 Not Found: " and then the body. The body is put in whole, so redaction
  // has to run on the finished text.
  return telemetry::redact_secrets(fmt::format("HTTP {}: {}", status_line(status), body));
}

std::string send_error_text(Method method, std::string_view address, std::string_view cause) {
  return telemetry::redact_secrets(fmt::format("{} {}: {}", method_name(method), address, cause));
}

std::string json_parse_error_text(std::string_view message, std::string_view body) {
  return telemetry::redact_secrets(
      fmt::format("JSON parse error: {}. Resposta: {}", message, body));
}

std::string body_text(const Response& response) {
  // A body that broke off is not shown as if it were complete; the fixed text stands in for it.
  if (response.body_error) return std::string(kUnknownError);
  return shared::lossy_utf8(response.body);
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// Gives a copy that outlives the Response. One byte outside tab and 0x20 to 0x7E rejects the whole
// value, so "caf\xC3\xA9" counts as absent, while an empty value is returned as empty text.
std::optional<std::string> printable_header(const Response& response, std::string_view name) {
  const auto value = response.header(name);
  if (!value) return std::nullopt;
  for (const char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return std::nullopt;
  }
  return std::string(*value);
}

std::string optional_form(const std::optional<std::string>& value) {
  return shared::debug_option(value);
}

// Makes an id fit for exactly one path segment. An empty id, "." or ".." is refused because
// escaping would not help: an address with such a segment can be resolved to a different path.
std::expected<std::string, std::string> path_segment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") {
    return std::unexpected(fmt::format("Identificador inválido para URL: '{}'", id));
  }
  // No service id is this long; such an address would fail in curl, the same way every time.
  if (id.size() > kMaxPathIdBytes) {
    return std::unexpected(
        fmt::format("Identificador inválido para URL: '{}'", shared::cut_echo(id, 64)));
  }
  std::string out;
  out.reserve(id.size());
  for (const char c : id) {
    // Through unsigned char, since a plain char may be negative for bytes above 0x7F and would
    // spoil the comparisons and the hex form. "a/b" becomes "a%2Fb", and "é" in UTF-8 becomes
    // "%C3%A9".
    const auto u = static_cast<unsigned char>(c);
    const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                            (u >= '0' && u <= '9') || u == '-' || u == '.' || u == '_' || u == '~';
    if (unreserved) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

// --- Conventions ---

std::string api_address(std::string_view path) {
  // Adds the one slash between the two, so `path` is given without a leading one. Nothing is
  // escaped here: ids must have gone through path_segment before.
  return shared::get_api_url() + "/" + std::string(path);
}

Request api_request(Method method, std::string_view path, std::string_view token,
                    std::optional<std::string> json_body) {
  Request request;
  request.method = method;
  request.url = api_address(path);
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  request.headers.emplace_back("Accept", "application/json");
  // An absent body leaves both the type header and the body unset; an empty string still counts as
  // a body and is sent typed as JSON.
  if (json_body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*json_body);
  }
  return request;
}

// Only a transport failure becomes the error text, with method and address in front. Callers still
// have to look at the status and at body_error. No stop token is passed, so the call ends only
// with the transfer or its time-out.
std::expected<Response, std::string> send_with(const Client& client, const Request& request) {
  auto result = client.send(request);
  if (!result)
    return std::unexpected(send_error_text(request.method, request.url, result.error().text));
  return std::move(*result);
}

std::expected<Response, std::string> send_api(const Request& request) {
  return send_with(get_api_client(), request);
}

}  // namespace tovrel::http
