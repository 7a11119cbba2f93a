// Which spelling of the pass-through frame-timing option the installed
// ffmpeg accepts. Log target: vessard_shared::ffmpeg.
#pragma once

#include <string_view>

namespace vessard_shared::ffmpeg {

// "-fps_mode" (ffmpeg 5.1 and later) or "-vsync", to be followed by
// "passthrough". The first call for a binary text (a path, or a name looked
// up on PATH) runs one blocking probe of that binary on a single 16x16 raw
// frame; the answer is cached for the life of the process, failures
// included. Every failure gives "-vsync". Never fails; thread-safe (probes
// run one at a time).
std::string_view passthrough_frame_sync_arg(std::string_view binary);

}  // namespace vessard_shared::ffmpeg
