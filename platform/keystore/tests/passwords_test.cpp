// Generic passwords.
#include "pki.h"

namespace kestrin::keystore::test {
namespace {

using Bytes = std::vector<uint8_t>;

class PasswordsTest : public StoreTest {};

// Copies the secret out of its SecretBytes so that tests can compare it as a plain vector. The
// HRESULT comes back separately because an empty result is ambiguous: it is what a missing item
// gives and also what a stored empty password gives.
Bytes Read(KeyStore& store, std::string_view service, std::string_view account, HRESULT* hr)
{
    SecretBytes secret;
    *hr = store.GetPassword(service, account, &secret);
    return {secret.data(), secret.data() + secret.size()};
}

TEST_F(PasswordsTest, SetReadReplaceDelete)
{
    HRESULT hr;
    // An unknown item is reported as S_FALSE, which SUCCEEDED() would accept, so the tests compare
    // exact codes.
    EXPECT_TRUE(Read(*store_, "QEV Hearthgate", "hgt", &hr).empty());
    EXPECT_EQ(hr, S_FALSE);

    const Bytes first = {'a', 0, 'b', 0xff};  // bytes, not text
    ASSERT_EQ(store_->SetPassword("QEV Hearthgate", "hgt", first), S_OK);
    EXPECT_EQ(Read(*store_, "QEV Hearthgate", "hgt", &hr), first);
    EXPECT_EQ(hr, S_OK);
    // Service and account are compared exactly.
    Read(*store_, "QEV Hearthgate", "HGT", &hr);
    EXPECT_EQ(hr, S_FALSE);
    // The trailing space makes this a different service name, so names are not trimmed before the
    // lookup.
    Read(*store_, "QEV Hearthgate ", "hgt", &hr);
    EXPECT_EQ(hr, S_FALSE);

    // 32 bytes replace the 4 stored before, so a replacement may change the length.
    const Bytes second(32, 'x');
    ASSERT_EQ(store_->SetPassword("QEV Hearthgate", "hgt", second), S_OK);
    EXPECT_EQ(Read(*store_, "QEV Hearthgate", "hgt", &hr), second);

    // An empty account and an empty password are both valid, and the item then exists: reading it
    // gives S_OK, not S_FALSE.
    ASSERT_EQ(store_->SetPassword("QEV Hearthgate", "", {}), S_OK);
    EXPECT_TRUE(Read(*store_, "QEV Hearthgate", "", &hr).empty());
    EXPECT_EQ(hr, S_OK);

    ASSERT_EQ(store_->DeletePassword("QEV Hearthgate", "hgt"), S_OK);
    EXPECT_EQ(store_->DeletePassword("QEV Hearthgate", "hgt"), S_FALSE);
    Read(*store_, "QEV Hearthgate", "hgt", &hr);
    EXPECT_EQ(hr, S_FALSE);
    // The item with the empty account shares the service name and must survive the deletion of
    // "hgt".
    Read(*store_, "QEV Hearthgate", "", &hr);
    EXPECT_EQ(hr, S_OK);
}

// A listing names the items, in order, and holds no secret.
TEST_F(PasswordsTest, ListNamesTheItems)
{
    std::vector<PasswordItem> items;
    EXPECT_EQ(store_->ListPasswords(&items), S_FALSE);
    EXPECT_TRUE(items.empty());
    // Stored in the reverse of the expected order, so insertion order alone would fail the checks
    // below.
    ASSERT_EQ(store_->SetPassword("QEV Hearthgate", "hgt", Bytes {'x'}), S_OK);
    ASSERT_EQ(store_->SetPassword("A service", "", Bytes {'y'}), S_OK);
    ASSERT_EQ(store_->ListPasswords(&items), S_OK);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].service, "A service");
    EXPECT_EQ(items[0].account, "");
    EXPECT_EQ(items[1].service, "QEV Hearthgate");
    EXPECT_EQ(items[1].account, "hgt");
    EXPECT_EQ(store_->ListPasswords(nullptr), E_POINTER);
}

TEST_F(PasswordsTest, OverlongInputIsRefused)
{
    // One byte over the limit is refused here, while the last line of this test stores exactly
    // kMaxSecretSize bytes.
    EXPECT_EQ(store_->SetPassword("s", "a", Bytes(kMaxSecretSize + 1)), E_INVALIDARG);
    EXPECT_EQ(store_->SetPassword(std::string(kMaxNameSize + 1, 's'), "a", Bytes(1)), E_INVALIDARG);
    EXPECT_EQ(store_->GetPassword("s", "a", nullptr), E_POINTER);
    EXPECT_EQ(store_->SetPassword("s", "a", Bytes(kMaxSecretSize)), S_OK);
}

}  // namespace
}  // namespace kestrin::keystore::test
