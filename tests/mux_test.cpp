// quibrel-mux end to end, on ORIGINALs made by ffmpeg (MPEG-2 with AC-3 in
// private stream 1, MPEG-2 with MP2, a VCD, and an audio format ffmpeg does
// not know) and NEWVIDEOs re-encoded from them. The answer keys are
// ffmpeg's own frame hashes of the pictures, ffprobe, a byte comparison of
// every kept packet, and a decoder buffer model of this file's own: the
// video buffer never overflows, every picture has arrived by its decoding
// time, and no kept packet comes later than in ORIGINAL beyond one pack.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "support/program_stream_model.hpp"
#include "support/programs.hpp"
#include "support/tool_runner.hpp"

namespace quibrel::testing {
namespace {

// The value of `key` in quibrel-info's JSON (of its only row).
std::string json_value(const std::string& json, const std::string& key) {
    const std::size_t k = json.find("\"" + key + "\": ");
    if (k == std::string::npos) return "";
    const std::size_t v = k + key.size() + 4;
    return json.substr(v, json.find_first_of(",}", v) - v);
}

bool ffmpeg(const std::string& args) {
    return std::system(("ffmpeg -loglevel error -y " + args + " </dev/null").c_str()) == 0;
}

// The ORIGINALs and NEWVIDEOs, made once.
struct fixtures {
    fs::path dir;
    bool ok = false;
};
const fixtures& made() {
    static temp_dir keep;
    static const fixtures f = [] {
        fixtures x;
        x.dir = keep.path();
        const std::string d = x.dir.string() + "/";
        const std::string src = "-f lavfi -i testsrc2=size=352x240:rate=30000/1001 ";
        const std::string sine = "-f lavfi -i sine=frequency=440:sample_rate=48000 ";
        const std::string video = "-c:v mpeg2video -b:v 1500k -maxrate 1500k -bufsize 1835k ";
        x.ok = ffmpeg(src + sine + "-t 12 " + video +
                      "-c:a ac3 -b:a 192k -f vob -muxrate 10080k '" + d + "ac3.vob'") &&
               ffmpeg(src + sine + "-t 12 " + video +
                      "-c:a mp2 -b:a 192k -f vob -muxrate 10080k '" + d + "mp2.vob'") &&
               ffmpeg(src +
                      "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 12 -target ntsc-vcd '" +
                      d + "vcd.mpg'") &&
               // The pictures again with a mark, at the same bitrate and lower,
               // as elementary and program streams.
               ffmpeg("-i '" + d + "ac3.vob' -an -vf hflip " + video + "-f mpeg2video '" + d +
                      "same.m2v'") &&
               ffmpeg("-i '" + d +
                      "ac3.vob' -an -vf hflip -c:v mpeg2video -b:v 900k -maxrate 900k "
                      "-bufsize 1835k -f mpeg2video '" +
                      d + "low.m2v'") &&
               ffmpeg("-i '" + d +
                      "ac3.vob' -an -vf hflip -c:v mpeg2video -b:v 900k -maxrate 900k "
                      "-bufsize 1835k -f vob '" +
                      d + "low.vob'") &&
               ffmpeg("-i '" + d +
                      "vcd.mpg' -an -vf hflip -c:v mpeg1video -b:v 1000k -maxrate 1150k "
                      "-bufsize 327680 -f mpeg1video '" +
                      d + "vcd.m1v'") &&
               // Small pictures, two or three starting in one packet.
               ffmpeg("-i '" + d +
                      "vcd.mpg' -an -vf hflip -c:v mpeg1video -b:v 150k -maxrate 1150k "
                      "-bufsize 327680 -g 18 -bf 2 -f mpeg1video '" +
                      d + "tiny.m1v'") &&
               // An MPEG-1 system stream of packs of many sizes.
               ffmpeg(
                   "-f lavfi -i testsrc2=size=352x240:rate=25 -f lavfi -i "
                   "sine=frequency=440:sample_rate=44100 -t 6 -c:v mpeg1video -b:v 1000k "
                   "-c:a mp2 -b:a 128k -f mpeg '" +
                   d + "system.mpg'") &&
               ffmpeg("-i '" + d +
                      "system.mpg' -an -vf hflip -c:v mpeg1video -b:v 800k -maxrate 1150k "
                      "-bufsize 278528 -g 15 -bf 2 -f mpeg1video '" +
                      d + "system.m1v'");
        if (!x.ok) return x;
        // The AC-3 original with its private stream 1 payloads replaced by an
        // audio format that ffmpeg doesn't know (the sub-stream id too).
        std::string s = read_file(x.dir / "ac3.vob");
        stream parsed = parse(s);
        std::uint32_t seed = 7;
        for (const auto& p : parsed.packs) {
            std::size_t at = p.offset + p.header + p.system_header.size();
            for (const auto& k : p.packets) {
                if (k.id == 0xBD) {
                    const pes h = parse_pes(k.bytes);
                    const std::size_t from = at + k.bytes.size() - h.payload.size();
                    for (std::size_t i = from; i < at + k.bytes.size(); ++i) {
                        seed = seed * 1103515245 + 12345;
                        s[i] = static_cast<char>(seed >> 16);
                    }
                    s[from] = static_cast<char>(0xA9);  // no sub-stream ffmpeg knows
                }
                at += k.bytes.size();
            }
        }
        write_file(x.dir / "unknown.vob", s);
        return x;
    }();
    return f;
}

class Mux : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have("ffmpeg") || !have("ffprobe")) GTEST_SKIP() << "no ffmpeg";
        ASSERT_TRUE(made().ok);
        for (const auto& e : fs::directory_iterator(made().dir))
            fs::copy(e.path(), dir / e.path().filename());
    }
    temp_dir dir;
    fs::path at(const std::string& name) const { return dir / name; }
    tool_result mux(const std::vector<std::string>& args) {
        return run_program(mux_program(), dir.path(), args, 120);
    }
};

// Every ORIGINAL with every NEWVIDEO of its kind: OUT keeps the frame and
// the sound, and holds the new pictures, on time.
TEST_F(Mux, KeepsTheSoundAndTheFrameAndTakesTheNewPictures) {
    const struct {
        const char* original;
        const char* newvideo;
    } cases[] = {
        {"ac3.vob", "same.m2v"}, {"ac3.vob", "low.m2v"},     {"ac3.vob", "low.vob"},
        {"mp2.vob", "same.m2v"}, {"unknown.vob", "low.m2v"}, {"unknown.vob", "same.m2v"},
        {"vcd.mpg", "vcd.m1v"},  {"vcd.mpg", "tiny.m1v"},    {"system.mpg", "system.m1v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.original) + " + " + c.newvideo);
        fs::remove(at("out.pss"));
        tool_result r = mux({c.original, c.newvideo, "-o", "out.pss"});
        ASSERT_EQ(r.status, 0) << r.errors;
        EXPECT_EQ(r.errors, "");
        EXPECT_NE(r.output.find("largest lateness of a kept packet"), std::string::npos);
        const std::string original = read_file(at(c.original));
        const std::string out = read_file(at("out.pss"));
        const stream o = parse(original), n = parse(out);
        ASSERT_FALSE(n.packs.empty());
        EXPECT_TRUE(n.end_code);
        // The frame: pack kind and mux rate; the most common pack size for
        // every pack with video, and each pack without video copied whole,
        // at its own size and with its system header. The system headers:
        // ORIGINAL's first, then those of the packs copied whole.
        std::map<std::size_t, int> sizes;
        for (const auto& p : o.packs) ++sizes[p.bytes.size()];
        const std::size_t pack_size =
            std::max_element(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) {
                return a.second < b.second;
            })->first;
        auto has_video = [](const pack& p) {
            return std::any_of(p.packets.begin(), p.packets.end(),
                               [](const packet& k) { return is_video(k.id); });
        };
        std::vector<std::string> whole, old_headers, new_headers;
        for (std::size_t k = 0; k < o.packs.size(); ++k) {
            if (!has_video(o.packs[k])) whole.push_back(o.packs[k].bytes.substr(o.packs[k].header));
            if (!o.packs[k].system_header.empty() && (k == 0 || !has_video(o.packs[k])))
                old_headers.push_back(o.packs[k].system_header);
        }
        std::sort(whole.begin(), whole.end());
        for (std::size_t k = 0; k < n.packs.size(); ++k) {
            const pack& p = n.packs[k];
            if (has_video(p) || p.bytes.size() == pack_size) {
                EXPECT_EQ(p.bytes.size(), pack_size) << "pack " << k;
            } else {
                EXPECT_TRUE(
                    std::binary_search(whole.begin(), whole.end(), p.bytes.substr(p.header)))
                    << "pack " << k << " is neither of the common size nor a copy";
            }
            EXPECT_EQ(p.mpeg2, o.packs[0].mpeg2);
            EXPECT_EQ(p.mux_rate, o.packs[0].mux_rate);
            if (!p.system_header.empty()) new_headers.push_back(p.system_header);
        }
        EXPECT_EQ(new_headers, old_headers);
        EXPECT_EQ(n.packs[0].system_header, o.packs[0].system_header);
        // The sound: every kept packet byte for byte, in order, and never
        // later than in ORIGINAL beyond one pack's transfer time.
        ASSERT_EQ(kept_packets(n), kept_packets(o));
        const double rate = o.packs[0].mux_rate * 50.0;
        const std::uint64_t one_pack =
            static_cast<std::uint64_t>(std::ceil(pack_size * 27e6 / rate)) + 300;
        const auto old_times = kept_times(o), new_times = kept_times(n);
        for (std::size_t k = 0; k < old_times.size(); ++k)
            ASSERT_LT(new_times[k], old_times[k] + one_pack) << "kept packet " << k;
        // The pictures: ffmpeg decodes OUT's as NEWVIDEO's, and finds
        // nothing wrong that it did not find in ORIGINAL.
        EXPECT_EQ(frame_hashes(at("out.pss")), frame_hashes(at(c.newvideo)));
        const std::string before = probe_errors(at(c.original));
        std::istringstream after(probe_errors(at("out.pss")));
        for (std::string line; std::getline(after, line);)
            EXPECT_NE(before.find(line.substr(line.find(']') + 1)), std::string::npos) << line;
        // The decoder's buffer, with the size ORIGINAL gives.
        std::optional<std::uint32_t> buffer;
        for (const auto& p : o.packs)
            for (const auto& k : p.packets)
                if (!buffer && is_video(k.id)) buffer = parse_pes(k.bytes).buffer;
        if (!buffer) {
            const std::string& h = o.packs[0].system_header;
            for (std::size_t k = 12; k + 3 <= h.size(); k += 3)
                if (static_cast<u8>(h[k]) == 0xE0 || static_cast<u8>(h[k]) == 0xB9) {
                    const unsigned v = static_cast<u8>(h[k + 1]) << 8 | static_cast<u8>(h[k + 2]);
                    buffer = (v & 0x1FFF) * ((v & 0x2000) ? 1024 : 128);
                }
        }
        ASSERT_TRUE(buffer);
        EXPECT_EQ(check_buffer_model(n, *buffer, rate), "");
        // The picture shown last carries its own stamp: ffprobe reads OUT as
        // long as ORIGINAL, give or take its pictures (within half a frame).
        const std::string new_es = video_of(n), old_es = video_of(o);
        const double frame = static_cast<double>(frame_ticks(new_es)) / 27e6;
        const double want =
            video_duration(at(c.original)) +
            (static_cast<double>(pictures_in(new_es)) - static_cast<double>(pictures_in(old_es))) *
                frame;
        EXPECT_NEAR(video_duration(at("out.pss")), want, frame / 2);
    }
}

// Patches the first picture of a video elementary stream: its coding type,
// or its picture structure (a field picture), as `patch` says.
std::string patch_first_picture(std::string es, bool field) {
    for (std::size_t i = 0; i + 4 <= es.size(); ++i) {
        if (!code_at(es, i, 0x00)) continue;
        if (!field) {
            es[i + 5] = static_cast<char>((static_cast<u8>(es[i + 5]) & 0xC7) | (3 << 3));  // a B
            return es;
        }
        for (std::size_t j = i + 4; j + 8 <= es.size(); ++j)
            if (code_at(es, j, 0xB5) && (static_cast<u8>(es[j + 4]) >> 4) == 8) {
                es[j + 6] =
                    static_cast<char>((static_cast<u8>(es[j + 6]) & 0xFC) | 1);  // top field
                return es;
            }
    }
    return es;
}

// Gives the first pictures of a video elementary stream these temporal
// references, so that the second is shown before the first.
std::string swap_display_order(std::string es) {
    unsigned k = 0;
    for (std::size_t i = 0; i + 6 <= es.size() && k < 2; ++i) {
        if (!code_at(es, i, 0x00)) continue;
        const unsigned tr = k == 0 ? 1 : 0;
        es[i + 4] = static_cast<char>(tr >> 2);
        es[i + 5] = static_cast<char>(((tr & 3) << 6) | (static_cast<u8>(es[i + 5]) & 0x3F));
        ++k;
    }
    return es;
}

// Every refusal (status 1, no OUT), every warning (status 0), --force, -n.
TEST_F(Mux, RefusalsWarningsForceAndDryRun) {
    const std::string base =
        "-i ac3.vob -an -c:v mpeg2video -b:v 900k -maxrate 900k -bufsize 1835k ";
    ASSERT_TRUE(ffmpeg("-i '" + at("ac3.vob").string() +
                       "' -an -r 25 -c:v mpeg2video -b:v 900k -f mpeg2video '" +
                       at("rate.m2v").string() + "'"));
    ASSERT_TRUE(ffmpeg("-i '" + at("ac3.vob").string() +
                       "' -an -s 320x240 -c:v mpeg2video -b:v 900k -f mpeg2video '" +
                       at("size.m2v").string() + "'"));
    ASSERT_TRUE(ffmpeg("-i '" + at("ac3.vob").string() +
                       "' -an -c:v mpeg1video -b:v 900k -f mpeg1video '" + at("one.m1v").string() +
                       "'"));
    ASSERT_TRUE(ffmpeg("-i '" + at("ac3.vob").string() +
                       "' -an -frames:v 290 -c:v mpeg2video -b:v 900k -maxrate 900k -bufsize 1835k "
                       "-f mpeg2video '" +
                       at("short.m2v").string() + "'"));
    ASSERT_TRUE(ffmpeg("-i '" + at("ac3.vob").string() +
                       "' -an -frames:v 358 -c:v mpeg2video -b:v 900k -maxrate 900k -bufsize 1835k "
                       "-f mpeg2video '" +
                       at("fewer.m2v").string() + "'"));
    ASSERT_TRUE(
        ffmpeg("-i '" + at("ac3.vob").string() +
               "' -an -c:v mpeg2video -b:v 900k -maxrate 900k -bufsize 3000k -f mpeg2video '" +
               at("vbv.m2v").string() + "'"));
    ASSERT_TRUE(ffmpeg("-i '" + at("ac3.vob").string() +
                       "' -an -aspect 16:9 -c:v mpeg2video -b:v 900k -maxrate 900k -bufsize 1835k "
                       "-f mpeg2video '" +
                       at("wide.m2v").string() + "'"));
    ASSERT_TRUE(ffmpeg("-i '" + at("ac3.vob").string() +
                       "' -an -c:v mpeg2video -b:v 2500k -maxrate 2500k -bufsize 1835k "
                       "-f mpeg2video '" +
                       at("big.m2v").string() + "'"));
    {
        // ORIGINALs that their own lengths misread: the first packet's
        // length made 64 KiB, and the first pack header's stuffing made 7.
        const std::string original = read_file(at("ac3.vob"));
        const stream o = parse(original);
        std::string longer = original;
        const std::size_t first = o.packs[0].header + o.packs[0].system_header.size();
        longer[first + 4] = longer[first + 5] = '\xFF';
        write_file(at("long.vob"), longer);
        std::string stuffed = original;
        stuffed[13] = static_cast<char>(stuffed[13] | 7);
        write_file(at("stuffing.vob"), stuffed);
    }
    write_file(at("field.m2v"), patch_first_picture(read_file(at("low.m2v")), true));
    write_file(at("b-first.m2v"), patch_first_picture(read_file(at("low.m2v")), false));
    write_file(at("shown-first.m2v"), swap_display_order(read_file(at("low.m2v"))));
    write_file(at("text.txt"), "not a video at all\n");
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string message;  // on standard error
        bool forced_ok;       // --force goes past it
    } cases[] = {
        {"another frame rate",
         {"ac3.vob", "rate.m2v"},
         1,
         "quibrel-mux: rate.m2v: its frame rate is 25 fps, the original's 29.97 fps (--force muxes "
         "it all the same)",
         true},
        {"another picture size",
         {"ac3.vob", "size.m2v"},
         1,
         "quibrel-mux: size.m2v: its picture is 320x240, the original's 352x240 (--force muxes it "
         "all the same)",
         true},
        {"another MPEG version",
         {"ac3.vob", "one.m1v"},
         1,
         "quibrel-mux: one.m1v: it is MPEG-1 video, the original MPEG-2: encode it with ffmpeg "
         "-c:v mpeg2video -f mpeg2video",
         true},
        {"a packet whose length runs 64 KiB on",
         {"long.vob", "low.m2v"},
         1,
         "quibrel-mux: long.vob: is damaged at byte ",
         false},
        {"a pack header that claims stuffing it lacks",
         {"stuffing.vob", "low.m2v"},
         1,
         "quibrel-mux: stuffing.vob: is damaged at byte 21, which no packet of the pack at byte 0 "
         "holds",
         false},
        {"OUT larger than ORIGINAL",
         {"ac3.vob", "big.m2v"},
         0,
         "quibrel-mux: out.pss: warning: it is ",
         false},
        {"ten pictures fewer",
         {"ac3.vob", "short.m2v"},
         1,
         "quibrel-mux: short.m2v: it has 290 pictures, the original 360 (--force muxes it all the "
         "same)",
         true},
        {"not MPEG video",
         {"ac3.vob", "text.txt"},
         1,
         "quibrel-mux: text.txt: is not MPEG-1/2 video",
         false},
        {"field pictures",
         {"ac3.vob", "field.m2v"},
         1,
         "quibrel-mux: field.m2v: has field pictures (picture 0); encode frame pictures",
         false},
        {"a picture shown before the first I-picture",
         {"ac3.vob", "shown-first.m2v"},
         1,
         "quibrel-mux: shown-first.m2v: shows picture 1 before its first I-picture",
         false},
        {"no I-picture first",
         {"ac3.vob", "b-first.m2v"},
         1,
         "quibrel-mux: b-first.m2v: does not begin with an I-picture",
         false},
        {"too slow a mux rate",
         {"--mux-rate", "600", "ac3.vob", "low.m2v"},
         1,
         "quibrel-mux: low.m2v: the video can't arrive in time at the mux rate (600 kbit/s)",
         false},
        {"OUT is ORIGINAL",
         {"ac3.vob", "low.m2v", "-o", "ac3.vob"},
         1,
         "quibrel-mux: ac3.vob: is ac3.vob itself",
         false},
        {"OUT is NEWVIDEO",
         {"ac3.vob", "low.m2v", "-o", "low.m2v"},
         1,
         "quibrel-mux: low.m2v: is low.m2v itself",
         false},
        {"two pictures fewer",
         {"ac3.vob", "fewer.m2v"},
         0,
         "quibrel-mux: fewer.m2v: warning: it has 358 pictures, the original 360",
         false},
        {"a larger VBV buffer",
         {"ac3.vob", "vbv.m2v"},
         0,
         "quibrel-mux: vbv.m2v: warning: its VBV buffer (",
         false},
        {"another aspect ratio",
         {"ac3.vob", "wide.m2v"},
         0,
         "quibrel-mux: wide.m2v: warning: its aspect ratio code is 3, the original's 1",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(at("out.pss"));
        std::vector<std::string> args = c.args;
        if (std::find(args.begin(), args.end(), "-o") == args.end())
            args.insert(args.end(), {"-o", "out.pss"});
        tool_result r = mux(args);
        EXPECT_EQ(r.status, c.status) << r.errors;
        EXPECT_NE(r.errors.find(c.message), std::string::npos) << r.errors;
        // Another MPEG version is the encoder's to mend, not --force's.
        if (c.message.find("encode it with") != std::string::npos) {
            EXPECT_EQ(r.errors.find("--force"), std::string::npos) << r.errors;
        }
        EXPECT_EQ(fs::exists(at("out.pss")), c.status == 0);
        if (c.status != 0) {
            EXPECT_EQ(r.output, "");
        }
        // Nothing but OUT is ever written.
        EXPECT_TRUE(read_file(at("ac3.vob")) == read_file(made().dir / "ac3.vob"));
        for (const auto& name : files_in(dir.path()))
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        if (c.forced_ok) {
            args.insert(args.begin(), "--force");
            tool_result f = mux(args);
            EXPECT_EQ(f.status, 0) << f.errors;
            EXPECT_NE(f.errors.find("warning"), std::string::npos) << f.errors;
            EXPECT_TRUE(fs::exists(at("out.pss")));
        }
        // -n makes the same checks and writes nothing.
        fs::remove(at("out.pss"));
        args.insert(args.begin(), "-n");
        tool_result n = mux(args);
        EXPECT_EQ(n.status, c.forced_ok ? 0 : c.status) << n.errors;
        EXPECT_FALSE(fs::exists(at("out.pss")));
    }
    // A NAV pack is kept with a warning.
    {
        std::string s = read_file(at("ac3.vob"));
        stream parsed = parse(s);
        // Turn the first AC-3 packet into a NAV packet (private stream 2).
        for (const auto& p : parsed.packs) {
            std::size_t at = p.offset + p.header + p.system_header.size();
            bool done = false;
            for (const auto& k : p.packets) {
                if (k.id == 0xBD) {
                    s[at + 3] = static_cast<char>(0xBF);
                    done = true;
                    break;
                }
                at += k.bytes.size();
            }
            if (done) break;
        }
        write_file(at("nav.vob"), s);
        tool_result r = mux({"nav.vob", "low.m2v", "-o", "out.pss"});
        EXPECT_EQ(r.status, 0) << r.errors;
        EXPECT_NE(r.errors.find("quibrel-mux: nav.vob: warning: its NAV packs (0xBF) are kept byte "
                                "for byte; their sector pointers no longer match the new video"),
                  std::string::npos)
            << r.errors;
    }
}

// The round trip a translator makes: a disc holding the movie, quibrel,
// quibrel-info's video budget and buffer, ffmpeg re-encoding the picture
// alone with them, quibrel-mux, quibrel-insert without a word, and quibrel
// again, which finds OUT byte for byte.
TEST_F(Mux, TheRoundTripEndToEnd) {
    if (!have("xorriso")) GTEST_SKIP() << "no xorriso";
    std::string movie = read_file(at("ac3.vob"));
    movie += std::string((4 - movie.size() % 4) % 4, '\0') + std::string("\x00\x00\x01\xB9", 4);
    fs::create_directories(at("root/MOVIE"));
    write_file(at("root/MOVIE/OPEN.PSS"), movie);
    ASSERT_EQ(std::system(("xorriso -abort_on FAILURE -outdev '" + at("game.iso").string() +
                           "' -rockridge off -joliet off -map '" + at("root").string() +
                           "' / >/dev/null 2>&1")
                              .c_str()),
              0);
    fs::create_directory(at("work"));
    const fs::path work = at("work");
    ASSERT_EQ(run_program(quibrel_program(), work, {"../game.iso"}).status, 0);
    tool_result info = run_program(info_program(), work, {"--json", "../game.iso", "00000000.pss"});
    ASSERT_EQ(info.status, 0) << info.errors;
    const double budget = std::strtod(json_value(info.output, "video_budget").c_str(), nullptr);
    const long buffer = std::strtol(json_value(info.output, "video_buffer").c_str(), nullptr, 10);
    const double duration = std::strtod(json_value(info.output, "duration").c_str(), nullptr);
    ASSERT_GT(budget, 500);
    ASSERT_GT(buffer, 100000);
    // Just under the budget, as an encoder's rate control lands.
    const std::string rate = std::to_string(static_cast<int>(budget * 0.97)) + "k";
    ASSERT_TRUE(ffmpeg("-i '" + (work / "00000000.pss").string() +
                       "' -an -vf hflip -c:v mpeg2video -b:v " + rate + " -maxrate " + rate +
                       " -bufsize " + std::to_string(buffer * 8) + " -f mpeg2video '" +
                       (work / "new.m2v").string() + "'"));
    // A NEWVIDEO no bigger than video_budget x duration / 8 makes an OUT
    // that fits.
    ASSERT_LE(fs::file_size(work / "new.m2v"), budget * 1000 * duration / 8);
    tool_result m = run_program(mux_program(), work, {"00000000.pss", "new.m2v", "-o", "out.pss"});
    ASSERT_EQ(m.status, 0) << m.errors;
    EXPECT_EQ(m.errors, "");
    tool_result ins = run_program(insert_program(), work,
                                  {"-o", "../new.iso", "../game.iso", "00000000.pss=out.pss"});
    ASSERT_EQ(ins.status, 0) << ins.errors;
    EXPECT_EQ(ins.errors, "");
    fs::create_directory(at("again"));
    ASSERT_EQ(run_program(quibrel_program(), at("again"), {"../new.iso"}).status, 0);
    EXPECT_TRUE(read_file(at("again/00000000.pss")) == read_file(work / "out.pss"));
}

// quibrel-insert compares each edit with the stream now in its slot and
// says, without refusing, what a game's player may reject.
TEST_F(Mux, InsertSaysWhatAnEditChanged) {
    ASSERT_TRUE(ffmpeg("-i '" + at("ac3.vob").string() +
                       "' -c:v mpeg2video -b:v 900k -c:a mp2 -f vob '" +
                       at("remuxed.vob").string() + "'"));
    ASSERT_EQ(mux({"ac3.vob", "low.m2v", "-o", "out.pss"}).status, 0);
    const std::string image =
        filler(4096) + read_file(at("ac3.vob")) + std::string("\x00\x00\x01\xB9", 4);
    write_file(at("img"), image);
    write_file(at("img.pos"),
               "# quibrel v0.5a position file\n# extracted from : img\n#\n"
               "00000000.pss 4096 " +
                   std::to_string(image.size()) + " " + std::to_string(image.size() - 4096) + "\n");
    const std::string w = "quibrel-insert: 00000000.pss: warning: ";
    const struct {
        const char* edit;
        std::vector<std::string> warnings;
    } cases[] = {
        {"out.pss", {}},
        {"remuxed.vob",
         {"its mux rate is ", "it has streams the slot's stream has not: 0xC0",
          "it lacks streams the slot's stream has: 0xBD", "the sound was re-cut"}},
        {"vcd.mpg",
         {"its packs are 2324 bytes, the slot's 2048",
          "its pack headers are MPEG-1, the slot's MPEG-2",
          "its video is MPEG-1, the slot's MPEG-2", "the sound was re-cut"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edit);
        tool_result r =
            run_program(insert_program(), dir.path(),
                        {"-n", "-o", "new.img", "img", std::string("00000000.pss=") + c.edit});
        EXPECT_EQ(r.status, 0) << r.errors;
        EXPECT_NE(r.output.find("00000000.pss 4096 "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(std::string(" bytes of ") + c.edit + " to write"),
                  std::string::npos)
            << r.output;
        if (c.warnings.empty()) {
            EXPECT_EQ(r.errors, "");
        }
        for (const std::string& text : c.warnings)
            EXPECT_NE(r.errors.find(w + text), std::string::npos) << r.errors;
    }
}

// ---- streams made byte by byte ----

std::string bytes_of(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
}

// An MPEG-1 pack header at `scr` (90 kHz) with a mux rate of 3528 x 50 B/s.
std::string mpeg1_pack_header(std::uint64_t scr) {
    std::string h = bytes_of({0, 0, 1, 0xBA});
    h += static_cast<char>(0x21 | ((scr >> 29) & 0x0E));
    h += static_cast<char>(scr >> 22);
    h += static_cast<char>(((scr >> 14) & 0xFE) | 1);
    h += static_cast<char>(scr >> 7);
    h += static_cast<char>(((scr << 1) & 0xFE) | 1);
    return h + bytes_of({0x80, 0x1B, 0x91});  // mux rate 3528
}

// An MPEG-1 packet of `id` around `payload`, with no stamps.
std::string mpeg1_packet(int id, const std::string& payload) {
    const std::size_t length = payload.size() + 1;
    return bytes_of({0, 0, 1, id, static_cast<int>(length >> 8), static_cast<int>(length & 0xFF),
                     0x0F}) +
           payload;
}

// MPEG-1 video of `pictures` I-pictures, 352x240 at 29.97 fps, VBV 20 units.
std::string mpeg1_video(int pictures) {
    std::string es = bytes_of({0, 0, 1, 0xB3, 0x16, 0x00, 0xF0, 0x14, 0x00, 0x27, 0x22, 0x80});
    es += bytes_of({0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x00});
    for (int k = 0; k < pictures; ++k)
        es += bytes_of({0, 0, 1, 0x00, k >> 2, ((k & 3) << 6) | 0x08, 0xFF, 0xF8, 0, 0, 1, 0x01}) +
              std::string(300, '\x55');
    return es;
}

// A kept packet that would leave 1 to 5 bytes of an MPEG-1 pack: refused.
// The pack size is the most common one (2324); a larger pack holds a little
// video and an audio packet of 2310 bytes, which alone in a pack of 2324
// would leave 2 bytes that no packet can fill.
TEST(MuxByHand, AKeptPacketThatWouldLeaveAGapInAnMpeg1PackIsRefused) {
    temp_dir dir;
    const std::string es = mpeg1_video(12);
    std::string original;
    std::size_t at = 0;
    std::uint64_t scr = 9000;
    auto pack = [&](const std::string& body) {
        original += mpeg1_pack_header(scr) + body;
        scr += 1186;  // 2324 bytes at 176,400 bytes a second
    };
    // Packs of 2324 bytes: 12 of header, a packet of 2312.
    const std::size_t carried = 2324 - 12 - 7;
    pack(mpeg1_packet(0xE0, es.substr(at, 8)) + mpeg1_packet(0xC0, std::string(2310 - 7, '\x33')));
    at += 8;
    while (at < es.size()) {
        std::string piece = es.substr(at, carried);
        at += piece.size();
        if (piece.size() < carried) {
            pack(mpeg1_packet(0xE0, piece) +
                 mpeg1_packet(0xBE, std::string(carried - piece.size() - 7, '\xFF')));
            break;
        }
        pack(mpeg1_packet(0xE0, piece));
    }
    for (int k = 0; k < 3; ++k) pack(mpeg1_packet(0xC0, std::string(2312 - 7, '\x44')));
    write_file(dir / "orig.mpg", original);
    write_file(dir / "new.m1v", es);
    tool_result r =
        run_program(mux_program(), dir.path(), {"orig.mpg", "new.m1v", "-o", "out.mpg"});
    EXPECT_EQ(r.status, 1) << r.output << r.errors;
    EXPECT_NE(
        r.errors.find("quibrel-mux: orig.mpg: a kept packet of stream 192 would leave 2 bytes of "
                      "an MPEG-1 pack that nothing can fill"),
        std::string::npos)
        << r.errors;
    EXPECT_FALSE(fs::exists(dir / "out.mpg"));
    for (const auto& name : files_in(dir.path()))
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST(MuxUsage, UsageHelpVersionAndWrongLines) {
    temp_dir dir;
    const struct {
        std::vector<std::string> args;
        int status;
        const char* error;
    } cases[] = {
        {{"--help"}, 0, ""},
        {{"--version"}, 0, ""},
        {{}, 2, ""},
        {{"a", "b"}, 2, "quibrel-mux: usage: name the new stream with -o OUT"},
        {{"a", "-o", "x"}, 2, "quibrel-mux: usage: name ORIGINAL and NEWVIDEO"},
        {{"--mux-rate", "fast", "a", "b", "-o", "x"},
         2,
         "quibrel-mux: usage: --mux-rate takes a number of kbit/s, not fast"},
        {{"--bogus", "a", "b", "-o", "x"}, 2, "quibrel-mux: usage: unknown option --bogus"},
        {{"missing", "b", "-o", "x"}, 1, "quibrel-mux: missing: cannot open it"},
    };
    for (const auto& c : cases) {
        tool_result r = run_program(mux_program(), dir.path(), c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.errors.find(c.error), std::string::npos) << r.errors;
    }
    EXPECT_NE(run_program(mux_program(), dir.path(), {"--help"}).output.find("Usage:"),
              std::string::npos);
    EXPECT_EQ(run_program(mux_program(), dir.path(), {"--version"}).output,
              "quibrel-mux 0.5a" + line_end_of(mux_program()));
}

// An existing OUT is replaced: its other hard links keep their old bytes,
// and the new file's mode follows the umask.
TEST_F(Mux, AnExistingOutIsReplacedAndItsLinksKeepTheirBytes) {
    if (runs_under_wine(mux_program())) GTEST_SKIP() << "POSIX links and modes";
    write_file(at("out.pss"), "older");
    fs::create_hard_link(at("out.pss"), at("link.pss"));
    tool_result r = run_program(mux_program(), dir.path(), {"ac3.vob", "low.m2v", "-o", "out.pss"},
                                120, {"/bin/sh", "-c", "umask 027 && exec \"$0\" \"$@\""});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(read_file(at("link.pss")), "older");
    EXPECT_GT(fs::file_size(at("out.pss")), 1000000u);
    EXPECT_EQ(fs::status(at("out.pss")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // A symbolic link is written through, as quibrel-insert writes OUTPUT:
    // a link to a file, and one to nothing yet, in another folder. The link
    // stays, its target takes OUT, and no temporary is left anywhere. A link
    // to ORIGINAL is ORIGINAL.
    fs::create_directory(at("movies"));
    write_file(at("movies/old.pss"), "older");
    fs::create_symlink("movies/old.pss", at("to-file.pss"));
    fs::create_symlink("movies/new.pss", at("dangling.pss"));
    fs::create_symlink("ac3.vob", at("to-original.pss"));
    for (const char* link : {"to-file.pss", "dangling.pss"}) {
        SCOPED_TRACE(link);
        tool_result l = run_program(mux_program(), dir.path(), {"ac3.vob", "low.m2v", "-o", link});
        ASSERT_EQ(l.status, 0) << l.errors;
        EXPECT_TRUE(fs::is_symlink(at(link)));
        EXPECT_TRUE(read_file(at(link)) == read_file(at("out.pss")));
    }
    EXPECT_EQ(files_in(at("movies")), (std::vector<std::string>{"new.pss", "old.pss"}));
    tool_result o =
        run_program(mux_program(), dir.path(), {"ac3.vob", "low.m2v", "-o", "to-original.pss"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.errors.find("to-original.pss: is ac3.vob itself"), std::string::npos) << o.errors;
    for (const auto& name : files_in(dir.path()))
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

// SIGTERM while OUT is being written: the run ends by the signal and its
// temporary is gone.
TEST_F(Mux, ASignalEndsTheRunAndLeavesNothing) {
    if (runs_under_wine(mux_program())) GTEST_SKIP() << "POSIX signals";
    // What a whole run writes: a signal that comes after the rename may
    // leave OUT, but only whole.
    ASSERT_EQ(mux({"--force", "vcd.mpg", "vcd.m1v", "-o", "whole.pss"}).status, 0);
    const std::string whole = read_file(at("whole.pss"));
    fs::remove(at("whole.pss"));
    for (int attempt = 0; attempt < 5; ++attempt) {
        running_tool tool = start_program(mux_program(), dir.path(),
                                          {"--force", "vcd.mpg", "vcd.m1v", "-o", "out.pss"}, 60);
        // Wait for the temporary, then stop the run.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool seen = false;
        while (std::chrono::steady_clock::now() < until && !seen) {
            for (const auto& name : files_in(dir.path()))
                seen = seen || name.find(".quibrel-mux.tmp") != std::string::npos;
            if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ::kill(tool.pid, SIGTERM);
        const int signal = wait_tool_signal(tool);
        for (const auto& name : files_in(dir.path()))
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        if (fs::exists(at("out.pss"))) {  // renamed before the signal came
            EXPECT_TRUE(read_file(at("out.pss")) == whole);
            fs::remove(at("out.pss"));
            continue;
        }
        if (!seen) continue;  // it finished first; try again
        EXPECT_EQ(signal, SIGTERM);
        return;
    }
    GTEST_SKIP() << "the run was always over before the signal";
}

}  // namespace
}  // namespace quibrel::testing
