// A client program as any other: it links only the crypto library, makes a
// security context whose PSE provider is module "zelkpse", and signs or
// decrypts with the own certificate whose DER it is given, or sends a JSON
// request through the PSE's control path. Its usage text (kUsage) lists the
// steps; the whole command line is checked before the first step is taken.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "own_certificate.h"
#include "qev_attributes.h"
#include "qev_crypt.h"
#include "qev_pse.h"

namespace {

using kestrin::clientprobe::Bytes;

// Printed whole to standard output by --help. The step names and arguments here repeat kSteps, and
// the exit codes repeat main's return values, so a change to either must be made in this text as
// well.
constexpr char kUsage[] =
    "usage: e2e_sign CERTIFICATE.der STEP...\n"
    "       e2e_sign --help\n"
    "A client program of the crypto library, as any other: it makes a security\n"
    "context whose PSE provider is Kestrin's (\"zelkpse\") and takes each STEP in\n"
    "turn through the user's Kestrin service, which its first request starts\n"
    "when none runs (KestrinClient --help tells where the service keeps its\n"
    "socket and files). CERTIFICATE.der is one of the user's own certificates\n"
    "(an identity of the key store) in DER form, for the steps that use its key;\n"
    "for the others any file will do, such as /dev/null. From the PKCS#12 file\n"
    "the identity was imported from, openssl makes it:\n"
    "  openssl pkcs12 -in FILE.p12 -clcerts -nokeys | openssl x509 -outform DER -out CERTIFICATE.der\n"
    "\n"
    "Steps:\n"
    "  slots                 list the PSE's slots, one \"slot NAME\" line each\n"
    "  has                   whether the user's own certificates hold CERTIFICATE.der\n"
    "  sign rsa|ec DATA SIG  sign the SHA-256 digest of the file DATA with the\n"
    "                        certificate's RSA or EC key; the signature goes to SIG\n"
    "  signs rsa|ec DATA SIG STOP\n"
    "                        sign again and again until the file STOP exists, then\n"
    "                        once more; the counts go to standard error\n"
    "  decrypt IN OUT        decrypt the key in the file IN with the certificate's\n"
    "                        key; the plain text goes to OUT\n"
    "  control CALLER PATH REQUEST ANSWER\n"
    "                        send the JSON request in the file REQUEST to the\n"
    "                        control PATH (mzt/sign, say) as the origin CALLER;\n"
    "                        the answer goes to ANSWER\n"
    "  controls COUNT CALLER PATH REQUEST ANSWER\n"
    "                        the same request COUNT times over one connection\n"
    "  initpse PASSWORD      make the crypto library's own PSE file pse.zip anew\n"
    "  applobjects           list the PSE's application objects\n"
    "  events wait|leave     make a slot-event source (\"ok events\"), then wait on it\n"
    "                        until the service ends it, or leave it (\"waited CODE\")\n"
    "  watch                 follow the PSE's slot events from now on\n"
    "  event                 wait for the next slot event (\"event SLOT\"); after watch\n"
    "  wait PATH             wait until the file PATH exists\n"
    "\n"
    "It prints \"ok pse\" once it has the PSE, then \"ok STEP\" or \"failed STEP CODE\"\n"
    "(the result code in hexadecimal) for each step, on a line of its own.\n"
    "Ctrl+C ends it at any moment.\n"
    "\n"
    "Exit status: 0 every step succeeded, 1 a step failed, 2 wrong usage or a\n"
    "certificate file that cannot be read, 3 the crypto library did not load,\n"
    "4 it has no Kestrin PSE provider, 5 no PSE, 6 CERTIFICATE.der is not one of\n"
    "the user's own certificates.\n";

constexpr int kWrongUsage = 2;

// Text from the command line, as it may reach a terminal: printable ASCII
// as it is, every other byte as \xHH.
std::string Printable(std::string_view text)
{
    // The loop variable is unsigned so that a byte such as 0xE9 compares as 233 and prints as
    // \xE9; as a signed char it would be negative and print with extra F digits. The backslash is
    // escaped too, as \x5C, so that an escape in the output can't be confused with the same
    // characters typed by the user.
    std::string out;
    for (const unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            // Room for the backslash, the x, two hex digits and the terminating zero.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    return out;
}

// Prints the problem with a short usage line and hands back the exit code, so that main can return
// the call directly. The problem goes out as it is: a caller that quotes command-line text in it
// passes that text through Printable first.
int WrongUsage(const std::string& problem)
{
    std::fprintf(stderr, "e2e_sign: %s\nusage: e2e_sign CERTIFICATE.der STEP... (e2e_sign --help lists the steps)\n",
                 problem.c_str());
    return kWrongUsage;
}

// How one step looks on the command line: CheckSteps matches the name, makes sure that enough
// words follow, and quotes the usage text when they don't.
struct StepForm {
    const char* name;
    // The number of words after the step's name, not counting the name itself. CheckSteps skips
    // this many to find the next step, so it must equal what main's branch for the step consumes.
    int arguments;
    const char* usage;
};

// CheckSteps accepts exactly the names in this table. A new step needs an entry here and a branch
// in main's loop; with the entry alone it passes the check and ends in main's last else with
// status 2.
constexpr StepForm kSteps[] = {
    {"slots", 0, ""},
    {"has", 0, ""},
    {"sign", 3, "rsa|ec DATA SIG"},
    {"signs", 4, "rsa|ec DATA SIG STOP"},
    {"decrypt", 2, "IN OUT"},
    {"control", 4, "CALLER PATH REQUEST ANSWER"},
    {"controls", 5, "COUNT CALLER PATH REQUEST ANSWER"},
    {"initpse", 1, "PASSWORD"},
    {"applobjects", 0, ""},
    {"events", 1, "wait|leave"},
    {"watch", 0, ""},
    {"event", 0, ""},
    {"wait", 1, "PATH"},
};

// The steps of argv[2...] as the usage has them; otherwise what is wrong.
bool CheckSteps(int argc, char** argv, std::string* problem)
{
    if (argc < 3) {
        *problem = "no step";
        return false;
    }
    // Becomes true once a watch step has been passed, because the order of steps matters for
    // event: "watch event" is accepted and "event watch" is refused.
    bool watching = false;
    for (int i = 2; i < argc; ++i) {
        const std::string_view step = argv[i];
        const StepForm* form = nullptr;
        for (const StepForm& known : kSteps) {
            if (step == known.name)
                form = &known;
        }
        if (form == nullptr) {
            *problem = "unknown step \"" + Printable(step) + "\"";
            return false;
        }
        // argc - 1 - i is the number of words left after the step's name. With argc 5 and decrypt
        // at i = 2 that is 2, just enough for IN and OUT; with argc 4 it is 1 and the step is
        // refused.
        if (argc - 1 - i < form->arguments) {
            *problem = std::string(form->name) + " takes " + form->usage;
            return false;
        }
        // The first argument is looked at only if the step has one. For a last step without
        // arguments, argv[i + 1] is the null pointer that ends argv, and a string_view must not be
        // built from that.
        const std::string_view first = form->arguments > 0 ? std::string_view(argv[i + 1]) : std::string_view();
        const bool keyKind = first == "rsa" || first == "ec";
        if (((step == "sign" || step == "signs") && !keyKind)
            || (step == "events" && first != "wait" && first != "leave")) {
            *problem = std::string(form->name) + " takes " + form->usage + ", not \"" + Printable(first) + "\"";
            return false;
        }
        // strtol gives 0 for text that doesn't start with a number, so "abc" is refused here
        // together with "0" and "-2".
        if (step == "controls" && std::strtol(argv[i + 1], nullptr, 10) <= 0) {
            *problem = "controls takes a COUNT of 1 or more, not \"" + Printable(first) + "\"";
            return false;
        }
        if (step == "event" && !watching) {
            *problem = "event follows a step watch";
            return false;
        }
        watching = watching || step == "watch";
        // Steps over the arguments, so that a file called "sign" is not taken for a step. The
        // loop's own ++i then moves on to the next name.
        i += form->arguments;
    }
    return true;
}

// The library's function list, from which the API tables are fetched. main fills it before any
// step runs; Digest and InitPSE use it without a check.
SEC_FUNCTION_LIST* s_list = nullptr;
// The table of common types behind Type(). main loads it once and keeps it to the end, since
// attributes, decoding and freeing all go through it.
API_COMMON* s_types = nullptr;

// Looks up the descriptor that tells the library how to decode and free a value of one type. It
// may be called only after main has loaded s_types.
const SEC_TYPE_TABLE* Type(unsigned int index)
{
    return SEC_TypeTable(s_types, index);
}

// Replaces what *out held with the whole file. False means that the file could not be opened; an
// empty one is a success with no bytes, which is why /dev/null will do as the certificate for
// steps that need none.
bool ReadAll(const std::string& path, Bytes* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Truncates an existing file first, so a shorter result leaves no tail of an earlier one. This
// matters for signs and controls, which write the same path again and again.
bool WriteAll(const std::string& path, const unsigned char* data, size_t length)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(length));
    return static_cast<bool>(out);
}

// The digest `code` of `data`, `size` bytes, by the library.
HRESULT Digest(SEC_HASH_CODE code, const Bytes& data, unsigned char* digest, uint64_t size)
{
    API_COMMON* table = nullptr;
    HRESULT hr = s_list->get_api(nullptr, SEC_CRYPT_API, &table);
    if (FAILED(hr))
        return hr;
    const auto* crypt = ZELK_ApiCast<SEC_CRYPT_TABLE>(table);
    // The hash code travels in the value pointer itself.
    SECAttribute hash {};
    hash.id = SEC_ATTR_HASH;
    hash.value = reinterpret_cast<void*>(static_cast<uintptr_t>(code));
    // Goes in as the room in the digest buffer and comes back as the number of bytes written. The
    // result counts only if that is exactly the size asked for, such as 32 for SHA-256.
    uint64_t length = size;
    hr = crypt->hash_all(&hash, data.data(), data.size(), digest, &length);
    // The table is given back before the result is judged, so this happens after a failed hash as
    // well.
    s_list->release_api(&table);
    return SUCCEEDED(hr) && length == size ? S_OK : E_FAIL;
}

HRESULT Sha256(const Bytes& data, unsigned char digest[32])
{
    return Digest(SEC_HASH_SHA256, data, digest, 32);
}

// The certificate's SHA-1 as kestrin-keystore list shows it; empty when the
// library cannot tell it.
std::string Sha1Hex(const Bytes& der)
{
    // A SHA-1 digest has 20 bytes, so the text returned is 40 hex digits long.
    unsigned char digest[20];
    if (FAILED(Digest(SEC_HASH_SHA1, der, digest, sizeof digest)))
        return std::string();
    std::string hex;
    for (const unsigned char b : digest) {
        // Two digits and the terminating zero; the 02 in the format keeps a leading zero, so the
        // byte 10 becomes "0A" and not "A".
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", b);
        hex += digits;
    }
    return hex;
}

// sha256WithRSAEncryption or ecdsa-with-SHA256, decoded by the library.
AlgId* SignatureAlgorithm(bool rsa)
{
    static const unsigned char kRsa[] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                         0xf7, 0x0d, 0x01, 0x01, 0x0b, 0x05, 0x00};
    static const unsigned char kEc[] = {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
    OctetString der {rsa ? sizeof kRsa : sizeof kEc, const_cast<unsigned char*>(rsa ? kRsa : kEc)};
    void* algorithm = nullptr;
    if (FAILED(Type(SEC_TYPE_AlgId)->decode(&der, &algorithm)))
        return nullptr;
    return static_cast<AlgId*>(algorithm);
}

// Attributes 240 and 58 of the own certificate, then `more`.
struct KeyAttributes {
    SECAttribute uri {};
    SECAttribute keyId {};
    KeyAttributes(PersonalCertificateInfo* own, SECAttribute* more)
    {
        uri.id = SEC_ATTR_TOKEN_URI;
        uri.value = own->tokenName;
        uri.type = Type(SEC_TYPE_String);
        // This points into the object itself. A copy of a KeyAttributes would still link to the
        // keyId of the one it was copied from, so it is built in place and passed on by the
        // address of uri.
        uri.next = &keyId;
        keyId.id = SEC_ATTR_KEY_ID;
        keyId.value = own->keyId;
        keyId.type = Type(SEC_TYPE_String);
        keyId.next = more;
    }
};

// Hashes the file here and gives the PSE only the 32-byte digest, along with attributes that name
// the key and the signature algorithm. The signature file is written only after the PSE has
// succeeded, so a failed call leaves an earlier file untouched.
HRESULT Sign(PSE* pse, PersonalCertificateInfo* own, bool rsa, const std::string& dataPath,
             const std::string& signaturePath)
{
    Bytes data;
    unsigned char digest[32];
    if (!ReadAll(dataPath, &data) || FAILED(Sha256(data, digest)))
        return E_FAIL;
    AlgId* algorithm = SignatureAlgorithm(rsa);
    if (algorithm == nullptr)
        return E_FAIL;
    SECAttribute signature {};
    signature.id = SEC_ATTR_SIGNATURE_ALGORITHM;
    signature.value = algorithm;
    signature.type = Type(SEC_TYPE_AlgId);
    // The list handed over is token URI, key ID, signature algorithm. Its last element is the
    // local variable above, which therefore has to stay in scope until the call has returned.
    KeyAttributes attributes(own, &signature);
    unsigned char out[1024];
    // In and out: the room in the buffer before the call, the length of the signature after it.
    // Only that many bytes are written to the file.
    unsigned long length = sizeof out;
    HRESULT hr = pse->encryptDigest(nullptr, &attributes.uri, digest, sizeof digest, out, &length);
    // Freed only now because the attribute list points to it during the call, and before the
    // result is looked at so that a failure frees it too.
    Type(SEC_TYPE_AlgId)->free(algorithm);
    if (SUCCEEDED(hr) && !WriteAll(signaturePath, out, length))
        hr = E_FAIL;
    return hr;
}

HRESULT Decrypt(PSE* pse, PersonalCertificateInfo* own, const std::string& inPath, const std::string& outPath)
{
    Bytes in;
    if (!ReadAll(inPath, &in))
        return E_FAIL;
    // The same key attributes as for signing, but the list ends after the key ID since no
    // signature algorithm is involved.
    KeyAttributes attributes(own, nullptr);
    unsigned char out[1024];
    unsigned long length = sizeof out;
    HRESULT hr = pse->decryptKey(nullptr, &attributes.uri, in.data(), in.size(), out, &length);
    if (SUCCEEDED(hr) && !WriteAll(outPath, out, length))
        hr = E_FAIL;
    return hr;
}

// The control path: the caller's address (1029), the operation (1030) and
// the request (1032) in, the answer (1033) written to `answerPath`.
HRESULT Control(PSE* pse, const char* caller, const char* path, const std::string& requestPath,
                const std::string& answerPath)
{
    Bytes request;
    if (!ReadAll(requestPath, &request))
        return E_FAIL;
    // The attribute carries a bare pointer without a length, so the bytes are copied into a
    // string, which ends with a zero byte that the file's contents don't have.
    std::string text(request.begin(), request.end());
    const SEC_TYPE_TABLE* strings = Type(SEC_TYPE_String);
    // The list is built from its end: each attribute takes the address of the one declared before
    // it. The PSE thus gets caller, path and request in that order, starting from "in".
    SECAttribute body {SEC_ATTR_CONTROL_REQUEST, text.data(), 0, 0, 0, strings, nullptr};
    SECAttribute operation {SEC_ATTR_CONTROL_PATH, const_cast<char*>(path), 0, 0, 0, strings, &body};
    SECAttribute in {SEC_ATTR_CONTROL_CALLER, const_cast<char*>(caller), 0, 0, 0, strings, &operation};
    SECAttribute out {SEC_ATTR_CONTROL_ANSWER, nullptr, 0, 0, 0, strings, nullptr};
    HRESULT hr = pse->control(&in, &out);
    const char* answer = static_cast<const char*>(out.value);
    // A success without an answer is turned into a failure, as is an answer that can't be written.
    // The answer must reach the file before the block below frees the memory it points to.
    if (SUCCEEDED(hr)
        && (answer == nullptr
            || !WriteAll(answerPath, reinterpret_cast<const unsigned char*>(answer), std::strlen(answer))))
        hr = E_FAIL;
    // The answer is freed only when the PSE marked it as owned, and with the type the attribute
    // carries after the call.
    if (out.owned != 0 && out.value != nullptr && out.type != nullptr)
        out.type->free(out.value);
    return hr;
}

// The PSE's slots, asked for their number first as the library does, one
// "slot <name>" line each.
HRESULT Slots(PSE* pse)
{
    unsigned long count = 0;
    // With no array to fill, the call only tells how many slots there are.
    HRESULT hr = pse->getSlots(nullptr, &count);
    if (FAILED(hr))
        return hr;
    // Slots come and go between the count and the list: the list is asked
    // for with room for one more than were counted, and again with more room
    // while it fills that room, so that it is whole as the service answered it.
    std::vector<SecSlot*> slots;
    for (;;) {
        // With 2 slots counted there is room for 3. An answer of 2 leaves a place free and ends
        // the loop; an answer of 3 may have been cut short, so those slots are released and the
        // next round has room for 4. The null entries let the release loops skip places that were
        // not filled.
        slots.assign(count + 1, nullptr);
        count = slots.size();
        hr = pse->getSlots(slots.data(), &count);
        if (FAILED(hr))
            return hr;
        if (count < slots.size())
            break;
        for (SecSlot* slot : slots)
            if (slot != nullptr)
                slot->Release();
    }
    // A slot that can't tell its name doesn't stop the list: the others are still printed, and the
    // step as a whole then reports the failure.
    for (unsigned long i = 0; i < count; ++i) {
        const char* name = nullptr;
        // A slot's own failure is told with its code.
        const HRESULT named = slots[i] == nullptr ? E_FAIL : slots[i]->getSlotName(&name);
        if (FAILED(named))
            hr = named;
        else
            std::printf("slot %s\n", name != nullptr ? name : "");
    }
    // A loop of its own after the printing, so every slot is still held while its name is in use
    // and is released even if its name could not be had.
    for (SecSlot* slot : slots) {
        if (slot != nullptr)
            slot->Release();
    }
    return hr;
}

// A slot-event source of the PSE, never cancelled nor released: with `block`
// a wait on it that returns only when the service ends it.
HRESULT Events(PSE* pse, bool block)
{
    SecSlotEvents* events = nullptr;
    HRESULT hr = pse->getSlotEvents(&events);
    if (FAILED(hr) || events == nullptr)
        return FAILED(hr) ? hr : E_FAIL;
    std::printf("ok events\n");
    // The line has to be out before the wait, which may block for long; a program reading this
    // output through a pipe would otherwise not learn that the source exists.
    std::fflush(stdout);
    SecSlot* slot = nullptr;
    // 0 is the blocking wait, the same that the event step in main uses.
    hr = events->wait(block ? 0 : 1, &slot);
    if (slot != nullptr)
        slot->Release();
    return hr;
}

// A new "pse.zip" under `password`, made by the crypto library itself.
HRESULT InitPSE(const char* password)
{
    // Takes no PSE from main: the table is asked for with a null provider, while main asks
    // "zelkpse" for the table its security context comes from.
    API_COMMON* table = nullptr;
    HRESULT hr = s_list->get_api(nullptr, "SEC_PSE_1", &table);
    if (FAILED(hr))
        return hr;
    hr = ZELK_ApiCast<SEC_PSE_TABLE>(table)->initialize_PSE(nullptr, password);
    s_list->release_api(&table);
    return hr;
}

HRESULT ApplObjects(PSE* pse)
{
    SET_OF_String* names = nullptr;
    HRESULT hr = pse->listApplObjects(&names);
    // Looks at the pointer and not at the result, so a list that came back with a failure is freed
    // as well.
    if (names != nullptr)
        Type(SEC_TYPE_SET_OF_String)->free(names);
    return hr;
}

// Flushes after each line, so that a program driving this one through a pipe sees a step's result
// before the next step begins or blocks.
void Report(const char* step, HRESULT hr)
{
    if (SUCCEEDED(hr))
        std::printf("ok %s\n", step);
    else
        std::printf("failed %s %08x\n", step, static_cast<unsigned>(hr));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 2)
        return WrongUsage("no certificate and no step");
    std::string problem;
    // Runs before the certificate is read and the library loaded, so a mistake in the last step is
    // found before the first one has had any effect.
    if (!CheckSteps(argc, argv, &problem))
        return WrongUsage(problem);
    Bytes wanted;
    if (!ReadAll(argv[1], &wanted)) {
        std::fprintf(stderr, "e2e_sign: cannot read the certificate \"%s\"\n", Printable(argv[1]).c_str());
        return kWrongUsage;
    }
    if (FAILED(cryptolib_get_f_list(0, nullptr, &s_list, nullptr, "", 0)) || s_list == nullptr) {
        std::fprintf(stderr, "e2e_sign: the crypto library did not load (libqevcrypto.so in ../lib beside "
                             "this program)\n");
        return 3;
    }
    API_COMMON* ascTable = nullptr;
    // The common types come from the library itself, hence the null provider, and the security
    // context table from "zelkpse". Both are needed, and the second is asked for only if the first
    // was found.
    if (FAILED(s_list->get_api(nullptr, "SEC_COMMONTYPES_1", &s_types))
        || FAILED(s_list->get_api("zelkpse", "SEC_ASC_1", &ascTable))) {
        std::fprintf(stderr, "e2e_sign: the crypto library has no Kestrin PSE provider (libzelkpse.so beside it)\n");
        return 4;
    }
    ASC* asc = nullptr;
    HRESULT hr = ZELK_ApiCast<SEC_ASC_TABLE>(ascTable)->create_ASC(&asc, nullptr);
    PSE* pse = nullptr;
    if (SUCCEEDED(hr))
        hr = asc->getPSE(&pse);
    Report("pse", hr);
    if (FAILED(hr) || pse == nullptr) {
        if (asc != nullptr)
            asc->Release();
        return 5;
    }

    int status = 0;
    PersonalCertificateInfo* own = nullptr;
    SecSlotEvents* events = nullptr;
    // At the top of each round i stands on a step's name. Each branch moves it over its own
    // arguments, and ++i goes on to the next name. A failed step sets the status but doesn't end
    // the run; only a missing own certificate or an unhandled step breaks out.
    for (int i = 2; i < argc; ++i) {
        std::string step = argv[i];
        if (step == "watch") {
            // The source is kept in a variable outside the loop because later event steps wait on
            // it, possibly after other steps have run in between.
            hr = pse->getSlotEvents(&events);
            Report(step.c_str(), hr);
            if (FAILED(hr))
                status = 1;
            continue;
        }
        if (step == "event") {
            if (events == nullptr) {
                // The watch before failed, as it said.
                Report(step.c_str(), E_FAIL);
                status = 1;
                continue;
            }
            SecSlot* slot = nullptr;
            const char* name = nullptr;
            hr = events->wait(0, &slot);
            // The name is printed before the slot is released below. A wait that succeeds but
            // gives no slot or no name is reported as E_FAIL.
            if (SUCCEEDED(hr) && slot != nullptr && SUCCEEDED(slot->getSlotName(&name)) && name != nullptr)
                std::printf("event %s\n", name);
            else
                Report(step.c_str(), FAILED(hr) ? hr : E_FAIL);
            std::fflush(stdout);
            if (slot != nullptr)
                slot->Release();
            continue;
        }
        if (step == "has") {
            // Searches anew and frees what it finds, leaving "own" alone. A certificate that is
            // not the user's is thus an ordinary failed step here and doesn't end the run with
            // status 6.
            PersonalCertificateInfo* found = kestrin::clientprobe::FindOwn(s_types, pse, wanted, &hr);
            Report(step.c_str(), found != nullptr ? S_OK : FAILED(hr) ? hr : E_FAIL);
            if (found != nullptr)
                Type(SEC_TYPE_PersonalCertificateInfo)->free(found);
            continue;
        }
        if (step == "wait" && i + 1 < argc) {
            const char* path = argv[++i];
            // Looks every 10 milliseconds, without a time limit. It asks only whether the path
            // exists, not whether its writer has finished.
            while (access(path, F_OK) != 0)
                usleep(10000);
            continue;
        }
        if (step == "control" && i + 4 < argc) {
            hr = Control(pse, argv[i + 1], argv[i + 2], argv[i + 3], argv[i + 4]);
            i += 4;
            Report(step.c_str(), hr);
            if (FAILED(hr))
                status = 1;
            continue;
        }
        if (step == "controls" && i + 5 < argc) {
            const long count = std::strtol(argv[i + 1], nullptr, 10);
            hr = count > 0 ? S_OK : E_INVALIDARG;
            // Stops at the first failure, whose code is reported. Every request goes through the
            // same PSE object and writes its answer over the one before.
            for (long n = 0; n < count && SUCCEEDED(hr); ++n)
                hr = Control(pse, argv[i + 2], argv[i + 3], argv[i + 4], argv[i + 5]);
            i += 5;
            Report(step.c_str(), hr);
            if (FAILED(hr))
                status = 1;
            continue;
        }
        if (step == "events" && i + 1 < argc) {
            hr = Events(pse, std::strcmp(argv[++i], "wait") == 0);
            std::printf("waited %08x\n", static_cast<unsigned>(hr));
            std::fflush(stdout);
            continue;
        }
        if ((step == "slots") || (step == "applobjects") || (step == "initpse" && i + 1 < argc)) {
            // Only the branch for initpse evaluates argv[++i], so i moves on for the password and
            // stays put for the two steps without arguments.
            hr = step == "slots" ? Slots(pse) : step == "applobjects" ? ApplObjects(pse) : InitPSE(argv[++i]);
            Report(step.c_str(), hr);
            if (FAILED(hr))
                status = 1;
            continue;
        }
        // The steps above never get here, so they work with any certificate file. The first step
        // that needs the key looks the certificate up, and later ones reuse the result.
        if (own == nullptr) {
            own = kestrin::clientprobe::FindOwn(s_types, pse, wanted, &hr);
            // The service answered, and none of the user's own is this one.
            const bool notOwn = own == nullptr && SUCCEEDED(hr);
            if (notOwn)
                hr = E_FAIL;
            Report("own", hr);
            if (notOwn) {
                const std::string sha1 = Sha1Hex(wanted);
                std::fprintf(stderr,
                             "e2e_sign: the certificate in \"%s\"%s is not one of the user's own: no identity "
                             "of the key store has it (\"kestrin-keystore list\" shows theirs)\n",
                             Printable(argv[1]).c_str(), sha1.empty() ? "" : (", SHA-1 " + sha1 + ",").c_str());
            }
            // Without the certificate's key none of the remaining signing or decrypting steps
            // could work, so the run ends here, whether the search failed or found no match.
            if (own == nullptr) {
                status = 6;
                break;
            }
        }
        if (step == "sign" && i + 3 < argc) {
            hr = Sign(pse, own, std::strcmp(argv[i + 1], "rsa") == 0, argv[i + 2], argv[i + 3]);
            i += 3;
        } else if (step == "signs" && i + 4 < argc) {
            const bool rsa = std::strcmp(argv[i + 1], "rsa") == 0;
            hr = S_OK;
            Bytes first;
            long made = 0;
            long failed = 0;
            for (bool last = false; !last;) {
                // Looked up before signing, not after, so that one whole signature is made once
                // STOP has been seen. If STOP is there from the start, exactly one is made.
                last = access(argv[i + 4], F_OK) == 0;
                HRESULT one = Sign(pse, own, rsa, argv[i + 2], argv[i + 3]);
                Bytes signature;
                // PKCS#1 v1.5 signatures of the same data are all the same.
                if (SUCCEEDED(one) && rsa && ReadAll(argv[i + 3], &signature) && !first.empty() && signature != first)
                    one = E_FAIL;
                // Only the RSA case reads the signature back, so for EC both stay empty and
                // nothing is compared; ECDSA signatures of the same data may differ from one to
                // the next.
                if (SUCCEEDED(one) && first.empty())
                    first = signature;
                ++made;
                failed += FAILED(one) ? 1 : 0;
                // Keeps the first failure as the step's result. Later signatures are still made
                // and counted, and their success doesn't clear it.
                if (FAILED(one) && SUCCEEDED(hr)) {
                    hr = one;
                    std::fprintf(stderr, "signs: signature %ld failed with %08x\n", made, static_cast<unsigned>(one));
                }
            }
            std::fprintf(stderr, "signs: %ld signed, %ld failed\n", made, failed);
            i += 4;
        } else if (step == "decrypt" && i + 2 < argc) {
            hr = Decrypt(pse, own, argv[i + 1], argv[i + 2]);
            i += 2;
        } else {
            // CheckSteps lets through only names from kSteps with enough arguments, so this is
            // reached only when a step in that table has no branch here.
            status = 2;
            break;
        }
        Report(step.c_str(), hr);
        if (FAILED(hr))
            status = 1;
    }
    // What was obtained last goes first: the certificate information while the type table is at
    // hand, then the event source, then the PSE it came from, and the security context at the end.
    if (own != nullptr)
        Type(SEC_TYPE_PersonalCertificateInfo)->free(own);
    if (events != nullptr)
        events->Release();
    pse->Release();
    asc->Release();
    return status;
}
