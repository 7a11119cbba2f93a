// vessard-producer: plays a scripted recording into a running vessard daemon
// over the shared-memory messaging layer, for tests and benchmarks.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/vessard-producer/producer_client.hpp"
#include "vessard_shared/src/paths.hpp"

namespace {

namespace ipc = vessard_shared::ipc;
using vessard::producer::ProducerClient;
using Clock = std::chrono::steady_clock;

// Shown as the CLI footer, this text is the only description of the script language that
// Player::run and dispatch parse, so a verb or option added there belongs here too.
constexpr const char* kScriptHelp = R"(Script: one command per line (or per -e); blank lines and lines starting
with '#' are skipped. ROBOT is a text, INSTANCE a signed integer; options are
KEY=VALUE words after the positional arguments. Every envelope is stamped with
the wall clock (nanoseconds since the epoch) when it is published.

  wait-daemon [TIMEOUT_MS]      wait for the daemon's subscriber (default 10000)
  start ROBOT INSTANCE [dataset=ID] [start=NS]
  stop ROBOT INSTANCE [stop=NS]
  cancel ROBOT INSTANCE
  data ROBOT INSTANCE TYPE [name=NAME] [count=N] [size=BYTES] [rate=HZ] [payload=JSON]
                                N Data envelopes (default 1) whose payload is a JSON
                                object of about BYTES bytes (default 64), at HZ per
                                second (default: as fast as possible)
  batch ROBOT INSTANCE TYPE [items=K] [name=NAME] [count=N] [size=BYTES] [rate=HZ]
                                N BatchedData envelopes of K items (default 4)
  video ROBOT INSTANCE TYPE [name=NAME] [chunks=N] [frames=F] [width=W] [height=H]
        [fps=R] [source=FILE] [rate=HZ]
                                N video chunks (default 1) of F frames (default 10,
                                320x240 at 10 fps): each is spooled as
                                <root>/.rgb_spool/ROBOT/INSTANCE/TYPE[/NAME]/chunk_<publish>_<chunk>.nut
                                (a copy of FILE, or made by ffmpeg's test source),
                                then announced with VideoChunkReady
  video-active ROBOT INSTANCE   VideoProducerActive with this process's pid
  flush ROBOT INSTANCE          SourceFlushed with this process's pid
  refresh-config                RefreshConfig
  sleep MS
  drain [TIMEOUT_MS]            wait until the daemon took everything sent (default 10000)
  query-state ROBOT INSTANCE    ask the recording state and print the reply
  health                        ask the daemon's health and print the reply
  version                       ask the daemon's version and print the reply

Output: one line per query reply, then "sent <kind>=<count> ..." with the
envelopes published per kind, "undelivered=<n>" (published while no daemon
listened) and "bytes=<n>" (encoded bytes published). Exit status 1 on the
first failing command (the summary is still printed).)";

// Uses system_clock rather than the steady Clock alias because envelope stamps are nanoseconds
// since the epoch; steady_clock serves only for pacing.
int64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Formats an optional text for the query-state reply line: a present value becomes Some("abc"), an
// absent one None.
std::string opt_text(const std::optional<std::string>& v) { return v ? "Some(\"" + *v + "\")" : "None"; }
template <typename T>
std::string opt_num(const std::optional<T>& v) {
    // Same shape for numbers through std::to_string, e.g. 42 becomes Some(42).
    return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

// One script line after its verb: positional words in order, and KEY=VALUE words keyed by KEY,
// where a repeated key keeps the last value because each assignment overwrites.
struct Command {
    std::vector<std::string> args;
    std::map<std::string, std::string> opts;

    // Defaults are passed as text so one stoull or stod call parses both a given value and the
    // default.
    std::string opt(const std::string& k, std::string def = "") const {
        auto it = opts.find(k);
        return it == opts.end() ? def : it->second;
    }
    // Tells an absent option from an empty one: name= yields an empty string, no name yields
    // nullopt.
    std::optional<std::string> maybe(const std::string& k) const {
        auto it = opts.find(k);
        return it == opts.end() ? std::nullopt : std::optional(it->second);
    }
};

// Runs script lines one at a time against a ProducerClient, keeping per-kind send counts,
// undelivered and byte totals, the query request counter and cached video templates for the final
// summary.
class Player {
public:
    // The client is held by reference, so it must outlive the Player; main builds the Player in an
    // inner block inside the client's scope.
    Player(ProducerClient& client, std::filesystem::path root, std::chrono::milliseconds query_timeout)
        : client_(client), recordings_root_(std::move(root)), query_timeout_(query_timeout) {}

    // Runs one script line; an error text ends the script.
    std::optional<std::string> run(const std::string& line) {
        Command c;
        std::istringstream in(line);
        std::string word;
        std::string verb;
        in >> verb;
        // Only the first word is checked for '#', and operator>> skips leading blanks, so "  #
        // note" is a comment while "start # x" is not.
        if (verb.empty() || verb[0] == '#') return std::nullopt;
        while (in >> word) {
            auto eq = word.find('=');
            // eq > 0 keeps a word such as "=x" positional; "a=b=c" gives key a and value b=c
            // because find stops at the first '='.
            if (eq != std::string::npos && eq > 0) c.opts[word.substr(0, eq)] = word.substr(eq + 1);
            else c.args.push_back(word);
        }
        // stoll, stoull and stod throw invalid_argument or out_of_range on bad numbers, and need()
        // throws its usage text; all of these become one error text here and end the script like
        // any other failure.
        try {
            return dispatch(verb, c);
        } catch (const std::exception& e) {
            return "bad arguments for '" + verb + "': " + e.what();
        }
    }

    // Every listed kind is printed, with 0 for kinds never sent, so summaries keep the same
    // columns from run to run; a kind counted in sent_ under any other name is not printed.
    void summary(std::ostream& out) const {
        out << "sent";
        for (const auto* kind : {"start_recording", "stop_recording", "cancel_recording", "data", "batched_data",
                                 "video_chunk_ready", "refresh_config", "source_flushed", "video_producer_active"}) {
            auto it = sent_.find(kind);
            out << ' ' << kind << '=' << (it == sent_.end() ? 0 : it->second);
        }
        out << " undelivered=" << undelivered_ << " bytes=" << bytes_ << '\n';
    }

private:
    // Throws instead of returning so the usage text travels through run's catch as a "bad
    // arguments" error.
    void need(const Command& c, size_t n, const char* usage) {
        if (c.args.size() < n) throw std::invalid_argument(std::string("usage: ") + usage);
    }

    // The envelope is encoded here only to reject it early and to measure its size; the client
    // publishes the envelope object itself, and the counters change only after that publish
    // succeeds.
    std::optional<std::string> publish(const ipc::Envelope& e) {
        auto bytes = ipc::Envelope::encode(e);
        if (!bytes) return bytes.error().display();
        auto r = client_.publish(e);
        if (!r) return "publishing " + std::string(e.kind()) + " failed: " + r.error();
        ++sent_[std::string(e.kind())];
        // A result of zero is counted as undelivered, which the help describes as published while
        // no daemon listened.
        if (*r == 0) ++undelivered_;
        bytes_ += bytes->size();
        return std::nullopt;
    }

    // Paces a loop of `count` steps at `rate` per second (0: no pacing).
    template <typename Step>
    std::optional<std::string> paced(uint64_t count, double rate, Step step) {
        // Each step i is due at start + i/rate from one fixed start, so time spent publishing does
        // not add up as drift: rate=4 puts steps 0, 1, 2 at 0, 0.25 and 0.5 s, and a late step
        // makes sleep_until return at once so later steps catch up.
        auto start = Clock::now();
        for (uint64_t i = 0; i < count; ++i) {
            if (rate > 0) std::this_thread::sleep_until(start + std::chrono::duration<double>(static_cast<double>(i) / rate));
            // The first failing step stops the loop; steps already published stay counted.
            if (auto err = step(i)) return err;
        }
        return std::nullopt;
    }

    // {"seq":<seq>,"pad":"xx...x"}, padded to `size` bytes where it can be.
    static ipc::Bytes json_payload(uint64_t seq, size_t size) {
        const std::string head = "{\"seq\":" + std::to_string(seq) + ",\"pad\":\"";
        constexpr std::string_view tail = "\"}";
        // For seq 7 the head {"seq":7,"pad":" is 16 bytes and the tail 2, so size 64 gives 46 pad
        // bytes and a 64-byte payload; when head and tail already reach size, no pad is added and
        // the payload can exceed size.
        const size_t pad = head.size() + tail.size() < size ? size - head.size() - tail.size() : 0;
        ipc::Bytes out;
        out.reserve(head.size() + pad + tail.size());
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), pad, static_cast<uint8_t>('x'));
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    }

    std::optional<std::string> dispatch(const std::string& verb, const Command& c) {
        if (verb == "wait-daemon") {
            // Default 10000 ms; a non-numeric argument throws from stoll and ends the script.
            auto ms = c.args.empty() ? 10000 : std::stoll(c.args[0]);
            if (!client_.wait_for_daemon(std::chrono::milliseconds(ms))) return "no daemon appeared within " + std::to_string(ms) + " ms";
            return std::nullopt;
        }
        if (verb == "drain") {
            auto ms = c.args.empty() ? 10000 : std::stoll(c.args[0]);
            // The same flush that main runs at exit, available mid-script with its own timeout.
            if (!client_.flush(std::chrono::milliseconds(ms))) return "the daemon did not take everything within " + std::to_string(ms) + " ms";
            return std::nullopt;
        }
        if (verb == "sleep") {
            need(c, 1, "sleep MS");
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(c.args[0])));
            return std::nullopt;
        }
        // These verbs take no robot, so they are handled before the ROBOT INSTANCE check below.
        if (verb == "refresh-config") return publish(ipc::RefreshConfig{});
        if (verb == "health") {
            // Pre-increment makes the first request id 1; health and version share the counter, so
            // ids rise across both kinds of query.
            auto r = client_.health(++request_id_, query_timeout_);
            if (!r) return "health query failed: " + r.error();
            // std::endl flushes stdout so a reply is written before any later error on stderr.
            std::cout << "health pid=" << r->pid << " request_id=" << r->request_id << std::endl;
            return std::nullopt;
        }
        if (verb == "version") {
            auto r = client_.version(++request_id_, query_timeout_);
            if (!r) return "version query failed: " + r.error();
            std::cout << "version request_id=" << r->request_id << " version=" << r->version << std::endl;
            return std::nullopt;
        }
        // Every remaining verb needs ROBOT and INSTANCE, so an unknown verb with fewer than two
        // arguments gets this usage error rather than "unknown command".
        need(c, 2, (verb + " ROBOT INSTANCE ...").c_str());
        const std::string& robot = c.args[0];
        int64_t instance = std::stoll(c.args[1]);
        auto pid = static_cast<uint32_t>(::getpid());
        if (verb == "start") {
            auto now = wall_ns();
            // now is read once; start= replaces only the recording start, which otherwise equals
            // the envelope stamp.
            int64_t start = c.maybe("start") ? std::stoll(*c.maybe("start")) : now;
            return publish(ipc::StartRecording{robot, instance, std::nullopt, c.maybe("dataset"), std::nullopt, now, start});
        }
        if (verb == "stop") {
            auto now = wall_ns();
            int64_t stop = c.maybe("stop") ? std::stoll(*c.maybe("stop")) : now;
            return publish(ipc::StopRecording{robot, instance, now, stop});
        }
        if (verb == "cancel") return publish(ipc::CancelRecording{robot, instance, wall_ns()});
        if (verb == "video-active") return publish(ipc::VideoProducerActive{robot, instance, wall_ns(), pid});
        if (verb == "flush") return publish(ipc::SourceFlushed{robot, instance, wall_ns(), pid});
        // Unlike health and version, this query takes no request id from the counter.
        if (verb == "query-state") {
            auto r = client_.recording_state(robot, instance, query_timeout_);
            if (!r) return "recording-state query failed: " + r.error();
            std::cout << "recording_state robot_id=" << robot << " robot_instance=" << instance;
            // An empty reply prints " empty"; otherwise all three fields of the record are
            // printed, each as Some(...) or None.
            if (r->is_empty()) std::cout << " empty";
            else
                std::cout << " recording_index=" << opt_num(r->record->recording_index)
                          << " recording_id=" << opt_text(r->record->recording_id)
                          << " start_timestamp_ns=" << opt_num(r->record->start_timestamp_ns);
            std::cout << std::endl;
            return std::nullopt;
        }
        // data, batch and video also need TYPE; count, rate and size are parsed here for all
        // three, so a malformed size= ends even a video line.
        need(c, 3, (verb + " ROBOT INSTANCE TYPE ...").c_str());
        const std::string& type = c.args[2];
        auto name = c.maybe("name");
        uint64_t count = std::stoull(c.opt("count", "1"));
        double rate = std::stod(c.opt("rate", "0"));
        size_t size = std::stoull(c.opt("size", "64"));
        if (verb == "data") {
            auto fixed = c.maybe("payload");
            return paced(count, rate, [&](uint64_t i) {
                auto now = wall_ns();
                // A payload= value is sent byte for byte, and because script words split on
                // whitespace it cannot contain spaces; otherwise the generated payload's seq is
                // the step index, starting at 0.
                ipc::Bytes payload = fixed ? ipc::Bytes(fixed->begin(), fixed->end()) : json_payload(i, size);
                // One wall-clock reading fills both nanosecond stamps and the seconds value, e.g.
                // 1500000000 ns becomes 1.5 s.
                return publish(ipc::Data{robot, instance, type, name, now, now, static_cast<double>(now) / 1e9, std::move(payload)});
            });
        }
        if (verb == "batch") {
            uint64_t items = std::stoull(c.opt("items", "4"));
            return paced(count, rate, [&](uint64_t i) {
                auto now = wall_ns();
                ipc::BatchedData b{robot, instance, type, now, now, static_cast<double>(now) / 1e9, {}};
                // Seq numbers continue across envelopes: envelope i item k gets i*items+k, so
                // items=4 gives envelope 1 the seqs 4 to 7; items=0 publishes empty batches.
                for (uint64_t k = 0; k < items; ++k) b.items.push_back({name, json_payload(i * items + k, size)});
                return publish(b);
            });
        }
        // Chunk count for video comes from chunks= inside video(), not from count=.
        if (verb == "video") return video(robot, instance, type, name, c, count, rate);
        return "unknown command '" + verb + "'";
    }

    std::optional<std::string> video(const std::string& robot, int64_t instance, const std::string& type,
                                     const std::optional<std::string>& name, const Command& c, uint64_t, double rate) {
        uint64_t chunks = std::stoull(c.opt("chunks", "1"));
        uint32_t frames = static_cast<uint32_t>(std::stoul(c.opt("frames", "10")));
        uint32_t width = static_cast<uint32_t>(std::stoul(c.opt("width", "320")));
        uint32_t height = static_cast<uint32_t>(std::stoul(c.opt("height", "240")));
        double fps = std::stod(c.opt("fps", "10"));
        // Checked before any template or directory is made, since frame offsets below divide by
        // fps.
        if (frames == 0 || fps <= 0) return std::string("video needs frames >= 1 and fps > 0");
        auto source = c.maybe("source");
        std::filesystem::path tmpl;
        // A source file is copied as given; the announced width, height and frame count still come
        // from the options.
        if (source) {
            tmpl = *source;
        } else {
            auto made = make_template(width, height, frames, fps);
            if (!made) return made.error();
            tmpl = *made;
        }
        // Matches the spool layout in the help text; with no name= the chunks go straight into the
        // TYPE directory.
        auto dir = recordings_root_ / ".rgb_spool" / robot / std::to_string(instance) / type;
        if (name) dir /= *name;
        std::error_code ec;
        // create_directories reports no error when the directory already exists, so repeated video
        // lines reuse it.
        std::filesystem::create_directories(dir, ec);
        if (ec) return "cannot create spool directory " + dir.string() + ": " + ec.message();
        return paced(chunks, rate, [&](uint64_t) -> std::optional<std::string> {
            int64_t chunk_ts = wall_ns();
            int64_t publish_ts = chunk_ts;
            // Publish and chunk stamps are the same reading, so the file name carries the same
            // number twice.
            auto file = dir / ("chunk_" + std::to_string(publish_ts) + "_" + std::to_string(chunk_ts) + ".nut");
            // Written under a private name and renamed, so the daemon never sees half a chunk.
            auto part = dir / ("." + file.filename().string() + ".part");
            // overwrite_existing lets a leftover part file with the same name be replaced instead
            // of failing the copy.
            std::filesystem::copy_file(tmpl, part, std::filesystem::copy_options::overwrite_existing, ec);
            if (!ec) std::filesystem::rename(part, file, ec);
            if (ec) return "cannot spool chunk " + file.string() + ": " + ec.message();
            ipc::VideoChunkReady v;
            v.robot_id = robot;
            v.robot_instance = instance;
            v.data_type = type;
            v.data_type_name = name;
            v.publish_timestamp_ns = publish_ts;
            v.chunk_timestamp_ns = chunk_ts;
            v.producer_pid = static_cast<uint32_t>(::getpid());
            v.width = width;
            v.height = height;
            v.chunk_bytes = std::filesystem::file_size(file, ec);
            v.frame_count = frames;
            for (uint32_t f = 0; f < frames; ++f) {
                // With fps=10, frame 3 sits 0.3 s after chunk_ts: 300000000 ns, chunk_ts/1e9 + 0.3
                // s, and 300000 us.
                double offset_s = f / fps;
                v.frame_timestamps_ns.push_back(chunk_ts + static_cast<int64_t>(offset_s * 1e9));
                v.frame_timestamps.push_back(static_cast<double>(chunk_ts) / 1e9 + offset_s);
                v.frame_publish_offsets_us.push_back(static_cast<uint32_t>(offset_s * 1e6));
            }
            v.pixel_format = 0;
            return publish(v);
        });
    }

    // A NUT chunk from ffmpeg's test source, made once per shape.
    std::expected<std::filesystem::path, std::string> make_template(uint32_t w, uint32_t h, uint32_t frames, double fps) {
        // std::to_string on a double prints six decimals, so fps=10 and fps=10.0 both map to the
        // key 320x240_10_10.000000 and share one template.
        std::string key = std::to_string(w) + "x" + std::to_string(h) + "_" + std::to_string(frames) + "_" + std::to_string(fps);
        if (auto it = templates_.find(key); it != templates_.end()) return it->second;
        // mkdtemp rewrites the XXXXXX in place, so dir_tmpl then holds the created directory's
        // name, which is what gets recorded for removal.
        char dir_tmpl[] = "/tmp/vessard-producer-XXXXXX";
        if (::mkdtemp(dir_tmpl) == nullptr) return std::unexpected(std::string("cannot create a temporary directory"));
        std::filesystem::path out = std::filesystem::path(dir_tmpl) / "template.nut";
        // Raw rgb24 frames from the lavfi testsrc2 source in a NUT container; the output path is
        // single-quoted inside the shell command.
        std::string cmd = "ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                          std::to_string(h) + ":rate=" + std::to_string(fps) + " -frames:v " + std::to_string(frames) +
                          " -pix_fmt rgb24 -c:v rawvideo -f nut -y '" + out.string() + "'";
        // A nonzero exit status from the shell is reported with the full command line.
        if (std::system(cmd.c_str()) != 0) return std::unexpected("ffmpeg could not make a test chunk (" + cmd + ")");
        // Only directories whose template was made get registered for cleanup.
        temp_dirs_.push_back(dir_tmpl);
        templates_[key] = out;
        return out;
    }

public:
    // The error_code overload keeps the destructor from throwing; chunks already spooled under the
    // recordings root are left in place.
    ~Player() {
        std::error_code ec;
        for (const auto& d : temp_dirs_) std::filesystem::remove_all(d, ec);
    }

private:
    ProducerClient& client_;
    std::filesystem::path recordings_root_;
    std::chrono::milliseconds query_timeout_;
    // Envelopes published per kind() text, read by summary.
    std::map<std::string, uint64_t> sent_;
    uint64_t undelivered_ = 0;
    // Sum of encoded envelope sizes, not spooled video file sizes.
    uint64_t bytes_ = 0;
    uint64_t request_id_ = 0;
    // Keyed by width, height, frame count and fps, so each shape runs ffmpeg once per process.
    std::map<std::string, std::filesystem::path> templates_;
    std::vector<std::string> temp_dirs_;
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Plays a scripted recording into a running vessard daemon over the shared-memory messaging layer."};
    app.footer(kScriptHelp);
    std::string script_path;
    std::vector<std::string> lines;
    std::string node_name;
    std::string root_opt;
    int64_t query_timeout_ms = 2000;
    // Passed to the client as the largest encoded envelope, 1 MiB by default.
    uint64_t max_envelope = 1 << 20;
    int64_t drain_ms = 10000;
    app.add_option("-s,--script", script_path, "script file to play ('-' reads standard input)");
    app.add_option("-e,--exec", lines, "a script command; may be repeated, runs after --script");
    app.add_option("--node", node_name, "messaging node name (default vessard-producer-<pid>)");
    app.add_option("--recordings-root", root_opt,
                   "recordings root for the video spool (default: the daemon's, from KORVALITH_DAEMON_RECORDINGS_ROOT "
                   "or the database path)");
    app.add_option("--query-timeout", query_timeout_ms, "milliseconds to wait for a query's reply (default 2000)");
    app.add_option("--max-envelope", max_envelope, "largest encoded envelope in bytes (default 1048576)");
    app.add_option("--drain-timeout", drain_ms,
                   "milliseconds to wait at exit for the daemon to take what was sent (default 10000)");
    // Returns from main on a parse error or after printing --help.
    CLI11_PARSE(app, argc, argv);

    std::vector<std::string> script;
    // Script file lines come first, then every -e command in order, as the help states.
    if (!script_path.empty()) {
        std::ifstream file;
        std::istream* in = &std::cin;
        if (script_path != "-") {
            file.open(script_path);
            if (!file) {
                std::cerr << "cannot read script " << script_path << "\n";
                // Exit status 2 sets an unreadable script apart from status 1 for a failing
                // command.
                return 2;
            }
            in = &file;
        }
        for (std::string line; std::getline(*in, line);) script.push_back(line);
    }
    script.insert(script.end(), lines.begin(), lines.end());

    std::filesystem::path root = root_opt;
    if (root.empty()) {
        // If no root is found, root stays empty and the video spool path becomes a relative
        // .rgb_spool under the working directory.
        auto r = vessard_shared::paths::recordings_root();
        if (r) root = *r;
    }

    vessard::producer::ProducerOptions opts;
    opts.node_name = node_name;
    opts.max_envelope_len = max_envelope;
    // A negative drain timeout is clamped to 0 for the client's drain-on-drop setting.
    opts.drain_on_drop_ms = static_cast<uint64_t>(drain_ms < 0 ? 0 : drain_ms);
    auto client = ProducerClient::open(opts);
    if (!client) {
        std::cerr << "error: " << client.error() << "\n";
        return 1;
    }
    int status = 0;
    {
        // The inner block destroys the Player, removing its template directories, before main
        // returns while the client is still alive.
        Player player(*client, root, std::chrono::milliseconds(query_timeout_ms));
        for (size_t i = 0; i < script.size(); ++i) {
            if (auto err = player.run(script[i])) {
                // Line numbers count from 1 across the script file and then the -e commands as one
                // sequence.
                std::cerr << "error: line " << i + 1 << ": " << *err << "\n";
                status = 1;
                break;
            }
        }
        // The final drain runs only when every command succeeded.
        if (status == 0 && !client->flush(std::chrono::milliseconds(drain_ms))) {
            std::cerr << "error: the daemon did not take everything within " << drain_ms << " ms\n";
            status = 1;
        }
        // Printed whether or not a command failed, so partial runs still report what was
        // published.
        player.summary(std::cout);
    }
    return status;
}
