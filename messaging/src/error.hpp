// Errors of the tidepool messaging layer. Every failure carries a kind (for
// callers that branch on it) and a complete, human-readable display text.
#pragma once

#include <string>
#include <string_view>

namespace tidepool {

enum class ErrorKind {
    InvalidNodeName,
    InvalidServiceName,
    InvalidSettings,
    Io,                     // a system call failed (the text names it and the errno)
    IncompatibleService,    // an existing service does not accept the request
    CorruptService,         // a service's descriptor or header is damaged
    MaxNodesReached,
    MaxPublishersReached,
    MaxSubscribersReached,
    MaxClientsReached,
    MaxServersReached,
    LoanTooLarge,           // the requested length exceeds the port's static maximum
    LoanInProgress,         // the port already has an unsent loan
    BufferFull,             // no room and the port may not (or no longer) wait
    SubscriberGone,         // the subscriber left or died while the publisher waited
    NoServer,               // the client has no server to talk to
    ServerGone,             // the server left or died while the client waited
    Timeout,                // the client's deadline passed without an answer
    RequestDropped,         // every server released the request without answering
    CorruptConnection,      // a peer's ring is damaged; the connection was dropped
};

std::string_view error_kind_name(ErrorKind kind);

class Error {
public:
    Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    ErrorKind kind() const { return kind_; }
    const std::string& display() const { return text_; }

private:
    ErrorKind kind_;
    std::string text_;
};

// "<what>: <strerror> (os error N)".
Error io_error(std::string_view what, int err);

}  // namespace tidepool
