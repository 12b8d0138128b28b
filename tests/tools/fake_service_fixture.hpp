/*
 * Runs a fake web service on a loopback port for each test and gives the tests two ways to talk to
 * it: an HTTP client library, and a raw socket for bytes the library would not send or show. The
 * fixture starts the service first, then registers the targets whose ids the helpers put into
 * their requests. The upload helpers build on each other: a presigned path feeds a PUT, while a
 * multipart upload goes from creation through signing and storing parts to completion. Signed
 * links are cut down to path and query, because the client already knows the host.
 */
#pragma once
// A started fake with one album and one event, and small client helpers for its own tests.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake-service/fake_service.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::fake {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Raw exchange over one socket: sends `bytes`, then reads until the peer closes (or 5 s pass).
inline std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // This text holds no HTTP status line, so a caller that looks for one fails and the text shows
    // in its message.
    return "connect failed";
  }
  // The 5 s apply to each recv call, so a peer that keeps sending can make the whole exchange last
  // longer.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // The sending side is already shut down, so the peer sees the end of input. A body shorter than
  // its Content-Length then counts as cut instead of being waited for.
  std::string out;
  char buf[4096];
  while (true) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is a close by the peer and a negative value a time-out or an error. Either way the
    // bytes received so far are returned.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

class FakeServiceTest : public ::testing::Test {
 protected:
  explicit FakeServiceTest(Options options = {}) : fake_(std::move(options)) {}

  // The targets are added by direct calls, not over HTTP, so the request log is still empty when a
  // test begins.
  void SetUp() override {
    fake_.start();
    album_ = fake_.add_target({.title = "Casamento"});
    event_ = fake_.add_target({.kind = TargetKind::evento, .title = "Maratona"});
  }

  // A new client per call means that each helper request opens its own connection. A test that
  // needs a shared connection must keep one client.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", fake_.port());
    c.set_read_timeout(5, 0);
    return c;
  }

  // Both headers matter: the API answers 401 without a known token and 406 without an Accept
  // header.
  httplib::Headers auth() const {
    return {{"Authorization", "Bearer " + fake_.token()}, {"Accept", "application/json"}};
  }

  httplib::Result post_json(const std::string& path, const json& body) {
    return client().Post(path.c_str(), auth(), body.dump(), "application/json");
  }

  httplib::Result get(const std::string& path) { return client().Get(path.c_str(), auth()); }

  // Asks for a presigned link of an album file and answers the link's path and query.
  std::string presigned_path(const std::string& arquivo, const std::string& tipo) {
    auto res = post_json("/api/uploads/url-pre-assinada",
                         {{"album", album_.id}, {"arquivo", arquivo}, {"tipo", tipo}});
    EXPECT_EQ(res->status, 200);
    const auto url = json::parse(res->body).at("url").get<std::string>();
    EXPECT_TRUE(url.starts_with(fake_.storage_url() + "/"));
    // Keeps the query as well, since it carries the expiry and the signature that the storage
    // checks.
    return url.substr(fake_.base_url().size());
  }

  httplib::Result put(const std::string& path_and_query, const std::string& bytes,
                      const std::string& type) {
    // Sends no Authorization header on purpose: the storage answers 400 when a bearer token comes
    // with a signed link.
    return client().Put(path_and_query.c_str(), bytes, type.c_str());
  }

  struct Multipart {
    std::string upload_id;
    std::string key;
  };

  Multipart create_multipart(const std::string& arquivo) {
    auto res = post_json("/api/uploads/create-multipart",
                         {{"evento", event_.id}, {"arquivo", arquivo}, {"tipo", "video/mp4"}});
    EXPECT_EQ(res->status, 200);
    const auto body = json::parse(res->body);
    // Accepts the reply with or without a "data" envelope, so the helper works in either shape.
    const auto& data = body.contains("data") ? body["data"] : body;
    return {data.at("uploadId").get<std::string>(), data.at("key").get<std::string>()};
  }

  // Path and query of the signed link of one part.
  std::string sign_part(const Multipart& mp, int number) {
    auto res = post_json("/api/uploads/sign-part",
                         {{"key", mp.key}, {"partNumber", number}, {"uploadId", mp.upload_id}});
    EXPECT_EQ(res->status, 200) << res->body;
    const auto body = json::parse(res->body);
    const auto url = (body.contains("data") ? body["data"] : body).at("url").get<std::string>();
    return url.substr(fake_.base_url().size());
  }

  // Stores one part and answers its ETag header.
  std::string put_part(const Multipart& mp, int number, const std::string& bytes) {
    auto res = put(sign_part(mp, number), bytes, "application/octet-stream");
    EXPECT_EQ(res->status, 200) << res->body;
    return res->get_header_value("ETag");
  }

  // The length is the string "0" whatever the part's real size; another value makes the completion
  // fail with 422.
  static json part(int number, const std::string& etag) {
    return {{"ETag", etag}, {"PartNumber", number}, {"content-length", "0"}, {"etag", etag}};
  }

  httplib::Result complete(const Multipart& mp, const json& parts) {
    return post_json("/api/uploads/complete-multipart",
                     {{"key", mp.key}, {"parts", parts}, {"uploadId", mp.upload_id}});
  }

  FakeService fake_;
  // Both targets hold what add_target() returned in SetUp. Later changes, such as a new collection
  // id, are read through fake_.target().
  Target album_;
  Target event_;
};

}  // namespace tovrel::fake
