// The fake's binary serving a seed, its control endpoint, and the TLS mode.
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "tools/fake_service_fixture.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child gets
// the test's environment.
extern char** environ;

namespace tovrel::fake {
namespace {

// The binary as a child process; its first output line is read at start.
class Child {
 public:
  // Starts the binary with its standard output tied to a pipe. If the pipe or the start fails,
  // pid_ is -1, so tests assert a positive pid before anything else.
  explicit Child(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // The path goes in front as argv[0], and before the pointers are collected, because an
    // insertion moves the strings they point to.
    args.insert(args.begin(), TOVREL_FAKE_SERVICE_BIN);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn takes the path as it is, without a search through PATH. A failed call may leave
    // pid_ unspecified, hence the explicit -1.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent keeps only the read end. With its own write end closed above, a read reports end
    // of file once the child is gone and does not block for good.
    out_ = fds[0];
  }
  // A child still running after a failed assertion is killed and collected here. Once wait_exit
  // has collected it, the system may give its pid to another process, so no signal is sent then.
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Blocks until the child has written a full line or closed its output. Reading one byte at a
  // time leaves what follows the line feed in the pipe.
  std::string first_line() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

  // Exit status, or -1 when it did not end within the wait.
  int wait_exit(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG returns at once while the child is running, so the loop can keep to its deadline.
      // After a timeout the child remains for the destructor to end.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        // A child ended by a signal reports 128 plus its number, as a shell does: SIGTERM, 15,
        // would give 143. An expected 0 after SIGTERM thus means that the child handled the signal
        // and exited by itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
};

std::uint16_t port_of(const std::string& url) {
  const auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

TEST(FakeServiceBinary, ServesASeedAndStopsOnControlShutdown) {
  const auto dir = test::fresh_dir("binary");
  const json seed = {
      {"users", {{{"nome", "Ana"}, {"email", "ana@example.com"}, {"token", "tok-ana"}}}},
      {"targets",
       {{{"id", "7001"},
         {"kind", "evento"},
         {"title", "Corrida"},
         {"folders", {{"photo", {"Largada", "Largada/Km 1"}}}},
         {"media", {{"photo", {{"Largada/Km 1", json::array({"a.jpg", "b.jpg"})}}}}}}}}};
  std::ofstream(dir / "seed.json") << seed.dump();
  Child child({"--seed", (dir / "seed.json").string(), "--storage-dir", (dir / "store").string()});
  ASSERT_GT(child.pid(), 0);
  // The first line waits for the service to come up and is the only source of its port, as the
  // command line names none.
  const auto line = json::parse(child.first_line());
  for (const char* key : {"api_url", "storage_url", "control_url", "token"}) {
    ASSERT_TRUE(line.contains(key)) << key;
  }
  const auto port = port_of(
      line["api_url"].get<std::string>().substr(0, line["api_url"].get<std::string>().size() - 4));
  httplib::Client c("127.0.0.1", port);
  const httplib::Headers ana = {{"Authorization", "Bearer tok-ana"},
                                {"Accept", "application/json"}};
  auto tree = c.Get("/api/events/7001/fotos/pastas", ana);
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->status, 200);
  const auto parents = json::parse(tree->body)["data"]["parents"];
  // Nested folders are listed flat with their full path, so the two seeded folders give two
  // entries, and the second holds the two seeded photos.
  ASSERT_EQ(parents.size(), 2u);
  EXPECT_EQ(parents[1]["path"], "Largada/Km 1");
  const auto folder = parents[1]["id"].get<std::int64_t>();
  auto listing =
      c.Get(fmt::format("/api/events/7001/fotos/listar/{}?page=1&perPage=10", folder), ana);
  EXPECT_EQ(json::parse(listing->body)["meta"]["total"], 2);

  // Faults and the log over the control endpoint.
  auto added = c.Post("/_control/faults",
                      json({{"route", "GET /api/user"}, {"status", 503}, {"times", 1}}).dump(),
                      "application/json");
  ASSERT_EQ(added->status, 200) << added->body;
  // The fault was added with times 1, so it answers the first request with 503 and the second one
  // gets through to the normal 200.
  EXPECT_EQ(c.Get("/api/user", ana)->status, 503);
  EXPECT_EQ(c.Get("/api/user", ana)->status, 200);
  const auto log = json::parse(c.Get("/_control/requests?route=GET%20/api/user")->body);
  // Both requests are logged, with the injected one naming its fault. Since that fault has been
  // used up, the list of unused ones is empty.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["status"], 503);
  EXPECT_EQ(log[0]["fault"], "status 503");
  EXPECT_EQ(json::parse(c.Get("/_control/unused-faults")->body), json::array());
  // An unknown key in a fault is refused, so a misspelt option cannot pass unnoticed.
  EXPECT_EQ(
      c.Post("/_control/faults", R"({"route": "GET /x", "bogus": 1})", "application/json")->status,
      422);

  EXPECT_EQ(c.Post("/_control/shutdown", "", "application/json")->status, 200);
  EXPECT_EQ(child.wait_exit(3s), 0);
}

// As scripts/run starts it for a demo: every address "localhost" names is the service's own, so
// no other local user can listen on one of them, and its control routes answer only the token
// written, for this user alone, into the demo folder.
TEST(FakeServiceBinary, ADemoListensOnEveryLocalhostAddressAndGuardsItsControl) {
  const auto dir = test::fresh_dir("demo");
  const auto token_file = dir / "control-token";
  Child child({"--control-token-file", token_file.string()});
  ASSERT_GT(child.pid(), 0);
  const auto line = json::parse(child.first_line());
  const auto api = line["api_url"].get<std::string>();
  const auto port = port_of(api.substr(0, api.size() - 4));
  struct stat st {};
  // The token file must already exist when the first line is out, since a caller reads it right
  // afterwards.
  ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string token;
  std::ifstream(token_file) >> token;
  EXPECT_EQ(token.size(), 64u);

  addrinfo hints{};
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  ASSERT_EQ(::getaddrinfo("localhost", std::to_string(port).c_str(), &hints, &found), 0);
  int addresses = 0;
  for (auto* a = found; a != nullptr; a = a->ai_next) {
    ++addresses;
    SCOPED_TRACE(a->ai_family == AF_INET6 ? "IPv6" : "IPv4");
    // The service already holds it: nobody else can bind it.
    const int other = ::socket(a->ai_family, SOCK_STREAM, 0);
    if (a->ai_family == AF_INET6) {
      // Keeps this probe to IPv6, so that a clash cannot come from the IPv4 side.
      int one = 1;
      ::setsockopt(other, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    EXPECT_NE(::bind(other, a->ai_addr, a->ai_addrlen), 0);
    // The error code tells an occupied port from other failures, such as an address this machine
    // does not have.
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(other);
    // And it is the service that answers there.
    const int fd = ::socket(a->ai_family, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(fd, a->ai_addr, a->ai_addrlen), 0);
    const std::string request =
        "GET /_control/requests HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    // With MSG_NOSIGNAL a connection closed by the peer gives an error here, where SIGPIPE would
    // end the whole test process.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    char buffer[64] = {};
    // At most 63 of the 64 zeroed bytes are filled, so the text stays terminated. MSG_WAITALL
    // gathers them across several packets, and more than 12 are needed because "HTTP/1.1 403"
    // alone has 12 characters.
    ASSERT_GT(::recv(fd, buffer, sizeof buffer - 1, MSG_WAITALL), 12);
    EXPECT_THAT(std::string(buffer), ::testing::StartsWith("HTTP/1.1 403"));
    ::close(fd);
  }
  ::freeaddrinfo(found);
  // Guards against an empty address list, with which the loop would have checked nothing.
  EXPECT_GE(addresses, 1);

  httplib::Client c("127.0.0.1", port);
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  };
  // The wrong token has the right length, so its content decides, and the right token counts only
  // in its own header, not as a bearer.
  const std::vector<Case> cases = {
      {"no token", {}, 403},
      {"a wrong token", {{"X-Control-Token", std::string(64, '0')}}, 403},
      {"the token as a bearer", {{"Authorization", "Bearer " + token}}, 403},
      {"the token", {{"X-Control-Token", token}}, 200},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.name);
    auto res = c.Get("/_control/requests", c2.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c2.status);
  }
  // Refused without the token; the requests that follow show that the service is still running.
  EXPECT_EQ(c.Post("/_control/shutdown", "", "application/json")->status, 403);
  // The ordinary API asks only for the user's token, so the control token does not get in the way
  // of clients.
  EXPECT_EQ(
      c.Get("/api/user", {{"Authorization", "Bearer " + line["token"].get<std::string>()}})->status,
      200);
  EXPECT_EQ(
      c.Post("/_control/shutdown", {{"X-Control-Token", token}}, "", "application/json")->status,
      200);
  EXPECT_EQ(child.wait_exit(3s), 0);
}

TEST(FakeServiceBinary, EndsOnSigtermAndRefusesBadArguments) {
  Child child({});
  ASSERT_GT(child.pid(), 0);
  EXPECT_TRUE(json::parse(child.first_line()).contains("token"));
  ::kill(child.pid(), SIGTERM);
  EXPECT_EQ(child.wait_exit(3s), 0);

  Child bad({"--port", "banana"});
  // An argument that cannot be parsed ends the program with status 2, distinct from the 0 of an
  // ordinary stop.
  EXPECT_EQ(bad.wait_exit(3s), 2);
}

TEST(FakeServiceBinary, AStateFileKeepsWhatWasUploadedAcrossARestart) {
  const auto dir = test::fresh_dir("binary-state");
  const json seed = {
      {"users",
       {{{"id", 1001}, {"nome", "Ana"}, {"email", "ana@example.com"}, {"token", "tok-ana"}}}},
      {"targets", {{{"id", "5101"}, {"title", "Casamento"}, {"folders", {{"photo", {"Festa"}}}}}}}};
  std::ofstream(dir / "seed.json") << seed.dump();
  // Both runs get the same arguments, seed included, so the second start has to combine the seed
  // with the saved state.
  const std::vector<std::string> args = {"--seed",        (dir / "seed.json").string(),
                                         "--storage-dir", (dir / "store").string(),
                                         "--state-file",  (dir / "state.json").string()};
  const httplib::Headers ana = {{"Authorization", "Bearer tok-ana"},
                                {"Accept", "application/json"}};
  // One photo through the upload protocol: presigned link, PUT, registration in folder "Festa".
  const auto upload = [&](httplib::Client& c, const std::string& arquivo, std::int64_t folder) {
    auto link =
        c.Post("/api/uploads/url-pre-assinada", ana,
               json({{"album", "5101"}, {"arquivo", arquivo}, {"tipo", "image/jpeg"}}).dump(),
               "application/json");
    ASSERT_EQ(link->status, 200) << link->body;
    const auto url = json::parse(link->body).at("url").get<std::string>();
    // The link is a full URL, while the client already holds host and port, so it is cut to the
    // path from "/storage/" on.
    ASSERT_EQ(c.Put(url.substr(url.find("/storage/")), "jpeg " + arquivo, "image/jpeg")->status,
              200);
    // The listing later shows originalName and not the stored name, so "a1.jpg" appears there as
    // "IMG_a1.jpg".
    const httplib::MultipartFormDataItems form = {{"arquivo", arquivo, "", ""},
                                                  {"originalName", "IMG_" + arquivo, "", ""},
                                                  {"substituir", "0", "", ""},
                                                  {"album", "5101", "", ""},
                                                  {"sub", std::to_string(folder), "", ""},
                                                  {"collection_id", "", "", ""}};
    const auto saved = c.Post("/api/up/salvar-foto", ana, form);
    ASSERT_EQ(saved->status, 200) << saved->body;
  };
  // The folder's id and the photos listed in it.
  const auto festa = [&](httplib::Client& c) {
    const auto tree = json::parse(c.Get("/api/albuns/5101/fotos/pastas", ana)->body);
    const auto id = tree["data"]["parents"][0]["id"].get<std::int64_t>();
    const auto listing = json::parse(
        c.Get(fmt::format("/api/albuns/5101/fotos/listar/{}?page=1&perPage=10", id), ana)->body);
    std::vector<std::string> names;
    for (const auto& item : listing["data"]) names.push_back(item.value("nome", ""));
    return std::pair{id, names};
  };

  std::int64_t folder = 0;
  {
    Child first(args);
    ASSERT_GT(first.pid(), 0);
    const auto line = json::parse(first.first_line());
    // Cutting storage_url at its last slash leaves host and port. The API calls use the same port,
    // as both are served there.
    httplib::Client c("127.0.0.1", port_of(line["storage_url"].get<std::string>().substr(
                                       0, line["storage_url"].get<std::string>().rfind('/'))));
    folder = festa(c).first;
    upload(c, "a1.jpg", folder);
    ::kill(first.pid(), SIGTERM);
    // Waiting for the exit matters: the second process must not start until the first has finished
    // with the state file.
    ASSERT_EQ(first.wait_exit(5s), 0);
  }
  Child second(args);
  ASSERT_GT(second.pid(), 0);
  const auto line = json::parse(second.first_line());
  httplib::Client c("127.0.0.1", port_of(line["storage_url"].get<std::string>().substr(
                                     0, line["storage_url"].get<std::string>().rfind('/'))));
  // The same account and folder, the earlier photo listed, and later uploads go on beside it.
  EXPECT_EQ(festa(c), (std::pair{folder, std::vector<std::string>{"IMG_a1.jpg"}}));
  // The folder id comes from the first run, so this upload also shows that ids survive the
  // restart.
  upload(c, "b2.jpg", folder);
  EXPECT_EQ(festa(c).second, (std::vector<std::string>{"IMG_a1.jpg", "IMG_b2.jpg"}));
  ::kill(second.pid(), SIGTERM);
  EXPECT_EQ(second.wait_exit(5s), 0);
}

TEST(FakeServiceTls, ServesHttpsWithTheWrittenCertificate) {
  const auto dir = test::fresh_dir("tls");
  // Here the service runs inside the test process and not as a child, and it writes its
  // certificate to the given path.
  FakeService fake({.tls = true, .cert_file = dir / "cert.pem"});
  fake.start();
  EXPECT_TRUE(fake.api_url().starts_with("https://127.0.0.1:"));
  ASSERT_TRUE(std::filesystem::exists(dir / "cert.pem"));

  httplib::SSLClient trusted("127.0.0.1", fake.port());
  // The written certificate itself serves as the authority, so verification passes without
  // touching the system's store.
  trusted.set_ca_cert_path((dir / "cert.pem").c_str());
  trusted.enable_server_certificate_verification(true);
  auto res = trusted.Get("/api/user", {{"Authorization", "Bearer " + fake.token()}});
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);

  httplib::SSLClient untrusted("127.0.0.1", fake.port());
  untrusted.enable_server_certificate_verification(true);
  // The named file does not exist, so the client has nothing to verify the certificate against,
  // and the handshake fails without any HTTP response.
  untrusted.set_ca_cert_path((dir / "missing.pem").c_str());
  EXPECT_FALSE(untrusted.Get("/api/user"));

  // Presigned links carry the https scheme too.
  EXPECT_TRUE(fake.presigned_url("k", "image/jpeg").starts_with("https://127.0.0.1:"));
}

}  // namespace
}  // namespace tovrel::fake
