// tidepool: a small shared-memory messaging layer with named nodes,
// zero-copy publish-subscribe and request-response services, and a sweep of
// the artefacts of dead nodes. Linux only (POSIX shared memory, flock).
#pragma once

#include "messaging/src/config.hpp"
#include "messaging/src/error.hpp"
#include "messaging/src/names.hpp"
#include "messaging/src/node.hpp"
#include "messaging/src/own_files.hpp"
#include "messaging/src/pubsub.hpp"
#include "messaging/src/request_response.hpp"
#include "messaging/src/settings.hpp"
#include "messaging/src/sweep.hpp"
