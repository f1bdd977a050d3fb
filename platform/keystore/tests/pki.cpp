/*
 * Runs shell commands for the keystore tests and builds the fixtures they share. Pki creates one
 * CA in its constructor, and MakeEndEntity then signs certificates with it, which ExportPkcs12 can
 * bundle, so a certificate must be made before it is exported. Both skip work whose output file
 * already exists in the shared folder. StoreTest instead gives each test its own temporary folder
 * and opens the store inside it.
 */
#include "pki.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "test_process.h"

namespace kestrin::keystore::test {

bool Shell(const std::string& command)
{
    // The parentheses make the redirection cover a whole chain: without them, "a && b" would
    // silence only b.
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

int ShellOutput(const std::string& command, std::string* output)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char buffer[512];
    // Elements of size 1 make n a byte count, so NUL bytes and a short last block are kept; 0 ends
    // the loop.
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
        output->append(buffer, n);
    // pclose returns a wait status, not an exit code, so it is decoded first; a command ended by a
    // signal gives -1.
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened yields an empty vector, the same as an empty file.
std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, std::span<const uint8_t> bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

namespace {

// This test program's folder, with its slash.
std::string OwnFolder()
{
    char self[4096];
    // readlink adds no terminating NUL, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    return path.substr(0, path.rfind('/') + 1);
}

}  // namespace

std::string WriterProgram()
{
    return OwnFolder() + "store_writer";
}

// Goes up one folder from the test program: /x/tests/ loses its slash, is cut back to /x/, and
// gives /x/bin/kestrin-keystore.
std::string ToolProgram()
{
    std::string folder = OwnFolder();
    folder.pop_back();
    return folder.substr(0, folder.rfind('/') + 1) + "bin/kestrin-keystore";
}

// Inside single quotes the shell treats only the quote itself as special, so each one closes the
// word, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string ShellWord(const std::string& text)
{
    std::string word = "'";
    for (char c : text)
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

namespace {

std::string MakeTempDir()
{
    std::string folder = kestrin::testsupport::NewRunFolder("keystore-test-");
    if (folder.empty()) {
        // Made before any test runs, so no test could report it.
        std::fprintf(stderr,
                     "keystore tests: no folder can be made in %s (%s); set TMPDIR to a folder this user may write\n",
                     kestrin::testsupport::RunFolder().c_str(), std::strerror(errno));
        std::abort();
    }
    return folder;
}

}  // namespace

Pki& Pki::Get()
{
    // Lives until the program exits normally, when the destructor removes the folder with all keys
    // and certificates.
    static Pki pki;
    return pki;
}

Pki::Pki() : dir_(MakeTempDir())
{
    const std::string d = dir_;
    // The cd happens in a child shell, so the test program's own working directory stays as it
    // was.
    bool ok = Shell("cd " + d
                    + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                      " -keyout ca.key -out ca.pem -days 30"
                      " -subj '/CN=Kestrin Test CA' -addext basicConstraints=critical,CA:TRUE"
                      " -addext keyUsage=critical,keyCertSign,cRLSign"
                      " && openssl x509 -in ca.pem -outform DER -out ca.der");
    if (!ok)
        std::abort();
}

Pki::~Pki()
{
    std::filesystem::remove_all(dir_);
}

void Pki::MakeEndEntity(const std::string& name, const std::string& keyType, const std::string& cn,
                        const std::string& eku)
{
    // The .pub file is written by the last step, so it appears only after the others succeeded.
    // Only the name is checked: a second call with the same name and another key type, cn or eku
    // keeps the first certificate.
    if (std::filesystem::exists(Path(name + ".pub")))
        return;
    // Any keyType other than "rsa" and "ed25519" gets a P-256 key.
    std::string keygen = keyType == "rsa"       ? "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048"
                         : keyType == "ed25519" ? "openssl genpkey -algorithm ED25519"
                                                : "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1";
    std::string ext = name + ".ext";
    // The doubled backslashes leave \n for the shell's printf to turn into line breaks. Only cn
    // goes through ShellWord; name and eku are inserted as given, so they must be plain words.
    bool ok = Shell("cd " + dir_ + " && " + keygen + " -out " + name + ".key"
                    + " && printf 'basicConstraints=CA:FALSE\\nkeyUsage=critical,digitalSignature,keyEncipherment\\n"
                      "extendedKeyUsage="
                    + eku + "\\n' > " + ext + " && openssl req -new -key " + name + ".key -subj "
                    + ShellWord("/CN=" + cn) + " -out " + name + ".csr" + " && openssl x509 -req -in " + name
                    + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 10" + " -extfile " + ext + " -out " + name
                    + ".pem" + " && openssl x509 -in " + name + ".pem -outform DER -out " + name + ".der"
                    + " && openssl x509 -in " + name + ".pem -pubkey -noout > " + name + ".pub");
    // A failed ASSERT returns from this function only; the calling test records the failure but
    // runs on.
    ASSERT_TRUE(ok) << "cannot make " << name;
}

void Pki::ExportPkcs12(const std::string& name, const std::string& cert, const std::string& friendlyName, bool legacy)
{
    if (std::filesystem::exists(Path(name + ".p12")))
        return;
    bool ok = Shell("cd " + dir_ + " && openssl pkcs12 -export -inkey " + cert + ".key -in " + cert
                    + ".pem -certfile ca.pem" + (friendlyName.empty() ? "" : " -name " + ShellWord(friendlyName))
                    + " -passout pass:secret -out " + name + ".p12" + (legacy ? " -legacy" : ""));
    ASSERT_TRUE(ok) << "cannot export " << name;
}

TempDir::TempDir() : path_(MakeTempDir()) {}

TempDir::~TempDir()
{
    // StoreTest declares temp_ before store_, so the store is destroyed before its folder is
    // removed.
    std::filesystem::remove_all(path_);
}

void StoreTest::SetUp()
{
    store_ = OpenStore();
    ASSERT_NE(store_, nullptr);
}

// Every call uses the same StorePath(), so a test can call this again to open a second KeyStore on
// the same database.
std::unique_ptr<KeyStore> StoreTest::OpenStore(const std::string& anchors)
{
    std::string empty = temp_.path() + "/no-anchors";
    // On a later call in the same test the folder already exists and mkdir fails harmlessly, so
    // its result is not checked.
    mkdir(empty.c_str(), 0700);
    Options options;
    options.path = StorePath();
    options.systemAnchors = anchors.empty() ? empty : anchors;
    std::unique_ptr<KeyStore> store;
    std::string message;
    HRESULT hr = KeyStore::Open(options, &store, &message);
    // ASSERT needs a function returning void, so this only records the failure with the store's
    // message; SetUp stops the test if the pointer is null.
    EXPECT_EQ(hr, S_OK) << message;
    return store;
}

}  // namespace kestrin::keystore::test
