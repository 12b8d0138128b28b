#pragma once
// HTTP clients of the web service and of object storage: libcurl transfers over a pool of idle
// easy handles per origin (a reset handle keeps its live connection), a share handle for DNS and
// TLS sessions, and the texts and conventions every web-service call builds its result from.
// Nothing outside this module touches libcurl for the web service.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tovrel::http {

struct ClientSettings {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};  // a request may replace it
  std::size_t idle_per_origin = 50;
  std::chrono::milliseconds idle_age{90'000};  // idle handles older than this are dropped
  std::chrono::seconds keepalive_idle{15};
  bool no_delay = true;
  std::string ca_file;  // trust anchor in place of the system store; empty: the system store
};

ClientSettings default_api_settings();      // 10 s, 30 s, 50, 90 s, 15 s
ClientSettings default_upload_settings();   // 30 s, 3600 s, 100, 120 s, 60 s
ClientSettings default_listing_settings();  // 30 s total, one attempt per client

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

enum class Method { Get, Post, Put, Delete };
std::string_view method_name(Method method);  // "GET", "POST", ...

// Text fields of a multipart/form-data body, sent in order.
struct FormBody {
  std::vector<std::pair<std::string, std::string>> fields;
};

// Bytes owned by the caller, which must outlive the request (sent in place, never copied).
struct BorrowedBody {
  std::string_view bytes;
};

// A body read while it is sent. `read` fills at most `max` bytes (never more than 4096) and
// answers how many it wrote; 0 before `length` bytes, or an error text, aborts the transfer.
// The client never asks for bytes past `length`.
struct StreamBody {
  std::uint64_t length = 0;
  std::function<std::expected<std::size_t, std::string>(char* buffer, std::size_t max)> read;
};

inline constexpr std::size_t kMaxStreamRead = 4096;

using Body = std::variant<std::monostate, std::string, BorrowedBody, FormBody, StreamBody>;

// A request carries exactly its listed headers, in order (besides Host and the length or
// multipart type the body itself needs): no Accept, Expect or User-Agent of curl's own.
struct Request {
  Method method = Method::Get;
  std::string url;
  Headers headers;
  Body body;
  std::optional<std::chrono::milliseconds> timeout;  // replaces the client's total
  // For a request the service must not see twice: curl sends a request again by itself when a
  // reused connection dies before any answer; this body is read once and cannot be rewound, so
  // such a resend fails and the caller decides.
  bool single_send = false;
};

struct Response {
  long status = 0;
  Headers headers;  // as received, in order
  std::string body;
  // Set when the body broke off after the status arrived.
  std::optional<std::string> body_error;

  // The first header of that name, compared without case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// No status arrived. `text` is a category ("timed out: ", "dns error: ", "TLS error: ",
// "connection error: ", "request error: ") plus curl's own detail; it never holds the URL.
struct TransportError {
  int code = 0;  // the CURLcode
  std::string text;
};

using SendResult = std::expected<Response, TransportError>;

// The TransportError text for a CURLcode and curl's error-buffer detail (its own wording of the
// code when the detail is empty).
std::string transport_error_text(int curl_code, std::string_view detail);

class Client {
 public:
  static std::expected<std::unique_ptr<Client>, std::string> create(ClientSettings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Thread-safe; blocks the calling thread for the whole exchange. A stop request aborts it
  // (within about a second while nothing moves) with "request error: cancelled".
  SendResult send(const Request& request, std::stop_token stop = {}) const;

  const ClientSettings& settings() const;
  // Easy handles created so far (each one opens its own connection). For the tests and
  // benchmarks: defined in tests/support/http, never in the program.
  std::uint64_t handles_created() const;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The shared clients, built on first use and never destroyed. A failed build panics.
const Client& get_api_client();
const Client& get_upload_client();

struct SharedClientSettings {
  ClientSettings api = default_api_settings();
  ClientSettings upload = default_upload_settings();
  ClientSettings listing = default_listing_settings();
};
// What the shared clients are built with: the defaults. A test executable links a definition
// of its own in place of this one (short time-outs, a trust anchor).
SharedClientSettings shared_client_settings();
// Settings of the clients the remote listings build per attempt.
ClientSettings listing_client_settings();

// --- Texts shared by every web-service call ---

inline constexpr std::string_view kTargetNotFound = "TargetNotFound";
inline constexpr std::string_view kAccessDenied = "AccessDenied";
inline constexpr std::string_view kUnknownError = "Unknown error";

// Standard phrase of a status (100-511), "Unknown Status" otherwise; never the server's.
std::string_view reason_phrase(long status);
// "500 Internal Server Error"
std::string status_line(long status);
// "HTTP 500 Internal Server Error: " + body
std::string status_error_text(long status, std::string_view body);
// "GET " + address + ": " + cause
std::string send_error_text(Method method, std::string_view address, std::string_view cause);
// "JSON parse error: " + message + ". Resposta: " + body
std::string json_parse_error_text(std::string_view message, std::string_view body);

// The body as text for error messages: lossy UTF-8, "Unknown error" when it broke off.
std::string body_text(const Response& response);
bool is_success(long status);

// The header value when every byte is a tab or 0x20-0x7E, else none.
std::optional<std::string> printable_header(const Response& response, std::string_view name);
// Some("v") with quotes and backslashes escaped, or None.
std::string optional_form(const std::optional<std::string>& value);

// One percent-encoded path segment; "", "." and ".." are refused with
// "Identificador inválido para URL: '<id>'".
inline constexpr std::size_t kMaxPathIdBytes = 1024;
std::expected<std::string, std::string> path_segment(std::string_view id);

// --- Conventions of a web-service call ---

// get_api_url() + "/" + path
std::string api_address(std::string_view path);
// Authorization "Bearer <token>", Accept application/json, and for a JSON body Content-Type.
Request api_request(Method method, std::string_view path, std::string_view token,
                    std::optional<std::string> json_body = std::nullopt);
// Sends through the API client; a transfer failure becomes send_error_text.
std::expected<Response, std::string> send_api(const Request& request);
std::expected<Response, std::string> send_with(const Client& client, const Request& request);

}  // namespace tovrel::http
