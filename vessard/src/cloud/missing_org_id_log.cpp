/*
 * Keeps one flag under a mutex saying whether the org id was last reported missing; the flag sets
 * the level of each missing report and whether a present report logs at all.
 */
#include "vessard/src/cloud/missing_org_id_log.hpp"

namespace vessard::cloud {

namespace log = vessard_shared::log;

void MissingOrgIdLog::missing(std::string_view target, std::string_view message,
                              std::initializer_list<log::Field> fields) {
    bool first = false;
    {
        std::lock_guard lock(mu_);
        first = !missing_;
        missing_ = true;
    }
    // The log call runs after the lock is released, so the mutex guards only the flag.
    log::log(first ? log::Level::Warn : log::Level::Debug, target, message, fields);
}

bool MissingOrgIdLog::present(std::string_view target, std::string_view message, std::string_view org_id) {
    {
        std::lock_guard lock(mu_);
        if (!missing_) return false;
        missing_ = false;
    }
    log::info(target, message, {{"org_id", org_id}});
    return true;
}

}  // namespace vessard::cloud
