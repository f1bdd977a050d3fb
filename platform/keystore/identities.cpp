// Identities: a certificate whose private key the store holds.
#include "keystore_impl.h"

namespace kestrin::keystore {
namespace detail {

// Reads, lists, deletes and renames identities, each spread over a certificates row and the keys
// row its key_id names. The identity queries share one column list, so IdentityFromRow can fill an
// Identity by position, columns 0 to 4. Look-ups by fingerprint go through the cache in
// impl_->keys and reach the database on a miss, while listings and changes go to the database
// directly. Changes run as callbacks of ChangeWhatIsThere and answer S_OK when something matched,
// S_FALSE when nothing did.
HRESULT IdentityFromRow(const Statement& row, Identity* out)
{
    HRESULT hr = row.Sha1At(0, &out->sha1);
    if (FAILED(hr))
        return hr;
    auto der = row.Blob(1);
    out->certificate.assign(der.begin(), der.end());
    out->printName = row.Text(2);
    int64_t type = row.Int(3);
    // Compared with the known numbers instead of cast, so a stored value that is neither Rsa nor
    // Ec becomes Other and not an enumerator that does not exist.
    out->keyType = type == static_cast<int64_t>(KeyType::Rsa)  ? KeyType::Rsa
                   : type == static_cast<int64_t>(KeyType::Ec) ? KeyType::Ec
                                                               : KeyType::Other;
    out->keyBits = static_cast<int>(row.Int(4));
    return S_OK;
}

// Needs the store's mutex held by the caller, as FindIdentity's loader does. Any result but S_OK
// goes back before `out` is touched, so S_FALSE for no row reaches the cache unchanged.
HRESULT FindIdentityLocked(sqlite3* db, const Fingerprint& sha1, Identity* out)
{
    Statement st;
    HRESULT hr = st.Prepare(db, (std::string(kIdentityColumns) + " WHERE c.sha1 = ?1").c_str());
    st.Bind(1, std::span<const uint8_t>(sha1));
    if (SUCCEEDED(hr))
        hr = st.Step();
    if (hr != S_OK)
        return hr;
    return IdentityFromRow(st, out);
}

// Counts bytes, not characters: exactly kMaxNameSize bytes pass, one more is refused, and a
// two-byte UTF-8 letter counts twice.
HRESULT SizeCheck(std::string_view text)
{
    return text.size() > kMaxNameSize ? E_INVALIDARG : S_OK;
}

namespace {

// Sets `deleted` to true when a row went and otherwise leaves it alone, so one flag can gather the
// outcome of several calls. Matching no row is still S_OK; the caller decides what that means.
HRESULT DeleteRows(sqlite3* db, const char* sql, std::span<const uint8_t> key, bool* deleted)
{
    Statement st;
    HRESULT hr = st.Prepare(db, sql);
    st.Bind(1, key);
    if (SUCCEEDED(hr))
        hr = st.Step();
    if (FAILED(hr))
        return hr;
    if (sqlite3_changes(db) > 0)
        *deleted = true;
    return S_OK;
}

}  // namespace
}  // namespace detail

HRESULT KeyStore::ListIdentities(std::vector<Identity>* out)
{
    if (out == nullptr)
        return E_POINTER;
    return NoThrow([&] {
        // Filled apart from `out`, so a failure halfway through the rows leaves the caller's list
        // as it was.
        std::vector<Identity> found;
        std::lock_guard lock(impl_->mutex);
        impl_->FollowPath();
        detail::Statement st;
        HRESULT hr = st.Prepare(impl_->db, (std::string(detail::kIdentityColumns) + " ORDER BY c.id").c_str());
        // Both Step and IdentityFromRow write hr, so the first failure of either ends the loop.
        // The S_FALSE after the last row ends it too but is no failure: an empty store gives an
        // empty list and S_OK.
        while (SUCCEEDED(hr) && (hr = st.Step()) == S_OK) {
            Identity identity;
            hr = detail::IdentityFromRow(st, &identity);
            if (SUCCEEDED(hr))
                found.push_back(std::move(identity));
        }
        if (FAILED(hr))
            return hr;
        *out = std::move(found);
        return S_OK;
    });
}

HRESULT KeyStore::FindIdentity(const Fingerprint& sha1, Identity* out)
{
    if (out == nullptr)
        return E_POINTER;
    // Every signature asks for its identity: kept in memory while the
    // identities stay as they were, instead of a query under the store's
    // lock each time.
    return NoThrow([&] {
        // Taken before the identity is read: if a change comes in between, the entry is kept under
        // the older generation and a later call with the newer one misses it.
        uint64_t generation = 0;
        HRESULT hr = impl_->IdentityGeneration(&generation);
        if (FAILED(hr))
            return hr;
        return impl_->keys.Find(
            sha1, generation,
            [&](Identity* found) {
                // Runs on a cache miss only, and the cache calls it with its own mutex free, so
                // the store's lock is not taken inside the cache's.
                std::lock_guard lock(impl_->mutex);
                return detail::FindIdentityLocked(impl_->db, sha1, found);
            },
            out);
    });
}

HRESULT KeyStore::DeleteIdentity(const Fingerprint& sha1, DeletePart part)
{
    // The parts are tested as bits: 3 asks for key and certificate together, 0 asks for nothing
    // and is refused like anything above 3.
    unsigned what = static_cast<unsigned>(part);
    if (what == 0 || what > 3)
        return E_INVALIDARG;
    return impl_->ChangeWhatIsThere(kIdentitiesChanged, [&] {
        sqlite3* db = impl_->db;
        detail::Statement find;
        HRESULT hr = find.Prepare(db, "SELECT key_id FROM certificates WHERE sha1 = ?1");
        find.Bind(1, std::span<const uint8_t>(sha1));
        if (SUCCEEDED(hr))
            hr = find.Step();
        if (hr != S_OK)
            return hr;
        // Copied out before any row goes, so the key's delete does not depend on the certificate's
        // row still being there.
        Fingerprint keyId;
        hr = find.Sha1At(0, &keyId);
        if (FAILED(hr))
            return hr;
        bool deleted = false;
        if (what & static_cast<unsigned>(DeletePart::Key)) {
            hr = detail::DeleteRows(db, "DELETE FROM keys WHERE key_id = ?1", keyId, &deleted);
            if (FAILED(hr))
                return hr;
        }
        if (what & static_cast<unsigned>(DeletePart::Certificate)) {
            hr = detail::DeleteRows(db, "DELETE FROM certificates WHERE sha1 = ?1", sha1, &deleted);
            if (FAILED(hr))
                return hr;
        }
        // S_FALSE here means the certificate was found but the part asked for was not, as when
        // only the key is to go and its row is already gone.
        return deleted ? S_OK : S_FALSE;
    });
}

HRESULT KeyStore::DeleteIdentitiesByPrintName(std::string_view text, NameMatch how, std::vector<Identity>* deleted)
{
    if (how != NameMatch::Exact && how != NameMatch::Prefix)
        return E_INVALIDARG;
    if (FAILED(detail::SizeCheck(text)))
        return E_INVALIDARG;
    std::vector<Identity> removed;
    HRESULT hr = impl_->ChangeWhatIsThere(kIdentitiesChanged, [&] {
        sqlite3* db = impl_->db;
        detail::Statement st;
        HRESULT step = st.Prepare(db, (std::string(detail::kIdentityColumns) + " ORDER BY c.id").c_str());
        while (SUCCEEDED(step) && (step = st.Step()) == S_OK) {
            if (!PrintNameMatches(st.Text(2), text, how))
                continue;
            Identity identity;
            step = detail::IdentityFromRow(st, &identity);
            if (SUCCEEDED(step))
                removed.push_back(std::move(identity));
        }
        if (FAILED(step))
            return step;
        // Deleting starts once the query has run to its end, so no row is removed from under the
        // listing.
        for (const Identity& identity : removed) {
            bool gone = false;
            detail::Statement key;
            // The key must go before its certificate: the subquery finds key_id through the
            // certificate's row and would match nothing afterwards. When two matching certificates
            // share a key, the second pass deletes no key row, which is not an error.
            step = key.Prepare(db, "DELETE FROM keys WHERE key_id = (SELECT key_id FROM certificates WHERE sha1 = ?1)");
            key.Bind(1, std::span<const uint8_t>(identity.sha1));
            if (SUCCEEDED(step))
                step = key.Step();
            if (SUCCEEDED(step))
                step = detail::DeleteRows(db, "DELETE FROM certificates WHERE sha1 = ?1", identity.sha1, &gone);
            if (FAILED(step))
                return step;
        }
        return removed.empty() ? S_FALSE : S_OK;
    });
    // S_FALSE counts as success, so when no name matched the caller's list is emptied; on a
    // failure it is left alone.
    if (SUCCEEDED(hr) && deleted != nullptr)
        *deleted = std::move(removed);
    return hr;
}

// The name is stored in the key's row, so certificates with the same key_id are renamed together.
HRESULT KeyStore::SetPrintName(const Fingerprint& identity, std::string_view name)
{
    if (FAILED(detail::SizeCheck(name)))
        return E_INVALIDARG;
    return impl_->ChangeWhatIsThere(kIdentitiesChanged, [&] {
        detail::Statement st;
        HRESULT hr = st.Prepare(impl_->db, "UPDATE keys SET print_name = ?2"
                                           " WHERE key_id = (SELECT key_id FROM certificates WHERE sha1 = ?1)");
        st.Bind(1, std::span<const uint8_t>(identity));
        st.Bind(2, name);
        if (SUCCEEDED(hr))
            hr = st.Step();
        if (FAILED(hr))
            return hr;
        // SQLite counts matched rows even if the value stays the same, so setting the current name
        // again gives S_OK. An unknown fingerprint makes the subquery NULL, which equals no
        // key_id: 0 rows, S_FALSE.
        return sqlite3_changes(impl_->db) > 0 ? S_OK : S_FALSE;
    });
}

}  // namespace kestrin::keystore
