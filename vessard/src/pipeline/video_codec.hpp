// The encode mode of a video trace and its choice from the configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vessard::pipeline {

enum class VideoCodec : std::uint8_t {
    H264Lossless = 0,  // "h264_lossless": lossy preview plus lossless output
    H264Medium = 1,    // "h264_medium": lossy only, preset medium
    H264Fast = 2,      // "h264_fast": lossy only, preset veryfast
};

// "h264_lossless", "h264_medium", "h264_fast".
std::string_view video_codec_name(VideoCodec codec);
// The codec of one of those names; none for any other text.
std::optional<VideoCodec> video_codec_from_name(std::string_view name);
// True for the data types written as video: "RGB_IMAGES" and "DEPTH_IMAGES"
// (exact bytes).
bool is_video_data_type(std::string_view data_type);
// "H264Lossless", "H264Medium", "H264Fast".
std::string_view video_codec_debug(VideoCodec codec);

// The encode mode of a trace of `data_type` under the configured
// `video_codec`. Only "RGB_IMAGES" (exact bytes) honours the setting; every
// other data type is lossless. Unset gives H264Medium; an unknown text gives
// H264Medium after the warning "Ignoring unknown video codec; expected one
// of: h264_lossless, h264_medium, h264_fast" (target
// vessard::encoding::video_encoder, field `codec`), logged on every call.
VideoCodec parse_video_codec(std::string_view data_type, const std::optional<std::string>& configured);

}  // namespace vessard::pipeline
