// Generic passwords: secret bytes stored under a service and an account.
#include "keystore_impl.h"

namespace kestrin::keystore {
namespace {

// Each operation checks its arguments and runs one SQL statement on the passwords table with the
// store's lock held. Writers go through Impl::Change, which commits and notifies only when the
// body answers S_OK. Readers take the lock and call FollowPath themselves, and that must come
// before impl_->db is used, since following the path can replace the connection.
HRESULT CheckNames(std::string_view service, std::string_view account)
{
    return service.size() > kMaxNameSize || account.size() > kMaxNameSize ? E_INVALIDARG : S_OK;
}

}  // namespace

HRESULT KeyStore::SetPassword(std::string_view service, std::string_view account, std::span<const uint8_t> secret)
{
    if (FAILED(CheckNames(service, account)) || secret.size() > kMaxSecretSize)
        return E_INVALIDARG;
    return impl_->Change(kPasswordsChanged, [&] {
        detail::Statement st;
        HRESULT hr = st.Prepare(impl_->db, "INSERT INTO passwords(service, account, secret) VALUES(?1, ?2, ?3)"
                                           " ON CONFLICT(service, account) DO UPDATE SET secret = excluded.secret");
        st.Bind(1, service);
        st.Bind(2, account);
        st.Bind(3, secret);
        if (SUCCEEDED(hr))
            hr = st.Step();
        // Any success is turned into S_OK, because Change would roll back on S_FALSE. Storing the
        // same secret again therefore also commits and notifies.
        return FAILED(hr) ? hr : S_OK;
    });
}

HRESULT KeyStore::GetPassword(std::string_view service, std::string_view account, SecretBytes* out)
{
    if (out == nullptr)
        return E_POINTER;
    if (FAILED(CheckNames(service, account)))
        return E_INVALIDARG;
    return NoThrow([&] {
        std::lock_guard lock(impl_->mutex);
        impl_->FollowPath();
        detail::Statement st;
        HRESULT hr = st.Prepare(impl_->db, "SELECT secret FROM passwords WHERE service = ?1 AND account = ?2");
        st.Bind(1, service);
        st.Bind(2, account);
        if (SUCCEEDED(hr))
            hr = st.Step();
        // Step answers S_OK only for a row, so a missing password or a failure leaves here with
        // out untouched.
        if (hr != S_OK)
            return hr;
        auto secret = st.Blob(0);
        // SetPassword refuses secrets above this limit, so a larger one in the file is reported as
        // a database error.
        if (secret.size() > kMaxSecretSize)
            return KEYSTORE_E_DATABASE;
        return out->Assign(secret);
    });
}

HRESULT KeyStore::DeletePassword(std::string_view service, std::string_view account)
{
    if (FAILED(CheckNames(service, account)))
        return E_INVALIDARG;
    return impl_->ChangeWhatIsThere(kPasswordsChanged, [&] {
        detail::Statement st;
        HRESULT hr = st.Prepare(impl_->db, "DELETE FROM passwords WHERE service = ?1 AND account = ?2");
        st.Bind(1, service);
        st.Bind(2, account);
        if (SUCCEEDED(hr))
            hr = st.Step();
        if (FAILED(hr))
            return hr;
        // A DELETE that matches nothing still succeeds, so the row count decides: 0 gives S_FALSE,
        // which rolls back and tells no subscriber.
        return sqlite3_changes(impl_->db) > 0 ? S_OK : S_FALSE;
    });
}

HRESULT KeyStore::ListPasswords(std::vector<PasswordItem>* out)
{
    if (out == nullptr)
        return E_POINTER;
    return NoThrow([&] {
        std::vector<PasswordItem> found;
        std::lock_guard lock(impl_->mutex);
        impl_->FollowPath();
        detail::Statement st;
        // Only the names: the secrets are never read for a listing.
        HRESULT hr = st.Prepare(impl_->db, "SELECT service, account FROM passwords ORDER BY service, account");
        // Ends with S_FALSE after the last row or with a failure, and a failure discards the rows
        // gathered so far, leaving the caller's list as it was.
        while (SUCCEEDED(hr) && (hr = st.Step()) == S_OK)
            found.push_back({std::string(st.Text(0)), std::string(st.Text(1))});
        if (FAILED(hr))
            return hr;
        *out = std::move(found);
        return out->empty() ? S_FALSE : S_OK;
    });
}

}  // namespace kestrin::keystore
