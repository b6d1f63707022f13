// TLS between the NATS clients (the gateway program, the NATS feed client)
// and nats-server: a CA and certificates made at test time with openssl,
// servers on free loopback ports with TLS (one verifying client
// certificates, one presenting an expired certificate), and a server of a
// NATS operator whose account and users (nkeys, JWTs) make_nats_credentials.py
// makes at test time. The right CA, and a user of the trusted account, carry
// a quote from the gateway to a host; a wrong CA, a plain-text client, an
// expired certificate, a wrong server name, a missing client certificate, an
// unusable credentials file and a user of an account the server does not
// trust are refused, once, with a message that says why.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nats/fanout_support.h"

namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The suite's certificates and servers, made once: every test only connects.
class Tls : public ::testing::Test {
public:
    enum class Server { Tls, Mutual, Expired, Plain, Operator };

protected:
    static void SetUpTestSuite() {
        if (NatsServer::program().empty()) return;
        char pattern[] = "/tmp/tellivar-tls-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string sign = " -CA ca.pem -CAkey ca.key -CAcreateserial";
        std::ofstream(dir_ + "/server.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        const char* quiet = " >>openssl.log 2>&1";
        const std::vector<std::string> steps = {
            "openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=tellivar-test-ca",
            "openssl req -x509" + ec + " -keyout other-ca.key -out other-ca.pem -days 2 -subj /CN=another-ca",
            "openssl req" + ec + " -keyout server.key -out server.csr -subj /CN=localhost",
            "openssl x509 -req -in server.csr" + sign + " -out server.pem -days 2 -extfile server.ext",
            // Valid until a day before it was made: expired from the start.
            "openssl x509 -req -in server.csr" + sign + " -out expired.pem -days -1 -extfile server.ext",
            "openssl req" + ec + " -keyout client.key -out client.csr -subj /CN=tellivar-test-client",
            "openssl x509 -req -in client.csr" + sign + " -out client.pem -days 2",
        };
        for (const std::string& step : steps)
            if (std::system(("cd " + dir_ + " && " + step + quiet).c_str()) != 0) return;
        const auto serverConfig = [](const std::string& name, const std::string& cert, bool verify) {
            std::ofstream(dir_ + "/" + name) << "tls {\n  cert_file: \"" << dir_ << "/" << cert << "\"\n"
                                            << "  key_file: \"" << dir_ << "/server.key\"\n"
                                            << (verify ? "  ca_file: \"" + dir_ + "/ca.pem\"\n  verify: true\n" : "")
                                            << "}\n";
            return dir_ + "/" + name;
        };
        tls_ = std::make_unique<NatsServer>(serverConfig("tls.conf", "server.pem", false));
        mutual_ = std::make_unique<NatsServer>(serverConfig("mutual.conf", "server.pem", true));
        expired_ = std::make_unique<NatsServer>(serverConfig("expired.conf", "expired.pem", false));
        plain_ = std::make_unique<NatsServer>();
        // A credentials file libnats cannot use: no JWT, no seed.
        std::ofstream(dir_ + "/no-seed.creds") << "not a credentials file\n";
        made_ = tls_->running() && mutual_->running() && expired_->running() && plain_->running();

        // The operator's server: its accounts and users are JWTs, its
        // clients log on with credentials files.
        const int python = std::system(("/usr/bin/python3 " TELLIVAR_CREDENTIALS_SCRIPT " " + dir_ +
                                        " >>" + dir_ + "/credentials.log 2>&1").c_str());
        // 77: python3-cryptography is missing; 127: python3 is.
        noJwt_ = WIFEXITED(python) && (WEXITSTATUS(python) == 77 || WEXITSTATUS(python) == 127);
        if (python != 0) return;
        operator_ = std::make_unique<NatsServer>(file("server.conf"));
        account_ = readFile(file("account.pub"));
        if (!account_.empty() && account_.back() == '\n') account_.pop_back();
        jwtMade_ = operator_->running() && !account_.empty();
    }
    static void TearDownTestSuite() {
        tls_.reset();
        mutual_.reset();
        expired_.reset();
        plain_.reset();
        operator_.reset();
        std::error_code ignored;
        if (!dir_.empty()) fs::remove_all(dir_, ignored);
    }
    void SetUp() override {
        SKIP_WITHOUT_NATS_SERVER();
        ASSERT_TRUE(made_) << "certificates or servers not made; see " << dir_ << "/openssl.log";
        unsetenv("TELLIVAR_NATS_URL");
    }
    void TearDown() override { unsetenv("TELLIVAR_NATS_CONFIG"); }
    // In SetUp, for a test on `which`: skipped when the operator's accounts
    // cannot be made here.
    void needServer(Server which) {
        if (which != Server::Operator) return;
        if (noJwt_) GTEST_SKIP() << "no /usr/bin/python3 with python3-cryptography to make NATS JWTs";
        ASSERT_TRUE(jwtMade_) << "operator, account or its server not made; see " << dir_ << "/credentials.log";
    }

    static NatsServer& server(Server which) {
        switch (which) {
            case Server::Tls: return *tls_;
            case Server::Mutual: return *mutual_;
            case Server::Expired: return *expired_;
            case Server::Operator: return *operator_;
            case Server::Plain: break;
        }
        return *plain_;
    }
    static std::string file(const std::string& name) { return dir_ + "/" + name; }
    // "{dir}" in `text` replaced by the suite's folder, "{url}" by `server`'s
    // URL, "{account}" by the operator's account's public key.
    static std::string fill(std::string text, Server which) {
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{dir}", dir_},
                                         {"{url}", server(which).url()},
                                         {"{account}", account_}})
            for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
        return text;
    }

    // A NATS feed client whose configuration file says `config`, connected
    // and logging on as a host would.
    struct Host {
        natsfeed::NatsClient client;
        StatusLog status;
        ~Host() {
            client.Disconnect();
            client.Shutdown();
        }
    };
    std::unique_ptr<Host> connectHost(const std::string& config) {
        const std::string path = file("nats-" + std::to_string(++files_) + ".conf");
        std::ofstream(path) << config;
        setenv("TELLIVAR_NATS_CONFIG", path.c_str(), 1);
        auto host = std::make_unique<Host>();
        host->status.client = &host->client;
        host->client.Connect(&host->status);
        return host;
    }

    // The gateway program with `args` added; its output in a file of its own.
    ChildProcess startGateway(std::vector<std::string> args, std::string* output) {
        *output = file("gateway-" + std::to_string(++files_) + ".log");
        args.insert(args.begin(), {TELLIVAR_GATEWAY_PROGRAM, "--feed-library", TELLIVAR_STANDIN_PATH});
        return ChildProcess(args, {}, *output);
    }

    static inline std::string dir_;
    static inline std::unique_ptr<NatsServer> tls_, mutual_, expired_, plain_, operator_;
    static inline std::string account_;  // the public key of the operator's one account
    static inline bool made_ = false, jwtMade_ = false, noJwt_ = false;
    static inline int files_ = 0;
};

// The gateway program and a host, each with the same kind of security,
// carry a quote; the server's /connz then shows both connections secured.
struct Carried {
    const char* what;
    Tls::Server server;
    std::vector<std::string> flags;  // the gateway's, with "{dir}" for the suite's folder
    const char* config;              // the feed client's file, beside the suite's files
    const char* connz;               // the monitoring endpoint that shows the field
    const char* field;               // of each of the two connections in /connz
    const char* value;               // its value, "{account}" filled; empty: any but none
};

void PrintTo(const Carried& carried, std::ostream* out) { *out << carried.what; }

class TlsCarried : public Tls, public ::testing::WithParamInterface<Carried> {
protected:
    void SetUp() override {
        Tls::SetUp();
        if (!IsSkipped() && !HasFatalFailure()) needServer(GetParam().server);
    }
};

TEST_P(TlsCarried, ShouldCarryAQuoteFromTheGatewayToAHost) {
    const Carried& c = GetParam();
    std::vector<std::string> args = {"--nats", server(c.server).url()};
    for (const std::string& flag : c.flags) args.push_back(fill(flag, c.server));
    std::string output;
    ChildProcess gateway = startGateway(args, &output);
    ASSERT_TRUE(eventually([&] { return readFile(output).find("feed: ready") != std::string::npos || !gateway.running(); }))
        << readFile(output);
    ASSERT_TRUE(gateway.running()) << readFile(output);

    // Paths relative to the configuration file's folder.
    auto host = connectHost("servers = " + server(c.server).url() + "\n" + c.config + "name = desk\n");
    ASSERT_TRUE(eventually([&] { return host->status.saw("ready"); })) << ::testing::PrintToString(host->status.events());
    QuoteLog quotes;
    SnapshotSet* acme = host->client.CreateSnapshotSet("ACME");
    ASSERT_NE(acme, nullptr);
    acme->sink = &quotes;
    acme->Init();
    ASSERT_TRUE(eventually([&] {
        for (const QuoteLog::Seen& seen : quotes.seen())
            if (seen.trade > 0) return true;
        return false;
    }));
    host->client.DeleteSnapshotSet(acme);

    // Both ends secured, under the names they gave.
    const nlohmann::json connz = server(c.server).monitor(c.connz);
    const std::string value = fill(c.value, c.server);
    int secured = 0;
    for (const auto& connection : connz.value("connections", nlohmann::json::array())) {
        const std::string name = connection.value("name", "");
        const std::string seen = connection.value(c.field, "");
        if ((name == "desk" || name == "tellivar-gateway") && (value.empty() ? !seen.empty() : seen == value))
            ++secured;
    }
    EXPECT_EQ(secured, 2) << connz.dump();
    host.reset();
    EXPECT_TRUE(gateway.terminate());
}

const Carried kCarried[] = {
    {"MutualTls", Tls::Server::Mutual,
     {"--tls-ca", "{dir}/ca.pem", "--tls-cert", "{dir}/client.pem", "--tls-key", "{dir}/client.key"},
     "tls-ca = ca.pem\ntls-cert = client.pem\ntls-key = client.key\n", "/connz", "tls_version", ""},
    // A user the operator's account signed: both log on in that account.
    {"CredentialsFile", Tls::Server::Operator, {"--credentials", "{dir}/user.creds"}, "credentials = user.creds\n",
     "/connz?auth=true", "account", "{account}"},
};

INSTANTIATE_TEST_SUITE_P(Cases, TlsCarried, ::testing::ValuesIn(kCarried),
                         [](const ::testing::TestParamInfo<Carried>& info) { return std::string(info.param.what); });

// A client that cannot verify the server, or that the server does not
// accept, does not connect: the same reason from the feed client (to the
// host, once) and from the gateway program (on stderr, exit status 3).
struct Refused {
    const char* what;
    Tls::Server server;
    const char* config;                // the feed client's file
    std::vector<std::string> flags;    // the gateway's, with "{dir}" for the suite's folder
    std::vector<const char*> reasons;  // parts of the message, "{dir}" and "{url}" filled
    // How the feed client's message starts, "{url}" filled; none: it could not connect.
    const char* clientPrefix = nullptr;
};

void PrintTo(const Refused& refused, std::ostream* out) { *out << refused.what; }

class TlsRefused : public Tls, public ::testing::WithParamInterface<Refused> {
protected:
    void SetUp() override {
        Tls::SetUp();
        if (!IsSkipped() && !HasFatalFailure()) needServer(GetParam().server);
    }
};

TEST_P(TlsRefused, ShouldNotConnectTheFeedClientAndSayWhyOnce) {
    const Refused& c = GetParam();
    auto host = connectHost(fill("servers = {url}\n", c.server) + fill(c.config, c.server));
    ASSERT_TRUE(eventually([&] { return host->status.saw("logoff"); })) << ::testing::PrintToString(host->status.events());
    host->client.Disconnect();  // nothing more comes after this
    const std::vector<std::string> events = host->status.events();
    ASSERT_EQ(events.size(), 3u) << ::testing::PrintToString(events);
    EXPECT_EQ(events[0], "credentials");
    const std::string prefix =
        "message: " + fill(c.clientPrefix != nullptr ? c.clientPrefix
                                                     : "Logon failed: cannot reach the message bus at {url} (",
                           c.server);
    EXPECT_EQ(events[1].rfind(prefix, 0), 0u) << events[1];
    for (const char* reason : c.reasons)
        EXPECT_NE(events[1].find(fill(reason, c.server)), std::string::npos) << reason << "\n" << events[1];
    EXPECT_EQ(events[2], "logoff");
}

TEST_P(TlsRefused, ShouldNotStartTheGatewayAndSayWhy) {
    const Refused& c = GetParam();
    std::vector<std::string> args = {"--nats", server(c.server).url()};
    for (const std::string& flag : c.flags) args.push_back(fill(flag, c.server));
    std::string output;
    ChildProcess gateway = startGateway(args, &output);
    const int status = gateway.wait(std::chrono::seconds(30));
    ASSERT_NE(status, -1) << "still running: " << readFile(output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    const std::string text = readFile(output);
    EXPECT_EQ(text.rfind("tellivar-gateway: cannot connect to NATS at " + server(c.server).url() + ": ", 0), 0u) << text;
    for (const char* reason : c.reasons) EXPECT_NE(text.find(fill(reason, c.server)), std::string::npos) << reason << "\n" << text;
}

const Refused kRefused[] = {
    {"WrongCa", Tls::Server::Tls, "tls-ca = other-ca.pem\n", {"--tls-ca", "{dir}/other-ca.pem"},
     {"unable to get local issuer certificate", "the server verified against the CA {dir}/other-ca.pem"}},
    {"PlainTextClient", Tls::Server::Tls, "", {}, {"without TLS settings", "the server requires TLS"}},
    {"ExpiredServerCertificate", Tls::Server::Expired, "tls-ca = ca.pem\n", {"--tls-ca", "{dir}/ca.pem"},
     {"certificate has expired"}},
    {"WrongServerName", Tls::Server::Tls, "tls-ca = ca.pem\ntls-server-name = nats.example\n",
     {"--tls-ca", "{dir}/ca.pem", "--tls-server-name", "nats.example"},
     {"hostname mismatch", "against the CA {dir}/ca.pem as nats.example"}},
    {"MutualWithoutClientCertificate", Tls::Server::Mutual, "tls-ca = ca.pem\n", {"--tls-ca", "{dir}/ca.pem"},
     {"no client certificate", "requires a client certificate (tls-cert, tls-key)"}},
    {"CredentialsFileWithoutSeed", Tls::Server::Plain, "credentials = no-seed.creds\n",
     {"--credentials", "{dir}/no-seed.creds"},
     {"no nkey user seed found in '{dir}/no-seed.creds'", "credentials file {dir}/no-seed.creds"}},
    // A well-formed user whose account the operator never signed: the
    // server answers, and rejects it.
    {"UserOfAnUntrustedAccount", Tls::Server::Operator, "credentials = stranger.creds\n",
     {"--credentials", "{dir}/stranger.creds"}, {"Authorization Violation", "credentials file {dir}/stranger.creds"},
     "Logon rejected: the message bus did not accept the credentials file {dir}/stranger.creds ("},
};

INSTANTIATE_TEST_SUITE_P(Cases, TlsRefused, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.what); });

// The gateway's own checks, before any connect: exit status 2, or a warning.
TEST_F(Tls, ShouldRefuseAGatewayKeyWithoutItsCertificate) {
    std::string output;
    ChildProcess gateway =
        startGateway({"--nats", tls_->url(), "--tls-ca", file("ca.pem"), "--tls-key", file("client.key")}, &output);
    const int status = gateway.wait(std::chrono::seconds(30));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_EQ(readFile(output), "tellivar-gateway: tls-key is given without tls-cert\n");
}

TEST_F(Tls, ShouldWarnThatAPasswordOnTheCommandLineShowsAndNeverPrintIt) {
    std::string output;
    ChildProcess gateway = startGateway({"--password=hunter2", "--nats-password", "swordfish", "--nats",
                                         "nats://bob:tuna@127.0.0.1:" + std::to_string(tls_->port())},
                                        &output);
    const int status = gateway.wait(std::chrono::seconds(30));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    const std::string text = readFile(output);
    for (const char* flag : {"--password", "--nats-password"})
        EXPECT_NE(text.find(std::string("warning: ") + flag + " on the command line shows in ps"), std::string::npos)
            << text;
    for (const char* secret : {"hunter2", "swordfish", "tuna"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_NE(text.find("nats://bob:***@127.0.0.1"), std::string::npos) << text;
}

}  // namespace
