// Helpers of the encoding tests: temporary directories, NUT chunk fixtures
// made with the real ffmpeg, ffprobe readings and fake ffmpeg scripts.
#pragma once

#include "tests/support/child.hpp"
#include "tests/support/env.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace enc_test {

namespace fs = std::filesystem;

using testkit::PathPrefix;
using testkit::read_file;
using testkit::shell_capture;
using testkit::TempDir;
using testkit::write_script;

inline std::string quote(const fs::path& p) {
    std::string s = "'";
    for (char c : p.string()) {
        if (c == '\'') {
            s += "'\\''";
        } else {
            s.push_back(c);
        }
    }
    return s + "'";
}

// A raw-video NUT chunk of `frames` test-pattern frames (rgb24), generated
// once per size and frame count and copied for every use.
inline fs::path nut_fixture(int frames, int width = 64, int height = 48) {
    static std::mutex mutex;
    static std::map<std::tuple<int, int, int>, fs::path> made;
    static const TempDir fixtures;  // removed when the test binary exits
    const fs::path& dir = fixtures.path();
    std::lock_guard lock(mutex);
    auto key = std::make_tuple(frames, width, height);
    if (auto it = made.find(key); it != made.end()) return it->second;
    fs::path out = dir / ("fixture_" + std::to_string(frames) + "_" + std::to_string(width) + "x" +
                          std::to_string(height) + ".nut");
    std::string cmd =
        "/usr/bin/ffmpeg -y -hide_banner -loglevel error -f lavfi -i testsrc=size=" + std::to_string(width) + "x" +
        std::to_string(height) + ":rate=30 -frames:v " + std::to_string(frames) +
        " -c:v rawvideo -pix_fmt rgb24 -f nut " + quote(out) + " 2>&1";
    std::string err = shell_capture(cmd);
    if (!fs::exists(out) || fs::file_size(out) == 0) throw std::runtime_error("fixture generation failed: " + err);
    made.emplace(key, out);
    return out;
}

// A copy of the fixture at `dest` (the encoder moves and deletes its chunks).
inline fs::path make_chunk(const fs::path& dest, int frames, int width = 64, int height = 48) {
    fs::create_directories(dest.parent_path());
    fs::copy_file(nut_fixture(frames, width, height), dest, fs::copy_options::overwrite_existing);
    return dest;
}

// Frame timestamps in seconds: `frames` frames at 30 fps from `start`.
inline std::vector<double> timestamps(double start, int frames) {
    std::vector<double> ts;
    for (int i = 0; i < frames; ++i) ts.push_back(start + i / 30.0);
    return ts;
}

struct Probe {
    long frames = -1;
    int width = 0;
    int height = 0;
    double duration = -1;
    std::string codec;
    std::string pix_fmt;
};

// Counts the frames of the first video stream by decoding it.
inline Probe ffprobe(const fs::path& file) {
    std::string out = shell_capture(
        "/usr/bin/ffprobe -v error -count_frames -select_streams v:0 "
        "-show_entries stream=nb_read_frames,width,height,codec_name,pix_fmt -show_entries format=duration "
        "-of json " +
        quote(file));
    Probe p;
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded()) return p;
    if (j.contains("streams") && !j["streams"].empty()) {
        const auto& s = j["streams"][0];
        if (s.contains("nb_read_frames")) p.frames = std::stol(s["nb_read_frames"].get<std::string>());
        p.width = s.value("width", 0);
        p.height = s.value("height", 0);
        p.codec = s.value("codec_name", "");
        p.pix_fmt = s.value("pix_fmt", "");
    }
    if (j.contains("format") && j["format"].contains("duration")) {
        p.duration = std::stod(j["format"]["duration"].get<std::string>());
    }
    return p;
}

// Lines of a fake ffmpeg that answer the frame-timing probe at once (its
// output is discarded to "-f null -").
inline const char* kAnswerProbe = "case \"$*\" in *'-f null -') exit 0;; esac\n";

// Polls `cond` every few milliseconds for at most `limit`.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

}  // namespace enc_test
