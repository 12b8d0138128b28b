// The held and half-done faults of the fake: gates, barriers, apply-then-fail, ETags, expiry.
#include <future>
#include <thread>
#include <vector>

#include "fake-service/digest.hpp"
#include "tools/fake_service_fixture.hpp"

namespace tovrel::fake {
namespace {

TEST_F(FakeServiceTest, GateHoldsRequestsUntilReleased) {
  // One fault with two uses: both requests below take a use and are held at the same gate "g".
  fake_.add_fault(Fault("GET /api/user").gate("g").times(2));
  auto first = std::async(std::launch::async, [&] { return get("/api/user")->status; });
  auto second = std::async(std::launch::async, [&] { return get("/api/user")->status; });
  // Both requests must have reached the fake before the checks below. Without this wait the 50 ms
  // time-out could pass because nothing had been sent yet, and the loop over the log could run
  // over no entries.
  ASSERT_TRUE(fake_.wait_for_requests("GET /api/user", 2, 2s));
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
  for (const auto& r : fake_.requests()) EXPECT_FALSE(r.answered);
  fake_.release_gate("g");
  EXPECT_EQ(first.get(), 200);
  EXPECT_EQ(second.get(), 200);
  // An open gate stays open.
  fake_.add_fault(Fault("GET /api/user").gate("g"));
  // Gate "g" was released above, so a new fault naming it lets the request through. If it held
  // again, the client would give up after its 5 s read time-out and there would be no reply to
  // read a status from.
  EXPECT_EQ(get("/api/user")->status, 200);
}

TEST_F(FakeServiceTest, StopEndsRequestsHeldAtAGate) {
  fake_.add_fault(Fault("GET /api/user").gate("never"));
  // The result is turned into a bool inside the task because no reply is expected: reading
  // ->status from a failed result would be invalid.
  auto held = std::async(std::launch::async, [&] { return static_cast<bool>(get("/api/user")); });
  // The request has to be at the gate before stop(). If stop() came first, a refused connection
  // would give the same false result and the test would prove nothing about held requests.
  ASSERT_TRUE(fake_.wait_for_requests("GET /api/user", 1, 2s));
  fake_.stop();
  EXPECT_FALSE(held.get());
}

TEST_F(FakeServiceTest, BarrierReleasesTogetherOrAnswers503AfterItsCap) {
  // The barrier waits for three requests, and each of them takes one of the three uses. With fewer
  // uses a request would pass without joining, and the others would wait for their cap.
  fake_.add_fault(Fault("GET /api/user").barrier(3, 5s).times(3));
  std::vector<std::future<int>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return get("/api/user")->status; }));
  }
  for (auto& c : calls) EXPECT_EQ(c.get(), 200);

  // A single request meets a barrier for two: no partner comes, so after 100 ms it is answered
  // 503. The fault still counts as used.
  fake_.add_fault(Fault("GET /api/user").barrier(2, 100ms));
  EXPECT_EQ(get("/api/user")->status, 503);
  EXPECT_THAT(fake_.unused_faults(), IsEmpty());
}

TEST_F(FakeServiceTest, ApplyThenFailDoesTheWorkAndLosesTheReply) {
  const std::string base = "/api/albuns/" + album_.id + "/fotos/pastas";
  // The "*" spans more than one path segment: it stands here for the album id and "/fotos".
  fake_.add_fault(Fault("POST /api/albuns/*/pastas").apply_then_fail());
  // False means that no reply arrived at all, yet the folder count below has gone from 0 to 1.
  EXPECT_FALSE(post_json(base, {{"nome", "Perdida"}}));
  ASSERT_EQ(fake_.folders(album_.id, MediaKind::photo).size(), 1u);

  // With a status added, the client does get a reply, 502, but the folder is still created: the
  // count goes to 2. The plain 500 further down leaves it at 2.
  fake_.add_fault(Fault("POST /api/albuns/*/pastas").apply_then_fail().status(502));
  EXPECT_EQ(post_json(base, {{"nome", "Outra"}})->status, 502);
  EXPECT_EQ(fake_.folders(album_.id, MediaKind::photo).size(), 2u);

  // A plain status replaces the reply without the effect.
  fake_.add_fault(Fault("POST /api/albuns/*/pastas").status(500));
  EXPECT_EQ(post_json(base, {{"nome", "Nenhuma"}})->status, 500);
  EXPECT_EQ(fake_.folders(album_.id, MediaKind::photo).size(), 2u);

  const auto log = fake_.requests();
  // Entry 0 is the first POST, whose reply was lost. The log marks it unanswered although its
  // folder exists.
  EXPECT_FALSE(log[0].answered);
  EXPECT_EQ(log[0].fault, "apply then fail");
}

TEST_F(FakeServiceTest, ApplyThenFailOnStorageKeepsTheObject) {
  const auto link = presigned_path("kept.jpg", "image/jpeg");
  fake_.add_fault(Fault("PUT /storage/*").apply_then_fail());
  EXPECT_FALSE(put(link, "bytes", "image/jpeg"));
  // The storage key is the target's segment, its id and the file name, so the object can be looked
  // up although the PUT got no reply.
  EXPECT_TRUE(fake_.object("albuns/" + album_.id + "/kept.jpg"));
}

TEST_F(FakeServiceTest, PartEtagFaultsAsTheClientSeesThem) {
  const auto mp = create_multipart("e.mp4");
  // `present` tells whether an ETag line is sent at all, which separates a missing header from an
  // empty one. `check` names the extra test of the value; when it is blank the value must be
  // empty.
  struct Case {
    EtagFault fault;
    bool present;
    std::string check;
  } cases[] = {
      {EtagFault::missing, false, ""},
      {EtagFault::empty, true, ""},
      {EtagFault::unquoted, true, "unquoted"},
      {EtagFault::invalid_byte, true, "invalid"},
  };
  for (const auto& c : cases) {
    fake_.add_fault(Fault("PUT /storage/*").etag(c.fault));
    // Raw bytes: header values a library client would tidy up are seen as sent.
    const auto reply = raw_exchange(fake_.port(), "PUT " + sign_part(mp, 1) +
                                                      " HTTP/1.1\r\nContent-Type: "
                                                      "application/octet-stream\r\n"
                                                      "Content-Length: 4\r\n\r\npart");
    ASSERT_THAT(reply, HasSubstr("HTTP/1.1 200"));
    const auto at = reply.find("\r\nETag:");
    EXPECT_EQ(at != std::string::npos, c.present);
    // The match "\r\nETag:" is 7 bytes long and a space follows, so the value starts at at + 8.
    // The search for the line's end starts at at + 2 to step over the "\r\n" that opens the match.
    // With at = 100 and a value of 32 digits, the end is found at 140 and the length is 140 - 100
    // - 8 = 32.
    const auto value =
        at == std::string::npos ? "" : reply.substr(at + 8, reply.find("\r\n", at + 2) - at - 8);
    if (c.check.empty()) {
      EXPECT_EQ(value, "");
    }
    if (c.check == "unquoted") {
      // The value must be the bare MD5 hex of the part, without the surrounding quotes.
      EXPECT_EQ(value, md5_hex("part"));
    }
    if (c.check == "invalid") {
      EXPECT_NE(value.find('\x01'), std::string::npos);
    }
  }
  // The part is stored whatever the header said; the stored ETag completes it.
  const auto good = put_part(mp, 1, "part");
  EXPECT_EQ(complete(mp, json::array({part(1, good)}))->status, 200);
}

TEST_F(FakeServiceTest, ExpiredPresignFaultHandsOutADeadLink) {
  fake_.add_fault(Fault("POST /api/uploads/url-pre-assinada").expired_presign());
  // The presign request itself still succeeds, as presigned_path() expects a 200; the fault shows
  // up when the link is used.
  const auto dead = presigned_path("late.jpg", "image/jpeg");
  auto res = put(dead, "x", "image/jpeg");
  EXPECT_EQ(res->status, 403);
  EXPECT_THAT(res->body, HasSubstr("AccessDenied"));
  EXPECT_THAT(res->body, HasSubstr("Request has expired"));
  // On the storage route itself the link counts as expired.
  const auto live = presigned_path("late.jpg", "image/jpeg");
  fake_.add_fault(Fault("PUT /storage/*").expired_presign());
  // The same link is sent twice. The fault refuses the first PUT and is then used up, so the
  // second one succeeds, which shows that the link had not really expired.
  EXPECT_EQ(put(live, "x", "image/jpeg")->status, 403);
  EXPECT_EQ(put(live, "x", "image/jpeg")->status, 200);
}

// A fault waits for a request the service accepts: refusals before the route's work (401,
// 406, 422) leave it for the next one.
TEST_F(FakeServiceTest, ARefusedRequestDoesNotUseAFaultUp) {
  // The fault has a single use. It must survive the three refusals below and then hit the first
  // request that is well formed.
  fake_.add_fault(Fault("POST /api/uploads/url-pre-assinada").status(503));
  const json good = {{"album", album_.id}, {"arquivo", "a.jpg"}, {"tipo", "image/jpeg"}};
  EXPECT_EQ(client()
                .Post("/api/uploads/url-pre-assinada", {{"Accept", "application/json"}},
                      good.dump(), "application/json")
                ->status,
            401);
  const std::string body = good.dump();
  // The request carries a valid token but no Accept header, hence 406. It goes over a raw socket
  // because the client library would add an Accept header of its own.
  EXPECT_THAT(raw_exchange(fake_.port(),
                           "POST /api/uploads/url-pre-assinada HTTP/1.1\r\nAuthorization: Bearer " +
                               fake_.token() +
                               "\r\nContent-Type: application/json\r\n"
                               "Content-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body),
              HasSubstr("HTTP/1.1 406"));
  // "arquivo" and "tipo" are absent, so the body fails validation.
  EXPECT_EQ(post_json("/api/uploads/url-pre-assinada", {{"album", album_.id}})->status, 422);
  EXPECT_THAT(fake_.unused_faults(), ::testing::SizeIs(1));
  EXPECT_EQ(post_json("/api/uploads/url-pre-assinada", good)->status, 503);
  EXPECT_EQ(post_json("/api/uploads/url-pre-assinada", good)->status, 200);
  EXPECT_THAT(fake_.unused_faults(), IsEmpty());
  const auto log = fake_.requests_matching("POST /api/uploads/url-pre-assinada");
  // The five entries are, in order, 401, 406, 422, 503 and 200. Entries 0 to 2 must carry no fault
  // text, and entry 3 is the one that took the fault.
  ASSERT_EQ(log.size(), 5u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(log[i].fault, "") << i;
  EXPECT_EQ(log[3].fault, "status 503");
}

// The reply's head arrives and then nothing: the client's read time-out ends the wait, and stop()
// ends a stalled connection at once.
TEST_F(FakeServiceTest, StallAfterTheHeadSendsTheStatusAndHoldsTheBody) {
  // One use is for the library client and the other for the raw socket further down.
  fake_.add_fault(Fault("GET /api/user").stall_after_head().times(2));
  auto c = client();
  // The arguments are seconds and microseconds: 300 * 1000 µs is 300 ms.
  c.set_read_timeout(0, 300 * 1000);
  EXPECT_FALSE(c.Get("/api/user", auth()));
  // The client's time-out says nothing about how far the fake's log has got, so the test waits for
  // the entry. A stalled reply counts as answered once its head is out.
  ASSERT_TRUE(fake_.wait_for_requests(
      [](const std::vector<RecordedRequest>& log) { return !log.empty() && log[0].answered; },
      10s));
  EXPECT_EQ(fake_.requests_matching("GET /api/user")[0].status, 200);
  EXPECT_EQ(fake_.requests_matching("GET /api/user")[0].fault, "stall after head");

  // Over a raw socket: the head is there, the body never comes, and stop() closes it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(fake_.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto wait_at_most = [fd](std::chrono::milliseconds d) {
    // Splits the duration into whole seconds and microseconds: 200 ms gives {0, 200000} and 10 s
    // gives {10, 0}.
    timeval tv{static_cast<time_t>(d.count() / 1000),
               static_cast<suseconds_t>(d.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  };
  const std::string request = "GET /api/user HTTP/1.1\r\nAuthorization: Bearer " + fake_.token() +
                              "\r\nAccept: */*\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string head;
  char buf[4096];
  wait_at_most(10s);
  // One recv may return just a piece of the head, so pieces are gathered until the blank line. A
  // time-out or a close ends the loop too, and the checks below then fail instead of hanging.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_THAT(head, HasSubstr("HTTP/1.1 200"));
  // Nothing may follow the blank line, so no body byte came along with the head.
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  wait_at_most(200ms);
  // recv gives -1 on a time-out and 0 when the peer has closed. A negative result therefore shows
  // a connection that is still open but silent.
  EXPECT_LT(::recv(fd, buf, sizeof buf, 0), 0) << "no body byte may follow the head";
  const auto stopping = std::chrono::steady_clock::now();
  fake_.stop();
  wait_at_most(10s);
  // Now 0 is required: an orderly close by the fake, not the 10 s time-out.
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0) << "stop() closes the stalled connection";
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  ::close(fd);
}

TEST_F(FakeServiceTest, MalformedRequestsGetJsonRefusalsWithoutHanging) {
  // The rows are a request line that cannot be parsed, a header without a colon, an unknown path,
  // and a 3-byte body that is not JSON. None carries a token, and the unknown path outside /api
  // still gets 404, not 401.
  struct Case {
    std::string bytes;
    std::string status;
  } cases[] = {
      {"NONSENSE\r\n\r\n", "400"},
      {"GET /api/user HTTP/1.1\r\nbroken header\r\n\r\n", "400"},
      {"GET /nada HTTP/1.1\r\n\r\n", "404"},
      {"POST /api/login HTTP/1.1\r\nAccept: application/json\r\nContent-Type: "
       "application/json\r\nContent-Length: 3\r\n\r\n{x}",
       "400"},
  };
  for (const auto& c : cases) {
    const auto reply = raw_exchange(fake_.port(), c.bytes);
    EXPECT_THAT(reply, HasSubstr("HTTP/1.1 " + c.status)) << c.bytes;
    EXPECT_THAT(reply, HasSubstr("\"message\"")) << c.bytes;
  }
}

}  // namespace
}  // namespace tovrel::fake
