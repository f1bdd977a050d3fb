// The calling thread's active client of the service's tests, made with the
// real client records.
#include "fake_client.h"

#include "model/model_clients.h"

namespace kestrin::service::test {
namespace {

// The process of the client Set made last.
std::string s_process = "/usr/bin/test-client";

}  // namespace

void FakeClient::Set(const std::string& url, const std::string& description, ZELK::PSESVC::ICredUI* dialog,
                     const std::string& process)
{
    Clear();
    s_process = process;
    using ZELK::PSESVC::CModelClient;
    using ZELK::PSESVC::CModelClients;
    CModelClients::ClientConnect(process.c_str(), kPid);
    CModelClients::ClientActive(process.c_str(), kPid);
    CModelClient* client = nullptr;
    if (SUCCEEDED(CModelClients::GetActiveClient(&client)) && client != nullptr) {
        client->SetURL(url.c_str());
        client->SetDescription(description.c_str());
        client->SetCredUi(dialog);
        static_cast<ZELK::PSESVC::IGUIModelClient*>(client)->Release();
    }
}

void FakeClient::Clear()
{
    ZELK::PSESVC::CModelClients::ClientDisconnect(s_process.c_str(), kPid);
}

}  // namespace kestrin::service::test
