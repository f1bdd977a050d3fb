/*
 * Turns bytes that arrive in arbitrary pieces into one parsed request. parse() collects them in
 * buffer_, cuts off lines at CR LF, gives the first to parseRequestLine and later ones to
 * parseHeaderLine, and at the empty line hands over to parseBody, which waits for Content-Length
 * bytes. state_ moves from Header to Body to Complete, or to Refused through refuse(); the last
 * two take no more input. Doubtful framing does not stop the parsing but sets ambiguous_, which
 * refusal() reports.
 */
#include "http_request_parser.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "json/json_chars.h"
#include "zelk_hex.h"

namespace kestrin::base::http {

namespace {

using json::JSON_CHAR_CLASS;

// Compared without regard to case; the null entry ends the loop in parseRequestLine.
const char* const kSupportedMethods[] = {"OPTIONS", "GET",   "HEAD",    "POST", "PUT",
                                         "DELETE",  "TRACE", "CONNECT", nullptr};
// Only these headers are stored, so header() answers E_FAIL for any other name, even one that was
// sent.
const char* const kHeaderFilter[] = {"Referer", "Origin"};

class NullTrace : public ParseTrace {
public:
    bool enabled() const override { return false; }
    void vline(const char*, va_list) override {}
};
// Used when no trace was given, so that the methods can call t.line without a null check.
NullTrace g_nullTrace;

void SkipSpace(const char*& p, const char* end)
{
    while (p < end && JSON_CHAR_CLASS::is(JSON_CHAR_CLASS::SPACE, *p))
        ++p;
}

// Decodes "%XX" and "+" in place; false (text untouched) on a malformed escape.
bool UrlDecode(char* text, size_t length, size_t* decodedLength)
{
    // Checks the whole text before changing any of it, which is what leaves a malformed text
    // untouched. An escape needs two more characters: in "%4", i + 2 equals the length and the
    // text is rejected.
    for (size_t i = 0; i < length; ++i)
        if (text[i] == '%'
            && (i + 2 >= length || ZELK_HexDigitValue(text[i + 1]) < 0 || ZELK_HexDigitValue(text[i + 2]) < 0))
            return false;
    // The write position never passes the read position, so decoding in place overwrites only
    // characters already read.
    size_t w = 0;
    for (size_t r = 0; r < length; ++r) {
        char c = text[r];
        if (c == '%') {
            // "%41" gives 4 * 16 + 1 = 65, the letter A.
            c = static_cast<char>(ZELK_HexDigitValue(text[r + 1]) * 16 + ZELK_HexDigitValue(text[r + 2]));
            r += 2;
        } else if (c == '+') {
            c = ' ';
        }
        text[w++] = c;
    }
    // If nothing was shortened this writes at text[length], so the buffer must have room for a
    // terminator there.
    text[w] = 0;
    *decodedLength = w;
    return true;
}

}  // namespace

HRESULT RequestParser::lookup(const NameValueList& list, const char* name, const char** value)
{
    if (!name || !value)
        return E_FAIL;
    const NameValue* nv = list.find(name);
    // *value is written only when the name was found, and may then be null for a name without a
    // value.
    if (!nv)
        return E_FAIL;
    *value = nv->value;
    return S_OK;
}

// Ends the parsing for good and returns E_FAIL so that callers can return its result directly. It
// empties buffer_, so pointers into the current line must not be used afterwards.
HRESULT RequestParser::refuse(int status)
{
    state_ = State::Refused;
    refusal_ = status;
    buffer_.clear();
    return E_FAIL;
}

// Only marks the request; parsing goes on. The mark is never taken back.
void RequestParser::ambiguous(const char* why)
{
    ParseTrace& t = trace_ ? *trace_ : g_nullTrace;
    t.line("Ambiguous HTTP request: %s", why);
    ambiguous_ = true;
}

// Only plain decimal digits, and every Content-Length alike, frame a body the
// same way for every reader of the request.
void RequestParser::checkContentLength(const char* value, size_t length)
{
    // An empty value counts as not decimal.
    bool digits = length > 0;
    uint64_t number = 0;
    for (size_t i = 0; i < length && digits; ++i) {
        // The unsigned subtraction wraps for characters below '0', so the single comparison with 9
        // rejects both sides of the digit range.
        unsigned digit = static_cast<unsigned char>(value[i]) - static_cast<unsigned>('0');
        digits = digit <= 9;
        // Stops at UINT64_MAX instead of wrapping, so a very long number cannot come out equal to
        // a small one.
        number = number > (UINT64_MAX - 9) / 10 ? UINT64_MAX : number * 10 + digit;
    }
    if (!digits)
        ambiguous("Content-Length is not a decimal number");
    else if (lengthSeen_ && number != firstLength_)
        ambiguous("Content-Length given twice with different values");
    // The first value is what later ones are compared with: 5 then 5 passes, 5 then 6 is
    // ambiguous, and 07 equals 7 because numbers are compared, not texts. UINT64_MAX stands for an
    // unreadable value, so an ordinary number after it is reported as different too.
    if (!lengthSeen_) {
        lengthSeen_ = true;
        firstLength_ = digits ? number : UINT64_MAX;
    } else if (!digits) {
        firstLength_ = UINT64_MAX;
    }
}

HRESULT RequestParser::parse(const unsigned char* data, size_t length)
{
    if (!data || !length)
        return E_INVALIDARG;
    ParseTrace& t = trace_ ? *trace_ : g_nullTrace;
    t.line("CHTTPRequest::parse %zu bytes (header: %i)", length, state_ != State::Header);
    // Tested before the append, so a finished object does not go on collecting bytes.
    if (state_ == State::Complete || state_ == State::Refused)
        return E_FAIL;
    HRESULT hr = buffer_.append(data, length);
    if (FAILED(hr))
        return hr;
    t.line("HTTP request unfinished bytes count: %zu", buffer_.size());

    // By now parseBody has consumed the request line and headers, so the buffer starts with the
    // first body byte.
    if (state_ == State::Body)
        return parseBody(0);

    // These pointers are valid only until buffer_ is changed, so each call takes them afresh after
    // the append.
    const char* start = reinterpret_cast<const char*>(buffer_.data());
    const char* end = start + buffer_.size();
    if (t.enabled()) {
        // Only the header part: bodies may carry secrets.
        const char* stop = static_cast<const char*>(memmem(start, buffer_.size(), "\r\n\r\n", 4));
        // The 4 takes in the blank line; if the headers are still incomplete, all bytes held so
        // far are shown.
        size_t shown = stop ? static_cast<size_t>(stop - start) + 4 : buffer_.size();
        t.line("****** HTTP Request Begin (RAW) ******");
        t.line("%.*s", static_cast<int>(shown), start);
        t.line("******  HTTP Request End (RAW)  ******");
    }

    const char* pos = start;
    for (;;) {
        // The input ended exactly at a line end, so nothing has to be kept for the next call.
        if (pos >= end) {
            buffer_.clear();
            return S_FALSE;
        }
        // A line ends at CR LF; a lone LF is part of the line. The cap holds
        // for every line, whether it came whole or still waits for its end, so
        // that how the bytes arrive never changes the answer.
        const char* lineEnd = static_cast<const char*>(memmem(pos, static_cast<size_t>(end - pos), "\r\n", 2));
        // A CR at the very end may be the first half of a line end and is not counted: 1024
        // characters plus CR still wait, while 1025 characters are refused. Reading end[-1] is
        // valid because pos is below end here.
        size_t content =
            lineEnd ? static_cast<size_t>(lineEnd - pos) : static_cast<size_t>(end - pos) - (end[-1] == '\r' ? 1 : 0);
        if (content > kMaxLine) {
            t.line("[BLOCK] Request blocked. Headerline too large: %zu bytes (accepted: %zu bytes)", content, kMaxLine);
            // 414 is for a request line that is too long, 400 for a header line.
            return refuse(requestLineSeen_ ? 400 : 414);
        }
        if (!lineEnd) {
            // Drops the lines already parsed and keeps the unfinished one, so the next call starts
            // at its beginning and parses no line twice.
            buffer_.consume(static_cast<size_t>(pos - start));
            return S_FALSE;
        }
        if (lineEnd == pos) {
            // Set before parseBody runs, so that if it needs more bytes the next parse() continues
            // with the body instead of looking for header lines.
            state_ = State::Body;
            t.line("CHTTPRequest::header finished");
            return parseBody(static_cast<size_t>(pos + 2 - start));
        }
        // A NUL inside a line would cut its texts short.
        size_t lineLength = static_cast<size_t>(lineEnd - pos);
        if (std::memchr(pos, 0, lineLength))
            return refuse(400);
        // Other readers end a line at a lone CR or LF, or join a line that
        // begins with a blank to the one before: they would see other headers.
        if (std::memchr(pos, '\r', lineLength) || std::memchr(pos, '\n', lineLength))
            ambiguous("a lone CR or LF inside a line");
        if (requestLineSeen_ && (*pos == ' ' || *pos == '\t'))
            ambiguous("a folded header line");
        hr = requestLineSeen_ ? parseHeaderLine(pos, lineEnd) : parseRequestLine(pos, lineEnd);
        if (FAILED(hr))
            return hr;
        pos = lineEnd + 2;
    }
}

// Splits the line at its first two spaces. "GET /a?x=1 HTTP/1.1" gives the method "GET", the
// target "/a?x=1" and the version "HTTP/1.1"; the version is the whole rest of the line.
HRESULT RequestParser::parseRequestLine(const char* line, const char* end)
{
    ParseTrace& t = trace_ ? *trace_ : g_nullTrace;
    const char* p = line;
    SkipSpace(p, end);
    const char* sp = static_cast<const char*>(std::memchr(p, ' ', static_cast<size_t>(end - p)));
    if (!sp)
        return refuse(400);
    // From here on parse() sends every further line to parseHeaderLine.
    requestLineSeen_ = true;
    HRESULT hr = method_.assign(p, static_cast<size_t>(sp - p));
    if (FAILED(hr))
        return hr;
    // The method is kept as sent: methods are case-sensitive, and the handler
    // refuses "get". Any case of a known method frames the request as that
    // method does.
    bool known = false;
    for (const char* const* m = kSupportedMethods; *m; ++m)
        if (strcasecmp(*m, method_.get()) == 0)
            known = true;
    // An unknown method leaves the request without a target; the caller rejects
    // it. Its framing is unknown too: what follows may not be headers.
    if (!known) {
        ambiguous("unknown method");
        return S_OK;
    }

    p = sp + 1;
    sp = static_cast<const char*>(std::memchr(p, ' ', static_cast<size_t>(end - p)));
    // Refuses a line without a second space, with an empty target (two spaces in a row), or with
    // nothing after the second space.
    if (!sp || sp == p || sp + 1 == end)
        return refuse(400);
    // "%00" would put a NUL into the decoded target and cut it short.
    if (memmem(p, static_cast<size_t>(sp - p), "%00", 3))
        return refuse(400);
    hr = uri_.assign(p, static_cast<size_t>(sp - p));
    if (FAILED(hr))
        return hr;
    size_t decoded;
    char* text = uri_.data();
    // Decodes inside uri_'s own storage; the assign then sets the shorter length. Passing a Text
    // its own characters works because assign copies before it frees. With a malformed escape the
    // target stays as sent.
    if (UrlDecode(text, uri_.length(), &decoded)) {
        hr = uri_.assign(text, decoded);
        if (FAILED(hr))
            return hr;
    }
    hr = parseURI();
    if (FAILED(hr))
        return hr;
    hr = version_.assign(sp + 1, static_cast<size_t>(end - sp - 1));
    if (FAILED(hr))
        return hr;
    t.line("Request String parsed: method: %s, uri: %s, protocol version: %s", method_.get(), uri_.get(),
           version_.get());
    return S_OK;
}

// Cuts uri_ into path_ and the query parameters. "/a?x=1&&y" gives the path "/a", X with "1" and Y
// with a null value; the empty piece is skipped. Names are stored in upper case, and a repeated
// name keeps its last value.
HRESULT RequestParser::parseURI()
{
    ParseTrace& t = trace_ ? *trace_ : g_nullTrace;
    const char* u = uri_.get();
    const char* end = u + uri_.length();
    const char* q = static_cast<const char*>(std::memchr(u, '?', uri_.length()));
    HRESULT hr = path_.assign(u, static_cast<size_t>((q ? q : end) - u));
    if (FAILED(hr) || !q)
        return hr;
    const char* piece = q + 1;
    // piece may equal end after a closing '?' or '&'; the piece is then empty and the loop stops
    // for want of another '&'.
    while (piece <= end) {
        const char* amp = static_cast<const char*>(std::memchr(piece, '&', static_cast<size_t>(end - piece)));
        const char* pieceEnd = amp ? amp : end;
        if (pieceEnd > piece) {
            t.line("Query string parsed: %.*s", static_cast<int>(pieceEnd - piece), piece);
            const char* eq = static_cast<const char*>(std::memchr(piece, '=', static_cast<size_t>(pieceEnd - piece)));
            const char* nb = piece;
            const char* ne = eq ? eq : pieceEnd;
            Trim(nb, ne);
            // Without '=' the value range is empty and setUpper is told there is no value, so "y"
            // stores null while "y=" stores an empty text.
            const char* vb = eq ? eq + 1 : pieceEnd;
            const char* ve = pieceEnd;
            Trim(vb, ve);
            hr = query_.setUpper(nb, static_cast<size_t>(ne - nb), vb, static_cast<size_t>(ve - vb), eq != nullptr);
            if (FAILED(hr))
                return hr;
        }
        if (!amp)
            break;
        piece = amp + 1;
    }
    return S_OK;
}

HRESULT RequestParser::parseHeaderLine(const char* line, const char* end)
{
    ParseTrace& t = trace_ ? *trace_ : g_nullTrace;
    const char* p = line;
    SkipSpace(p, end);
    const char* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(end - p)));
    const char* nb = p;
    const char* ne = colon ? colon : end;
    const char* vb = colon ? colon + 1 : end;
    const char* ve = end;
    Trim(nb, ne);
    Trim(vb, ve);
    if (ne == nb)
        return S_OK;
    // Trim moved the end of the name back, so something blank stood before the colon.
    if (colon && ne != colon)
        ambiguous("a blank before a header's colon");
    size_t nameLength = static_cast<size_t>(ne - nb);
    // This parser does not decode chunked bodies: their bytes would be read as
    // the next request.
    if (nameLength == 17 && strncasecmp(nb, "Transfer-Encoding", 17) == 0)
        ambiguous("Transfer-Encoding");
    bool kept = false;
    for (const char* h : kHeaderFilter) {
        if (std::strlen(h) == nameLength && strncasecmp(h, nb, nameLength) == 0) {
            // A repeated header replaces the value stored before, so the last one counts.
            HRESULT hr = headers_.setUpper(nb, nameLength, vb, static_cast<size_t>(ve - vb), colon != nullptr);
            if (FAILED(hr))
                return hr;
            kept = true;
        }
    }
    bool isLength = nameLength == 14 && strncasecmp(nb, "Content-Length", 14) == 0;
    // Other values stay out of the trace: they may carry credentials.
    if (kept || isLength)
        t.line("HTTP Header: %.*s = %.*s", static_cast<int>(nameLength), nb, static_cast<int>(ve - vb), vb);
    else
        t.line("HTTP Header: %.*s", static_cast<int>(nameLength), nb);
    if (!isLength)
        return S_OK;

    // The strict check runs first and marks doubtful values; the conversion below is more lenient
    // and only settles how many bytes to wait for.
    checkContentLength(vb, static_cast<size_t>(ve - vb));
    Text value;
    HRESULT hr = value.assign(vb, static_cast<size_t>(ve - vb));
    if (FAILED(hr))
        return hr;
    char* stop = nullptr;
    errno = 0;
    // strtoll answers its largest value on overflow, which parseBody then refuses as above
    // kMaxBody. For "12abc" it stops early and n becomes 0, so no body is read, and the strict
    // check has already marked the request.
    long long n = value.length() ? std::strtoll(value.get(), &stop, 10) : 0;
    if (n != 0 && stop != value.get() + value.length()) {
        t.line("Failed to parse HTTP request Content-Length: %s", value.get());
        n = 0;
    }
    // A negative number such as "-5" ends the request at once.
    if (n < 0)
        return refuse(400);
    contentLength_ = static_cast<uint64_t>(n);
    t.line("HTTP request Content-Length: %llu", static_cast<unsigned long long>(contentLength_));
    return S_OK;
}

// pos is the offset of the first body byte: just past the blank line when called from the header
// loop, 0 on later calls.
HRESULT RequestParser::parseBody(size_t pos)
{
    ParseTrace& t = trace_ ? *trace_ : g_nullTrace;
    size_t n = buffer_.size() - pos;
    // Without a Content-Length, or with 0, the request is complete at the blank line, hasBody()
    // stays false and any bytes after it are dropped.
    if (contentLength_ == 0) {
        state_ = State::Complete;
        buffer_.clear();
        traceRequest();
        return S_OK;
    }
    // Judged by the announced length before waiting, so a request that announces too much is
    // refused without its body being collected.
    if (contentLength_ > kMaxBody) {
        t.line("[BLOCK] Request blocked. Body too large: %llu bytes (accepted: %llu bytes)",
               static_cast<unsigned long long>(contentLength_), static_cast<unsigned long long>(kMaxBody));
        return refuse(413);
    }
    t.line("ContentLength %llu bytes (len: %zu bytes)", static_cast<unsigned long long>(contentLength_), n);
    // With a length of 10 and 4 bytes here, the headers are consumed, the 4 bytes stay in buffer_,
    // and the call that brings the other 6 completes the body.
    if (n < contentLength_) {
        buffer_.consume(pos);
        return S_FALSE;
    }
    // Exactly Content-Length bytes make the body; anything after them is not part of it.
    HRESULT hr = body_.append(buffer_.data() + pos, static_cast<size_t>(contentLength_));
    if (SUCCEEDED(hr))
        hr = body_.terminate();
    if (FAILED(hr))
        return hr;
    // Set only once the body is whole and terminated; until then body() answers null.
    hasBody_ = true;
    state_ = State::Complete;
    buffer_.clear();
    traceRequest();
    return S_OK;
}

void RequestParser::traceRequest()
{
    if (!trace_ || !trace_->enabled())
        return;
    ParseTrace& t = *trace_;
    // Texts can be null here, for instance the uri after an unknown method, and "%s" must not be
    // given a null pointer.
    auto text = [](const char* s) { return s ? s : "<null>"; };
    t.line("****************** HTTP Request ******************");
    t.line("HTTP method: %s", text(method_.get()));
    t.line("HTTP uri: %s", text(uri_.get()));
    t.line("HTTP path: %s", text(path_.get()));
    t.line("HTTP query:");
    for (size_t i = 0; i < query_.size(); ++i)
        t.line("%s : %s : %s", "query", query_[i].name, text(query_[i].value));
    t.line("HTTP protocol: %s", text(version_.get()));
    t.line("HTTP headers:");
    for (size_t i = 0; i < headers_.size(); ++i)
        t.line("%s : %s : %s", "header", headers_[i].name, text(headers_[i].value));
    // Bodies may carry secrets: only their size is traced.
    if (hasBody_)
        t.line("HTTP Body: %zu bytes", body_.size());
    else
        t.line("HTTP Body: <empty>");
    t.line("****************** HTTP Request ******************");
}

}  // namespace kestrin::base::http
