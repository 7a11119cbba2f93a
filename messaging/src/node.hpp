// A node: one participant of the messaging layer, usually one per process.
//
// Its liveness is a lock file in the runtime directory (nodes/<id>.node) on
// which the node holds an exclusive flock for its whole life; the kernel drops
// the lock when the process dies, so a dead node is one whose file can be
// locked by someone else. Process ids are not used (they are reused).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "messaging/src/config.hpp"
#include "messaging/src/error.hpp"

namespace tidepool {

namespace detail {
struct NodeState;
}

class Node {
public:
    // Validates the name (InvalidNodeName), creates the runtime directory when
    // needed and registers the node.
    static std::expected<Node, Error> create(std::string_view name, const Config& config = global_config());

    const std::string& name() const;
    uint64_t id() const;
    const Config& config() const;

    const std::shared_ptr<detail::NodeState>& state() const { return state_; }

private:
    explicit Node(std::shared_ptr<detail::NodeState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::NodeState> state_;
};

}  // namespace tidepool
