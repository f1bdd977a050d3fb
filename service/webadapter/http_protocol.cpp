/*
 * Turns the plaintext of a connection into one request and its serialized answer. Transact keeps
 * the parser object in m_request while the request is incomplete, then passes the request to the
 * derived class's HandleRequest. A request the parser refuses goes to Refuse and does not reach
 * the handler. Both ways of answering set m_closeAfterTransact, which the owner of the tunnel
 * reads through CloseAfterTransact.
 */
#include "http_protocol.h"

#include "../core/create_object.h"
#include "qev_results.h"

namespace ZELK::PSESVC::WEBCLIENT {

HRESULT CHTTPProtocol::Transact(unsigned char* in, unsigned long inLen, unsigned char** out, unsigned long* outLen)
{
    if (!m_request) {
        HRESULT hr = ZELK_CreateObject("zelkbase", ZELK_CLASS_HTTP_REQUEST, &m_request);
        if (FAILED(hr))
            return hr;
    }
    HRESULT parsed = m_request->parse(in, inLen);
    // The refusal status is looked at before the parse result, so a refused request gets an HTTP
    // answer even when parse also reports failure.
    int refusal = m_request->getRefusalStatus();
    if (refusal != 0) {
        m_request.Free();
        return Refuse(refusal, out, outLen);
    }
    if (FAILED(parsed))
        return parsed;
    if (parsed == 1)
        return 1;
    AuxRefPtr<IHTTPResponse> response;
    HRESULT handled = HandleRequest(m_request, &response);
    m_request.Free();
    // A handler that fails or leaves no response still gives the client an answer, a plain 500.
    if (FAILED(handled) || !response) {
        HRESULT hr = ZELK_CreateObject("zelkbase", ZELK_CLASS_HTTP_RESPONSE, &response);
        if (FAILED(hr))
            return hr;
        response->setStatus(500, nullptr);
    }
    // Every answer says "Connection: close": it is the connection's last, and
    // whatever the client sent after the request goes with the connection.
    m_closeAfterTransact = true;
    return response->getNetworkBytes(out, outLen);
}

HRESULT CHTTPProtocol::Refuse(int status, unsigned char** out, unsigned long* outLen)
{
    AuxRefPtr<IHTTPResponse> response;
    HRESULT hr = ZELK_CreateObject("zelkbase", ZELK_CLASS_HTTP_RESPONSE, &response);
    if (FAILED(hr))
        return hr;
    m_closeAfterTransact = true;
    response->setStatus(status, nullptr);
    response->addHeader("Connection", "close");
    return response->getNetworkBytes(out, outLen);
}

HRESULT CHTTPProtocol::Disconnect()
{
    return static_cast<HRESULT>(0xFFFFFFFF);
}

bool CHTTPProtocol::CloseAfterTransact()
{
    return m_closeAfterTransact;
}

HRESULT CHTTPProtocol::GetProperties(SECAttribute*)
{
    return E_NOTIMPL;
}

HRESULT CHTTPProtocol::SetProperties(SECAttribute*)
{
    return E_NOTIMPL;
}

}  // namespace ZELK::PSESVC::WEBCLIENT
