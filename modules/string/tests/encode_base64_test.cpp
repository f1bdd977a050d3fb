// Base64 and hexadecimal texts of byte strings: the string slots over the
// crypto library stand-in's encoders, checked against OpenSSL's command-line
// encoder on the same bytes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "qevcrypto_encode.h"
#include "string_test_util.h"
#include "test_process.h"
#include "zelk_module.h"

using namespace kestrin::strings;
using namespace kestrin::strings::test;

namespace {

// Checks the Base64, hexadecimal and byte-string functions, using the openssl command as a peer
// for Base64 and fixed pairs elsewhere. Seeded random bytes are encoded, compared with the peer's
// text after its line breaks are adapted, and decoded again in both directions. TempDir holds the
// files the command reads and removes them when it goes out of scope. Decoded results are handed
// to an owner object, while refused inputs are checked for both the error code and a null output.
// One test calls the encoder table directly to check its capacity and length rules.
class TempDir {
public:
    TempDir()
    {
        m_path = kestrin::testsupport::NewRunFolder("zelkstring-");
        EXPECT_FALSE(m_path.empty());
    }
    ~TempDir()
    {
        if (!m_path.empty())
            std::system(("rm -rf '" + m_path + "'").c_str());
    }
    // A copy would remove the same folder a second time, possibly while the other object still
    // uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string Write(const std::string& name, const std::string& bytes) const
    {
        const std::string path = m_path + "/" + name;
        // The temporary stream closes at the end of the statement, so the file is complete before
        // its path is returned to the caller.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

private:
    std::string m_path;
};

// Standard output of `openssl base64 <args> -in <file>`.
std::string OpenSsl(const std::string& args, const std::string& file)
{
    const std::string command = "openssl base64 " + args + " -in '" + file + "'";
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(nullptr, pipe);
    // EXPECT only records the failure, and ASSERT cannot be used in a function that returns a
    // value, so the null pipe needs its own return.
    if (pipe == nullptr)
        return {};
    std::string output;
    char buffer[4096];
    size_t n;
    // Output is appended by the count read, not as a C string, because decoded data may contain
    // NUL bytes.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    // pclose waits for the command and returns its exit status, so a failing openssl is reported
    // here along with the command line.
    EXPECT_EQ(0, pclose(pipe)) << command;
    return output;
}

// The standard fixes the sequence of mt19937 for a given seed, so a failing length can be
// reproduced with the same bytes.
std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes)
        c = static_cast<char>(gen() & 0xFF);
    return bytes;
}

std::string Replace(std::string s, const std::string& from, const std::string& to)
{
    // The search resumes behind the inserted text. Replacing "\n" with "\r\n" would otherwise find
    // the LF it has just written and never end.
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

TEST(EncodeBase64, MatchesOpenSslAndRoundTrips)
{
    TempDir dir;
    // Around the 3-byte groups and the 48-byte lines, and several lines.
    for (size_t n : {0, 1, 2, 3, 4, 47, 48, 49, 95, 96, 97, 144, 1000}) {
        SCOPED_TRACE(n);
        const std::string bytes = RandomBytes(n, unsigned(n) + 7);
        OctetString data = View(bytes);
        Out<char> text;
        ASSERT_EQ(S_OK, String_Base64Encode(&data, &text));

        // OpenSSL writes the same 64-character lines, each ended by LF.
        std::string peer = OpenSsl("-e", dir.Write("in.bin", bytes));
        // The peer ends its last line with LF, while the encoder puts breaks only between lines,
        // so that final LF is dropped before the comparison. For zero bytes the peer's output may
        // be empty, hence the check before back().
        if (!peer.empty() && peer.back() == '\n')
            peer.pop_back();
        EXPECT_EQ(Replace(peer, "\n", "\r\n"), text.str());
        // The last character is there: the length contract does not cut it.
        if (n > 0) {
            EXPECT_NE('\n', text.str().back());
            EXPECT_EQ(peer.back(), text.str().back());
        }

        Octets back;
        OctetString* decoded = nullptr;
        ASSERT_EQ(S_OK, String_Base64Decode(text.get(), &decoded));
        // Ownership is taken before the comparison, so a mismatch does not leak the decoded bytes.
        back.reset(decoded);
        EXPECT_EQ(bytes, Bytes(decoded));

        // OpenSSL decodes our text (CR LF breaks) to the same bytes.
        EXPECT_EQ(bytes, OpenSsl("-d", dir.Write("in.b64", text.str() + "\n")));
    }
}

TEST(EncodeBase64, DecodesTextsOfOtherWriters)
{
    TempDir dir;
    const std::string bytes = RandomBytes(200, 99);
    // LF-only line breaks, OpenSSL's own output.
    std::string peer = OpenSsl("-e", dir.Write("in.bin", bytes));
    OctetString* decoded = nullptr;
    ASSERT_EQ(S_OK, String_Base64Decode(peer.c_str(), &decoded));
    Octets owner(decoded);
    EXPECT_EQ(bytes, Bytes(decoded));

    // One long line without breaks.
    std::string single = OpenSsl("-e -A", dir.Write("in.bin", bytes));
    // The variable is overwritten here while owner still holds the first result; reset then moves
    // ownership on to the new one.
    ASSERT_EQ(S_OK, String_Base64Decode(single.c_str(), &decoded));
    owner.reset(decoded);
    EXPECT_EQ(bytes, Bytes(decoded));
}

TEST(EncodeBase64, RefusedTextsHandOutNothing)
{
    // In order: a foreign character, an incomplete group, data after padding, too much padding,
    // data after a padded group, a space between groups, and a second padded text after a line
    // break.
    const char* bad[] = {"QUJD!", "QUJ", "QU=D", "Q===", "QUI=QUJD", "QUJD QUJD", "QQ==\r\nQQ=="};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        // Starting from a non-null marker proves that a refusal clears the output instead of
        // leaving it as it was. The marker is never dereferenced.
        OctetString* decoded = reinterpret_cast<OctetString*>(0x1);
        EXPECT_EQ(E_FAIL, String_Base64Decode(text, &decoded));
        EXPECT_EQ(nullptr, decoded);
    }
    const struct {
        const char* text;
        const char* bytes;
    } good[] = {{"", ""}, {"QQ==", "A"}, {"QUI=", "AB"}, {"QUJD", "ABC"}, {"QU\r\nJD\r\n", "ABC"}};
    // The last case breaks the line inside a four-character group: "QU", CR LF, "JD" still decodes
    // to "ABC", so groups are formed after line breaks are skipped.
    for (const auto& c : good) {
        SCOPED_TRACE(c.text);
        OctetString* decoded = nullptr;
        ASSERT_EQ(S_OK, String_Base64Decode(c.text, &decoded));
        Octets owner(decoded);
        EXPECT_EQ(std::string(c.bytes), Bytes(decoded));
    }

    OctetString* decoded = nullptr;
    EXPECT_EQ(E_FAIL, String_Base64Decode(nullptr, &decoded));
    EXPECT_EQ(E_FAIL, String_Base64Decode("QQ==", nullptr));
    // A length of one with no data is refused, so the encoder does not read through the null
    // pointer.
    OctetString data {1, nullptr};
    char* text = nullptr;
    EXPECT_EQ(E_FAIL, String_Base64Encode(&data, &text));
    EXPECT_EQ(E_FAIL, String_Base64Encode(nullptr, &text));
    EXPECT_EQ(nullptr, text);
}

TEST(EncodeBase64, WideTwinsConvertTheText)
{
    // The explicit length of 7 keeps the leading NUL, at which a plain C string would end. Seven
    // bytes make two full groups and one leftover byte, hence the "==" at the end.
    const std::string bytes("\x00\xff wide", 7);
    OctetString data = View(bytes);
    Out<wchar_t> text;
    ASSERT_EQ(S_OK, StringW_Base64Encode(&data, &text));
    EXPECT_EQ(std::wstring(L"AP8gd2lkZQ=="), text.str());
    OctetString* decoded = nullptr;
    ASSERT_EQ(S_OK, StringW_Base64Decode(text.get(), &decoded));
    Octets owner(decoded);
    EXPECT_EQ(bytes, Bytes(decoded));
    EXPECT_EQ(E_FAIL, StringW_Base64Decode(L"\u00e9AAA", &decoded));
    EXPECT_EQ(nullptr, decoded);
}

// The encoders of the stand-in themselves: capacity, the length contract and
// decoding in place.
TEST(EncodeBase64, StandInEncoderKeepsItsContract)
{
    API_COMMON* table = nullptr;
    ASSERT_EQ(S_OK, ZELK_GetAPI(nullptr, SEC_ENCODE_API, &table));
    const SEC_ENCODE_TABLE* enc = ZELK_ApiCast<SEC_ENCODE_TABLE>(table);
    const std::string bytes = RandomBytes(100, 3);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // 100 bytes: 136 characters in three lines, two separators, the NUL.
    char buffer[200];
    // On entry length is the buffer's capacity; on return it is the count written, including the
    // NUL.
    uint64_t length = sizeof buffer;
    ASSERT_EQ(S_OK, enc->base64_encode(data, bytes.size(), buffer, &length, nullptr, nullptr, "\r\n"));
    // 100 bytes make 34 groups of four characters, so 136; two CR LF pairs add 4 and the NUL adds
    // 1, which gives 141.
    EXPECT_EQ(136u + 4 + 1, length);
    EXPECT_EQ(136u + 4, SEC_Base64TextLength(length));
    EXPECT_EQ(length - 1, std::strlen(buffer));

    uint64_t tight = 140;  // one short: no room for the NUL
    EXPECT_EQ(SEC_E_ENCODE_NOROOM, enc->base64_encode(data, bytes.size(), buffer, &tight, nullptr, nullptr, "\r\n"));
    tight = 141;
    // This run also refills the buffer after the refused attempt, and the decoding below depends
    // on that complete text.
    EXPECT_EQ(S_OK, enc->base64_encode(data, bytes.size(), buffer, &tight, nullptr, nullptr, "\r\n"));

    // Decoding into the text's own buffer.
    std::string text(buffer);
    uint64_t capacity = text.size();
    auto* inplace = reinterpret_cast<unsigned char*>(text.data());
    // Decoding in place works because four characters yield at most three bytes, so writing does
    // not overtake reading. Afterwards capacity holds the decoded length, 100, which bounds the
    // comparison.
    ASSERT_EQ(S_OK, enc->base64_decode(text.data(), text.size(), inplace, &capacity, nullptr, nullptr));
    EXPECT_EQ(bytes, std::string(text.data(), capacity));

    // The capacity given is respected.
    unsigned char small[99];
    // The text decodes to 100 bytes, one more than fits. The refusal leaves capacity at 99 and
    // does not report the size needed.
    capacity = sizeof small;
    EXPECT_EQ(SEC_E_ENCODE_NOROOM, enc->base64_decode(buffer, std::strlen(buffer), small, &capacity, nullptr, nullptr));
    EXPECT_EQ(sizeof small, capacity);
    EXPECT_EQ(S_OK, ZELK_ReleaseAPI(&table));
}

TEST(EncodeHex, MatchesBinascii)
{
    // Pairs as Python's binascii.hexlify writes them.
    const struct {
        // std::string is used because some samples contain NUL bytes; their constructors state the
        // length explicitly.
        std::string bytes;
        const char* hex;
    } cases[] = {
        {std::string(), ""},
        {std::string(1, '\0'), "00"},
        {"\x01\xfe\x7f\x80", "01fe7f80"},
        {std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\t\n\x0b\x0c\r\x0e\x0f", 16),
         "000102030405060708090a0b0c0d0e0f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        OctetString data = View(c.bytes);
        Out<char> text;
        ASSERT_EQ(S_OK, String_HexEncode(&data, &text));
        EXPECT_STREQ(c.hex, text.get());
        OctetString* decoded = nullptr;
        ASSERT_EQ(S_OK, String_HexDecode(c.hex, &decoded));
        Octets owner(decoded);
        EXPECT_EQ(c.bytes, Bytes(decoded));

        Out<wchar_t> wide;
        ASSERT_EQ(S_OK, StringW_HexEncode(&data, &wide));
        EXPECT_EQ(Txt<wchar_t>(c.hex), wide.str());
        ASSERT_EQ(S_OK, StringW_HexDecode(wide.get(), &decoded));
        owner.reset(decoded);
        EXPECT_EQ(c.bytes, Bytes(decoded));
    }
    OctetString* decoded = nullptr;
    // Digits of both cases are accepted, even mixed in one text, although the encoder writes lower
    // case.
    ASSERT_EQ(S_OK, String_HexDecode("0A0b", &decoded));
    Octets owner(decoded);
    EXPECT_EQ("\x0a\x0b", Bytes(decoded));
}

TEST(EncodeHex, RefusedTextsHandOutNothing)
{
    // These cover an odd digit count, letters outside the hex range, and separators or a prefix,
    // none of which are skipped.
    for (const char* text : {"abc", "zz", "0 1", "01:02", "0x01"}) {
        SCOPED_TRACE(text);
        OctetString* decoded = reinterpret_cast<OctetString*>(0x1);
        EXPECT_TRUE(FAILED(String_HexDecode(text, &decoded)));
        EXPECT_EQ(nullptr, decoded);
    }
    OctetString* decoded = nullptr;
    EXPECT_EQ(E_FAIL, String_HexDecode(nullptr, &decoded));
    EXPECT_EQ(E_FAIL, String_HexDecode("00", nullptr));
    char* text = nullptr;
    OctetString data {2, nullptr};
    EXPECT_EQ(E_FAIL, String_HexEncode(&data, &text));
    EXPECT_EQ(E_FAIL, String_HexEncode(nullptr, &text));
    EXPECT_EQ(nullptr, text);
}

TEST(EncodeOctets, TextsAndByteStrings)
{
    Out<char> text;
    const std::string bytes("a\0b", 3);
    OctetString data = View(bytes);
    String_OctetString2String(&data, &text);
    ASSERT_NE(nullptr, text.get());
    // Four bytes are compared, so the check covers the embedded NUL and also the terminator added
    // after the three data bytes.
    EXPECT_EQ(0, std::memcmp("a\0b", text.get(), 4));
    OctetString empty {0, nullptr};
    String_OctetString2String(&empty, &text);
    EXPECT_EQ(nullptr, text.get());
    String_OctetString2String(nullptr, &text);
    EXPECT_EQ(nullptr, text.get());

    OctetString* os = nullptr;
    ASSERT_EQ(S_OK, String_String2OctetString("abc", &os));
    Octets owner(os);
    // The expected length is 4: the terminating NUL of "abc" becomes part of the byte string, so
    // converting a text and converting it back are not symmetrical in length.
    EXPECT_EQ(std::string("abc", 4), Bytes(os));
    EXPECT_EQ(E_INVALIDARG, String_String2OctetString(nullptr, &os));
    EXPECT_EQ(E_INVALIDARG, String_String2OctetString("abc", nullptr));

    // The wide table has no byte-string conversions.
    wchar_t* wide = nullptr;
    StringW_OctetString2String(&data, &wide);
    EXPECT_EQ(nullptr, wide);
    OctetString* none = nullptr;
    EXPECT_EQ(E_NOTIMPL, StringW_String2OctetString(L"abc", &none));
    EXPECT_EQ(nullptr, none);
}

}  // namespace
