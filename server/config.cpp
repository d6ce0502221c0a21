#include "config.h"

#include "databaselink.h"
#include "util.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

namespace {

const char *helpText =
    "Usage: borvane-server [options]\n"
    "       borvane-server migrate-db --from FILE --to postgresql://...\n"
    "       borvane-server move-tunnel ID --node HOST --db postgresql://...\n"
    "       borvane-server nodes --db postgresql://...\n"
    "\n"
    "The reference service of the Borvane client: the HTTP API (accounts, tunnels, prices,\n"
    "orders, notices, update information) and the relay server (control and data connections,\n"
    "one public port per signed-in tunnel).\n"
    "\n"
    "Options:\n"
    "  --bind ADDR            IPv4 or IPv6 address to listen on (default 127.0.0.1)\n"
    "  --api-port N           HTTP API port (default 8080)\n"
    "  --relay-port N         relay port (default 8888; the client always uses 8888)\n"
    "  --ports FIRST-LAST     range of public tunnel ports (default 20000-20999)\n"
    "  --db PATH|URL          SQLite database file (default borvane-server.db), or a\n"
    "                         postgresql://user:password@host/dbname URL that several service\n"
    "                         processes share\n"
    "  --public-host HOST     relay address handed to clients as serverIp (default: the bind\n"
    "                         address, or 127.0.0.1 when binding to 0.0.0.0 or ::)\n"
    "  --role all|api|relay   run the HTTP API, the relay, or both (default all); api and\n"
    "                         relay need a PostgreSQL --db\n"
    "  --place-tunnels-on HOST\n"
    "                         with PostgreSQL: new tunnels go to the relay node HOST (default:\n"
    "                         the live node with the fewest tunnels)\n"
    "  --tunnel-recheck-s N   how often signed-in tunnels are looked up again, to sign out one\n"
    "                         that expired, was deleted or moved (default: 10 with PostgreSQL,\n"
    "                         else at the end of its paid time)\n"
    "  --domain-suffix S      tunnels get the domain t<id>.S (default localhost)\n"
    "  --demo                 add the demo account and its tunnel\n"
    "  --demo-client-port N   local port of the demo tunnel (default 8081)\n"
    "  --demo-bdw MBPS        bandwidth of the demo tunnel, 0 for unlimited (default 10)\n"
    "  --demo-web PORT        serve only a small demo web page on the bind address and PORT\n"
    "  --demo-expiry-s N      the demo tunnel's paid time ends N seconds after start (default:\n"
    "                         never)\n"
    "  --pair-timeout-ms N    how long a visitor waits for its data connection (default 10000)\n"
    "  --first-frame-ms N     time a new relay connection has to send LOGIN or CONN (default "
    "5000)\n"
    "  --max-undecided N      relay connections waiting for their first frame; past it the\n"
    "                         oldest is closed (default 4096)\n"
    "  --max-undecided-per-source N\n"
    "                         the same per address; past it new ones are closed (default 1024)\n"
    "  --idle-timeout-s N     a visitor connection silent both ways this long is closed (default "
    "300)\n"
    "  --max-visitors-per-tunnel N\n"
    "                         concurrent visitors of one tunnel (default 500)\n"
    "  --max-visitors-per-source N\n"
    "                         concurrent visitors from one address, all tunnels (default 1000)\n"
    "  --max-visitors-per-tunnel-source N\n"
    "                         concurrent visitors of one tunnel from one address (default: a\n"
    "                         quarter of --max-visitors-per-tunnel)\n"
    "  --fd-reserve N         descriptors no new visitor may take, kept for sign-ins and data\n"
    "                         connections (default 512)\n"
    "  --http-port N          shared HTTP port of the web tunnels: a visitor reaches a web\n"
    "                         tunnel by its domain in the Host header (default: off)\n"
    "  --https-port N         shared HTTPS port of the web tunnels, routed by the name in the\n"
    "                         TLS ClientHello; TLS passes through to the user (default: off)\n"
    "  --web-head-timeout-ms N\n"
    "                         time a visitor of those ports has to send its request head or\n"
    "                         ClientHello (default 10000)\n"
    "  --tls-cert FILE        serve the API over HTTPS with this PEM certificate (chain)\n"
    "  --tls-key FILE         and this PEM private key\n"
    "  --api-redirect-port N  plain-HTTP port that redirects to the HTTPS API (default: none)\n"
    "  --metrics ADDR[:PORT]  Prometheus figures at /metrics and /healthz on ADDR (default port\n"
    "                         9100); a bare port listens on 127.0.0.1 (default: off)\n"
    "  --config FILE          read options from FILE first: one \"name value\" per line, names\n"
    "                         as above without \"--\", '#' comments; the command line wins\n"
    "  --api-workers N        API threads that run complete requests (default 16)\n"
    "  --api-conns-per-source N\n"
    "                         open API connections per address (default 32)\n"
    "  --api-max-connections N\n"
    "                         open API connections in all, at most a quarter of the process's\n"
    "                         descriptors; past it the longest silent one is closed (default "
    "2048)\n"
    "  --api-request-timeout-s N\n"
    "                         time to send a whole API request (default 10)\n"
    "  --api-max-header-lines N\n"
    "                         header lines of one API request (default 64)\n"
    "  --max-tunnels N        tunnels per account, free and paid (default 20)\n"
    "  --max-pending-orders N unpaid orders per account (default 10)\n"
    "  --token-days N         days an account token stays valid after its sign-in (default 30)\n"
    "  --pay-secret S         secret with which a payment notification may mark an order paid\n"
    "                         (default: none; only the account's token does)\n"
    "  --code-guesses-per-day N\n"
    "                         wrong verification codes per phone and day (default 10)\n"
    "  --code-requests-per-day N\n"
    "                         verification codes requested per address and day (default 20)\n"
    "  --sms-outbox PATH      file the verification codes are written to, readable by the\n"
    "                         service's user only (default: the database path + .sms)\n"
    "  --log-level L          debug, info, warn or error (default info)\n"
    "  --relay-threads N      io loops that carry visitors' bytes (default: one per core)\n"
    "  --relay-copy           diagnostic: relay visitors' bytes through a user-space buffer\n"
    "                         rather than splice(2) through a kernel pipe\n"
    "  --update-dir DIR       serve the update information and files of the release in DIR\n"
    "                         (release.json, the files, manifest.json from sign-release)\n"
    "  --update-key FILE      sign the release in --update-dir at start with this key\n"
    "  --version              print the version and exit\n"
    "  --help                 print this help and exit\n"
    "\n"
    "Release commands:\n"
    "  borvane-server keygen KEYFILE\n"
    "                         make an update signing key; prints the public key for the\n"
    "                         client build (-DBORVANE_UPDATE_PUBLIC_KEY=...)\n"
    "  borvane-server sign-release DIR --key KEYFILE\n"
    "                         write DIR/manifest.json, the signed list of DIR's files\n"
    "\n"
    "Log lines go to stderr. SIGINT or SIGTERM shuts the service down cleanly.\n";

bool parsePort(std::string_view text, int &port)
{
    long long v;
    if (!util::parseUInt(text, 65535, v) || v == 0)
        return false;
    port = static_cast<int>(v);
    return true;
}

bool parseMs(std::string_view text, int &ms)
{
    long long v;
    if (!util::parseUInt(text, 3600 * 1000, v) || v == 0)
        return false;
    ms = static_cast<int>(v);
    return true;
}

// Whole-number options: name, field, smallest and largest value.
struct IntOption
{
    const char *name;
    int Config::*field;
    long long min;
    long long max;
};

const IntOption intOptions[] = {
    {"--first-frame-ms", &Config::firstFrameMs, 100, 600000},
    {"--max-undecided", &Config::maxUndecided, 1, 1000000},
    {"--max-undecided-per-source", &Config::maxUndecidedPerSource, 1, 1000000},
    {"--idle-timeout-s", &Config::visitorIdleS, 1, 7 * 24 * 3600},
    {"--tunnel-recheck-s", &Config::tunnelRecheckS, 1, 3600},
    {"--max-visitors-per-tunnel", &Config::maxVisitorsPerTunnel, 1, 1000000},
    {"--max-visitors-per-source", &Config::maxVisitorsPerSource, 1, 1000000},
    {"--max-visitors-per-tunnel-source", &Config::maxVisitorsPerTunnelSource, 1, 1000000},
    {"--fd-reserve", &Config::descriptorReserve, 16, 1000000},
    {"--api-workers", &Config::apiWorkers, 1, 1024},
    {"--api-conns-per-source", &Config::apiConnectionsPerSource, 1, 1000000},
    {"--api-max-connections", &Config::apiMaxConnections, 1, 1000000},
    {"--api-request-timeout-s", &Config::apiRequestTimeoutS, 1, 3600},
    {"--api-max-header-lines", &Config::apiMaxHeaderLines, 4, 10000},
    {"--max-tunnels", &Config::maxTunnelsPerAccount, 1, 100000},
    {"--max-pending-orders", &Config::maxPendingOrders, 1, 100000},
    {"--token-days", &Config::tokenLifetimeDays, 1, 3650},
    {"--code-guesses-per-day", &Config::codeGuessesPerDay, 1, 100000},
    {"--code-requests-per-day", &Config::codeRequestsPerSourceDay, 1, 100000},
    {"--demo-expiry-s", &Config::demoExpiryS, 1, 10 * 365 * 24 * 3600},
    {"--web-head-timeout-ms", &Config::webHeadMs, 100, 600000},
    {"--relay-threads", &Config::relayThreads, 1, 1024},
};

// Ports given as options, each of which must be free of the others and of the public range.
struct PortOption
{
    const char *name;
    int Config::*field;
};

const PortOption portOptions[] = {
    {"--api-port", &Config::apiPort},
    {"--relay-port", &Config::relayPort},
    {"--http-port", &Config::httpPort},
    {"--https-port", &Config::httpsPort},
    {"--api-redirect-port", &Config::apiRedirectPort},
};

// The options of a --config file, as command-line words; an empty list and an error otherwise.
bool readConfigFile(const std::string &path, std::vector<std::string> &words, std::string &error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the config file " + path;
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        line = util::trim(line);
        if (line.empty())
            continue;
        const size_t cut = line.find_first_of(" \t=");
        std::string name = line.substr(0, cut);
        std::string value = cut == std::string::npos ? std::string() : util::trim(line.substr(cut));
        if (!value.empty() && value[0] == '=')
            value = util::trim(value.substr(1));
        if (name == "config" || name == "help" || name == "version") {
            error = path + ":" + std::to_string(number) + ": " + name + " is for the command line";
            return false;
        }
        if (name == "demo" || name == "relay-copy") {
            if (value.empty() || value == "true" || value == "yes" || value == "1")
                words.push_back("--" + name);
            continue;
        }
        words.push_back("--" + name + "=" + value);
    }
    return true;
}

const PortOption *portOption(const std::string &name)
{
    for (const PortOption &o : portOptions)
        if (name == o.name)
            return &o;
    return nullptr;
}

// "ADDR", "ADDR:PORT", "[V6]:PORT" or "PORT" (on loopback).
bool parseMetricsAddress(const std::string &text, Config &config)
{
    constexpr int DefaultMetricsPort = 9100;
    std::string host = text;
    int port = DefaultMetricsPort;
    const size_t colon = text.rfind(':');
    const bool bracketed = !text.empty() && text[0] == '[';
    if (colon != std::string::npos && (bracketed ? text[colon - 1] == ']' : !util::isIPv6(text))) {
        if (!parsePort(text.substr(colon + 1), port))
            return false;
        host = text.substr(bracketed ? 1 : 0, colon - (bracketed ? 2 : 0));
    } else if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
        if (!parsePort(text, port))
            return false;
        host = "127.0.0.1";
    }
    if (!util::isDottedIPv4(host) && !util::isIPv6(host))
        return false;
    config.metricsAddress = host;
    config.metricsPort = port;
    return true;
}

const IntOption *intOption(const std::string &name)
{
    for (const IntOption &o : intOptions)
        if (name == o.name)
            return &o;
    return nullptr;
}

} // namespace

int Config::visitorsPerTunnelSource() const
{
    return maxVisitorsPerTunnelSource > 0 ? maxVisitorsPerTunnelSource
                                          : std::max(1, maxVisitorsPerTunnel / 4);
}

std::string Config::publicApiBase() const
{
    return (apiOverTls() ? "https://" : "http://") + publicHost + ":" + std::to_string(apiPort);
}

ParseResult parseArguments(int argc, char **argv, Config &config, int &exitCode)
{
    auto fail = [&](const std::string &message) {
        std::fprintf(stderr, "borvane-server: %s\nTry 'borvane-server --help'.\n", message.c_str());
        exitCode = 2;
        return ParseResult::Error;
    };
    // The config file's options come first, so that the command line overrides them.
    std::vector<std::string> args;
    std::vector<std::string> given;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--config" || arg.substr(0, 9) == "--config=") {
            std::string path = arg.size() > 8 ? std::string(arg.substr(9)) : std::string();
            if (arg.size() == 8) {
                if (i + 1 >= argc)
                    return fail("option --config needs a value");
                path = argv[++i];
            }
            std::string error;
            if (!readConfigFile(path, args, error))
                return fail(error);
            continue;
        }
        given.emplace_back(arg);
    }
    args.insert(args.end(), given.begin(), given.end());
    const int count = int(args.size());
    for (int i = 0; i < count; ++i) {
        const std::string_view arg = args[size_t(i)];
        if (arg == "--help" || arg == "-h") {
            std::fputs(helpText, stdout);
            exitCode = 0;
            return ParseResult::Exit;
        }
        if (arg == "--version") {
            std::printf("borvane-server %s\n", BORVANE_SERVER_VERSION);
            exitCode = 0;
            return ParseResult::Exit;
        }
        if (arg == "--demo") {
            config.demo = true;
            continue;
        }
        if (arg == "--relay-copy") {
            config.relayCopy = true;
            continue;
        }
        // Every other option takes a value, as "--opt value" or "--opt=value".
        std::string name(arg);
        std::string value;
        const size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        } else {
            if (i + 1 >= count)
                return fail("option " + name + " needs a value");
            value = args[size_t(++i)];
        }
        if (name == "--bind") {
            if (!util::isDottedIPv4(value) && !util::isIPv6(value))
                return fail("--bind needs an IPv4 or IPv6 address, got '" + value + "'");
            config.bindAddress = value;
        } else if (const PortOption *o = portOption(name)) {
            if (!parsePort(value, config.*(o->field)))
                return fail(name + " needs a port from 1 to 65535");
        } else if (name == "--tls-cert" || name == "--tls-key") {
            if (value.empty())
                return fail(name + " needs a file");
            (name == "--tls-cert" ? config.tlsCert : config.tlsKey) = value;
        } else if (name == "--metrics") {
            if (!parseMetricsAddress(value, config))
                return fail("--metrics needs ADDR, ADDR:PORT or PORT, such as 127.0.0.1:9100");
        } else if (name == "--ports") {
            const size_t dash = value.find('-');
            int first, last;
            if (dash == std::string::npos || !parsePort(value.substr(0, dash), first) ||
                !parsePort(value.substr(dash + 1), last) || first > last)
                return fail("--ports needs a range FIRST-LAST, such as 20000-20999");
            config.portFirst = first;
            config.portLast = last;
        } else if (name == "--update-dir") {
            if (value.empty())
                return fail("--update-dir needs a folder");
            config.updateDir = value;
        } else if (name == "--update-key") {
            if (value.empty())
                return fail("--update-key needs a key file");
            config.updateKey = value;
        } else if (name == "--db") {
            if (value.empty())
                return fail("--db needs a path");
            config.databasePath = value;
        } else if (name == "--role") {
            if (value != "all" && value != "api" && value != "relay")
                return fail("--role needs all, api or relay");
            config.role = value;
        } else if (name == "--place-tunnels-on") {
            if (value.empty())
                return fail("--place-tunnels-on needs a relay node's public host");
            config.placeTunnelsOn = value;
        } else if (name == "--public-host") {
            if (value.empty() || value.find_first_of(" /:?#") != std::string::npos)
                return fail("--public-host needs a host name or address");
            config.publicHost = value;
        } else if (name == "--domain-suffix") {
            if (value.empty() || value.find_first_of(" /:?#") != std::string::npos)
                return fail("--domain-suffix needs a domain");
            // Host names compare without case: domains are kept in lower case.
            for (char &c : value)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            config.domainSuffix = value;
        } else if (name == "--demo-client-port") {
            if (!parsePort(value, config.demoClientPort))
                return fail("--demo-client-port needs a port from 1 to 65535");
        } else if (name == "--demo-bdw") {
            long long v;
            if (!util::parseUInt(value, 100000, v))
                return fail("--demo-bdw needs a number of Mbps (0 for unlimited)");
            config.demoBandwidthMbps = static_cast<int>(v);
        } else if (name == "--demo-web") {
            if (!parsePort(value, config.demoWebPort))
                return fail("--demo-web needs a port from 1 to 65535");
        } else if (name == "--pair-timeout-ms") {
            if (!parseMs(value, config.pairTimeoutMs))
                return fail("--pair-timeout-ms needs a number of milliseconds");
        } else if (const IntOption *o = intOption(name)) {
            long long v;
            if (!util::parseUInt(value, o->max, v) || v < o->min)
                return fail(name + " needs a number from " + std::to_string(o->min) + " to " +
                            std::to_string(o->max));
            config.*(o->field) = static_cast<int>(v);
        } else if (name == "--sms-outbox") {
            if (value.empty())
                return fail("--sms-outbox needs a path");
            config.smsOutbox = value;
        } else if (name == "--pay-secret") {
            if (value.size() < 16)
                return fail("--pay-secret needs at least 16 characters");
            config.paySecret = value;
        } else if (name == "--log-level") {
            if (value != "debug" && value != "info" && value != "warn" && value != "error")
                return fail("--log-level needs debug, info, warn or error");
            config.logLevel = value;
        } else {
            return fail("unknown option " + name);
        }
    }
    if (config.smsOutbox.empty())
        config.smsOutbox = DatabaseLink::isPostgresUrl(config.databasePath)
                               ? std::string("borvane-server.sms")
                               : config.databasePath + ".sms";
    if (config.publicHost.empty())
        config.publicHost = config.bindAddress == "0.0.0.0" || config.bindAddress == "::"
                                ? "127.0.0.1"
                                : config.bindAddress;
    if (!config.updateKey.empty() && config.updateDir.empty())
        return fail("--update-key needs --update-dir");
    if (config.tlsCert.empty() != config.tlsKey.empty())
        return fail("--tls-cert and --tls-key go together");
    if (config.apiRedirectPort && !config.apiOverTls())
        return fail("--api-redirect-port needs --tls-cert and --tls-key");
    for (const PortOption &a : portOptions) {
        const int port = config.*(a.field);
        if (!port)
            continue;
        if (port >= config.portFirst && port <= config.portLast)
            return fail(std::string("the port of ") + a.name +
                        " lies inside the public port range");
        for (const PortOption &b : portOptions)
            if (&a < &b && port == config.*(b.field))
                return fail(std::string(a.name) + " and " + b.name + " must differ");
    }
    return ParseResult::Run;
}
