// The service PSE in front of the crypto library's own "pse.zip" in a
// temporary data folder: quiet and asking openings, a new PSE under a new
// password, a corrupt file set aside, headless openings, concurrent openers,
// forwarding and the slots and trust answered beside the real PSE; the
// trusted list, certificate infos, passwords and a signature forwarded to
// the file, with openssl making its content and checking the signature.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_dialog.h"
#include "fakes/fake_slots.h"
#include "fakes/fake_token_calls.h"
#include "qev_attributes.h"
#include "qev_config.h"
#include "qev_results.h"
#include "reader_manager.h"
#include "service_fixture.h"
#include "slot_events.h"
#include "test_process.h"
#include "tokens/token_manager.h"
#include "tokens/trust_keychain.h"
#include "zelk_holders.h"
#include "zelk_module.h"
#include "zelk_object.h"
#include "zelkpse.h"

namespace kestrin::service::test {
namespace {

namespace fs = std::filesystem;
using ZELK::PSESVC::CReaderMgr;
using ZELK::PSESVC::ZELKPSE;

// Filled through its address by the loader on the next line. MakePSE reads it and asserts that the
// cast to the PSE table is not null, so a failed load fails the test there.
API_COMMON* s_pseTable = nullptr;
CLoadAPI s_loadPseTable(nullptr, "SEC_PSE_1", &s_pseTable);

// Gives each test an empty data folder, an ASC and a service PSE on top of it. No real PSE is open
// after SetUp: a test opens one by calling needRealPSE or an operation that needs the file.
class RealPSETest : public ServiceTest {
protected:
    void SetUp() override
    {
        // The folder must be in the environment before anything works out where the PSE file lies,
        // so this comes ahead of the base SetUp and of the service PSE.
        m_home = kestrin::testsupport::NewRunFolder("zelkpse-");
        ASSERT_FALSE(m_home.empty());
        setenv("XDG_DATA_HOME", m_home.c_str(), 1);
        // The trust store reads the key store here and no system CA bundle.
        ZELK::PSESVC::CTrustKeychain::SetSystemAnchors(m_home + "/no-anchors");
        ServiceTest::SetUp();
        Dialogs::Reset();
        TokenCalls::Reset();
        m_asc = new LibraryASC;
        ASSERT_EQ(ZELKPSE::New(m_asc, &m_pse), S_OK);
        // The same object seen as its class, to reach needRealPSE, RealPSE and LoggedIn. It holds
        // no reference of its own, so only m_pse is released.
        m_zelk = static_cast<ZELKPSE*>(m_pse);
    }
    void TearDown() override
    {
        // Null when an assertion stopped SetUp early. The release has to come before the count
        // below, since a service PSE still in use could be holding the ASC.
        if (m_pse)
            m_pse->Release();
        // Creator's reference only: the service PSE gave back all of its own.
        EXPECT_EQ(m_asc->References(), 1);
        m_asc->Release();
        ServiceTest::TearDown();
        // With an error code the removal reports failure instead of throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(m_home, ec);
    }

    fs::path Folder() const { return fs::path(m_home) / "kestrin"; }
    fs::path File() const { return Folder() / SEC_PSE_FILE_NAME; }

    // A valid "pse.zip" under `password`, made by the library.
    void MakePSE(const char* password)
    {
        // Goes straight to the library and not through the service PSE, so making the file shows
        // no dialog and leaves m_zelk's state untouched. Tests can still expect Dialogs::Made() to
        // be 0 afterwards.
        const SEC_PSE_TABLE* table = ZELK_ApiCast<SEC_PSE_TABLE>(s_pseTable);
        ASSERT_NE(table, nullptr);
        ASSERT_EQ(table->initialize_PSE(nullptr, password), S_OK);
        ASSERT_TRUE(fs::exists(File()));
    }
    // File names only, in no particular order. If the folder does not exist, the error code
    // overload yields an end iterator and the list is empty.
    std::vector<fs::path> Files() const
    {
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(Folder(), ec))
            files.push_back(entry.path().filename());
        return files;
    }
    // Counts the entries that begin with `prefix`: rfind from position 0 can match only at the
    // start, and the comparison adds 0 or 1. A prefix such as "field 1" would also count an entry
    // "field 10".
    static size_t Count(const std::vector<std::string>& log, const std::string& prefix)
    {
        size_t n = 0;
        for (const std::string& entry : log)
            n += entry.rfind(prefix, 0) == 0;
        return n;
    }

    std::string m_home;
    LibraryASC* m_asc = nullptr;
    // The fixture's one reference to the service PSE, given back in TearDown.
    PSE* m_pse = nullptr;
    ZELKPSE* m_zelk = nullptr;
};

TEST_F(RealPSETest, AQuietOpeningNeverAsks)
{
    // No file: the library's own answer, nothing made on disk.
    EXPECT_EQ(m_zelk->needRealPSE(true), E_PSE_NOPSE);
    EXPECT_EQ(Dialogs::Made(), 0);
    EXPECT_FALSE(fs::exists(File()));

    // With a file the quiet opening takes the PSE and leaves it locked.
    MakePSE("pw-1");
    // Asking for the trusted list is what opens the real PSE here. The list itself comes back
    // empty, so RealPSE() and LoggedIn() below show what the call did to the file PSE.
    SET_OF_Certificate* trusted = nullptr;
    EXPECT_EQ(m_pse->getTrustedCertList(&trusted), S_OK);
    EXPECT_EQ(trusted, nullptr);
    EXPECT_NE(m_zelk->RealPSE(), nullptr);
    EXPECT_FALSE(m_zelk->LoggedIn());
    // A quiet login on a locked PSE is no error: it answers S_FALSE and asks nothing.
    EXPECT_EQ(m_zelk->login(true), S_FALSE);
    EXPECT_EQ(Dialogs::Made(), 0);
}

// getPseFileName serves as an ordinary operation that needs the real PSE and may ask. An existing
// file leads to the single password field "field 1"; creating a PSE uses "field 2" and "field 3"
// instead.
TEST_F(RealPSETest, AnAskingOpeningAsksOnceForTheExistingPSE)
{
    MakePSE("pw-2");
    Dialogs::Confirm("pw-2");
    const char* name = nullptr;
    ASSERT_EQ(m_pse->getPseFileName(&name), S_OK);
    ASSERT_NE(name, nullptr);
    EXPECT_NE(std::string(name).find(File().string()), std::string::npos) << name;
    EXPECT_TRUE(m_zelk->LoggedIn());
    auto log = Dialogs::Log();
    EXPECT_EQ(Count(log, "ask"), 1u);
    EXPECT_EQ(Count(log, "field 1"), 1u);
    EXPECT_EQ(log.back(), "end");

    // Later operations find it open and ask nothing.
    ASSERT_EQ(m_pse->getPseFileName(&name), S_OK);
    // Made() counts from the Reset in SetUp, so 1 means the second call added no dialog.
    EXPECT_EQ(Dialogs::Made(), 1);
}

// The file name needs no login, so the operation still succeeds while the PSE stays locked. What
// is tested is that the failed attempt is remembered and the next operation does not ask again.
TEST_F(RealPSETest, AWrongOrCancelledPasswordIsNotAskedAgain)
{
    MakePSE("pw-3");
    // The S_OK row lets the dialog be confirmed with a password that does not fit; the other two
    // make the dialog itself return a failure code.
    for (HRESULT answer : {S_OK, HRESULT(0x80000007), ZELK::PSESVC::CREDUI_E_CANCELLED}) {
        SCOPED_TRACE(answer);
        Dialogs::Reset();
        // A new service PSE for each row, because the memory of having asked belongs to the
        // object. With m_pse the second row would find the question already used up and Made()
        // would stay 0.
        PSE* pse = nullptr;
        ASSERT_EQ(ZELKPSE::New(m_asc, &pse), S_OK);
        Dialogs::Confirm("wrong");
        if (answer != S_OK)
            Dialogs::Answer(answer);
        const char* name = nullptr;
        EXPECT_EQ(pse->getPseFileName(&name), S_OK);
        EXPECT_FALSE(static_cast<ZELKPSE*>(pse)->LoggedIn());
        EXPECT_EQ(pse->getPseFileName(&name), S_OK);
        EXPECT_EQ(Dialogs::Made(), 1);
        EXPECT_EQ(Dialogs::Log().back(), "end");
        pse->Release();
    }
}

// One needRealPSE(false) call does everything: it asks, creates the file, opens it and leaves it
// logged in. The two password fields appear in one dialog, hence a single "ask".
TEST_F(RealPSETest, AMissingPSEIsCreatedUnderANewPasswordAndAdopted)
{
    Dialogs::Confirm("new-pw");
    EXPECT_EQ(m_zelk->needRealPSE(false), S_OK);
    EXPECT_TRUE(fs::exists(File()));
    ASSERT_NE(m_zelk->RealPSE(), nullptr);
    // The adopted PSE must be the library's object and not the service PSE, which would otherwise
    // forward calls to itself.
    EXPECT_NE(m_zelk->RealPSE(), m_pse);
    EXPECT_TRUE(m_zelk->LoggedIn());
    auto log = Dialogs::Log();
    EXPECT_EQ(Count(log, "field 2"), 1u);
    EXPECT_EQ(Count(log, "field 3"), 1u);
    EXPECT_EQ(Count(log, "ask"), 1u);

    // The file opens under the new password.
    PSE* other = nullptr;
    // A second file PSE, independent of the service's session, shows that the password reached the
    // file. The length 6 counts the characters of "new-pw" without the terminating zero.
    ASSERT_EQ(m_asc->getOwnPSE(&other), S_OK);
    EXPECT_EQ(other->loginWithPassword(nullptr, reinterpret_cast<const unsigned char*>("new-pw"), 6), S_OK);
    other->Release();
}

// A dialog that is not confirmed makes the opening fail with -1, and neither a file nor a
// half-adopted PSE is left behind.
TEST_F(RealPSETest, ACancelledCreationLeavesNoFile)
{
    Dialogs::Answer(0x80000007);
    EXPECT_EQ(m_zelk->needRealPSE(false), -1);
    EXPECT_FALSE(fs::exists(File()));
    EXPECT_EQ(m_zelk->RealPSE(), nullptr);
}

TEST_F(RealPSETest, ACorruptFileIsSetAsideAndANewPasswordAskedNext)
{
    fs::create_directories(Folder());
    std::string junk(4096, '\0');
    // A fixed seed gives the same 4096 bytes on every run; the cast keeps the low byte of each
    // number.
    std::mt19937 random(7);
    for (char& c : junk)
        c = static_cast<char>(random());
    // The temporary stream closes at the end of this statement, so all the bytes are on disk
    // before the PSE looks at the file.
    std::ofstream(File(), std::ios::binary).write(junk.data(), static_cast<std::streamsize>(junk.size()));

    SET_OF_String* names = nullptr;
    // The operation that meets the corrupt file fails. It shows one message, logged as "update 1",
    // and does not go on to ask for a password in the same call.
    EXPECT_EQ(m_pse->listApplObjects(&names), -1);
    auto log = Dialogs::Log();
    EXPECT_EQ(Count(log, "update 1"), 1u);
    EXPECT_EQ(Count(log, "ask"), 0u);
    EXPECT_FALSE(fs::exists(File()));
    auto files = Files();
    ASSERT_EQ(files.size(), 1u);
    std::string aside = files[0].string();
    EXPECT_EQ(aside.rfind("pse.zip.corrupt-", 0), 0u) << aside;
    // The time stamp is not known in advance, so only its length is checked: 16 characters up to
    // the dash and 14 digits make 30.
    EXPECT_EQ(aside.size(), std::string("pse.zip.corrupt-yyyymmddHHMMSS").size());
    std::ifstream in(Folder() / aside, std::ios::binary);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Setting aside is a rename in effect: the user's bytes survive unchanged under the new name.
    EXPECT_EQ(kept, junk);

    // The next opening finds no PSE and asks for a new password.
    Dialogs::Reset();
    Dialogs::Confirm("fresh");
    // The same service PSE recovers: its earlier failure does not stop it from trying again once
    // the bad file is out of the way.
    EXPECT_EQ(m_pse->listApplObjects(&names), S_OK);
    EXPECT_EQ(Count(Dialogs::Log(), "field 2"), 1u);
    EXPECT_TRUE(fs::exists(File()));
}

// Without a file the opening must fail, as a new PSE needs a password. With one it succeeds but
// stays locked, and login(false) answers S_FALSE as a quiet login would.
TEST_F(RealPSETest, WithoutADialogNothingBlocksOrChanges)
{
    Dialogs::Unavailable(true);
    EXPECT_LT(m_zelk->needRealPSE(false), 0);
    EXPECT_FALSE(fs::exists(Folder() / SEC_PSE_FILE_NAME));

    MakePSE("pw-4");
    EXPECT_EQ(m_zelk->needRealPSE(false), S_OK);
    EXPECT_EQ(m_zelk->login(false), S_FALSE);
    EXPECT_FALSE(m_zelk->LoggedIn());
    EXPECT_EQ(Dialogs::Made(), 0);
}

// Sixteen threads race into the first opening. One of them must open the PSE and ask, while the
// rest wait for its result and share it.
TEST_F(RealPSETest, ConcurrentOpenersGetOneDialogAndOneReference)
{
    MakePSE("pw-5");
    Dialogs::Confirm("pw-5");
    std::vector<std::thread> threads;
    // The threads only count failures; the total is checked after all of them have been joined.
    std::atomic<int> failures {0};
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([this, &failures] {
            const char* name = nullptr;
            if (m_pse->getPseFileName(&name) != S_OK)
                ++failures;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(Dialogs::Made(), 1);
    // The library was asked for its own PSE once, so no thread opened a second one and threw it
    // away.
    EXPECT_EQ(m_asc->ownAsked, 1);
    PSE* real = m_zelk->RealPSE();
    ASSERT_NE(real, nullptr);
    // AddRef returns the new count: one reference held by the service PSE plus this one makes 2. A
    // reference leaked by a racing thread would give 3 or more. RealPSE() itself adds none, so one
    // Release restores the balance.
    EXPECT_EQ(real->AddRef(), 2);
    real->Release();
    EXPECT_TRUE(m_zelk->LoggedIn());
}

// The service PSE holds the ASC only while someone besides its creator holds the PSE. The first
// extra holder raises the ASC's count from 1 to 2, the second leaves it at 2, and the last one to
// go brings it back to 1.
TEST_F(RealPSETest, ManyHoldersLeaveTheASCBalanced)
{
    m_pse->AddRef();
    EXPECT_EQ(m_asc->References(), 2);
    m_pse->AddRef();
    EXPECT_EQ(m_asc->References(), 2);
    m_pse->Release();
    m_pse->Release();
    EXPECT_EQ(m_asc->References(), 1);
    std::vector<std::thread> threads;
    // Eight threads make 4000 AddRef and Release pairs in all, crossing the boundary between one
    // holder and several again and again. An unmatched step on either side would leave the ASC's
    // count off 1.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([this] {
            for (int j = 0; j < 500; ++j) {
                m_pse->AddRef();
                m_pse->Release();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(m_asc->References(), 1);
}

// Adopting itself as the real PSE would make the service PSE forward its calls to itself without
// end, so the opening has to refuse it and adopt nothing.
TEST_F(RealPSETest, TheLibraryHandingBackTheServicePSEFails)
{
    m_asc->handBack = m_pse;
    EXPECT_EQ(m_zelk->needRealPSE(true), -1);
    EXPECT_EQ(m_zelk->RealPSE(), nullptr);
    // Cleared so that the ASC does not keep pointing at a PSE that TearDown releases.
    m_asc->handBack = nullptr;
}

TEST_F(RealPSETest, BadArgumentsAndNoASC)
{
    EXPECT_EQ(ZELKPSE::New(m_asc, nullptr), E_POINTER);
    // Starts as a non-null value so that the null check below proves New clears the result on
    // failure.
    PSE* out = reinterpret_cast<PSE*>(1);
    EXPECT_EQ(ZELKPSE::New(nullptr, &out), E_INVALIDARG);
    EXPECT_EQ(out, nullptr);
    CComObject<ZELKPSE>* bare = nullptr;
    // CreateInstance skips New, which leaves an object without an ASC. It starts with no
    // references, so the AddRef below is needed before use and the final Release destroys it.
    ASSERT_EQ(CComObject<ZELKPSE>::CreateInstance(&bare), S_OK);
    bare->AddRef();
    EXPECT_EQ(bare->needRealPSE(false), -1);
    EXPECT_EQ(bare->loginBySystemParameters(nullptr), E_PSE_NOTSUPPORTED);
    EXPECT_EQ(bare->cpy(&out), -1);
    EXPECT_STREQ(bare->getType(), "PSE");
    bare->Release();
}

// Forwarding to the file: content made by openssl in the test's folder.
class ForwardTest : public RealPSETest {
protected:
    // The library's descriptor for one of its common types. Its decode, encode, new_node and free
    // are used for values of that type.
    static const SEC_TYPE_TABLE* Type(unsigned int index) { return SEC_TypeTable(fptr__common_types, index); }
    // Runs through the shell, so `command` may hold pipes and "&&". The result is 0 when the
    // command succeeds; its output is dropped.
    static int Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }
    std::string Path(const std::string& name) const { return m_home + "/" + name; }
    // A file that cannot be opened reads as an empty string, so callers check the content or size
    // where it matters.
    std::string Read(const std::string& name) const
    {
        std::ifstream in(Path(name), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // A P-256 key `name`.key and its self-signed certificate `name`.pem / .der.
    void MakeCertificate(const std::string& name, const std::string& subject)
    {
        // The subject goes between single quotes in a shell command and must not contain one
        // itself.
        std::string base = Path(name);
        ASSERT_EQ(Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj '" + subject
                      + "' -keyout " + base + ".key -out " + base + ".pem"),
                  0);
        ASSERT_EQ(Run("openssl x509 -in " + base + ".pem -outform DER -out " + base + ".der"), 0);
    }
    Certificate* Decode(const std::string& der)
    {
        // Only borrows the bytes of `der` for the call; the casts are there because the structure
        // takes a non-const pointer. The decoded certificate belongs to the caller, who releases
        // it.
        OctetString bytes {der.size(), reinterpret_cast<unsigned char*>(const_cast<char*>(der.data()))};
        void* certificate = nullptr;
        EXPECT_EQ(Type(SEC_TYPE_Certificate)->decode(&bytes, &certificate), S_OK);
        return static_cast<Certificate*>(certificate);
    }
    // The DER of each certificate in `list`, which is freed.
    std::vector<std::string> Ders(SET_OF_Certificate* list)
    {
        // Each encoding is copied into a string before it is freed. A null list, which is how an
        // empty one is returned, gives an empty vector.
        std::vector<std::string> ders;
        for (SET_OF_Certificate* node = list; node != nullptr; node = node->next) {
            OctetString* der = nullptr;
            EXPECT_EQ(Type(SEC_TYPE_Certificate)->encode(node->element, &der), S_OK);
            if (der != nullptr)
                ders.emplace_back(reinterpret_cast<const char*>(der->data), der->length);
            Type(SEC_TYPE_OctetString)->free(der);
        }
        Type(SEC_TYPE_SET_OF_Certificate)->free(list);
        return ders;
    }
    // The trusted list as the file holds it, read by another file PSE.
    std::vector<std::string> TrustedOnDisk()
    {
        // A separate PSE sees only what was written to the file, not what the service PSE holds in
        // memory. It reads the trusted list without logging in.
        PSE* reader = nullptr;
        EXPECT_EQ(m_asc->getOwnPSE(&reader), S_OK);
        if (reader == nullptr)
            return {};
        SET_OF_Certificate* list = nullptr;
        EXPECT_EQ(reader->getTrustedCertList(&list), S_OK);
        // The list is the caller's own and outlives the reader; Ders frees it.
        reader->Release();
        return Ders(list);
    }
    // Opens the service PSE's real PSE and logs in under `password`, asked once.
    void LogIn(const char* password)
    {
        // The answer must be in place before the first call that may ask. login(false) then has to
        // succeed without a second dialog.
        Dialogs::Confirm(password);
        ASSERT_EQ(m_zelk->needRealPSE(false), S_OK);
        ASSERT_EQ(m_zelk->login(false), S_OK);
        ASSERT_TRUE(m_zelk->LoggedIn());
    }
};

// Separates two answers that are easy to confuse: what the file stores, read by TrustedOnDisk, and
// what the service trusts. isInTrustedCerts gives the same result before the add, after it and
// after the delete, so it does not follow the file's list.
TEST_F(ForwardTest, TheTrustedListRoundTripsThroughTheFile)
{
    MakeCertificate("trusted", "/O=Kestrin Test/CN=Trusted Root");
    std::string der = Read("trusted.der");
    ASSERT_FALSE(der.empty());
    Certificate* certificate = Decode(der);
    ASSERT_NE(certificate, nullptr);
    MakePSE("pw-t");
    LogIn("pw-t");

    EXPECT_EQ(m_pse->isInTrustedCerts(certificate), S_OK);
    ASSERT_EQ(m_pse->addTrustedCertListItem(certificate), S_OK);
    // The file keeps it; what the service trusts is the trust store's
    // answer, from the key store's trust settings.
    SET_OF_Certificate* list = nullptr;
    ASSERT_EQ(m_pse->getTrustedCertList(&list), S_OK);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(m_pse->isInTrustedCerts(certificate), S_OK);
    EXPECT_EQ(TrustedOnDisk(), std::vector<std::string> {der});
    // The file's own answer for a certificate it holds already.
    EXPECT_EQ(m_pse->addTrustedCertListItem(certificate), S_FALSE);

    // Removal goes by subject. Repeating it below gives S_FALSE, meaning there was nothing left to
    // remove, rather than an error.
    ASSERT_EQ(m_pse->deleteTrustedCertListItem(certificate->getSubject(), 0), S_OK);
    list = nullptr;
    ASSERT_EQ(m_pse->getTrustedCertList(&list), S_OK);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(m_pse->isInTrustedCerts(certificate), S_OK);
    EXPECT_TRUE(TrustedOnDisk().empty());
    EXPECT_EQ(m_pse->deleteTrustedCertListItem(certificate->getSubject(), 0), S_FALSE);
    // The one dialog is LogIn's: neither the writes nor the queries asked again.
    EXPECT_EQ(Dialogs::Made(), 1);
    certificate->Release();
}

// A trust query opens an existing "pse.zip" quietly and leaves it locked;
// the first write then asks for its password once, whatever the answer, and
// quiet operations never ask.
TEST_F(ForwardTest, AWriteAfterAQuietOpeningAsksOnceForThePassword)
{
    MakeCertificate("trusted", "/O=Kestrin Test/CN=Trusted Root");
    std::string der = Read("trusted.der");
    Certificate* certificate = Decode(der);
    ASSERT_NE(certificate, nullptr);
    MakePSE("pw-q");
    // One answer to the password dialog with what must follow from it: the result of the add and
    // the certificates then in the file.
    struct Row {
        const char* name;
        HRESULT answer;
        HRESULT added;
        std::vector<std::string> onDisk;
    };
    const Row rows[] = {
        {"the right password", S_OK, S_OK, {der}},
        {"a cancelled question", ZELK::PSESVC::CREDUI_E_CANCELLED, E_PSE_NOTLOGGEDIN, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs its own dialog count and its own service PSE, as a PSE that has asked
        // once will not ask again.
        Dialogs::Reset();
        PSE* pse = nullptr;
        ASSERT_EQ(ZELKPSE::New(m_asc, &pse), S_OK);
        auto* zelk = static_cast<ZELKPSE*>(pse);
        SET_OF_Certificate* list = nullptr;
        EXPECT_EQ(pse->getTrustedCertList(&list), S_OK);
        Type(SEC_TYPE_SET_OF_Certificate)->free(list);
        EXPECT_NE(zelk->RealPSE(), nullptr);
        EXPECT_FALSE(zelk->LoggedIn());
        EXPECT_EQ(Dialogs::Made(), 0);

        Dialogs::Confirm("pw-q");
        // Set after Confirm so that the failure code decides the outcome, even though the right
        // password was given.
        if (row.answer != S_OK)
            Dialogs::Answer(row.answer);
        EXPECT_EQ(pse->addTrustedCertListItem(certificate), row.added);
        EXPECT_EQ(Dialogs::Made(), 1);
        EXPECT_EQ(zelk->LoggedIn(), row.answer == S_OK);
        EXPECT_EQ(TrustedOnDisk(), row.onDisk);
        // Asked once: later writes and quiet questions ask nothing.
        pse->deleteTrustedCertListItem(certificate->getSubject(), 0);
        EXPECT_EQ(pse->isInTrustedCerts(certificate), S_OK);
        EXPECT_EQ(Dialogs::Made(), 1);
        // In the first row the delete reached the file, which also gives the second row the empty
        // list it expects to start from. In the second nothing had been stored.
        EXPECT_TRUE(TrustedOnDisk().empty());
        pse->Release();
    }
    certificate->Release();
}

// The service passes these calls on while logged in, so the refusals come from the file PSE and
// not from a missing password.
TEST_F(ForwardTest, CertificateInfosAndPasswordsKeepTheFilesNotSupported)
{
    MakePSE("pw-n");
    LogIn("pw-n");
    void* made = nullptr;
    ASSERT_EQ(Type(SEC_TYPE_PersonalCertificateInfo)->new_node(&made), S_OK);
    auto* info = static_cast<PersonalCertificateInfo*>(made);
    EXPECT_EQ(m_pse->addCertInfoListItem(info), E_PSE_NOTSUPPORTED);
    EXPECT_EQ(m_pse->deleteCertInfoListItem("toksw:pse", "01", "label", 0), E_PSE_NOTSUPPORTED);
    Type(SEC_TYPE_PersonalCertificateInfo)->free(info);

    // A non-null start value shows that the result is cleared even when the call is refused.
    SET_OF_PIN_Info* passwords = reinterpret_cast<SET_OF_PIN_Info*>(1);
    EXPECT_EQ(m_pse->getPasswordList(&passwords), E_PSE_NOTSUPPORTED);
    EXPECT_EQ(passwords, nullptr);
    EXPECT_EQ(m_pse->addPasswordListItem("a", "b", "c", "d", "e"), E_PSE_NOTSUPPORTED);
    EXPECT_EQ(m_pse->deletePasswordListItem("a", "b", "c", "d", "e", 0), E_PSE_NOTSUPPORTED);

    // The certificate infos come from the token manager, none here.
    SET_OF_PersonalCertificateInfo* infos = nullptr;
    EXPECT_EQ(m_pse->getCertInfoList(&infos), S_OK);
    EXPECT_EQ(infos, nullptr);
    EXPECT_EQ(Dialogs::Made(), 1);
}

// The token manager is made to find no key, so the service turns to the identity in the file. The
// signature must then verify with openssl under the public key of that same identity.
TEST_F(ForwardTest, ASignatureFallsBackToTheFilesIdentity)
{
    MakeCertificate("own", "/O=Kestrin Test/CN=Own Identity");
    // MakePSE is not used here, so the folder has to be made before openssl can write into it. The
    // PKCS#12 container it exports takes the place of "pse.zip" and is opened as one.
    fs::create_directories(Folder());
    ASSERT_EQ(Run("openssl pkcs12 -export -name own -passout pass:pw-s -inkey " + Path("own.key") + " -in "
                  + Path("own.pem") + " -out " + File().string()),
              0);
    // Writes the raw SHA-256 value, 32 bytes, which is what encryptDigest is given to sign.
    ASSERT_EQ(Run("printf kestrin > " + Path("data") + " && openssl dgst -sha256 -binary -out " + Path("digest") + " "
                  + Path("data")),
              0);
    ASSERT_EQ(Run("openssl x509 -in " + Path("own.pem") + " -pubkey -noout -out " + Path("own.pub")), 0);
    std::string digest = Read("digest");
    ASSERT_EQ(digest.size(), 32u);
    const auto* in = reinterpret_cast<const unsigned char*>(digest.data());

    TokenCalls::s_signResult = E_TOKEN_NOTFOUND;
    char uri[] = "toksw:pse";
    // The attributes form a linked list. This one names the token; the key id is chained to it
    // later through `next`.
    SECAttribute withUri {SEC_ATTR_TOKEN_URI, uri, 0, 0, 0, nullptr, nullptr};
    unsigned char out[256];
    unsigned long outLength = sizeof out;

    // The fall-back opens quietly: without the password the file's answer comes back.
    EXPECT_EQ(m_pse->encryptDigest(nullptr, &withUri, in, 32, out, &outLength), E_PSE_NOTLOGGEDIN);
    EXPECT_EQ(Dialogs::Made(), 0);

    LogIn("pw-s");
    SET_OF_PersonalCertificateInfo* infos = nullptr;
    // The key id is taken from the real PSE directly, since the service's own certificate infos
    // come from the token manager.
    ASSERT_EQ(m_zelk->RealPSE()->getOwnCertificate(nullptr, nullptr, &infos), S_OK);
    ASSERT_NE(infos, nullptr);
    ASSERT_NE(infos->element->keyId, nullptr);
    // Copied because the list is freed on the next line. The attribute below points into this
    // string, which therefore has to outlive the signing call.
    std::string keyId = infos->element->keyId;
    Type(SEC_TYPE_SET_OF_PersonalCertificateInfo)->free(infos);
    SECAttribute key {SEC_ATTR_KEY_ID, keyId.data(), 0, 0, 0, nullptr, nullptr};
    withUri.next = &key;
    // Reset drops the first attempt's call and the prepared result, so the result has to be set
    // again.
    TokenCalls::Reset();
    TokenCalls::s_signResult = E_TOKEN_NOTFOUND;

    // Holds the buffer's capacity going in and the signature's length coming out, so it is set
    // again after the first attempt.
    outLength = sizeof out;
    ASSERT_EQ(m_pse->encryptDigest(nullptr, &withUri, in, 32, out, &outLength), S_OK);
    // The token manager is asked first, with both the token URI and the key id, and only its "not
    // found" leads to the file.
    EXPECT_EQ(TokenCalls::Calls(), std::vector<std::string> {"sign toksw:pse|" + keyId});
    std::ofstream(Path("signature"), std::ios::binary)
        .write(reinterpret_cast<const char*>(out), static_cast<std::streamsize>(outLength));
    std::string verify = "openssl pkeyutl -verify -pubin -inkey " + Path("own.pub") + " -sigfile " + Path("signature");
    EXPECT_EQ(Run(verify + " -in " + Path("digest")), 0);
    // The check means something: another digest is refused.
    ASSERT_EQ(Run("printf other | openssl dgst -sha256 -binary -out " + Path("other")), 0);
    EXPECT_NE(Run(verify + " -in " + Path("other")), 0);
}

// Adds three readers to the reader manager, each backed by a fake slot that FakeSlots finds by the
// same name.
class SlotsTest : public RealPSETest {
protected:
    void SetUp() override
    {
        RealPSETest::SetUp();
        FakeSlots::Clear();
        CReaderMgr::s_scanPollMilliseconds = 1;
        ASSERT_EQ(CSingletonFactoryImpl<CReaderMgr>::New(&m_readers), S_OK);
        // The order matters: getSlots returns the slots in the order the readers were added.
        for (const char* name : {"secpcsc:a", "secpcsc:b", "secpcsc:c"})
            m_readers->ReaderAdd(name);
    }
    void TearDown() override
    {
        m_readers->Release();
        RealPSETest::TearDown();
        // Comes last, after the manager and the service PSE have let go of the slots.
        FakeSlots::Clear();
    }
    CReaderMgr* m_readers = nullptr;
};

// The file PSE lists no slots (it answers "not supported"): with or without
// "pse.zip" the reader manager's slots are all there is, and the count tells
// what was written.
TEST_F(SlotsTest, SlotsComeAfterTheRealPSEsWithinTheCapacity)
{
    // Without the file first, because MakePSE leaves it in the folder for the rest of the test.
    for (bool withFile : {false, true}) {
        SCOPED_TRACE(withFile ? "pse.zip" : "no pse.zip");
        PSE* pse = nullptr;
        if (withFile)
            MakePSE("pw-slots");
        ASSERT_EQ(ZELKPSE::New(m_asc, &pse), S_OK);
        SecSlot* slots[2] = {nullptr, nullptr};
        EXPECT_EQ(pse->getSlots(slots, nullptr), E_INVALIDARG);
        EXPECT_EQ(slots[0], nullptr);

        unsigned long count = 0;
        // With no array the call only tells how many slots there are.
        EXPECT_EQ(pse->getSlots(nullptr, &count), S_OK);
        EXPECT_EQ(count, 3u);
        EXPECT_EQ(static_cast<ZELKPSE*>(pse)->RealPSE() != nullptr, withFile);
        // `count` is the array's capacity going in and the number written coming out. With room
        // for 2 of the 3 slots, a and b are returned, c is left out and the call still succeeds.
        count = 2;
        EXPECT_EQ(pse->getSlots(slots, &count), S_OK);
        ASSERT_EQ(count, 2u);
        EXPECT_EQ(slots[0], FakeSlots::Get("secpcsc:a"));
        EXPECT_EQ(slots[1], FakeSlots::Get("secpcsc:b"));
        // Each returned slot carries a reference for the caller. Setting the entries to null lets
        // the next check show that a capacity of 0 writes nothing.
        for (SecSlot*& slot : slots) {
            if (slot != nullptr)
                slot->Release();
            slot = nullptr;
        }
        count = 0;
        EXPECT_EQ(pse->getSlots(slots, &count), S_OK);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(slots[0], nullptr);
        pse->Release();
    }
    EXPECT_EQ(Dialogs::Made(), 0);
}

// A name the reader manager knows is answered from there alone, so finding a reader neither opens
// the file nor asks the library for a PSE.
TEST_F(SlotsTest, AKnownReaderNeverOpensTheRealPSE)
{
    MakePSE("pw-6");
    SecSlot* slot = nullptr;
    EXPECT_EQ(m_pse->getSlotByName(&slot, "secpcsc:b", 0), S_OK);
    EXPECT_EQ(slot, FakeSlots::Get("secpcsc:b"));
    slot->Release();
    EXPECT_EQ(m_zelk->RealPSE(), nullptr);
    EXPECT_EQ(m_asc->ownAsked, 0);

    // Other names go to the real PSE, quietly.
    EXPECT_NE(m_pse->getSlotByName(&slot, "nosuch:x", 0), S_OK);
    // `slot` still held the pointer from the first lookup, so null here shows that a failed lookup
    // clears it.
    EXPECT_EQ(slot, nullptr);
    EXPECT_NE(m_zelk->RealPSE(), nullptr);
    EXPECT_EQ(Dialogs::Made(), 0);
    EXPECT_EQ(m_pse->getSlotByName(nullptr, "secpcsc:b", 0), E_INVALIDARG);
    EXPECT_EQ(m_pse->getSlotByName(&slot, nullptr, 0), E_INVALIDARG);
}

// The log shows that the token manager was asked first. With no file in the folder, the final
// error is the one the real PSE's opening gives.
TEST_F(SlotsTest, TokensComeFromTheTokenManagerThenTheRealPSE)
{
    SecToken* token = nullptr;
    EXPECT_EQ(m_pse->getTokenByName(&token, "toksw:mem://kestrin/x", 0), E_PSE_NOPSE);
    EXPECT_EQ(token, nullptr);
    EXPECT_EQ(TokenCalls::Calls(), std::vector<std::string> {"token toksw:mem://kestrin/x"});
    EXPECT_EQ(m_pse->getTokenByName(nullptr, "x", 0), E_INVALIDARG);
    EXPECT_EQ(m_pse->getTokenByName(&token, nullptr, 0), E_INVALIDARG);
}

TEST_F(SlotsTest, SlotEventsReachTheObjectThroughTheTokenManager)
{
    // A null result pointer is accepted here, unlike in getSlots or getTokenByName.
    EXPECT_EQ(m_pse->getSlotEvents(nullptr), S_OK);
    SecSlotEvents* events = nullptr;
    ASSERT_EQ(m_pse->getSlotEvents(&events), S_OK);
    ASSERT_NE(events, nullptr);
    // The singleton factory hands out the manager the service PSE registered the event object
    // with, so an event sent here reaches it.
    ZELK::PSESVC::CTokenMgr* tokens = nullptr;
    ASSERT_EQ(CSingletonFactoryImpl<ZELK::PSESVC::CTokenMgr>::New(&tokens), S_OK);
    tokens->ForwardEvent(ZELK::PSESVC::ISlotEvents::CARD_INSERTED, FakeSlots::Get("secpcsc:b"));
    SecSlot* slot = nullptr;
    // The event was sent before anyone waited, so it must have been kept: a wait that does not
    // block still finds it and hands over a slot reference.
    EXPECT_EQ(events->wait(ZELK::PSESVC::WAIT_DONT_BLOCK, &slot), S_OK);
    EXPECT_EQ(slot, FakeSlots::Get("secpcsc:b"));
    if (slot)
        slot->Release();
    // The cast goes through the concrete class, because the event object is known here by one of
    // its interfaces and the manager knows it by another.
    ZELK::PSESVC::ISlotEvents* sink = static_cast<ZELK::PSESVC::ZELKSlotEvents*>(events);
    // The sink is taken off the manager before the test gives up its reference, so no later event
    // is sent to it.
    tokens->UnregisterEventSink(sink);
    tokens->Release();
    events->Release();
}

}  // namespace
}  // namespace kestrin::service::test
