/*
 * Runs the token functions against an in-memory credential store, a real encrypted file in a fresh
 * folder and the cache in front of both. A read asks the cache, then the store, then the file; a
 * write goes to the store and falls back to the file. The fixture fixes the machine id, since the
 * file's key depends on it, and points the data folder at a test directory. These settings and the
 * cache are process-wide, so tests that want to see what was really kept empty the cache before
 * they read again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "database/pending_signal.hpp"
#include "modules/auth/token.hpp"
#include "modules/auth/token_storage.hpp"
#include "platform/credential_store.hpp"
#include "platform/machine_id.hpp"
#include "support/file_modes.hpp"
#include "support/log_capture.hpp"
#include "support/modules/token_cache.hpp"
#include "support/modules/token_file.hpp"
#include "support/platform/erroring_filesystem.hpp"
#include "support/platform/memory_credential_store.hpp"
#include "support/platform/slots.hpp"
#include "support/test_dirs.hpp"
#include "support/token.hpp"

namespace tovrel::modules::auth {
namespace {

namespace fs = std::filesystem;
using platform::CredentialError;
using platform::CredentialFailure;
using Op = platform::MemoryCredentialStore::Op;
using platform::FsCall;

// Tests compare this text and the next one whole, so a change of wording in the token code has to
// be made here too.
const std::string kNotFound = "Arquivo de token não encontrado";
const std::string kEmpty = "Token vazio após normalização";
// A default-constructed expected<void, ...> holds success, so comparing a result with it asserts
// that the call went through.
const std::expected<void, std::string> kOk;

// A file that cannot be opened reads as an empty string, because the iterator is at its end from
// the start.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncating matters when a shorter, damaged content replaces a good file: no old tail may remain.
// The stream closes on return, so the bytes are there for the next read.
void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

using test::mode_of;

class TokenStoreTest : public ::testing::Test {
 protected:
  // The members are built in the order they are declared, and the later ones use data_. A fixed
  // machine id lets a file written in a test be read back in it, and a zero settle delay keeps
  // file writes from waiting.
  TokenStoreTest()
      : data_(test::fresh_dir("data")),
        xdg_("XDG_DATA_HOME", data_.string()),
        folder_(data_ / "com.tovrel.desktop-uploader"),
        file_(folder_ / ".tovrel_token.enc") {
    set_machine_id([] { return std::expected<std::string, std::string>("machine-a"); });
    set_token_file_settle_delay(std::chrono::milliseconds(0));
  }
  // Both settings outlive the fixture, so they are set again here; otherwise later tests in this
  // process would run with machine-a and no delay.
  ~TokenStoreTest() override {
    platform::set_machine_id_source({});
    set_token_file_settle_delay(std::chrono::milliseconds(50));
  }

  // Tests also call this midway, to act as another machine or to make the id fail.
  static void set_machine_id(platform::MachineIdSource source) {
    platform::set_machine_id_source(std::move(source));
  }

  // Writes `token` to the file as a fallback would.
  void seed_file(std::string_view token) {
    auto stored = store_token_file(token);
    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on
    // without the file.
    ASSERT_TRUE(stored.has_value()) << stored.error();
  }

  // Gives bare file names in no fixed order, so a comparison is stable only while one entry is
  // expected. It throws if the folder does not exist.
  std::vector<fs::path> folder_entries() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder_)) out.push_back(e.path().filename());
    return out;
  }

  // Has to stay the first member: xdg_, folder_ and file_ are initialised from it.
  fs::path data_;
  test::ScopedEnv xdg_;
  fs::path folder_;
  fs::path file_;
  test::ScopedToken token_{std::nullopt};
};

TEST_F(TokenStoreTest, ReadOrderStoreThenFile) {
  struct Case {
    std::string name;
    std::optional<std::string> store_secret;
    std::optional<Op> failing_op;
    std::optional<std::string> file_token;
    std::expected<std::string, std::string> expected;
  };
  // An empty secret counts as no entry and lets the file answer, but a secret of two quote marks
  // is an entry that normalises to nothing: the read ends with an error although the file holds
  // f1. The quoted file tokens show that text from the file is normalised on reading as well.
  const std::vector<Case> cases = {
      {"store only", "Bearer s1", {}, {}, "s1"},
      {"store wins over file", "s1", {}, "f1", "s1"},
      {"empty store secret reads the file", "", {}, "f1", "f1"},
      {"no entry reads the file", {}, {}, "'f1'", "f1"},
      {"store read refused reads the file", "s1", Op::Read, "f1", "f1"},
      {"store not openable reads the file", "s1", Op::Open, "f1", "f1"},
      {"store secret normalising to empty fails", "\"\"", {}, "f1", std::unexpected(kEmpty)},
      {"file normalising to empty fails", {}, {}, " '' ", std::unexpected(kEmpty)},
      {"nothing stored", {}, {}, {}, std::unexpected(kNotFound)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case reads s1 and the third expects f1 with no reset_token_cache between them, so
    // this call has to leave the cache empty as well.
    token_.set(c.store_secret);
    // An injected failure stays until it is cleared, so one from the case before would carry over
    // into this one.
    token_.store().clear_failure(Op::Read);
    token_.store().clear_failure(Op::Open);
    fs::remove(file_);
    if (c.file_token) seed_file(*c.file_token);
    if (c.failing_op) token_.store().fail(*c.failing_op, {CredentialFailure::Refused, "no"});

    EXPECT_EQ(get_token(), c.expected);
  }
}

TEST_F(TokenStoreTest, CacheAnswersUntilLogout) {
  token_.set("s1");
  ASSERT_EQ(get_token(), "s1");
  // Changes the store behind the cache's back: a read that passed the cache over would now answer
  // s2.
  token_.store().set_secret(shared::kBundleIdentifier, kCredentialAccount, "s2");
  fs::remove_all(folder_);
  EXPECT_EQ(get_token(), "s1");
  // The one read is that of the first get_token.
  EXPECT_EQ(token_.store().calls(Op::Read), 1u);
  EXPECT_FALSE(fs::exists(folder_)) << "a cache hit touches nothing";
}

// A job signs only with its own user's token; the claims wait while no token may sign, and the
// word of pending rows comes once they may go on.
TEST_F(TokenStoreTest, TheTokenSignsOnlyForItsUsersDatabaseAndHoldsClaimsMeanwhile) {
  const fs::path db_a = data_ / "users" / "7" / "tovrel.db";
  const fs::path db_b = data_ / "users" / "8" / "tovrel.db";
  std::size_t words = 0;
  // The listener counts through a reference, so words is declared before it and outlives it.
  const auto listening = database::on_pending_rows([&] { ++words; });
  // The signing scope covers just this one read: the result is built before signing is destroyed
  // on return.
  const auto signed_as = [](const fs::path& db) {
    SigningAs signing(db);
    return get_token();
  };
  const std::expected<std::string, std::string> other =
      std::unexpected(std::string(kTokenOfAnotherUser));
  struct Step {
    std::string name;
    std::function<void()> act;
    bool held;
    std::expected<std::string, std::string> as_a;
    std::expected<std::string, std::string> as_b;
    std::size_t words;  // pending-rows words so far
  };
  // Each step starts from the state the one before left, so they cannot be reordered. After "B
  // signs in", b1 belongs to no database yet: both reads are refused and claims are held. Binding
  // it to db_b lets B sign, frees the claims and moves the count from 0 to 1. Storing the same
  // token again keeps its database and only lifts the hold, which is why b1 and a2 sign at once in
  // those steps.
  const std::vector<Step> steps{
      // Found in the store at start: the first database opened with it takes it.
      {"kept from the last run", [] {}, false, "a1", "a1", 0},
      {"A's database opened", [&] { bind_token_to_database(db_a); }, false, "a1", other, 0},
      {"B signs in", [&] { ASSERT_EQ(store_token("b1"), kOk); }, true, other, other, 0},
      {"B's database opened", [&] { bind_token_to_database(db_b); }, false, other, "b1", 1},
      {"the service refuses B's token", [] { hold_claims_for_refused_token(); }, true, other, "b1",
       1},
      {"the same token stored again", [&] { ASSERT_EQ(store_token("b1"), kOk); }, false, other,
       "b1", 2},
      {"sign-out", [&] { ASSERT_EQ(delete_token(), kOk); }, true, std::unexpected(kNotFound),
       std::unexpected(kNotFound), 2},
      {"A signs in", [&] { ASSERT_EQ(store_token("a2"), kOk); }, true, other, other, 2},
      {"A's database opened again", [&] { bind_token_to_database(db_a); }, false, "a2", other, 3},
      {"a job finds no token", [] { hold_claims_for_missing_token(); }, true, "a2", other, 3},
      {"A signs in with the same token", [&] { ASSERT_EQ(store_token("a2"), kOk); }, false, "a2",
       other, 4},
  };
  // Has to come before the loop, as the first step does nothing itself and expects a1 to be in the
  // store already.
  token_.set("a1");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    EXPECT_EQ(claims_held(), step.held);
    EXPECT_EQ(signed_as(db_a), step.as_a);
    EXPECT_EQ(signed_as(db_b), step.as_b);
    EXPECT_EQ(words, step.words);
  }
  // The reason is found inside a longer text too, so the wrapping added by retries does not hide
  // it. A 401 is a different failure and does not count.
  EXPECT_TRUE(
      is_token_unavailable("Failed after 3 retries (x): " + std::string(kTokenOfAnotherUser)));
  EXPECT_TRUE(is_token_unavailable(kNotFound));
  EXPECT_FALSE(is_token_unavailable("HTTP 401 Unauthorized"));
}

TEST_F(TokenStoreTest, MissingTokenCreatesTheDataFolderPrivately) {
  ASSERT_FALSE(fs::exists(folder_));
  EXPECT_EQ(get_token(), std::unexpected(kNotFound));
  ASSERT_TRUE(fs::is_directory(folder_));
  EXPECT_EQ(mode_of(folder_), 0700u);

  // Loosens the folder on purpose; the next read has to bring it back to 0700 although it finds no
  // token.
  fs::permissions(folder_, fs::perms(0755));
  EXPECT_EQ(get_token(), std::unexpected(kNotFound));
  EXPECT_EQ(mode_of(folder_), 0700u) << "an existing folder is tightened";

  // Missing parents of the data folder are made private too, whatever the umask.
  const test::ScopedUmask mask(0);
  // Overrides the fixture's variable until the end of the test. As a local it is undone before
  // xdg_, so the two overrides unwind in reverse order.
  test::ScopedEnv deeper("XDG_DATA_HOME", (data_ / "x" / "share").string());
  EXPECT_EQ(get_token(), std::unexpected(kNotFound));
  EXPECT_EQ(mode_of(data_ / "x"), 0700u);
  EXPECT_EQ(mode_of(data_ / "x" / "share"), 0700u);
  EXPECT_EQ(mode_of(data_ / "x" / "share" / "com.tovrel.desktop-uploader"), 0700u);
}

TEST_F(TokenStoreTest, StoreKeepsTheTokenInTheStoreAndFallsBackToTheFile) {
  struct Case {
    std::string name;
    std::optional<Op> failing_op;
    std::optional<std::string> in_store;
    bool in_file;
  };
  // With the entry unopenable, old-token stays in the store, but reads cannot open it either and
  // reach the file. With only the write refused, reads still work and ask the store first, so
  // old-token has to be removed or it would hide the new token in the file.
  const std::vector<Case> cases = {
      {"store takes it", {}, "new-token", false},
      {"entry cannot be opened", Op::Open, "old-token", true},
      {"write refused", Op::Write, {}, true},  // the old entry is removed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    token_.set("old-token");
    fs::remove(file_);
    token_.store().clear_failure(Op::Open);
    token_.store().clear_failure(Op::Write);
    if (c.failing_op) token_.store().fail(*c.failing_op, {CredentialFailure::Refused, "denied"});

    // The text is normalised before it is kept: both places have to give back new-token without
    // prefix or blanks.
    ASSERT_EQ(store_token("  Bearer new-token "), kOk);
    EXPECT_EQ(token_.stored(), c.in_store);
    EXPECT_EQ(fs::exists(file_), c.in_file);
    EXPECT_EQ(get_token(), "new-token") << "from the cache";
    // Without this the next read would come from the cache and prove nothing about the store or
    // the file.
    reset_token_cache();
    EXPECT_EQ(get_token(), "new-token") << "read back from where it was kept";
  }
}

// A file left behind would come back as the token whenever the store could not answer, so a
// successful store write deletes it.
TEST_F(TokenStoreTest, StoreSuccessRemovesALeftoverFile) {
  seed_file("older");
  ASSERT_TRUE(fs::exists(file_));
  ASSERT_TRUE(store_token("fresh").has_value());
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(token_.stored(), "fresh");
}

TEST_F(TokenStoreTest, StoreFailsWhenNeitherPlaceTakesTheToken) {
  token_.set("kept");
  ASSERT_EQ(get_token(), "kept");
  token_.store().fail(Op::Open, {CredentialFailure::Unavailable, "no bus"});
  // The file's key is derived from the machine id, so without an id the fallback fails as well.
  set_machine_id([] { return std::expected<std::string, std::string>(std::unexpected("gone")); });

  // The error returned is that of the file, the last place tried, not the store's "no bus".
  EXPECT_EQ(store_token("other"), std::unexpected("Erro ao obter machine ID: gone"));
  EXPECT_EQ(get_token(), "kept") << "the cache keeps its value";
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(TokenStoreTest, EmptyTokensAreRefusedAndNothingIsWritten) {
  // Blanks, a bare prefix and empty quotes all come down to nothing, so the check has to run on
  // the normalised text, not on the input.
  for (const std::string input :
       {"", "   ", "Bearer ", " Bearer  ", "Bearer \"\"", "\"\"", " '' "}) {
    SCOPED_TRACE(input);
    EXPECT_EQ(store_token(input), std::unexpected(kEmpty));
  }
  // The refusal comes before either place is touched: the store is not opened and the data folder
  // is not created.
  EXPECT_EQ(token_.store().calls(Op::Open), 0u);
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(TokenStoreTest, DeleteOutcomes) {
  struct Case {
    std::string name;
    std::optional<std::pair<Op, CredentialFailure>> failure;
    bool file_removal_fails;
    std::expected<void, std::string> expected;
  };
  // An unavailable store is not an error, even with the file stuck. A store that refuses the
  // removal is one, even though the file goes. A store that refuses to open is an error only when
  // the file cannot be removed either.
  const std::vector<Case> cases = {
      {"both removed", {}, false, {}},
      {"store unreachable", std::pair{Op::Open, CredentialFailure::Unavailable}, true, {}},
      {"store gone mid-call", std::pair{Op::Remove, CredentialFailure::Unavailable}, true, {}},
      {"store refuses", std::pair{Op::Remove, CredentialFailure::Refused}, false,
       std::unexpected("Erro ao deletar token do Keychain: locked")},
      {"store refuses to open, file stuck", std::pair{Op::Open, CredentialFailure::Refused}, true,
       std::unexpected("No token found to delete")},
      {"store refuses to open, file removed",
       std::pair{Op::Open, CredentialFailure::Refused},
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    token_.set("s1");
    // Fills the cache, so that the last check of the case can tell whether delete_token emptied
    // it.
    ASSERT_EQ(get_token(), "s1");
    fs::remove_all(file_);
    seed_file("f1");
    if (c.file_removal_fails) {
      // A non-empty folder in the file's place cannot be removed, even by root.
      fs::remove(file_);
      fs::create_directories(file_ / "stuck");
    }
    for (Op op : {Op::Open, Op::Remove}) token_.store().clear_failure(op);
    if (c.failure) token_.store().fail(c.failure->first, {c.failure->second, "locked"});

    EXPECT_EQ(delete_token(), c.expected);
    // The file goes whenever it can, also in the case where the store's refusal is returned as an
    // error.
    if (!c.file_removal_fails) {
      EXPECT_FALSE(fs::exists(file_));
    }
    for (Op op : {Op::Open, Op::Remove}) token_.store().clear_failure(op);
    // A failed delete may leave the secret in the store. With the store and the file emptied by
    // hand, only a cache that was not cleared could still answer s1.
    token_.store().set_secret(shared::kBundleIdentifier, kCredentialAccount, std::nullopt);
    fs::remove_all(file_);
    EXPECT_EQ(get_token(), std::unexpected(kNotFound)) << "the cache was emptied first";
  }
}

// Finding nothing in either place is success, so a second sign-out does no harm.
TEST_F(TokenStoreTest, DeleteWithNothingStoredSucceeds) {
  EXPECT_EQ(delete_token(), kOk);
  EXPECT_EQ(get_token(), std::unexpected(kNotFound));
}

TEST_F(TokenStoreTest, FileLayoutModeAndFreshNonce) {
  const std::string token = "tok-\xC3\xA9-123";  // 11 bytes
  seed_file(token);
  const std::string first = read_bytes(file_);
  // The extra 28 bytes are the 12-byte nonce in front and a 16-byte tag at the end; the ciphertext
  // is as long as the token.
  EXPECT_EQ(first.size(), token.size() + 28);
  EXPECT_EQ(mode_of(file_), 0600u);
  EXPECT_EQ(mode_of(folder_), 0700u);
  EXPECT_EQ(first.find(token), std::string::npos);

  seed_file(token);
  const std::string second = read_bytes(file_);
  EXPECT_EQ(second.size(), first.size());
  // The token and the machine id are unchanged, so only the nonce can make the two files differ.
  EXPECT_NE(second.substr(0, 12), first.substr(0, 12)) << "a new nonce per write";
  EXPECT_NE(second, first);
  EXPECT_EQ(read_token_file(file_), token);
  EXPECT_EQ(folder_entries(), std::vector<fs::path>{".tovrel_token.enc"}) << "no temporary left";
}

TEST_F(TokenStoreTest, DamagedFilesAreRefused) {
  seed_file("a-valid-token");
  const std::string good = read_bytes(file_);
  std::string flipped = good;
  // The token has 13 bytes, so its ciphertext fills positions 12 to 24 and position 20 lies inside
  // it. The tag takes 25 to 40, and its last byte is the one changed below.
  flipped[20] = static_cast<char>(flipped[20] ^ 0x01);
  std::string flipped_tag = good;
  flipped_tag.back() = static_cast<char>(flipped_tag.back() ^ 0x80);

  constexpr std::string_view kShort =
      "Token criptografado muito curto (esperado: nonce 12 bytes + ciphertext)";
  constexpr std::string_view kDecrypt = "Erro ao descriptografar token: ";
  struct Case {
    std::string name;
    std::string bytes;
    std::string_view expected_prefix;
  };
  // Only a file shorter than the nonce is called too short. With 12 or 27 bytes the nonce is whole
  // but the 16-byte tag is not, and the failure comes from decryption.
  const std::vector<Case> cases = {
      {"empty", "", kShort},
      {"11 bytes", good.substr(0, 11), kShort},
      {"nonce only", good.substr(0, 12), kDecrypt},
      {"27 bytes", good.substr(0, 27), kDecrypt},
      {"changed ciphertext byte", flipped, kDecrypt},
      {"changed tag byte", flipped_tag, kDecrypt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(file_, c.bytes);
    reset_token_cache();
    auto token = get_token();
    ASSERT_FALSE(token.has_value());
    EXPECT_TRUE(token.error().starts_with(c.expected_prefix)) << token.error();
    // The short-file text is fixed and compared whole; the decryption text goes on with a detail,
    // so only its start is checked.
    if (c.expected_prefix == kShort) {
      EXPECT_EQ(token.error(), kShort);
    }
  }

  write_bytes(file_, good);
  // The file is intact again but was written under machine-a, and another id gives another key.
  set_machine_id([] { return std::expected<std::string, std::string>("machine-b"); });
  auto other_machine = get_token();
  ASSERT_FALSE(other_machine.has_value());
  EXPECT_TRUE(other_machine.error().starts_with(kDecrypt)) << other_machine.error();

  set_machine_id([] { return std::expected<std::string, std::string>("machine-a"); });
  // These bytes encrypt and decrypt without error; the UTF-8 check comes after decryption, on the
  // plain text.
  seed_file("\xFF\xFEnot-utf8");
  EXPECT_EQ(get_token(), std::unexpected("Token inválido: invalid utf-8"));

  set_machine_id([] { return std::expected<std::string, std::string>(std::unexpected("none")); });
  EXPECT_EQ(get_token(), std::unexpected("Erro ao obter machine ID: none"));
}

TEST_F(TokenStoreTest, FailedWriteKeepsThePreviousFile) {
  seed_file("previous");
  const std::string before = read_bytes(file_);
  struct Case {
    std::string step;
    FsCall call;  // its first call fails
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"create", FsCall::open, "Erro ao criar arquivo: "},
      {"write", FsCall::write, "Erro ao escrever conteúdo: "},
      {"sync", FsCall::fsync, "Erro ao sincronizar: "},
      {"rename", FsCall::rename, "Erro ao criar arquivo: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // A new file system for each case, so that only the step under test fails.
    platform::ErroringFileSystem files;
    files.fail(c.call, ENOSPC, {}, 0, 1);
    auto stored = store_token_file("replacement", files);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error(), c.expected_prefix + "No space left on device (os error 28)");
    // The new content goes to a temporary file that replaces the old one by rename as the last
    // step. A failure at any of the four steps therefore leaves the old bytes, and the temporary
    // has to be gone as well.
    EXPECT_EQ(read_bytes(file_), before);
    EXPECT_EQ(folder_entries(), std::vector<fs::path>{".tovrel_token.enc"});
  }
  EXPECT_EQ(read_token_file(file_), "previous");
}

TEST_F(TokenStoreTest, LogsNeverCarryTheToken) {
  const std::string token = "secret-value-4711";
  test::LogCapture logs;
  // Sends the token to the file, so that the log lines of the file path are covered too.
  token_.store().fail(Op::Write, {CredentialFailure::Refused, "denied"});
  ASSERT_TRUE(store_token("Bearer " + token).has_value());
  reset_token_cache();
  ASSERT_EQ(get_token(), token);
  // The second read is answered by the cache, so that path is searched for the token as well.
  ASSERT_EQ(get_token(), token);
  ASSERT_TRUE(delete_token().has_value());

  const auto events = logs->events();
  EXPECT_FALSE(logs->matching("[Auth] - salvando token no Keychain").empty());
  EXPECT_FALSE(logs->matching("[Auth] - token recuperado do arquivo criptografado").empty());
  EXPECT_FALSE(logs->matching("[Auth] - token deletado e cache limpo").empty());
  for (const auto& e : events) {
    EXPECT_EQ(e.message.find(token), std::string::npos) << e.message;
    for (const auto& f : e.fields) {
      EXPECT_EQ(telemetry::value_text(f.value).find(token), std::string::npos) << f.name;
    }
  }
  const auto saving = logs->matching("[Auth] - salvando token no Keychain");
  ASSERT_EQ(saving.size(), 1u);
  // "secret-value-4711" has 17 characters: the length is taken after the prefix is cut, while
  // has_bearer_prefix tells of the text as it was passed in.
  EXPECT_EQ(telemetry::value_text(saving[0].find("token_len")->value), "17");
  EXPECT_EQ(telemetry::value_text(saving[0].find("has_bearer_prefix")->value), "true");
}

}  // namespace
}  // namespace tovrel::modules::auth
