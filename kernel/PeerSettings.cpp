/*
 * Loads the kernel peer's settings in two layers: a JSON file first, then command-line options
 * that override it. parseArgs scans the arguments for --settings to pick the file, loads it
 * through loadFile, and then applies every option/value pair in order, so a repeated option keeps
 * its last value. Both return a Failure carrying a reason instead of throwing. loadFile turns any
 * JSON or validation exception into a message prefixed with the file path. Fields that neither
 * layer mentions keep the values from the constructor and the struct's initializers.
 */
#include "PeerSettings.h"

#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "client/Paths.h"
#include "records/TarvelleMesg.h"

namespace tarvelle::kpeer {

namespace {

// Accepts only the exact words "allow" and "deny"; on any other text out is left unchanged and
// false is returned.
bool parseVerdict(const std::string& text, std::uint32_t& out) {
    if (text == "allow") out = Act3::kAllow;
    else if (text == "deny") out = Act3::kDeny;
    else return false;
    return true;
}

// Succeeds only when the whole text is decimal digits that fit in 64 bits: "4096" gives 4096,
// while "12x", "-1", "+5" and "" are rejected because from_chars stops early or reports an error.
bool parseCount(const std::string& text, std::uint64_t& out) {
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && p == end && !text.empty();
}

// j.at throws when the key is missing; otherwise only an unsigned JSON number above zero passes.
// For example 4096 returns 4096, while 0, -3, 1.5 and "10" throw with the key's name in the
// message.
std::size_t positive(const nlohmann::json& j, const char* key) {
    const nlohmann::json& v = j.at(key);
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() == 0)
        throw std::runtime_error(std::string(key) + " must be a positive whole number");
    return v.get<std::size_t>();
}

}  // namespace

// The socket paths start from Paths' defaults; either layer may replace them later.
PeerSettings::PeerSettings() : socketPath(Paths::controlSocket()), controlPath(Paths::kpeerTestControlSocket()) {
    // Only the installed layout decides real traffic unless told otherwise.
    netfilter.enabled = Paths::root().empty();
}

Result<void> PeerSettings::loadFile(const std::string& path) {
    std::ifstream in(path);
    // A file that cannot be opened, whether missing or unreadable, counts as absent: the defaults
    // stay and no error is returned.
    if (!in) return {};  // no file: defaults
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(in);
        // Each throw below, including the type errors nlohmann raises for a wrong JSON type, is
        // caught at the end and becomes one Failure naming the path.
        if (!j.is_object()) throw std::runtime_error("top level is not an object");
        if (j.contains("socket")) socketPath = j.at("socket").get<std::string>();
        if (j.contains("control_socket")) controlPath = j.at("control_socket").get<std::string>();
        if (j.contains("group")) group = j.at("group").get<std::string>();
        if (j.contains("default_verdict") && !parseVerdict(j.at("default_verdict").get<std::string>(), defaultVerdict))
            throw std::runtime_error("default_verdict must be \"allow\" or \"deny\"");
        if (j.contains("verdict_timeout_ms"))
            verdictTimeout = std::chrono::milliseconds(j.at("verdict_timeout_ms").get<std::uint32_t>());
        if (j.contains("no_match_verdict") && !parseVerdict(j.at("no_match_verdict").get<std::string>(), noMatchVerdict))
            throw std::runtime_error("no_match_verdict must be \"allow\" or \"deny\"");
        if (j.contains("relay_timeout_ms"))
            relayTimeout = std::chrono::milliseconds(j.at("relay_timeout_ms").get<std::uint32_t>());
        if (j.contains("client_queue_bytes")) clientQueueLimit = positive(j, "client_queue_bytes");
        if (j.contains("total_queue_bytes")) totalQueueLimit = positive(j, "total_queue_bytes");
        if (j.contains("max_clients")) maxClients = positive(j, "max_clients");
        if (j.contains("partial_record_timeout_ms")) {
            const std::size_t ms = positive(j, "partial_record_timeout_ms");
            // Bounded like the --partial-record-timeout-ms option, so the file and the command
            // line accept the same range.
            if (ms > UINT32_MAX) throw std::runtime_error("partial_record_timeout_ms is too large");
            partialRecordTimeout = std::chrono::milliseconds(ms);
        }
        if (j.contains("netfilter")) {
            // The netfilter section is read on top of the current netfilter settings, and its
            // failure text is rethrown so it reaches the caller with the path prefix.
            auto loaded = loadNetfilterSettings(j.at("netfilter"), netfilter);
            if (!loaded) throw std::runtime_error(loaded.error());
            netfilter = std::move(*loaded);
        }
    } catch (const std::exception& e) {
        return Failure{path + ": " + e.what()};
    }
    return {};
}

Result<void> PeerSettings::parseArgs(const std::vector<std::string>& args) {
    // The file first, so the command line wins over it.
    std::string file = Paths::kpeerSettingsFile();
    // The i + 1 bound means a trailing --settings with no value is ignored here; the second loop
    // then reports it as an option without value.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--settings") file = args[i + 1];
    // The file is loaded before any option is applied, so a command-line value always replaces the
    // file's value for the same field.
    if (auto loaded = loadFile(file); !loaded) return loaded;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& opt = args[i];
        // Every option takes exactly one value. A final argument without a partner fails here,
        // even if it would otherwise be an unknown option.
        if (i + 1 >= args.size()) return Failure{"option without value or unknown: " + opt};
        const std::string& value = args[++i];
        std::uint64_t n = 0;
        // --settings was consumed by the first scan; here only its value is skipped.
        if (opt == "--settings") {
        } else if (opt == "--socket") {
            socketPath = value;
        } else if (opt == "--control-socket") {
            controlPath = value;
        } else if (opt == "--group") {
            group = value;
        } else if (opt == "--default-verdict") {
            if (!parseVerdict(value, defaultVerdict)) return Failure{"--default-verdict takes allow or deny"};
        } else if (opt == "--verdict-timeout-ms") {
            if (!parseCount(value, n)) return Failure{"--verdict-timeout-ms takes a number"};
            // The timeout options accept any value parseCount takes, zero included. The queue,
            // client and partial-record options reject zero below.
            verdictTimeout = std::chrono::milliseconds(n);
        } else if (opt == "--no-match-verdict") {
            if (!parseVerdict(value, noMatchVerdict)) return Failure{"--no-match-verdict takes allow or deny"};
        } else if (opt == "--relay-timeout-ms") {
            if (!parseCount(value, n)) return Failure{"--relay-timeout-ms takes a number"};
            relayTimeout = std::chrono::milliseconds(n);
        } else if (opt == "--queue-limit") {
            if (!parseCount(value, n) || n == 0) return Failure{"--queue-limit takes a positive number of bytes"};
            clientQueueLimit = n;
        } else if (opt == "--total-queue-bytes") {
            if (!parseCount(value, n) || n == 0) return Failure{"--total-queue-bytes takes a positive number of bytes"};
            totalQueueLimit = n;
        } else if (opt == "--max-clients") {
            if (!parseCount(value, n) || n == 0) return Failure{"--max-clients takes a positive number"};
            maxClients = n;
        } else if (opt == "--partial-record-timeout-ms") {
            // The UINT32_MAX cap matches the one loadFile applies to the same field.
            if (!parseCount(value, n) || n == 0 || n > UINT32_MAX)
                return Failure{"--partial-record-timeout-ms takes a positive number"};
            partialRecordTimeout = std::chrono::milliseconds(n);
        } else if (opt == "--netfilter") {
            if (value != "on" && value != "off") return Failure{"--netfilter takes on or off"};
            // Overrides whatever the constructor or the file chose for netfilter.enabled.
            netfilter.enabled = value == "on";
        } else {
            return Failure{"unknown option: " + opt};
        }
    }
    return {};
}

}  // namespace tarvelle::kpeer
