/*
 * Feeds raw request bytes to RequestParser and checks the result of parse, the fields it then
 * exposes and the refusal status. S_FALSE asks for more bytes, S_OK ends the request and E_FAIL
 * rejects it; a request may also end with S_OK and still carry a refusal of 400. Several tests
 * repeat one request whole, cut in two and byte by byte, because the outcome must not depend on
 * how the bytes arrive. Summary flattens the readable state into one string for those comparisons.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/http_request_parser.h"

namespace kestrin::base::http {
namespace {

HRESULT Feed(RequestParser& p, const std::string& bytes)
{
    return p.parse(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Absent and empty texts must differ in a summary: a parameter "d" without a value shows as
// "<null>", "d=" as nothing.
std::string Text(const char* s)
{
    return s ? s : "<null>";
}

// Everything a caller can read from a parser, for comparing two parses.
std::string Summary(const RequestParser& p)
{
    std::string s = Text(p.method()) + "|" + Text(p.uri()) + "|" + Text(p.path()) + "|" + Text(p.version()) + "|";
    for (size_t i = 0; i < p.queryList().size(); ++i)
        s += std::string(p.queryList()[i].name) + "=" + Text(p.queryList()[i].value) + ";";
    s += "|";
    for (size_t i = 0; i < p.headerList().size(); ++i)
        s += std::string(p.headerList()[i].name) + "=" + Text(p.headerList()[i].value) + ";";
    s += "|";
    // The body is copied by its length, so the comparison covers all its bytes and does not stop
    // at a NUL.
    if (p.hasBody())
        s += std::string(reinterpret_cast<const char*>(p.body()), p.bodyLength());
    return s + "|" + std::to_string(p.refusal());
}

TEST(HttpRequest, LowerCaseMethodCompletesAsSent)
{
    RequestParser p;
    ASSERT_EQ(Feed(p, "get /a HTTP/1.1\r\n\r\n"), S_OK);
    // The method keeps the case it was sent in, yet is recognised: the target is parsed and
    // nothing is refused.
    EXPECT_STREQ(p.method(), "get");
    EXPECT_EQ(p.refusal(), 0);
    EXPECT_STREQ(p.uri(), "/a");
    EXPECT_STREQ(p.path(), "/a");
    EXPECT_STREQ(p.version(), "HTTP/1.1");
    EXPECT_FALSE(p.hasBody());
    EXPECT_EQ(p.body(), nullptr);
}

// Complete, refused and odd requests, including some with bytes after their end. Each must reach a
// final result when fed whole; one that ends in S_FALSE would fail the first assertion of the test
// below.
const char* const kRequests[] = {
    "GET /kvc/status?profileid=abc HTTP/1.1\r\nHost: 127.0.0.1:8443\r\nOrigin: https://x.example.com\r\n"
    "Referer: https://x.example.com/page\r\nAccept: */*\r\n\r\n",
    "POST /mzt/sign HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 16\r\n"
    "Origin: https://a.b.c\r\n\r\n{\"data\":\"x\\r\\n\"}",
    "OPTIONS /kvc3/api/x?a=1&&b=%41&a=2 HTTP/1.1\r\nAccess-Control-Request-Method: POST\r\n\r\n",
    "BREW /pot HTTP/1.1\r\nOrigin: null\r\n\r\n",
    "GET /a%zz HTTP/1.0\r\nX: \r\n\r\n",
    "GET /x HTTP/1.1\r\nContent-Length: 12abc\r\n\r\nleft over",
    "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef",
    "GET /a%00b HTTP/1.1\r\n\r\n",
    "GET\r\nHost: a b\r\n\r\n",
    "POST /x HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n",
    "\r\nGET /a HTTP/1.1\r\n\r\n",
};

TEST(HttpRequest, EveryByteBoundaryGivesTheSameRequest)
{
    for (const std::string request : kRequests) {
        RequestParser whole;
        HRESULT expected = Feed(whole, request);
        ASSERT_NE(expected, S_FALSE) << request;
        std::string summary = Summary(whole);
        // Cuts run from 1 to size - 1 so that neither part is empty, since parse rejects a length
        // of zero with E_INVALIDARG.
        for (size_t cut = 1; cut < request.size(); ++cut) {
            RequestParser split;
            HRESULT first = Feed(split, request.substr(0, cut));
            HRESULT result = first;
            // The rest is fed only on request: a parser that has finished answers further bytes
            // with E_FAIL, which would hide the real result.
            if (first == S_FALSE)
                result = Feed(split, request.substr(cut));
            EXPECT_EQ(result, expected) << request << " cut at " << cut;
            EXPECT_EQ(Summary(split), summary) << request << " cut at " << cut;
        }
        RequestParser bytewise;
        HRESULT r = S_FALSE;
        size_t fed = 0;
        // Stops at the first final result, so fed ends up as the number of bytes the parser
        // needed.
        while (r == S_FALSE && fed < request.size())
            r = Feed(bytewise, request.substr(fed++, 1));
        EXPECT_EQ(r, expected) << request;
        EXPECT_EQ(Summary(bytewise), summary) << request;
        // An accepted request must need its very last byte. Left out are the three that end early:
        // "left over" follows a request without a body, "abcdef" exceeds a Content-Length of 3,
        // and a leading CR LF completes at once (rfind at position 0 is a prefix test).
        if (expected == S_OK && request.find("left over") == std::string::npos
            && request.find("abcdef") == std::string::npos && request.rfind("\r\n", 0) != 0) {
            EXPECT_EQ(fed, request.size()) << request;
        }
    }
}

TEST(HttpRequest, QueryParameters)
{
    RequestParser p;
    ASSERT_EQ(Feed(p, "GET /x?a=1&&b=%41&a=2&+c+=+v+&d HTTP/1.1\r\n\r\n"), S_OK);
    EXPECT_STREQ(p.path(), "/x");
    const char* v = nullptr;
    // The second "a" replaces the value of the first in place, so the pair stays at index 0 and
    // its name is stored as "A".
    ASSERT_EQ(p.query("a", &v), S_OK);
    EXPECT_STREQ(v, "2");
    ASSERT_EQ(p.query("B", &v), S_OK);
    EXPECT_STREQ(v, "A");
    // In "+c+=+v+" each plus decodes to a space, and the spaces are then trimmed from name and
    // value.
    ASSERT_EQ(p.query("c", &v), S_OK);
    EXPECT_STREQ(v, "v");
    // A name without "=" is found but has a null value, whereas the unknown "e" fails the lookup.
    ASSERT_EQ(p.query("d", &v), S_OK);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(p.query("e", &v), E_FAIL);
    EXPECT_STREQ(p.queryList()[0].name, "A");
}

TEST(HttpRequest, UrlDecodingAndMalformedEscape)
{
    RequestParser a;
    ASSERT_EQ(Feed(a, "GET /a+b%2Fc HTTP/1.1\r\n\r\n"), S_OK);
    EXPECT_STREQ(a.uri(), "/a b/c");
    RequestParser b;
    // One malformed escape leaves the whole target undecoded, so even the plus sign stays as it
    // is.
    ASSERT_EQ(Feed(b, "GET /a%zz+b HTTP/1.1\r\n\r\n"), S_OK);
    EXPECT_STREQ(b.uri(), "/a%zz+b");
}

TEST(HttpRequest, RefusesEscapedNulAndNulBytes)
{
    RequestParser a;
    EXPECT_EQ(Feed(a, "GET /kvc/x%00.html HTTP/1.1\r\n\r\n"), E_FAIL);
    EXPECT_EQ(a.refusal(), 400);
    RequestParser b;
    // The explicit count of 41 is needed because the text holds a NUL, at which a plain C string
    // would end: 17 bytes of request line, 20 of header with the NUL, and two line ends of 2.
    EXPECT_EQ(Feed(b, std::string("GET /a HTTP/1.1\r\nOrigin: https://a\0.b\r\n\r\n", 41)), E_FAIL);
    EXPECT_EQ(b.refusal(), 400);
}

TEST(HttpRequest, RequestLineSearchStaysOnItsLine)
{
    // Each request line lacks a part that a search running on could wrongly find later: the spaces
    // of "Host: a b" or the "HTTP/1.1" in header X. The last two have no version and an empty
    // target.
    for (const char* text :
         {"GET\r\nHost: a b\r\n\r\n", "GET /a\r\nX: HTTP/1.1\r\n\r\n", "GET /a \r\n\r\n", "GET  HTTP/1.1\r\n\r\n"}) {
        RequestParser p;
        EXPECT_EQ(Feed(p, text), E_FAIL) << text;
        EXPECT_EQ(p.refusal(), 400) << text;
        EXPECT_EQ(p.uri(), nullptr) << text;
    }
}

TEST(HttpRequest, UnknownMethodCompletesWithoutTarget)
{
    RequestParser p;
    ASSERT_EQ(Feed(p, "BREW /pot HTTP/1.1\r\nOrigin: https://o\r\n\r\n"), S_OK);
    EXPECT_STREQ(p.method(), "BREW");
    // An unknown method gives no target, but its headers are still read and the parse completes.
    EXPECT_EQ(p.uri(), nullptr);
    const char* v = nullptr;
    ASSERT_EQ(p.header("Origin", &v), S_OK);
    EXPECT_STREQ(v, "https://o");
}

TEST(HttpRequest, EmptyFirstLineCompletesWithNothing)
{
    RequestParser p;
    // The empty line alone completes the parse. The text after it has no closing blank line, so
    // S_OK could not have come from there, and none of it is stored.
    ASSERT_EQ(Feed(p, "\r\nGET /a HTTP/1.1\r\n"), S_OK);
    EXPECT_EQ(p.method(), nullptr);
    EXPECT_EQ(p.uri(), nullptr);
}

TEST(HttpRequest, OnlyRefererAndOriginAreKept)
{
    RequestParser p;
    // Names are trimmed and matched without regard to case, values are trimmed, and the later
    // Referer replaces the earlier one.
    ASSERT_EQ(Feed(p, "GET / HTTP/1.1\r\nHost: h\r\n  origin :  https://o:1  \r\nREFERER: r\r\nReferer: r2\r\n\r\n"),
              S_OK);
    const char* v = nullptr;
    ASSERT_EQ(p.header("origin", &v), S_OK);
    EXPECT_STREQ(v, "https://o:1");
    ASSERT_EQ(p.header("Referer", &v), S_OK);
    EXPECT_STREQ(v, "r2");
    EXPECT_EQ(p.header("Host", &v), E_FAIL);
}

TEST(HttpRequest, LineCap)
{
    RequestParser a;
    // Exactly 1,024 bytes without a line end are still within the cap, so the parser waits.
    EXPECT_EQ(Feed(a, std::string(1024, 'G')), S_FALSE);
    EXPECT_EQ(Feed(a, "\r"), S_FALSE);  // the CR may begin the line end
    // The x shows that the CR did not end the line, which is now too long; for the request line
    // that means 414.
    EXPECT_EQ(Feed(a, "x"), E_FAIL);
    EXPECT_EQ(a.refusal(), 414);

    RequestParser b;
    // "X: " and 1,021 bytes make 1,024; one more byte exceeds the cap, and a header line is
    // refused with 400, not 414.
    EXPECT_EQ(Feed(b, "GET /a HTTP/1.1\r\nX: " + std::string(1021, 'v')), S_FALSE);
    EXPECT_EQ(Feed(b, "v"), E_FAIL);
    EXPECT_EQ(b.refusal(), 400);

    // A longer line is refused whether it arrives whole with its CR LF or
    // still waits for its end.
    std::string cookie = "Cookie: " + std::string(4000, 'c');
    RequestParser c;
    EXPECT_EQ(Feed(c, "GET /a HTTP/1.1\r\n" + cookie + "\r\nOrigin: https://o\r\n\r\n"), E_FAIL);
    EXPECT_EQ(c.refusal(), 400);
    RequestParser d;
    EXPECT_EQ(Feed(d, "GET /a HTTP/1.1\r\n" + cookie), E_FAIL);
    EXPECT_EQ(d.refusal(), 400);
}

// Lines of 1,024 bytes are taken and of 1,025 refused, the request line's with
// 414, the same wherever the bytes are cut near the limit.
TEST(HttpRequest, LineCapHoldsAtEveryCutNearTheLimit)
{
    struct Case {
        std::string request;
        HRESULT expected;
        int refusal;
    };
    const std::string get = "GET /a HTTP/1.1\r\n";
    // The 14 bytes taken off are "GET /" (5) and " HTTP/1.1" (9), which leaves 1,010 letters and a
    // line of exactly 1,024 bytes.
    const std::string target = "GET /" + std::string(1024 - 14, 'a') + " HTTP/1.1";
    ASSERT_EQ(target.size(), 1024u);
    const Case cases[] = {
        {get + "X: " + std::string(1021, 'v') + "\r\n\r\n", S_OK, 0},
        {get + "X: " + std::string(1022, 'v') + "\r\n\r\n", E_FAIL, 400},
        {get + "X: " + std::string(1021, 'v') + "\r\nY: 1\r\n\r\n", S_OK, 0},
        {get + "X: " + std::string(1022, 'v') + "\r\nY: 1\r\n\r\n", E_FAIL, 400},
        {target + "\r\n\r\n", S_OK, 0},
        {target + "b\r\n\r\n", E_FAIL, 414},
    };
    for (const Case& c : cases) {
        // Searching from offset 1000 skips the short request line, which ends at offset 15, and
        // finds the end of the long line.
        size_t lineEnd = c.request.find("\r\n", 1000);
        // Covers the last eight bytes of the line, the cut between CR and LF, and the one right
        // after LF.
        for (size_t cut = lineEnd - 8; cut <= lineEnd + 2; ++cut) {
            RequestParser p;
            HRESULT result = Feed(p, c.request.substr(0, cut));
            if (result == S_FALSE)
                result = Feed(p, c.request.substr(cut));
            EXPECT_EQ(result, c.expected) << c.request.size() << " bytes cut at " << cut;
            EXPECT_EQ(p.refusal(), c.refusal) << c.request.size() << " bytes cut at " << cut;
        }
    }
}

TEST(HttpRequest, ManyQueryParametersInOneLongLine)
{
    // As many parameters as a request line of 1,024 bytes holds.
    std::string target = "/x?";
    int count = 0;
    // The 13 bytes are "GET " and " HTTP/1.1". The margin of 20 leaves room for one more parameter
    // and "P7=last", so the padding length below cannot drop under zero and wrap.
    for (; target.size() + 20 < 1024 - 13; ++count)
        target += "p" + std::to_string(count) + "=" + std::to_string(count) + "&";
    target += "P7=last";
    target += std::string(1024 - 13 - target.size(), 'x');
    RequestParser p;
    ASSERT_EQ(Feed(p, "GET " + target + " HTTP/1.1\r\n\r\n"), S_OK);
    // "P7=last" replaces the value of p7 instead of adding a pair, so the list holds count
    // entries, not count + 1.
    EXPECT_EQ(p.queryList().size(), static_cast<size_t>(count));
    const char* v = nullptr;
    ASSERT_EQ(p.query("p7", &v), S_OK);
    // Only the start is compared, because the padding of x bytes became part of this value.
    EXPECT_EQ(std::string(v).rfind("last", 0), 0u);
    ASSERT_EQ(p.query(("P" + std::to_string(count - 1)).c_str(), &v), S_OK);
    EXPECT_STREQ(v, std::to_string(count - 1).c_str());
    EXPECT_EQ(p.query(("p" + std::to_string(count)).c_str(), &v), E_FAIL);

    RequestParser longer;
    // The added "&" brings the line to 1,025 bytes, one over the cap.
    EXPECT_EQ(Feed(longer, "GET " + target + "& HTTP/1.1\r\n\r\n"), E_FAIL);
    EXPECT_EQ(longer.refusal(), 414);
}

TEST(HttpRequest, BodyOfContentLength)
{
    RequestParser a;
    EXPECT_EQ(Feed(a, "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc"), S_FALSE);
    EXPECT_EQ(Feed(a, "de"), S_OK);
    ASSERT_TRUE(a.hasBody());
    // Built without a length, so this also relies on a NUL standing after the body.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.body())), "abcde");

    RequestParser b;
    // The surplus "f" is not taken into the body, and once complete the parser rejects further
    // input.
    EXPECT_EQ(Feed(b, "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcdef"), S_OK);
    EXPECT_EQ(b.bodyLength(), 5u);
    EXPECT_EQ(Feed(b, "more"), E_FAIL);

    // A length that is not wholly a number counts as no body: "12abc" is not read as 12, and the
    // request completes at the blank line.
    for (const char* length : {"12abc", "abc", ""}) {
        RequestParser c;
        EXPECT_EQ(Feed(c, std::string("POST /x HTTP/1.1\r\nContent-Length: ") + length + "\r\n\r\nbody"), S_OK);
        EXPECT_FALSE(c.hasBody());
    }

    RequestParser d;
    EXPECT_EQ(Feed(d, "POST /x HTTP/1.1\r\nContent-Length: -5\r\n\r\n"), E_FAIL);
    EXPECT_EQ(d.refusal(), 400);
}

TEST(HttpRequest, BodyCap)
{
    RequestParser a;
    // The cap is 1,048,576 bytes. One more is refused with 413 as soon as the headers end, before
    // a body byte arrives.
    EXPECT_EQ(Feed(a, "POST /x HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n"), E_FAIL);
    EXPECT_EQ(a.refusal(), 413);

    RequestParser b;
    // This number does not fit in 64 bits; it must count as too large instead of wrapping to a
    // small length.
    EXPECT_EQ(Feed(b, "POST /x HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n"), E_FAIL);
    EXPECT_EQ(b.refusal(), 413);

    RequestParser c;
    EXPECT_EQ(Feed(c, "POST /x HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n"), S_FALSE);
    std::string chunk(4096, 'z');
    HRESULT hr = S_FALSE;
    // 256 chunks of 4,096 bytes make exactly 1,048,576. Checking only the last result is enough:
    // had the body completed sooner, the last chunk would have given E_FAIL.
    for (int i = 0; i < 256; ++i)
        hr = Feed(c, chunk);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(c.bodyLength(), 1048576u);
}

// Requests that other servers and proxies may frame differently: parsed as
// always, and answered 400 by getRefusalStatus so that the adapter refuses and
// closes. The same with every chunking of the bytes.
TEST(HttpRequest, AmbiguousFramingIsAnswered400)
{
    // result is what parse returns and status what refusal() then reports, so S_OK with 400 means
    // parsed but to be refused. Repeated lengths pass when their numbers agree (3 and 003) and not
    // when they differ (3 and 4). A body over the cap takes precedence: with Transfer-Encoding
    // present as well, the answer is 413.
    struct Case {
        const char* request;
        HRESULT result;
        int status;
    } cases[] = {
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", S_OK, 400},
        {"POST /x HTTP/1.1\r\nContent-Length: 3\r\ntransfer-encoding: identity\r\n\r\nabc", S_OK, 400},
        {"POST /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", S_OK, 400},
        {"POST /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: x\r\nContent-Length: 3\r\n\r\nabc", S_OK, 400},
        {"POST /x HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc", S_OK, 400},
        {"POST /x HTTP/1.1\r\nContent-Length: 0x3\r\n\r\nabc", S_OK, 400},
        {"POST /x HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nabc", S_OK, 400},
        {"POST /x HTTP/1.1\r\nContent-Length:\r\n\r\nabc", S_OK, 400},
        {"POST /x HTTP/1.1\r\nContent-Length : 3\r\n\r\nabc", S_OK, 400},
        {"POST /x HTTP/1.1\r\nContent-Length\t: 3\r\n\r\nabc", S_OK, 400},
        {"GET / HTTP/1.1\r\nOrigin: https://a\r\n evil.example\r\n\r\n", S_OK, 400},
        {"GET / HTTP/1.1\r\nHost: a\r\n\tContent-Length: 3\r\n\r\nabc", S_OK, 400},
        {"GET / HTTP/1.1\r\nOrigin: https://a\rX: y\r\n\r\n", S_OK, 400},
        {"GET / HTTP/1.1\r\nX: a\nContent-Length: 3\r\n\r\nabc", S_OK, 400},
        {"GET /a\rb HTTP/1.1\r\n\r\n", S_OK, 400},
        {"BREW /pot HTTP/1.1\r\nOrigin: https://o\r\n\r\n", S_OK, 400},
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 1048577\r\n\r\n", E_FAIL, 413},
        // Plain requests stay unrefused.
        {"GET / HTTP/1.1\r\nHost: a\r\nOrigin: https://a\r\n\r\n", S_OK, 0},
        {"POST /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 003\r\n\r\nabc", S_OK, 0},
        {"POST /x HTTP/1.1\r\nContent-Length: \t 3  \r\n\r\nabc", S_OK, 0},
        {"POST /x HTTP/1.1\r\nX-Transfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n", S_OK, 0},
        {"POST /x HTTP/1.1\r\nContent-Length: -5\r\n\r\n", E_FAIL, 400},
    };
    for (const Case& c : cases) {
        // PrintToString escapes CR and LF, so a failing request shows up readable on one line.
        SCOPED_TRACE(testing::PrintToString(std::string(c.request)));
        RequestParser whole;
        EXPECT_EQ(Feed(whole, c.request), c.result);
        EXPECT_EQ(whole.refusal(), c.status);
        RequestParser bytewise;
        HRESULT r = S_FALSE;
        // Ending at the NUL works because no request in the table contains one. The loop also ends
        // at the first final result, so bytes after the request, such as the chunks of the first
        // case, are not fed.
        for (const char* b = c.request; *b && r == S_FALSE; ++b)
            r = Feed(bytewise, std::string(1, *b));
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(bytewise.refusal(), c.status);
        EXPECT_EQ(Summary(bytewise), Summary(whole));
    }
}

TEST(HttpRequest, Arguments)
{
    RequestParser p;
    unsigned char b = 'G';
    // Bad input to parse gives E_INVALIDARG, while lookups with a null name or null out pointer
    // give E_FAIL.
    EXPECT_EQ(p.parse(nullptr, 1), E_INVALIDARG);
    EXPECT_EQ(p.parse(&b, 0), E_INVALIDARG);
    const char* v;
    EXPECT_EQ(p.header(nullptr, &v), E_FAIL);
    EXPECT_EQ(p.header("Origin", nullptr), E_FAIL);
}

}  // namespace
}  // namespace kestrin::base::http
