// How a cloud task tells of a missing org id. Until `config.json` names an
// organisation nothing can be sent, and a task that looks on every pass
// would say so on every pass: this says it once as a WARN when the org id
// goes missing, at DEBUG while it stays missing, and once at INFO when it is
// there again. One per task (or per notifier); safe for concurrent use.
//
//   MissingOrgIdLog missing_org_id;
//   if (!org_id) {
//       missing_org_id.missing(kTarget, "no current org_id configured yet; ...", {{"recording_index", i}});
//       return;
//   }
//   missing_org_id.present(kTarget, "current org_id configured; registering traces", *org_id);
#pragma once

#include "vessard_shared/src/log.hpp"

#include <initializer_list>
#include <mutex>
#include <string_view>

namespace vessard::cloud {

class MissingOrgIdLog {
public:
    // The org id is missing now: `message` at WARN the first time since it
    // was last present (or since the start), at DEBUG after that.
    void missing(std::string_view target, std::string_view message,
                 std::initializer_list<vessard_shared::log::Field> fields = {});
    // The org id is present: `message` at INFO (with `org_id`) when it was
    // missing before; true then.
    bool present(std::string_view target, std::string_view message, std::string_view org_id);

private:
    std::mutex mu_;
    bool missing_ = false;
};

}  // namespace vessard::cloud
