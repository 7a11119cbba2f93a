// The one precedence rule of the effective configuration.
#pragma once

#include "vessard_shared/src/config/daemon_config.hpp"
#include "vessard_shared/src/config/profile.hpp"

#include <expected>
#include <optional>
#include <string_view>

namespace vessard_shared::config {

// Profile file (computed defaults when no name is given), then the
// environment overrides, then `overrides`; each layer replaces only the
// fields it sets. Fails only where get_profile fails.
std::expected<DaemonConfig, profile::ProfileError> resolve_effective_config(
    const profile::ProfileManager& profiles, std::optional<std::string_view> profile_name,
    const std::optional<DaemonConfig>& overrides = std::nullopt);

}  // namespace vessard_shared::config
