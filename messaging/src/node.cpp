#include "messaging/src/node.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "messaging/src/names.hpp"
#include "messaging/src/node_state.hpp"

namespace tidepool {

namespace detail {

NodeState::~NodeState() {
    // Unlink while the lock is still held, so nobody can mistake the file for
    // a dead node's before it is gone.
    if (lock) ::unlink(node_file(config, id).c_str());
}

}  // namespace detail

std::expected<Node, Error> Node::create(std::string_view name, const Config& config) {
    if (auto v = validate_node_name(name); !v) return std::unexpected(v.error());
    if (auto r = detail::ensure_layout(config); !r) return std::unexpected(r.error());

    auto state = std::make_shared<detail::NodeState>();
    state->config = config;
    state->name = std::string(name);
    state->id = detail::random_nonzero_u64();

    // The file is locked under a temporary name and then renamed into place, so
    // it is never visible unlocked.
    auto final_path = detail::node_file(config, state->id);
    auto tmp_path = config.nodes_dir() / ("." + detail::hex64(state->id) + ".tmp");
    detail::Fd fd(::open(tmp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, config.file_mode));
    if (!fd) return std::unexpected(io_error("creating node file " + tmp_path.string(), errno));
    auto fail = [&](std::string what, int err) {
        ::unlink(tmp_path.c_str());
        return std::unexpected(io_error(what, err));
    };
    if (::fchmod(fd.get(), config.file_mode) != 0) return fail("setting the mode of " + tmp_path.string(), errno);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fail("locking node file " + tmp_path.string(), errno);
    // The file stays empty: only its name and its lock carry meaning. A file
    // with a data block frees it on its last close, and on a file system
    // mounted with online discard that close waits for the device, so whoever
    // closed last (often a peer probing whether this node is alive) would
    // stall.
    if (::rename(tmp_path.c_str(), final_path.c_str()) != 0) return fail("registering node file " + final_path.string(), errno);
    state->lock = std::move(fd);
    return Node(std::move(state));
}

const std::string& Node::name() const { return state_->name; }
uint64_t Node::id() const { return state_->id; }
const Config& Node::config() const { return state_->config; }

}  // namespace tidepool
