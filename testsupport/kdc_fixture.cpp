/*
 * Sets up a Kerberos realm in a temporary folder and runs krb5kdc on it. Start writes the
 * configuration, creates the database, fills it with principals and exports their keytabs, all
 * before the KDC runs, and then asks for a ticket until one is given. Every Kerberos program here
 * gets Environment(), which points it at this folder and away from the machine's own realm and
 * credential cache.
 */
#include "kdc_fixture.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kestrin::testsupport {

KdcFixture::KdcFixture() : m_folder("kestrin-kdc-") {}

KdcFixture::~KdcFixture()
{
    Stop();
}

std::map<std::string, std::string> KdcFixture::Environment() const
{
    const std::string& dir = m_folder.path();
    return {{"KRB5_CONFIG", dir + "/krb5.conf"},
            {"KRB5_KDC_PROFILE", dir + "/kdc.conf"},
            {"KRB5CCNAME", "FILE:" + dir + "/ccache"},
            {"KRB5RCACHETYPE", "none"}};
}

void KdcFixture::ExportToProcess() const
{
    // Overwrites what the process had, and Stop does not put it back. setenv is not thread-safe
    // against getenv, so call this before other threads start.
    for (const auto& [name, value] : Environment())
        setenv(name.c_str(), value.c_str(), 1);
}

std::string KdcFixture::Keytab(const std::string& name) const
{
    // Only builds the path; the file is there once Start has run ktadd for that name.
    return m_folder.path() + "/" + name + ".keytab";
}

bool KdcFixture::Admin(const std::string& query, std::string& error) const
{
    // kadmin.local opens the database directly, so it works while no KDC is running.
    if (RunProgram({"kadmin.local", "-r", kRealm, "-q", query}, Environment()) == 0)
        return true;
    error = "kadmin.local failed: " + query;
    return false;
}

bool KdcFixture::Kinit(const std::string& principal, const std::string& keytab) const
{
    return RunProgram({"kinit", "-k", "-t", keytab, principal}, Environment()) == 0;
}

bool KdcFixture::WriteConfig() const
{
    const std::string& dir = m_folder.path();
    const std::string address = "127.0.0.1:" + std::to_string(m_port);
    std::ofstream client(dir + "/krb5.conf");
    // Turning off DNS lookups and canonical names keeps "localhost" in service names as it stands,
    // to match HTTP/localhost in the database. A udp_preference_limit of 1 makes clients try TCP
    // first for messages over one byte.
    client << "[libdefaults]\n default_realm = " << kRealm
           << "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n rdns = false\n"
              " dns_canonicalize_hostname = false\n udp_preference_limit = 1\n[realms]\n "
           << kRealm << " = {\n  kdc = " << address << "\n }\n[domain_realm]\n localhost = " << kRealm << "\n";
    // The KDC listens on the loopback address whose port was judged free,
    // and on no other: by default it binds every address, and fails where
    // another user's program holds the port on one of them.
    std::ofstream server(dir + "/kdc.conf");
    server << "[kdcdefaults]\n kdc_listen = " << address << "\n kdc_tcp_listen = " << address << "\n[realms]\n "
           << kRealm << " = {\n  database_name = " << dir << "/principal\n  key_stash_file = " << dir
           << "/stash\n  acl_file = " << dir << "/kadm5.acl\n }\n[logging]\n kdc = FILE:" << dir << "/kdc.log\n";
    // Flushed here so that a failed write shows in the result; the destructors would swallow it.
    return client.flush() && server.flush();
}

bool KdcFixture::Start(std::string& error)
{
    const std::string& dir = m_folder.path();
    m_port = FreeLoopbackPort({"127.0.0.1"});
    if (dir.empty() || m_port <= 0 || !WriteConfig()) {
        error = "no folder or port for the KDC";
        return false;
    }
    std::ofstream(dir + "/kadm5.acl") << "*/admin@" << kRealm << " *\n";
    // -s stashes the master key in a file, from which krb5kdc reads it without a prompt.
    if (RunProgram({"kdb5_util", "create", "-s", "-r", kRealm, "-P", "master-pw"}, Environment()) != 0) {
        error = "kdb5_util create failed";
        return false;
    }
    // ktadd gives a principal new random keys unless told otherwise. alice needs -norandkey, or
    // kAlicePassword would stop working; the two services have random keys anyway.
    if (!Admin("addprinc -pw " + std::string(kAlicePassword) + " alice", error)
        || !Admin("addprinc -pw admin-pw alice/admin", error) || !Admin("addprinc -randkey HTTP/localhost", error)
        || !Admin("addprinc -randkey QEV/localhost", error)
        || !Admin("ktadd -norandkey -k " + Keytab("alice") + " alice", error)
        || !Admin("ktadd -k " + Keytab("HTTP") + " HTTP/localhost", error)
        || !Admin("ktadd -k " + Keytab("QEV") + " QEV/localhost", error))
        return false;
    // A port judged free may be taken before the KDC binds it (by a test
    // beside this one): the KDC then ends, and starts again on another.
    for (int start = 0; start < 20; ++start) {
        if (!m_kdc.Start({"krb5kdc", "-n"}, Environment())) {
            error = "krb5kdc did not start";
            return false;
        }
        // The KDC is ready once it hands out a ticket; it ends at once
        // when it cannot listen.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() < limit) {
            // A ticket proves that configuration, database and port all work together. It also
            // leaves alice's ticket in the private cache when Start returns.
            if (Kinit("alice", Keytab("alice")))
                return true;
            const char state = ProcessState(m_kdc.pid());
            // An ended child stays a zombie, state Z, until it is reaped.
            ended = state == 'Z' || state == '?';
            if (!ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        m_kdc.Stop();
        // Only a KDC that ended because its port was taken is tried again, up to 20 starts in all;
        // one that still runs after 60 seconds without giving a ticket is not.
        if (!ended || ReadText(dir + "/kdc.log").find("Address already in use") == std::string::npos)
            break;
        // krb5kdc appends to its log: an old "Address already in use" left there would make a
        // later, different failure look like a taken port.
        std::filesystem::remove(dir + "/kdc.log");
        m_port = FreeLoopbackPort({"127.0.0.1"});
        // Only the two configuration files name the port, so the database and keytabs serve the
        // next start unchanged.
        if (m_port <= 0 || !WriteConfig())
            break;
    }
    error = "the KDC gave no ticket: " + ReadText(dir + "/kdc.log");
    return false;
}

void KdcFixture::Stop()
{
    m_kdc.Stop();
}

}  // namespace kestrin::testsupport
