#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace tarvelle {

// A failure the design names: "AddTransException", "SocketException"...
// Each name has its class below, so callers catch by type; the name text
// stays for logs and messages, and the reason is for people.
class TarvelleException : public std::runtime_error {
public:
    TarvelleException(std::string name, std::string reason);

    const std::string& name() const noexcept { return mName; }
    const std::string& reason() const noexcept { return mReason; }

private:
    std::string mName;
    std::string mReason;
};

// A send or receive queue is full.
class AddTransException : public TarvelleException {
public:
    explicit AddTransException(std::string reason) : TarvelleException("AddTransException", std::move(reason)) {}
};

// A queue's semaphore could not be made.
class SemaphoreOpenException : public TarvelleException {
public:
    explicit SemaphoreOpenException(std::string reason)
        : TarvelleException("SemaphoreOpenException", std::move(reason)) {}
};

// The process-path socket could not be made or bound.
class SocketException : public TarvelleException {
public:
    explicit SocketException(std::string reason) : TarvelleException("SocketException", std::move(reason)) {}
};

// The reader's buffer could not hold what came.
class StringGrowException : public TarvelleException {
public:
    explicit StringGrowException(std::string reason) : TarvelleException("StringGrowException", std::move(reason)) {}
};

// The reader could not step over a record it had.
class StringSkipException : public TarvelleException {
public:
    explicit StringSkipException(std::string reason) : TarvelleException("StringSkipException", std::move(reason)) {}
};

// Receiving from the kernel failed or the peer closed the connection.
class SockRecvException : public TarvelleException {
public:
    explicit SockRecvException(std::string reason) : TarvelleException("SockRecvException", std::move(reason)) {}
};

// A record's length word exceeds the reader's limit.
class RecordSizeException : public TarvelleException {
public:
    explicit RecordSizeException(std::string reason) : TarvelleException("RecordSizeException", std::move(reason)) {}
};

// A record did not decode to exactly its length. The name is the record
// kind's ("TarvelleMesgDeserializeException", "TarvelleRuleDeserializeException"...),
// chosen where the kind is registered.
class DeserializeException : public TarvelleException {
public:
    DeserializeException(std::string name, std::string reason)
        : TarvelleException(std::move(name), std::move(reason)) {}
};

// A transaction was asked to call back without an object or a selector.
class TransactionCallbackException : public TarvelleException {
public:
    explicit TransactionCallbackException(std::string reason)
        : TarvelleException("TransactionCallbackException", std::move(reason)) {}
};

// The open tool or a program could not be run.
class RunOpenException : public TarvelleException {
public:
    explicit RunOpenException(std::string reason) : TarvelleException("RunOpenException", std::move(reason)) {}
};

// A plug-in bundle could not be loaded. The reason is one of the fixed texts;
// the detail says what was found, for the log and the plug-in list.
class LoadPluginException : public TarvelleException {
public:
    explicit LoadPluginException(std::string reason, std::string detail = {})
        : TarvelleException("LoadPluginException", std::move(reason)), mDetail(std::move(detail)) {}
    const std::string& detail() const noexcept { return mDetail; }

private:
    std::string mDetail;
};

// A required installation step failed.
class InstallationException : public TarvelleException {
public:
    explicit InstallationException(std::string reason)
        : TarvelleException("InstallationException", std::move(reason)) {}
};

}  // namespace tarvelle
