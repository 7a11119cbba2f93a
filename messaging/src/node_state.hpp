// Internal state shared by a node and everything opened through it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "messaging/src/config.hpp"
#include "messaging/src/sys.hpp"

namespace tidepool::detail {

struct ServiceState;

struct NodeState {
    Config config;
    std::string name;
    uint64_t id = 0;
    Fd lock;  // holds the flock for the node's life

    std::mutex mu;
    std::map<uint64_t, std::weak_ptr<ServiceState>> services;  // by service name hash

    ~NodeState();
};

}  // namespace tidepool::detail
