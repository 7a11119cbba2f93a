/*
 * Maps each error kind to the text of its enumerator name and builds Io errors whose text joins a
 * description, the system's message for the errno, and the errno number.
 */
#include "messaging/src/error.hpp"

#include <cstring>

namespace tidepool {

std::string_view error_kind_name(ErrorKind kind) {
    // The switch lists every enumerator and has no default, so compilers can warn when a new kind
    // is added but not named here; "Unknown" is returned only for a value outside the enumeration.
    switch (kind) {
        case ErrorKind::InvalidNodeName: return "InvalidNodeName";
        case ErrorKind::InvalidServiceName: return "InvalidServiceName";
        case ErrorKind::InvalidSettings: return "InvalidSettings";
        case ErrorKind::Io: return "Io";
        case ErrorKind::IncompatibleService: return "IncompatibleService";
        case ErrorKind::CorruptService: return "CorruptService";
        case ErrorKind::MaxNodesReached: return "MaxNodesReached";
        case ErrorKind::MaxPublishersReached: return "MaxPublishersReached";
        case ErrorKind::MaxSubscribersReached: return "MaxSubscribersReached";
        case ErrorKind::MaxClientsReached: return "MaxClientsReached";
        case ErrorKind::MaxServersReached: return "MaxServersReached";
        case ErrorKind::LoanTooLarge: return "LoanTooLarge";
        case ErrorKind::LoanInProgress: return "LoanInProgress";
        case ErrorKind::BufferFull: return "BufferFull";
        case ErrorKind::SubscriberGone: return "SubscriberGone";
        case ErrorKind::NoServer: return "NoServer";
        case ErrorKind::ServerGone: return "ServerGone";
        case ErrorKind::Timeout: return "Timeout";
        case ErrorKind::RequestDropped: return "RequestDropped";
        case ErrorKind::CorruptConnection: return "CorruptConnection";
    }
    return "Unknown";
}

// Callers pass errno directly; for example, io_error("opening x", ENOENT) on Linux gives "opening
// x: No such file or directory (os error 2)".
Error io_error(std::string_view what, int err) {
    std::string text(what);
    text += ": ";
    text += std::strerror(err);
    text += " (os error ";
    text += std::to_string(err);
    text += ")";
    return Error(ErrorKind::Io, std::move(text));
}

}  // namespace tidepool
