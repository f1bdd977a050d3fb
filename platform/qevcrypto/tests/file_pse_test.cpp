// The library's PSE file "pse.zip" in a temporary XDG_DATA_HOME: creation,
// login, the trusted list across objects and processes, damaged files, files
// that `openssl pkcs12` makes and reads, and signatures `openssl pkeyutl`
// verifies.
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "data_home.h"
#include "qev_attributes.h"
#include "qev_fixture.h"
#include "qev_pse.h"
#include "qev_records.h"
#include "qev_results.h"
#include "test_pki.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kSha256WithRsa = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b};

// A file that can't be opened gives an empty vector and no error, so a missing file shows up as a
// failed comparison in the caller.
Bytes ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Replaces the whole content, or creates the file if there is none. It writes in place, without a
// temporary and a rename.
void WriteAll(const std::string& path, const Bytes& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Gives each test its own data home with an empty folder in it. No PSE file exists at the start,
// so a test has to call initialize_PSE or write a file itself before Open can succeed.
class FilePse : public QevLibrary {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pki.ok);
        QevLibrary::SetUp();
        API_COMMON* table = nullptr;
        ASSERT_EQ(list->get_api(nullptr, "SEC_PSE_1", &table), S_OK);
        pseTable = ZELK_ApiCast<SEC_PSE_TABLE>(table);
        ASSERT_EQ(list->get_api(nullptr, "SEC_COMMONTYPES_1", &common), S_OK);
        ASSERT_EQ(mkdir(home.Folder().c_str(), 0700), 0);
    }

    const SEC_TYPE_TABLE* Type(unsigned int index) { return SEC_TypeTable(common, index); }

    // Opens the file without logging in. A failure is recorded but doesn't stop the test, so
    // callers check for null before use; they also release the object.
    PSE* Open()
    {
        PSE* pse = nullptr;
        EXPECT_EQ(pseTable->create_PSE(&pse, nullptr, nullptr), S_OK);
        return pse;
    }
    HRESULT Login(PSE* pse, const std::string& password)
    {
        return pse->loginWithPassword(nullptr, reinterpret_cast<const unsigned char*>(password.data()),
                                      password.size());
    }
    // Decodes a test certificate from its DER file. The caller releases the result, which stays
    // null if decoding fails.
    Certificate* Cert(const std::string& name)
    {
        Bytes der = pki.Read(name + ".der");
        OctetString s {der.size(), der.data()};
        void* c = nullptr;
        EXPECT_EQ(Type(SEC_TYPE_Certificate)->decode(&s, &c), S_OK);
        return static_cast<Certificate*>(c);
    }
    // Counts the list nodes and frees the list. It needs no login, and it expects S_OK even where
    // the list is empty or its file is refused, so 0 is an answer and not an error.
    size_t TrustedCount(PSE* pse)
    {
        SET_OF_Certificate* trusted = nullptr;
        EXPECT_EQ(pse->getTrustedCertList(&trusted), S_OK);
        size_t n = 0;
        for (SET_OF_Certificate* t = trusted; t != nullptr; t = t->next)
            ++n;
        Type(SEC_TYPE_SET_OF_Certificate)->free(trusted);
        return n;
    }
    // Collects the elements of the returned list in order. The pointers still belong to infoList,
    // so the caller frees that list, and only after its last use of the vector.
    std::vector<PersonalCertificateInfo*> Own(PSE* pse, SECAttribute* filter, SET_OF_PersonalCertificateInfo** infoList)
    {
        *infoList = nullptr;
        EXPECT_EQ(pse->getOwnCertificate(nullptr, filter, infoList), S_OK);
        std::vector<PersonalCertificateInfo*> infos;
        for (SET_OF_PersonalCertificateInfo* n = *infoList; n != nullptr; n = n->next)
            infos.push_back(n->element);
        return infos;
    }

    TempDataHome home;
    const TestPki& pki = TestPki::Get();
    const SEC_PSE_TABLE* pseTable = nullptr;
    API_COMMON* common = nullptr;
};

TEST_F(FilePse, InitialisedFileOpensLogsInAndKeepsItsTrustedList)
{
    // The pointer starts non-null, so the check after the call shows that a failed create_PSE sets
    // it to null.
    PSE* pse = reinterpret_cast<PSE*>(&home);
    EXPECT_EQ(pseTable->create_PSE(&pse, nullptr, nullptr), E_PSE_NOPSE);
    EXPECT_EQ(pse, nullptr);
    EXPECT_EQ(pseTable->initialize_PSE(nullptr, ""), E_INVALIDARG);
    EXPECT_EQ(pseTable->initialize_PSE("other.zip", "first"), E_INVALIDARG);
    ASSERT_EQ(pseTable->initialize_PSE(nullptr, "first"), S_OK);
    // These bytes are the reference for the checks below: neither a second initialisation nor a
    // failed login may change the file.
    const Bytes created = ReadAll(home.PseFile());
    EXPECT_EQ(pseTable->initialize_PSE(nullptr, "second"), E_PSE_EXISTS);
    EXPECT_EQ(ReadAll(home.PseFile()), created);
    struct stat st;
    ASSERT_EQ(stat(home.PseFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // OpenSSL reads our file under the password, with the parameters we chose.
    EXPECT_TRUE(pki.Run("openssl pkcs12 -info -noout -in pse.zip -passin pass:first", home.Folder()));
    // The wrong password has to fail here, or the success before it would say nothing about the
    // password.
    EXPECT_FALSE(pki.Run("openssl pkcs12 -info -noout -in pse.zip -passin pass:second", home.Folder()));

    pse = Open();
    ASSERT_NE(pse, nullptr);
    EXPECT_STREQ(pse->getType(), "FILEPSE");
    const char* name = nullptr;
    ASSERT_EQ(pse->getPseFileName(&name), S_OK);
    EXPECT_EQ(std::string(name), home.PseFile());
    Certificate* root = Cert("root");
    EXPECT_EQ(pse->addTrustedCertListItem(root), E_PSE_NOTLOGGEDIN);
    // A failed login leaves the object logged out, so the next change is refused with the same
    // code as before the attempt.
    EXPECT_EQ(Login(pse, "second"), E_PSE_BADPASSWORD);
    EXPECT_EQ(pse->addTrustedCertListItem(root), E_PSE_NOTLOGGEDIN);
    EXPECT_EQ(ReadAll(home.PseFile()), created);
    ASSERT_EQ(Login(pse, "first"), S_OK);
    ASSERT_EQ(pse->addTrustedCertListItem(root), S_OK);
    // Adding a certificate that is already in the list is no error: S_FALSE says that nothing had
    // to be added.
    EXPECT_EQ(pse->addTrustedCertListItem(root), S_FALSE);
    EXPECT_EQ(pse->isInTrustedCerts(root), 1);
    EXPECT_TRUE(pki.Run("openssl pkcs12 -info -noout -in pse.zip -passin pass:first", home.Folder()));

    // Another object reads the list without the password.
    PSE* other = Open();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(TrustedCount(other), 1u);
    EXPECT_EQ(other->isInTrustedCerts(root), 1);
    Certificate* inter = Cert("inter");
    EXPECT_EQ(other->isInTrustedCerts(inter), 0);

    // The other object is already open and has read the list once. It has to follow both an
    // addition and a removal made through pse, so its count goes from 1 to 2 and back to 1.
    ASSERT_EQ(pse->addTrustedCertListItem(inter), S_OK);
    EXPECT_EQ(TrustedCount(other), 2u);
    ASSERT_EQ(pse->deleteTrustedCertListItem(root->getSubject(), 0), S_OK);
    EXPECT_EQ(TrustedCount(other), 1u);
    EXPECT_EQ(other->isInTrustedCerts(root), 0);
    EXPECT_EQ(other->isInTrustedCerts(inter), 1);

    // Starts non-null as well: an empty object list is reported as success with a null pointer.
    SET_OF_String* objects = reinterpret_cast<SET_OF_String*>(&home);
    EXPECT_EQ(pse->listApplObjects(&objects), S_OK);
    EXPECT_EQ(objects, nullptr);
    EXPECT_EQ(pse->loginBySystemParameters(nullptr), E_PSE_NOTSUPPORTED);
    EXPECT_EQ(pse->getSlots(nullptr, nullptr), E_PSE_NOTSUPPORTED);
    root->Release();
    inter->Release();
    other->Release();
    pse->Release();
}

TEST_F(FilePse, AnotherProcesssWriteIsSeen)
{
    ASSERT_EQ(pseTable->initialize_PSE(nullptr, "first"), S_OK);
    PSE* pse = Open();
    ASSERT_NE(pse, nullptr);
    // Reading the list before the fork matters: the object has now seen an empty list, and an
    // answer kept from this read would still be 0 after the child's write.
    EXPECT_EQ(TrustedCount(pse), 0u);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child opens and logs in on its own and reports through its exit status, since check
    // failures recorded in its copy of the test don't reach the parent. It leaves with _exit,
    // which runs no destructors of the fixture the parent still uses.
    if (child == 0) {
        PSE* own = Open();
        Certificate* root = Cert("root");
        bool ok = own != nullptr && Login(own, "first") == S_OK && own->addTrustedCertListItem(root) == S_OK;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(TrustedCount(pse), 1u);
    pse->Release();
}

TEST_F(FilePse, TheNextWriterRemovesTemporariesOfKilledWriters)
{
    ASSERT_EQ(pseTable->initialize_PSE(nullptr, "first"), S_OK);
    // Writers killed at random points, some of them between writing their
    // temporary and renaming it; one temporary planted as such a writer leaves it.
    for (int trial = 0; trial < 20; ++trial) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            PSE* own = Open();
            Certificate* root = Cert("root");
            if (own == nullptr || Login(own, "first") != S_OK)
                _exit(1);
            // The loop has no end of its own; the parent's SIGKILL stops it. Results are ignored
            // because the point is to keep writing until then.
            for (;;) {
                own->addTrustedCertListItem(root);
                own->deleteTrustedCertListItem(root->getSubject(), 0);
            }
        }
        // The delay grows from 20 ms in the first trial to 48.5 ms in the last (20000 + 19 * 1500
        // microseconds), so the kills fall at different points of the child's work.
        usleep(static_cast<useconds_t>(20000 + trial * 1500));
        kill(child, SIGKILL);
        int status = 0;
        // Waiting for the killed child means that no earlier writer is still running when the next
        // trial or the final write begins.
        ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    const std::string folder = home.Folder();
    // The form of a temporary as this test plants it: the file's name, a dot and six letters or
    // digits.
    WriteAll(folder + "/pse.zip.Ab12Cd", Bytes {1, 2, 3});
    // Names that are no temporary of this file stay.
    const std::vector<std::string> others = {"pse.zip.Ab12C", "pse.zip.Ab12Cd7", "pse.zip.Ab-2Cd", "other.zip.Ab12Cd"};
    for (const std::string& name : others)
        WriteAll(folder + "/" + name, Bytes {4});

    PSE* pse = Open();
    ASSERT_NE(pse, nullptr);
    ASSERT_EQ(Login(pse, "first"), S_OK);
    Certificate* inter = Cert("inter");
    // This one write has to do the cleaning up. Afterwards only inter is checked, because the
    // killed writers may have left the root in the list or out of it.
    ASSERT_EQ(pse->addTrustedCertListItem(inter), S_OK);
    EXPECT_EQ(pse->isInTrustedCerts(inter), 1);
    inter->Release();
    pse->Release();

    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        left.push_back(entry.path().filename());
    // Directory iteration has no fixed order, so both lists are sorted before they are compared.
    // The lock file is expected to stay next to the PSE file.
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = others;
    expected.insert(expected.end(), {"pse.zip", "pse.zip.lock"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

// The PSE file where the key store refuses its folder (another user's, a
// link, under a folder others may write) or is itself a link: not read, nor
// written, not even by an object opened before the folder was put there; the
// object takes the user's folder in again once it is back.
TEST_F(FilePse, AFileInAFolderTheKeyStoreRefusesIsNeitherReadNorWritten)
{
    const std::string folder = home.Folder();
    const std::string aside = home.root + "/aside";
    ASSERT_EQ(mkdir(aside.c_str(), 0700), 0);
    // Two files: the user's, trusting the root; the other, trusting both.
    Certificate* root = Cert("root");
    Certificate* inter = Cert("inter");
    ASSERT_EQ(pseTable->initialize_PSE(nullptr, "first"), S_OK);
    PSE* writer = Open();
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(Login(writer, "first"), S_OK);
    ASSERT_EQ(writer->addTrustedCertListItem(root), S_OK);
    ASSERT_EQ(writer->addTrustedCertListItem(inter), S_OK);
    writer->Release();
    const Bytes theirs = ReadAll(home.PseFile());
    // The first file has to move out of the way, or the next initialize_PSE would answer
    // E_PSE_EXISTS.
    ASSERT_EQ(rename(home.PseFile().c_str(), (aside + "/pse.zip").c_str()), 0);
    ASSERT_EQ(pseTable->initialize_PSE(nullptr, "first"), S_OK);
    writer = Open();
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(Login(writer, "first"), S_OK);
    ASSERT_EQ(writer->addTrustedCertListItem(root), S_OK);
    writer->Release();
    // Logged in, it could write the file.
    PSE* held = Open();
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(Login(held, "first"), S_OK);
    // The counts tell the files apart in the checks below: 1 is the user's file, 2 would be the
    // other one, and 0 means that nothing was read.
    EXPECT_EQ(TrustedCount(held), 1u);

    const std::string user = home.root + "/user";
    // One way to put a refused folder or file where the user's was. put runs after the user's
    // folder has been moved away, so the folder's path is free, and returns false if a step fails.
    struct Case {
        const char* name;
        std::function<bool()> put;  // puts the refused folder or file in place
        bool root;                  // needs root
    };
    // The order matters. The first case gives the aside folder to another user, which needs root,
    // and the second takes it back before linking to it; the last one relies on it being the
    // user's own again.
    const Case cases[] = {
        {"a folder of another user",
         [&] {
             return chown(aside.c_str(), 54322, 54322) == 0 && chmod(aside.c_str(), 0755) == 0
                    && rename(aside.c_str(), folder.c_str()) == 0;
         },
         true},
        {"a link to a folder of the user's",
         [&] { return chown(aside.c_str(), geteuid(), getegid()) == 0 && symlink(aside.c_str(), folder.c_str()) == 0; },
         false},
        {"a folder of the user's whose file is a link",
         [&] {
             return mkdir(folder.c_str(), 0700) == 0
                    && symlink((aside + "/pse.zip").c_str(), home.PseFile().c_str()) == 0;
         },
         false},
        {"a folder of the user's under one all may write",
         [&] { return rename(aside.c_str(), folder.c_str()) == 0 && chmod(home.root.c_str(), 0777) == 0; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.root && geteuid() != 0) {
            std::printf("%s: skipped, needs root\n", c.name);
            continue;
        }
        // The user's folder moved away, the refused one put in its place.
        ASSERT_EQ(rename(folder.c_str(), user.c_str()), 0);
        ASSERT_TRUE(c.put());
        // Set non-null again, so that the refusal is also seen to clear the pointer.
        PSE* pse = reinterpret_cast<PSE*>(&home);
        EXPECT_NE(pseTable->create_PSE(&pse, nullptr, nullptr), S_OK);
        EXPECT_EQ(pse, nullptr);
        // The object is still logged in and has counted 1 before. It may show neither that
        // remembered list nor the 2 certificates of the file now in place.
        EXPECT_EQ(TrustedCount(held), 0u);
        // A write would take the root out of the file there.
        EXPECT_EQ(held->deleteTrustedCertListItem(root->getSubject(), 0), E_ACCESSDENIED);
        // Reading follows links, so this compares the real file also in the cases where the folder
        // or the file is a link.
        EXPECT_EQ(ReadAll(home.PseFile()), theirs);
        // Without a file there, a new one would be made there.
        const std::string refused = std::filesystem::canonical(home.PseFile());
        const std::string kept = home.root + "/kept.zip";
        ASSERT_EQ(rename(refused.c_str(), kept.c_str()), 0);
        EXPECT_NE(pseTable->initialize_PSE(nullptr, "second"), S_OK);
        // exists follows links too, so it would also notice a new file made through the dangling
        // link.
        EXPECT_FALSE(std::filesystem::exists(home.PseFile()));
        ASSERT_EQ(rename(kept.c_str(), refused.c_str()), 0);
        // Put back as it was.
        ASSERT_EQ(chmod(home.root.c_str(), 0700), 0);
        // Each branch undoes its own cases. A linked folder loses just the link; a folder holding
        // a linked file is deleted, and remove_all removes the link without touching its target;
        // otherwise the folder is the aside folder itself and moves back.
        if (std::filesystem::is_symlink(folder)) {
            ASSERT_EQ(unlink(folder.c_str()), 0);
        } else if (std::filesystem::is_symlink(home.PseFile())) {
            ASSERT_TRUE(std::filesystem::remove_all(folder));
        } else {
            ASSERT_EQ(rename(folder.c_str(), aside.c_str()), 0);
        }
        ASSERT_EQ(rename(user.c_str(), folder.c_str()), 0);
        // Back to 1 with the same object, without a new login.
        EXPECT_EQ(TrustedCount(held), 1u);
    }
    held->Release();
    root->Release();
    inter->Release();
}

TEST_F(FilePse, DamagedFileIsCorruptAndLeftAlone)
{
    ASSERT_EQ(pseTable->initialize_PSE(nullptr, "first"), S_OK);
    const Bytes good = ReadAll(home.PseFile());
    // Not random but a fixed pattern, so each run tests the same bytes: 7, 138, then 269 cut to
    // 13, and so on.
    Bytes random(700);
    for (size_t i = 0; i < random.size(); ++i)
        random[i] = static_cast<uint8_t>(i * 131 + 7);
    // Two kinds of damage: a valid file cut off at half its length, and 700 bytes that never were
    // a PSE file.
    for (const Bytes& damaged : {Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)), random}) {
        WriteAll(home.PseFile(), damaged);
        PSE* pse = reinterpret_cast<PSE*>(&home);
        EXPECT_EQ(pseTable->create_PSE(&pse, nullptr, nullptr), E_PSE_CORRUPT);
        EXPECT_EQ(pse, nullptr);
        // A context answers the same and tries again next time.
        SECAttribute none {};
        none.id = 848;
        API_COMMON* table = nullptr;
        ASSERT_EQ(list->get_api(nullptr, "SEC_ASC_1", &table), S_OK);
        ASC* asc = nullptr;
        ASSERT_EQ(ZELK_ApiCast<SEC_ASC_TABLE>(table)->create_ASC(&asc, &none), S_OK);
        EXPECT_EQ(asc->getOwnPSE(&pse), E_PSE_CORRUPT);
        EXPECT_EQ(asc->getPSE(&pse), E_PSE_CORRUPT);
        asc->Release();
        // Neither the direct opening nor the context may repair, replace or truncate the damaged
        // file.
        EXPECT_EQ(ReadAll(home.PseFile()), damaged);
    }
}

TEST_F(FilePse, FileAskingForTooManyIterationsIsRefusedBeforeAnyDerivation)
{
    ASSERT_TRUE(pki.Run("openssl pkcs12 -export -in " + pki.Path("ec.pem") + " -inkey " + pki.Path("ec.key")
                            + " -iter 2000001 -passout pass:secret -out pse.zip",
                        home.Folder()));
    PSE* pse = Open();
    ASSERT_NE(pse, nullptr);
    // The password is the right one, so the refusal comes from the file itself. Opening still
    // succeeds above; the file is refused at login.
    EXPECT_EQ(Login(pse, "secret"), E_PSE_CORRUPT);
    pse->Release();
}

TEST_F(FilePse, OpensslExportSignsAndDecryptsAfterLogin)
{
    for (const char* file : {"rsa.p12", "rsa-legacy.p12"}) {
        SCOPED_TRACE(file);
        WriteAll(home.PseFile(), pki.Read(file));
        PSE* pse = Open();
        ASSERT_NE(pse, nullptr);
        SET_OF_PersonalCertificateInfo* own = nullptr;
        // OpenSSL puts the certificates into a safe that only the password opens.
        EXPECT_TRUE(Own(pse, nullptr, &own).empty());
        // The signing calls take a finished digest, here the 32 bytes of SHA-256 over the four
        // characters of "data".
        Bytes digest(32);
        SHA256(reinterpret_cast<const unsigned char*>("data"), 4, digest.data());
        unsigned char signature[512];
        // Goes in as the size of the buffer and comes back as the number of bytes used or needed,
        // so it is set again before each call.
        unsigned long length = sizeof signature;
        EXPECT_EQ(pse->encryptDigest(nullptr, nullptr, digest.data(), digest.size(), signature, &length),
                  E_PSE_NOTLOGGEDIN);
        ASSERT_EQ(Login(pse, "secret"), S_OK);

        std::vector<PersonalCertificateInfo*> infos = Own(pse, nullptr, &own);
        ASSERT_EQ(infos.size(), 1u);
        PersonalCertificateInfo* info = infos[0];
        Bytes der = pki.Read("rsa.der");
        uint8_t sha1[20];
        SHA1(der.data(), der.size(), sha1);
        // Room for 40 hex digits and the terminator. Each snprintf writes two digits and a
        // terminator, which the next one overwrites. The key identifier is this lowercase SHA-1 of
        // the certificate's DER.
        char hex[41];
        for (int i = 0; i < 20; ++i)
            std::snprintf(hex + 2 * i, 3, "%02x", sha1[i]);
        EXPECT_STREQ(info->keyId, hex);
        EXPECT_STREQ(info->label, "QEV Kestrin (rsa)");
        EXPECT_EQ(info->tokenName, nullptr);
        ASSERT_NE(info->certificate, nullptr);
        ASSERT_NE(info->path, nullptr);
        // The path holds one element; the root is not its second element but comes separately in
        // pathEnd.
        EXPECT_EQ(info->path->next, nullptr);
        ASSERT_NE(info->pathEnd, nullptr);
        char* cn = nullptr;
        ASSERT_EQ(info->pathEnd->getSubjectCommonName(&cn), S_OK);
        EXPECT_STREQ(cn, "Test Root");
        list->free(cn);
        EXPECT_NE(info->sigAlgs, nullptr);
        // Frees the elements too, so info and infos must not be used from here on.
        Type(SEC_TYPE_SET_OF_PersonalCertificateInfo)->free(own);

        // A key identifier of no identity filters everything out; answered
        // attributes are skipped.
        SECAttribute keyId {};
        keyId.id = SEC_ATTR_KEY_ID;
        keyId.value = const_cast<char*>("00");
        EXPECT_TRUE(Own(pse, &keyId, &own).empty());
        keyId.answered = 1;
        EXPECT_EQ(Own(pse, &keyId, &own).size(), 1u);
        Type(SEC_TYPE_SET_OF_PersonalCertificateInfo)->free(own);

        // The cast is needed because ObjId holds a non-const pointer. The bytes stay owned by the
        // constant.
        ObjId oid {kSha256WithRsa.size(), const_cast<uint8_t*>(kSha256WithRsa.data())};
        AlgId alg {&oid, nullptr};
        SECAttribute algorithm {};
        algorithm.id = SEC_ATTR_SIGNATURE_ALGORITHM;
        algorithm.value = &alg;
        // The two attributes form a chain: this one picks the key by its identifier and its next
        // one names the signature algorithm.
        SECAttribute which {};
        which.id = SEC_ATTR_KEY_ID;
        which.value = hex;
        which.next = &algorithm;
        // A buffer of 10 bytes is too small on purpose: the call fails but sets length to 256, the
        // size of a signature by a 2048-bit RSA key.
        length = 10;
        EXPECT_EQ(pse->encryptDigest(nullptr, &which, digest.data(), digest.size(), signature, &length),
                  E_BUFFERTOOSMALL);
        EXPECT_EQ(length, 256u);
        length = sizeof signature;
        ASSERT_EQ(pse->encryptDigest(nullptr, &which, digest.data(), digest.size(), signature, &length), S_OK);
        WriteAll(home.root + "/digest.bin", digest);
        WriteAll(home.root + "/sig.bin", Bytes(signature, signature + length));
        // The tool gets the digest and not the data, so digest:sha256 tells it which hash the
        // input is. It uses the public key alone, independently of the library's own code.
        EXPECT_TRUE(pki.Run("openssl pkeyutl -verify -pubin -inkey " + pki.Path("rsa.pub")
                                + " -pkeyopt digest:sha256 -in digest.bin -sigfile sig.bin",
                            home.root));

        // The identity's token objects sign as the key store's do.
        TokenObjectPrivateKey* key = nullptr;
        ASSERT_EQ(pse->getPrivateKey(nullptr, hex, &key), S_OK);
        length = sizeof signature;
        // Here the algorithm is passed directly instead of through attributes, and the result has
        // to pass the same check by the tool.
        ASSERT_EQ(key->sign(&alg, 1, digest.data(), digest.size(), signature, &length, nullptr), S_OK);
        WriteAll(home.root + "/sig.bin", Bytes(signature, signature + length));
        EXPECT_TRUE(pki.Run("openssl pkeyutl -verify -pubin -inkey " + pki.Path("rsa.pub")
                                + " -pkeyopt digest:sha256 -in digest.bin -sigfile sig.bin",
                            home.root));
        key->Release();
        TokenObjectCertificate* certificate = nullptr;
        EXPECT_EQ(pse->getCertificate(nullptr, nullptr, "no such label", &certificate), E_PSE_NOTFOUND);
        ASSERT_EQ(pse->getCertificate(nullptr, nullptr, "QEV Kestrin (rsa)", &certificate), S_OK);
        Certificate* end = nullptr;
        // The path end is an object of its own that the caller releases, apart from the
        // certificate it came from.
        ASSERT_EQ(certificate->getCertPath(nullptr, nullptr, &end), S_OK);
        ASSERT_NE(end, nullptr);
        ASSERT_EQ(end->getSubjectCommonName(&cn), S_OK);
        EXPECT_STREQ(cn, "Test Root");
        list->free(cn);
        end->Release();
        certificate->Release();

        WriteAll(home.root + "/plain.bin", Bytes {'k', 'e', 'y'});
        ASSERT_TRUE(
            pki.Run("openssl pkeyutl -encrypt -pubin -inkey " + pki.Path("rsa.pub") + " -in plain.bin -out cipher.bin",
                    home.root));
        Bytes cipher = ReadAll(home.root + "/cipher.bin");
        unsigned char plain[256];
        length = sizeof plain;
        // No attributes name a key here; the file holds a single identity. The length comes back
        // as 3, the size of the plain text.
        ASSERT_EQ(pse->decryptKey(nullptr, nullptr, cipher.data(), cipher.size(), plain, &length), S_OK);
        EXPECT_EQ(Bytes(plain, plain + length), (Bytes {'k', 'e', 'y'}));

        // A change writes the file in our own form, which OpenSSL still reads whole.
        Certificate* root = Cert("root");
        ASSERT_EQ(pse->addTrustedCertListItem(root), S_OK);
        root->Release();
        // The tool reports its parameters on standard error, hence the redirection. The first
        // command also prints the private key, so it needs an output password to avoid a prompt.
        // Each pipeline ends with the status of grep, and both have to match.
        EXPECT_TRUE(pki.Run("openssl pkcs12 -info -in pse.zip -passin pass:secret -passout pass:x 2>&1 "
                            "| grep -q 'PBES2, PBKDF2, AES-256-CBC, Iteration 100000, PRF hmacWithSHA256' && "
                            "openssl pkcs12 -info -noout -in pse.zip -passin pass:secret 2>&1 "
                            "| grep -q 'MAC: sha256, Iteration 100000'",
                            home.Folder()));
        PSE* reopened = Open();
        ASSERT_NE(reopened, nullptr);
        // Without a login the rewritten file shows its identity, while the same call on the file
        // OpenSSL made found none before login.
        EXPECT_EQ(Own(reopened, nullptr, &own).size(), 1u);
        Type(SEC_TYPE_SET_OF_PersonalCertificateInfo)->free(own);
        // Without the password an identity's key object exists but does not sign.
        TokenObjectPrivateKey* locked = nullptr;
        ASSERT_EQ(reopened->getPrivateKey(nullptr, nullptr, &locked), S_OK);
        length = sizeof signature;
        EXPECT_EQ(locked->sign(&alg, 1, digest.data(), digest.size(), signature, &length, nullptr), E_PSE_NOTLOGGEDIN);
        locked->Release();
        reopened->Release();
        pse->Release();
        std::remove(home.PseFile().c_str());
    }
}

}  // namespace
