// The TLS layer of one connection: the crypto library's server connection
// over memory channels, the real API handler inside and an OpenSSL client
// outside, in one process.
#include "webadapter/tls_connection.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fstream>
#include <iterator>
#include <string>

#include "facade_double.h"
#include "qev_attributes.h"
#include "qev_io.h"
#include "qev_pse.h"
#include "service_fixture.h"
#include "test_process.h"
#include "webadapter/api_handler.h"
#include "zelk_alloc.h"
#include "zelk_class.h"
#include "zelk_module.h"

namespace kestrin::webadapter::test {
namespace {

using kestrin::service::test::ServiceTest;
using kestrin::testsupport::MakeLocalhostIdentity;
using kestrin::testsupport::TempFolder;
using ZELK::PSESVC::WEBCLIENT::CAPIHandler;
using ZELK::PSESVC::WEBCLIENT::CTLSConnection;

// Registered during static initialization under the facade's class name, so the real API handler
// works on the double, whose recorded calls the tests read.
CZELK_CLASS s_facade("zelk", ZELK::PSESVC::KVC_API_FACADE_CLASS, &CreateFacadeDouble);

API_COMMON* s_ssl = nullptr;
CLoadAPI s_loadSsl(nullptr, "SEC_SSL_1", &s_ssl);
API_COMMON* s_io = nullptr;
CLoadAPI s_loadIo(nullptr, "SEC_IO_1", &s_io);
API_COMMON* s_asc = nullptr;
CLoadAPI s_loadAsc(nullptr, "SEC_ASC_1", &s_asc);

const std::string kRequest = "GET /kvc3/api/status?profileid=p1 HTTP/1.1\r\nOrigin: https://enrol.test:8443\r\n\r\n";

// The answer of one Transact.
struct Answer {
    HRESULT hr;
    std::string bytes;
};

Answer Feed(ITunnel* tunnel, const std::string& bytes)
{
    // Eight bytes are too few for a TLS flight, so a longer answer has to come back in a buffer
    // that Transact puts in place of this one. Whichever buffer out ends up with is released by
    // sec_free, hence sec_malloc here.
    unsigned long length = 8;
    auto* out = static_cast<unsigned char*>(sec_malloc(length));
    std::string in(bytes);
    HRESULT hr = tunnel->Transact(reinterpret_cast<unsigned char*>(in.data()), static_cast<unsigned long>(in.size()),
                                  &out, &length);
    // Output counts only with S_OK. For any other result bytes stays empty, and giving it to the
    // client changes nothing.
    Answer answer {hr, hr == S_OK ? std::string(reinterpret_cast<char*>(out), length) : ""};
    sec_free(out);
    return answer;
}

// An OpenSSL client of one version over memory channels that trusts the
// test identity.
class Client {
public:
    // Equal minimum and maximum pin the client to one protocol version. With peer verification and
    // the name "localhost" set before the handshake, a certificate that does not chain to caFile
    // or names another host makes the handshake fail.
    Client(const std::string& caFile, int version)
    {
        m_ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(m_ctx, version);
        SSL_CTX_set_max_proto_version(m_ctx, version);
        SSL_CTX_load_verify_locations(m_ctx, caFile.c_str(), nullptr);
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
        m_ssl = SSL_new(m_ctx);
        // The first channel is the one the client reads from, the second the one it writes to.
        // SSL_free releases both, so the destructor does not.
        SSL_set_bio(m_ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        SSL_set_connect_state(m_ssl);
        SSL_set1_host(m_ssl, "localhost");
    }
    ~Client()
    {
        SSL_free(m_ssl);
        SSL_CTX_free(m_ctx);
        // OpenSSL's error queue belongs to the thread, and an entry left by this client could
        // mislead a later SSL_get_error in the same thread.
        ERR_clear_error();
    }

    SSL* ssl() const { return m_ssl; }
    // What the client has to send now.
    std::string Take()
    {
        // Moves the handshake on with what Give delivered. The result is ignored: a client waiting
        // for the server reports an error here although its flight is ready, and once the
        // handshake is finished the call does nothing. The loop then drains the channel, including
        // records from an earlier SSL_write.
        SSL_do_handshake(m_ssl);
        std::string bytes;
        char buffer[16384];
        int n;
        while ((n = BIO_read(SSL_get_wbio(m_ssl), buffer, sizeof buffer)) > 0)
            bytes.append(buffer, static_cast<size_t>(n));
        return bytes;
    }
    void Give(const std::string& bytes)
    {
        BIO_write(SSL_get_rbio(m_ssl), bytes.data(), static_cast<int>(bytes.size()));
    }
    std::string ReadAll()
    {
        std::string text;
        char buffer[4096];
        int n;
        while ((n = SSL_read(m_ssl, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        return text;
    }

private:
    SSL_CTX* m_ctx;
    SSL* m_ssl;
};

class TlsConnectionTest : public ServiceTest {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new TempFolder("tlsconn");
        const std::string d = s_dir->path();
        ASSERT_TRUE(MakeLocalhostIdentity(d));
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }

    void SetUp() override
    {
        ServiceTest::SetUp();
        // The double's record is shared by all tests, and some check that it is empty or look at
        // its last entry.
        FacadeDouble::Reset();
        std::ifstream in(s_dir->path() + "/id.p12", std::ios::binary);
        std::string image(std::istreambuf_iterator<char>(in), {});
        const auto* io = ZELK_ApiCast<SEC_IO_TABLE>(s_io);
        const auto* ascs = ZELK_ApiCast<SEC_ASC_TABLE>(s_asc);
        const auto* ssl = ZELK_ApiCast<SEC_SSL_TABLE>(s_ssl);
        ASSERT_TRUE(io && ascs && ssl);
        OctetString data {image.size(), reinterpret_cast<unsigned char*>(image.data())};
        char* name = nullptr;
        ASSERT_EQ(io->mem_reg(nullptr, &data, &name), S_OK);
        SECAttribute attribute {};
        attribute.id = SEC_ATTR_PSE_IMAGE;
        attribute.value = name;
        ASC* asc = nullptr;
        ASSERT_EQ(ascs->create_ASC(&asc, &attribute), S_OK);
        // The in-memory file is needed until create_ASC has read the identity from it, so it is
        // unregistered only afterwards. The name is a separate allocation with its own free.
        io->mem_unreg(name);
        std::free(name);
        ASSERT_EQ(ssl->new_context(&m_context, SSL_VERSION_TLS12_AND_LATER, SSL_MODE_SERVER), S_OK);
        m_context->SetOptions(SSL_OPTION_NO_RENEGOTIATION);
        m_context->Initialize(SSL_SETTING_SERVER_DEFAULTS);
        ASSERT_EQ(m_context->UseSecurityContext(asc, 0), S_OK);
        asc->Release();
    }
    void TearDown() override
    {
        // Still null when an assertion ended SetUp before the context was made.
        if (m_context != nullptr)
            m_context->Release();
        ServiceTest::TearDown();
    }

    // A TLS connection with a new API handler inside.
    ITunnel* NewTunnel()
    {
        ssl_connection* connection = nullptr;
        EXPECT_EQ(m_context->NewConnection(&connection), S_OK);
        ITunnel* tunnel = nullptr;
        EXPECT_EQ(CTLSConnection::New(connection, IID_ITunnel, reinterpret_cast<void**>(&tunnel)), S_OK);
        ITunnel* handler = nullptr;
        EXPECT_EQ(CFactoryImpl<CAPIHandler>::New(IID_ITunnel, reinterpret_cast<void**>(&handler)), S_OK);
        ITunnelSource* source = nullptr;
        EXPECT_EQ(tunnel->QueryInterface(IID_ITunnelSource, reinterpret_cast<void**>(&source)), S_OK);
        EXPECT_EQ(source->Connect(handler), S_OK);
        source->Release();
        // The tunnel goes on using the handler after Connect, so only the local reference is given
        // up here. The caller owns the returned tunnel and has to release it.
        handler->Release();
        return tunnel;
    }

    // Runs the handshake with whole flights; false when it does not finish.
    static bool Handshake(ITunnel* tunnel, Client& client)
    {
        // The limit keeps a stalled handshake from looping forever. A full TLS 1.3 handshake takes
        // two rounds, the hello and then the client's Finished. TLS 1.2 takes a third, in which
        // Take only processes the server's Finished, so the tunnel is fed an empty flight and must
        // answer S_OK.
        for (int i = 0; i < 6 && SSL_is_init_finished(client.ssl()) != 1; ++i) {
            Answer a = Feed(tunnel, client.Take());
            if (a.hr != S_OK)
                return false;
            client.Give(a.bytes);
        }
        client.Take();
        return SSL_is_init_finished(client.ssl()) == 1;
    }

    std::string CaFile() const { return s_dir->path() + "/cert.pem"; }

    static inline TempFolder* s_dir = nullptr;
    ssl_context* m_context = nullptr;
};

TEST_F(TlsConnectionTest, AnswersARequestWithTheStreamCutAtEveryByteAndCloses)
{
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        ITunnel* tunnel = NewTunnel();
        Client client(CaFile(), version);
        std::string received;
        bool requested = false;
        for (int round = 0; round < 8 && received.empty(); ++round) {
            std::string flight = client.Take();
            // The request is written once, as soon as the client's side is finished. Under TLS 1.3
            // it then follows the client's Finished in the same flight.
            if (SSL_is_init_finished(client.ssl()) == 1 && !requested) {
                ASSERT_EQ(SSL_write(client.ssl(), kRequest.data(), static_cast<int>(kRequest.size())),
                          static_cast<int>(kRequest.size()));
                flight += client.Take();
                requested = true;
            }
            // One call per byte puts a cut inside every record header and body. A result of 1 is
            // accepted as well as S_OK, since most bytes complete nothing.
            for (char byte : flight) {
                Answer a = Feed(tunnel, std::string(1, byte));
                ASSERT_TRUE(a.hr == S_OK || a.hr == 1) << a.hr;
                client.Give(a.bytes);
            }
            // While the handshake is unfinished, SSL_read drives it too. What it writes then stays
            // in the client's channel until the next round's Take.
            received += client.ReadAll();
        }
        EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << received;
        EXPECT_NE(received.find("\"LOGGED_IN\""), std::string::npos);
        // The answer is the connection's last: its close alert came with it.
        EXPECT_NE(SSL_get_shutdown(client.ssl()) & SSL_RECEIVED_SHUTDOWN, 0);
        ITunnelControl* control = nullptr;
        ASSERT_EQ(tunnel->QueryInterface(IID_ITunnelControl, reinterpret_cast<void**>(&control)), S_OK);
        EXPECT_TRUE(control->CloseAfterTransact());
        control->Release();
        tunnel->Release();
    }
}

TEST_F(TlsConnectionTest, HandshakeAloneDoesNotReachTheHandler)
{
    ITunnel* tunnel = NewTunnel();
    Client client(CaFile(), TLS1_3_VERSION);
    Answer hello = Feed(tunnel, client.Take());
    EXPECT_EQ(hello.hr, S_OK);
    EXPECT_FALSE(hello.bytes.empty());
    client.Give(hello.bytes);
    // The client's Finished: the call ends the handshake and sends the tickets.
    Answer finished = Feed(tunnel, client.Take());
    EXPECT_EQ(finished.hr, S_OK);
    EXPECT_EQ(SSL_is_init_finished(client.ssl()), 1);
    // The handshake carried no application data, so not even an origin check may have been
    // recorded.
    EXPECT_TRUE(FacadeDouble::Calls().empty());
    tunnel->Release();
}

TEST_F(TlsConnectionTest, IncompleteRequestStillSendsWhatTheEngineQueued)
{
    ITunnel* tunnel = NewTunnel();
    Client client(CaFile(), TLS1_3_VERSION);
    Answer hello = Feed(tunnel, client.Take());
    ASSERT_EQ(hello.hr, S_OK);
    client.Give(hello.bytes);
    // The client's Finished and the first half of a request in one flight:
    // the session tickets the Finished releases go out although the request
    // waits for its rest.
    std::string flight = client.Take();
    // The first 20 bytes are exactly "GET /kvc3/api/status", so the request stops before its query
    // and has no complete line yet.
    ASSERT_EQ(SSL_write(client.ssl(), kRequest.data(), 20), 20);
    flight += client.Take();
    Answer tickets = Feed(tunnel, flight);
    EXPECT_EQ(tickets.hr, S_OK);
    EXPECT_FALSE(tickets.bytes.empty());
    client.Give(tickets.bytes);
    ASSERT_EQ(SSL_write(client.ssl(), kRequest.data() + 20, static_cast<int>(kRequest.size() - 20)),
              static_cast<int>(kRequest.size() - 20));
    Answer response = Feed(tunnel, client.Take());
    ASSERT_EQ(response.hr, S_OK);
    client.Give(response.bytes);
    EXPECT_EQ(client.ReadAll().rfind("HTTP/1.1 200 OK", 0), 0u);
    // TLS 1.3 tickets arrive after the handshake and are processed by SSL_read, so the session is
    // resumable only once ReadAll has run. The session pointer is borrowed and not freed.
    EXPECT_NE(SSL_SESSION_is_resumable(SSL_get0_session(client.ssl())), 0);
    tunnel->Release();
}

TEST_F(TlsConnectionTest, LargeBodyArrivesInSixteenKiBReads)
{
    ITunnel* tunnel = NewTunnel();
    Client client(CaFile(), TLS1_2_VERSION);
    ASSERT_TRUE(Handshake(tunnel, client));
    // The text around the padding has 25 and 2 bytes, so the body is 0x100000 - 40 + 27, which is
    // 13 bytes short of 1 MiB. The service's tests see status 413 at 1 MiB and 1 byte.
    std::string body = R"({"profileid":"p1","pad":")" + std::string(0x100000 - 40, 'x') + "\"}";
    std::string request = "POST /kvc3/api/login HTTP/1.1\r\nOrigin: https://enrol.test:8443\r\nContent-Length: "
                          + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (size_t off = 0; off < request.size(); off += 16384)
        SSL_write(client.ssl(), request.data() + off, static_cast<int>(std::min<size_t>(16384, request.size() - off)));
    std::string flight = client.Take();
    std::string answer;
    // An encrypted record is longer than the 16,384 bytes of text in it, so these cuts fall inside
    // records and the tunnel has to keep partial ones between calls.
    for (size_t off = 0; off < flight.size(); off += 16384) {
        Answer a = Feed(tunnel, flight.substr(off, 16384));
        ASSERT_TRUE(a.hr == S_OK || a.hr == 1) << a.hr;
        client.Give(a.bytes);
    }
    answer = client.ReadAll();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 80);
    EXPECT_EQ(FacadeDouble::Calls().back(), "login https://enrol.test:8443 p1");
    tunnel->Release();
}

TEST_F(TlsConnectionTest, CloseAlertIsAnsweredAndGarbageEndsTheConnection)
{
    ITunnel* tunnel = NewTunnel();
    Client client(CaFile(), TLS1_3_VERSION);
    ASSERT_TRUE(Handshake(tunnel, client));
    CaptureTrace(1);
    // SSL_shutdown returns 0 when the client's close alert is written but the server's has not
    // come. The 1 further down means that both were exchanged.
    ASSERT_EQ(SSL_shutdown(client.ssl()), 0);
    Answer a = Feed(tunnel, client.Take());
    EXPECT_EQ(a.hr, S_OK);
    client.Give(a.bytes);
    EXPECT_EQ(SSL_shutdown(client.ssl()), 1);
    EXPECT_EQ(CountTrace("Send TLS shutdown with state 1"), 1u);
    tunnel->Release();

    ITunnel* other = NewTunnel();
    // Plain HTTP is no TLS record. It needs a new tunnel because the first one has already been
    // closed.
    EXPECT_EQ(Feed(other, "GET / HTTP/1.1\r\n\r\n").hr, E_FAIL);
    other->Release();
}

TEST_F(TlsConnectionTest, DisconnectKeepsTheInnerTunnelForAForeignObject)
{
    ITunnel* tunnel = NewTunnel();
    ITunnelSource* source = nullptr;
    ASSERT_EQ(tunnel->QueryInterface(IID_ITunnelSource, reinterpret_cast<void**>(&source)), S_OK);
    ITunnel* foreign = nullptr;
    ASSERT_EQ(CFactoryImpl<CAPIHandler>::New(IID_ITunnel, reinterpret_cast<void**>(&foreign)), S_OK);
    // The foreign handler was never connected to this tunnel. Both refusals must leave the
    // connected one in place, which the request answered below proves.
    EXPECT_EQ(source->Disconnect(foreign), E_FAIL);
    EXPECT_EQ(source->Disconnect(nullptr), E_FAIL);
    Client client(CaFile(), TLS1_3_VERSION);
    ASSERT_TRUE(Handshake(tunnel, client));
    SSL_write(client.ssl(), kRequest.data(), static_cast<int>(kRequest.size()));
    Answer a = Feed(tunnel, client.Take());
    ASSERT_EQ(a.hr, S_OK);
    client.Give(a.bytes);
    EXPECT_EQ(client.ReadAll().rfind("HTTP/1.1 200 OK", 0), 0u);
    foreign->Release();
    source->Release();
    tunnel->Release();
}

}  // namespace
}  // namespace kestrin::webadapter::test
