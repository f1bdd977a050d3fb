// The crypto library's URL table "SEC_URL_1" as the modules call it.
#pragma once

#include "qevcrypto.h"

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
