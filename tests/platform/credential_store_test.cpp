/*
 * Checks the in-memory credential store that other tests rely on, and the process-wide slot that
 * holds the current store. Entries opened from the store share its secrets, call counts and
 * injected failures.
 */
#include "platform/credential_store.hpp"
#include "support/platform/memory_credential_store.hpp"
#include "support/platform/slots.hpp"

#include <gtest/gtest.h>

namespace tovrel::platform {
namespace {

using Op = MemoryCredentialStore::Op;

TEST(MemoryCredentialStoreTest, EntriesReadWriteRemoveAndFailOnDemand) {
  auto store = std::make_shared<MemoryCredentialStore>();
  auto entry = store->open("svc", "acct");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ((*entry)->read().error().kind, CredentialFailure::NotFound);
  ASSERT_TRUE((*entry)->write("s1").has_value());
  EXPECT_EQ((*entry)->read(), "s1");
  EXPECT_EQ(store->secret("svc", "other"), std::nullopt);

  // The failure stays in force for this operation until clear_failure.
  store->fail(Op::Write, {CredentialFailure::Refused, "locked"});
  auto refused = (*entry)->write("s2");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().cause, "locked");
  EXPECT_EQ(store->secret("svc", "acct"), "s1") << "a failed call changes nothing";
  store->clear_failure(Op::Write);

  ASSERT_TRUE((*entry)->remove().has_value());
  EXPECT_EQ((*entry)->remove().error().kind, CredentialFailure::NotFound);
  // Failed calls count too: "s1" and the refused "s2" make two writes, and the removal plus the
  // NotFound one make two removals.
  EXPECT_EQ(store->calls(Op::Write), 2u);
  EXPECT_EQ(store->calls(Op::Remove), 2u);

  store->fail(Op::Open, {CredentialFailure::Unavailable, "no bus"});
  EXPECT_EQ(store->open("svc", "acct").error().kind, CredentialFailure::Unavailable);
}

TEST(CredentialStoreSlotTest, TestsStartWithTheMemoryStore) {
  auto current = credential_store();
  EXPECT_NE(std::dynamic_pointer_cast<MemoryCredentialStore>(current), nullptr);
  auto mine = std::make_shared<MemoryCredentialStore>();
  auto previous = set_credential_store(mine);
  EXPECT_EQ(previous, current);
  EXPECT_EQ(credential_store(), mine);
  // Puts the earlier store back, since later tests in the process use the same slot.
  set_credential_store(previous);
}

}  // namespace
}  // namespace tovrel::platform
