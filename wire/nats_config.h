// The NATS connection settings the gateway and the NATS feed client share:
// the server list's text form and the libnats options both build from it.
// Each side adds what is its own (callbacks, its name). Pure functions, or
// libnats option objects owned by the caller; any thread.
#pragma once

#include <nats/nats.h>

#include <string>
#include <vector>

namespace natsconfig {

inline const char kDefaultServer[] = "nats://127.0.0.1:4222";

// The servers of a comma-separated list, in order, empty items skipped; the
// default server when none is left.
std::vector<std::string> parseServers(const std::string& text);
// The list again as text, comma-separated, for messages: a password in a
// server's URL ("nats://user:secret@host") shows as "***".
std::string joinServers(const std::vector<std::string>& servers);
// `url` with the password of its user part, if any, replaced by "***".
std::string redactServer(const std::string& url);
// Why `url` is not a server address libnats can use ("nats://host:port" or
// "tls://host:port", the port optional); empty when it is.
std::string checkServer(const std::string& url);

struct Settings {
    std::vector<std::string> servers;  // tried in order; reconnects go to any of them
    std::string name;                  // the connection's name, as the server shows it
    std::string user, password;        // none when user is empty
    std::string credentialsFile;       // a .creds file (JWT and nkey seed); none when empty
    // TLS: on when a CA is given (the server is verified against it) or a
    // server's URL is tls://. With a certificate and its key, the client
    // proves who it is (mutual TLS). `tlsServerName`: the name the server's
    // certificate must carry, when it is not the host name of the URL.
    std::string tlsCa, tlsCert, tlsKey, tlsServerName;
    // Each publish is written at once rather than batched by libnats's
    // flusher for up to a millisecond.
    bool sendAsap = false;
    // One libnats delivery thread for every subscription instead of one each.
    bool globalDelivery = false;
    int reconnectWaitMs = 0;  // 0: libnats's default
    int connectTimeoutMs = 0;  // 0: libnats's default
};

// Why `settings` cannot make a connection (a key without its certificate, a
// certificate without its key, a server name without TLS); empty when they can.
std::string checkSettings(const Settings& settings);
// What a connection with `settings` tries, for a failure's message: "TLS,
// server verified against the CA FILE, client certificate FILE, ..." or
// "plain text". Names files, never their contents or a password.
std::string describeSecurity(const Settings& settings);

// New libnats options from `settings`, reconnecting for ever; the caller adds
// callbacks, connects and destroys them. Not NATS_OK: nothing is left to
// free, and `error` (when given) says what failed, with libnats's own text
// (a CA file it could not load, say).
natsStatus makeOptions(const Settings& settings, natsOptions** out, std::string* error = nullptr);
// libnats's text for a failure with `status` on this thread just now (the
// thread's last error, which says more than the status, without the source
// location libnats puts first), else the status's.
std::string errorText(natsStatus status);
// Why a connect with `settings` failed, for a person: libnats's `text`, what
// was tried (describeSecurity), and a hint where libnats's text gives none
// (a server that wants a client certificate just closes the connection).
std::string connectFailure(const Settings& settings, const std::string& text);

}  // namespace natsconfig
