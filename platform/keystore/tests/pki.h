// Test keys, certificates and PKCS#12 files made by the openssl command
// line, once per test program, in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "keystore.h"

namespace kestrin::keystore::test {

// Runs a shell command quietly; true on exit status 0.
bool Shell(const std::string& command);
// Runs the shell command `command` with its standard output in `output`
// (appended); its exit status, -1 when it could not run or did not exit.
int ShellOutput(const std::string& command, std::string* output);
// `text` as one word of a shell command, whatever bytes it holds.
std::string ShellWord(const std::string& text);
std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::span<const uint8_t> bytes);
// The store_writer program beside this test program.
std::string WriterProgram();
// The kestrin-keystore tool of the installation this test program belongs to.
std::string ToolProgram();

class Pki {
public:
    // The shared instance (made on first use).
    static Pki& Get();
    ~Pki();

    const std::string& dir() const { return dir_; }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // Makes <name>.key/.pem/.der/.pub: an end-entity certificate issued by
    // the test CA ("rsa", "ec" or "ed25519" key; `eku` such as "clientAuth").
    // The common name may hold any byte but NUL: without -utf8, openssl
    // encodes bytes over 0x7F as a T61String, read back as Latin-1.
    void MakeEndEntity(const std::string& name, const std::string& keyType, const std::string& cn,
                       const std::string& eku);
    // <name>.p12 of <cert>.key/.pem with the CA, password "secret"; without
    // a friendly name when `friendlyName` is empty.
    void ExportPkcs12(const std::string& name, const std::string& cert, const std::string& friendlyName, bool legacy);
    std::vector<uint8_t> Der(const std::string& name) const { return ReadFile(Path(name + ".der")); }
    std::vector<uint8_t> P12(const std::string& name) const { return ReadFile(Path(name + ".p12")); }

private:
    Pki();
    std::string dir_;
};

// A fresh temporary folder per test, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A key store in its own temporary folder; system anchors default to an
// empty folder so that only what a test trusts is trusted.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    std::unique_ptr<KeyStore> OpenStore(const std::string& anchors = "");
    std::string StorePath() const { return temp_.path() + "/data/kestrin/keystore.db"; }

    TempDir temp_;
    std::unique_ptr<KeyStore> store_;
};

}  // namespace kestrin::keystore::test
