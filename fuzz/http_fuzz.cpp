// HTTP request parser: the input is cut into chunks whose sizes come from its
// first bytes; the same bytes fed whole must give the same answer and parts.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http/http_request_parser.h"
#include "http/http_response_builder.h"

using kestrin::base::http::RequestParser;
using kestrin::base::http::ResponseBuilder;

namespace {

// Flattens the result code, the request's parts and the refusal into one string, so one comparison
// covers refused input as well as accepted.
std::string Summary(const RequestParser& p, HRESULT hr)
{
    // A missing part must differ from an empty one, and a std::string cannot be built from null.
    auto t = [](const char* s) { return s ? std::string(s) : std::string("<null>"); };
    std::string s = std::to_string(hr) + t(p.method()) + t(p.uri()) + t(p.path()) + t(p.version());
    for (size_t i = 0; i < p.queryList().size(); ++i)
        s += t(p.queryList()[i].name) + t(p.queryList()[i].value);
    for (size_t i = 0; i < p.headerList().size(); ++i)
        s += t(p.headerList()[i].name) + t(p.headerList()[i].value);
    // Appended by length, so NUL bytes in the body are compared too.
    if (p.hasBody())
        s.append(reinterpret_cast<const char*>(p.body()), p.bodyLength());
    return s + std::to_string(p.refusal());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    size_t cuts = data[0] % 8;
    const uint8_t* sizes = data + 1;
    // With data[0] = 10, cuts is 2 and skip is 3: the request starts after the two size bytes.
    size_t skip = 1 + (cuts < size - 1 ? cuts : size - 1);
    const uint8_t* bytes = data + skip;
    size_t length = size - skip;
    if (!length)
        return 0;

    RequestParser whole;
    HRESULT expected = whole.parse(bytes, length);

    RequestParser chunked;
    // S_FALSE stands for an unfinished request, so feeding goes on only while it lasts.
    HRESULT hr = S_FALSE;
    size_t pos = 0;
    for (size_t i = 0; i <= cuts && pos < length && hr == S_FALSE; ++i) {
        // Size bytes 4 and 0 give chunks of 5 and 1 bytes, never empty ones; the last round takes
        // the rest.
        size_t n = i < cuts && i < skip - 1 ? 1 + sizes[i] : length - pos;
        if (n > length - pos)
            n = length - pos;
        hr = chunked.parse(bytes + pos, n);
        pos += n;
    }
    if (hr == S_FALSE && pos < length)
        hr = chunked.parse(bytes + pos, length - pos);
    if (Summary(whole, expected) != Summary(chunked, hr))
        std::abort();

    if (expected == S_OK && whole.path()) {
        ResponseBuilder r;
        if (r.init() == S_OK && r.addHeader("X-Path", whole.path()) == S_OK) {
            size_t n = 0;
            if (r.prepare(&n) == S_OK) {
                // write() is given no length, so the buffer must have the size prepare() reported.
                std::vector<unsigned char> out(n);
                r.write(out.data());
            }
        }
    }
    return 0;
}
