/*
 * Maps the three encode modes to their configuration names and debug names, and picks a trace's
 * mode. parse_video_codec decides by data type first. Only RGB_IMAGES consults the configured
 * text, and it does so by exact comparison. video_codec_from_name reuses video_codec_name, so the
 * two functions always agree on spelling.
 */
#include "vessard/src/pipeline/video_codec.hpp"

#include "vessard_shared/src/log.hpp"

namespace vessard::pipeline {

std::string_view video_codec_name(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::H264Lossless: return "h264_lossless";
        case VideoCodec::H264Medium: return "h264_medium";
        case VideoCodec::H264Fast: return "h264_fast";
    }
    // Fallback for a value outside the enumerators, such as a byte cast from 3; it reports the
    // medium name.
    return "h264_medium";
}

std::optional<VideoCodec> video_codec_from_name(std::string_view name) {
    for (VideoCodec codec : {VideoCodec::H264Lossless, VideoCodec::H264Medium, VideoCodec::H264Fast}) {
        // The comparison is exact and case-sensitive, so "H264_FAST" or " h264_fast" gives
        // nullopt.
        if (name == video_codec_name(codec)) return codec;
    }
    return std::nullopt;
}

bool is_video_data_type(std::string_view data_type) {
    return data_type == "RGB_IMAGES" || data_type == "DEPTH_IMAGES";
}

std::string_view video_codec_debug(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::H264Lossless: return "H264Lossless";
        case VideoCodec::H264Medium: return "H264Medium";
        case VideoCodec::H264Fast: return "H264Fast";
    }
    return "H264Medium";
}

VideoCodec parse_video_codec(std::string_view data_type, const std::optional<std::string>& configured) {
    // DEPTH_IMAGES, and any data type other than RGB_IMAGES, is lossless whatever the
    // configuration says.
    if (data_type != "RGB_IMAGES") return VideoCodec::H264Lossless;
    if (!configured) return VideoCodec::H264Medium;
    if (*configured == "h264_fast") return VideoCodec::H264Fast;
    if (*configured == "h264_medium") return VideoCodec::H264Medium;
    if (*configured == "h264_lossless") return VideoCodec::H264Lossless;
    // An unrecognised text such as "H264_FAST" logs this warning on every call, then falls back to
    // H264Medium.
    vessard_shared::log::warn("vessard::encoding::video_encoder",
                              "Ignoring unknown video codec; expected one of: h264_lossless, h264_medium, h264_fast",
                              {{"codec", *configured}});
    return VideoCodec::H264Medium;
}

}  // namespace vessard::pipeline
