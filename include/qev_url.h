// The crypto library's URL table "SEC_URL_1" as the modules call it.
#pragma once

#include "qevcrypto.h"
#include "zelk_common_fl.h"

constexpr const char* SEC_URL_API = "SEC_URL_1";

// Longest URL text the splitter reads.
constexpr size_t SEC_URL_MAX_LENGTH = 64 * 1024;

extern "C" {

struct SEC_URL_TABLE : API_COMMON {
    // 1: splits "scheme://user:password@host:port/path?query#fragment" into
    // its parts. Each out-argument that is not NULL receives a new text
    // (library allocator); a part the URL lacks is an empty text. A URL
    // without "://" has no scheme and begins with the host. An IPv6 host
    // keeps its brackets; the path keeps its leading "/", query and fragment.
    // E_INVALIDARG for a NULL or over-long URL, E_OUTOFMEMORY.
    HRESULT(*split_url)
    (const char* url, char** scheme, char** user, char** password, char** host, char** port, char** path);
};

}  // extern "C"

// ---------------------------------------------------------------------------
// HTTPS requests: a security context hands out a URL context, which hands out
// connections. Transport results of a request:

constexpr HRESULT E_URL_CONNECTTIMEOUT = ZELK_RC(0xA250001B);  // no connection within the time-out
constexpr HRESULT E_URL_FAILED = ZELK_RC(0xA2500200);          // any other failure; also "http://"
constexpr HRESULT E_URL_SERVERERROR = ZELK_RC(0xA2500202);     // a reply that is no HTTP, or a body over the cap
constexpr HRESULT E_URL_TIMEOUT = ZELK_RC(0xA2500204);         // connected, but the exchange took too long
constexpr HRESULT E_URL_CERTNAME = ZELK_RC(0xA250020A);        // the server's name is not in its certificate
constexpr HRESULT E_URL_CERTNAME_CN = ZELK_RC(0xA250020B);     // the same, reported for the common name
constexpr HRESULT E_URL_CERTEXT = ZELK_RC(0xA250020C);         // extended or plain key usage forbids a server
constexpr HRESULT E_URL_CERTCHAIN = ZELK_RC(0xA250020D);       // a fault of the chain other than its root
constexpr HRESULT E_URL_UNKNOWNHOST = ZELK_RC(0xA2500214);     // host or proxy not resolved

// Flags of setNameChecks. The host name is checked against the certificate
// whatever the flags say: against the alternative names, or the common name
// when the certificate has no alternative DNS name or address.
enum URL_NAME_CHECK : unsigned int {
    URL_CHECK_EXTENSIONS = 1,   // extended key usage serverAuth and key usage, where present
    URL_CHECK_COMMON_NAME = 2,  // the common name must match as well
    URL_CHECK_ALT_NAMES = 4,    // the alternative names only, never the common name
};

// Largest response body a connection keeps.
constexpr uint64_t URL_MAX_RESPONSE_BODY = 4 * 1024 * 1024;

class url_connection : public COMMON_FL_TEMPLATE<url_connection> {
public:
    virtual HRESULT setNameChecks(unsigned int flags) = 0;  // 7
    // 8: the URL of the following requests and the HTTP version "1.0" or
    // "1.1". Only "https://" URLs can be sent; others answer E_URL_FAILED.
    virtual HRESULT open(const char* url, const char* httpVersion) = 0;
    // 9: a header of the following requests, after those added before
    // (duplicates kept).
    virtual HRESULT addRequestHeader(const char* name, const char* value) = 0;
    // 10: removes every header of that name; with a value, adds it once.
    virtual HRESULT setRequestHeader(const char* name, const char* value) = 0;
    // 11: "http://host:port" of a CONNECT proxy; NULL or empty: none. The
    // two numbers are unused.
    virtual HRESULT setProxy(const char* proxyUrl, const char* httpVersion, unsigned long, unsigned long) = 0;
    // 12: a new list (caller frees it as SET_OF_String) whose first entry is
    // the host of the opened URL.
    virtual HRESULT getHost(SET_OF_String** out) = 0;
    // 13: one request: a body (also an empty one) is a POST, none a GET.
    // *response receives the body (caller frees it as OctetString), or NULL.
    // 0 whatever the HTTP status, or a transport code above (or the TLS codes
    // of qev_ssl.h).
    virtual HRESULT sendRequest(const OctetString* body, OctetString** response) = 0;
    // 14: the last response's status without its version ("200 OK"); the
    // connection's own text, NULL before a response.
    virtual const char* getStatusLine() = 0;
    // 15: the final response's header lines ("Name: value"), the
    // connection's own; NULL before a response.
    virtual const char* const* getResponseHeaderLines(unsigned long* count) = 0;
    // 16: the value of the first response header of that name (any case), or NULL.
    virtual const char* getResponseHeader(const char* name) = 0;
    // 17: whether the last request found nothing listening where it connected
    // (refused, or no route): the server cannot be reached, whatever the code
    // of sendRequest calls it.
    virtual bool connectFailed() = 0;

protected:
    ~url_connection() = default;
};

class url_context : public COMMON_FL_TEMPLATE<url_context> {
public:
    // 7: seconds for the connection and for the whole exchange; 0: 30.
    virtual HRESULT setTimeout(unsigned long seconds, unsigned long reserved) = 0;
    // 8: a new connection (one reference) with this context's trust and time-out.
    virtual HRESULT createConnection(url_connection** out, unsigned long reserved) = 0;

protected:
    ~url_context() = default;
};
