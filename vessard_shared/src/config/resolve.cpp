/*
 * Builds the effective configuration by overlaying the environment overrides and then the caller's
 * overrides on the stored profile or the computed defaults.
 */
#include "vessard_shared/src/config/resolve.hpp"

#include "vessard_shared/src/config/env.hpp"

namespace vessard_shared::config {

std::expected<DaemonConfig, profile::ProfileError> resolve_effective_config(
    const profile::ProfileManager& profiles, std::optional<std::string_view> profile_name,
    const std::optional<DaemonConfig>& overrides) {
    auto base = profiles.get_profile(profile_name);
    // A profile error returns before any environment variable is read.
    if (!base) return base;
    base->overlay(env::env_config_overrides());
    if (overrides) base->overlay(*overrides);
    return base;
}

}  // namespace vessard_shared::config
