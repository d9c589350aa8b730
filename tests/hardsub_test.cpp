// quibrel-hardsub end to end, on ORIGINALs made by ffmpeg from a moving
// test pattern with sound: NTSC MPEG-2 with closed GOPs and with open GOPs,
// PAL with MP2 and custom quantiser matrices that are not symmetric, and one
// whose audio is in a format ffmpeg does not know. The answer keys are
// ffmpeg's own: frame hashes of the kept pictures against ORIGINAL's, SSIM
// of the re-encoded ones against ORIGINAL decoded and burnt losslessly, the
// luma of those pictures (aligned, and with the subtitle visible), ffprobe's
// and the decoder's silence; and the tests' own buffer model, header rules
// and a byte comparison of every kept packet.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "support/discs.hpp"
#include "support/program_stream_model.hpp"
#include "support/programs.hpp"
#include "support/tool_runner.hpp"

namespace quibrel::testing {
namespace {

bool ffmpeg(const std::string& args) {
    return std::system(("ffmpeg -loglevel error -y " + args + " </dev/null").c_str()) == 0;
}

const std::string& S = pack_start;

// The ORIGINALs and SUBTITLES, made once: 5 s at 352x240 (PAL 352x288).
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
        const std::string ntsc = "-f lavfi -i testsrc=size=352x240:rate=30000/1001 ";
        const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 5 ";
        const std::string video = "-c:v mpeg2video -b:v 2000k -g 15 -bf 2 ";
        // Custom matrices, not symmetric: a transposition mistake shows.
        std::string intra, inter;
        for (int k = 0; k < 64; ++k) {
            if (k > 0) {
                intra.push_back(',');
                inter.push_back(',');
            }
            intra.append(std::to_string(8 + (k % 8) * 3 + (k / 8)));
            inter.append(std::to_string(16 + (k % 8) + (k / 8) * 2));
        }
        x.ok = ffmpeg(ntsc + tone + video +
                      "-flags +cgop -sc_threshold 1000000000 -c:a mp2 -b:a 128k -f vob '" + d +
                      "closed.vob'") &&
               ffmpeg(ntsc + tone + video + "-c:a mp2 -b:a 128k -f vob '" + d + "open.vob'") &&
               ffmpeg(ntsc + tone + video + "-c:a ac3 -b:a 128k -f vob '" + d + "ac3.vob'") &&
               ffmpeg("-f lavfi -i testsrc=size=352x288:rate=25 " + tone + video +
                      "-intra_matrix " + intra + " -inter_matrix " + inter +
                      " -c:a mp2 -b:a 128k -f vob '" + d + "pal.vob'");
        // A VCD (MPEG-1 at a constant rate, 2324-byte packs) without
        // B-pictures; one with them, over a noisy picture that keeps its
        // buffer from filling up; an interlaced MPEG-2, top field first; and
        // a noisy variable-rate movie. 4 s each.
        const std::string short_ntsc = "-f lavfi -i testsrc=size=352x240:rate=30000/1001";
        const std::string noisy = short_ntsc + ",noise=alls=12:allf=t";
        const std::string tone4 = " -f lavfi -i sine=frequency=440:sample_rate=44100 -t 4 ";
        x.ok = x.ok && ffmpeg(short_ntsc + tone4 + "-target ntsc-vcd '" + d + "vcd.mpg'") &&
               ffmpeg(noisy + tone4 + "-target ntsc-vcd -bf 2 '" + d + "vcdb.mpg'") &&
               ffmpeg(short_ntsc + tone4 + video +
                      "-flags +ilme+ildct -vf setfield=tff -c:a mp2 -f vob '" + d +
                      "interlaced.vob'") &&
               ffmpeg(noisy + tone4 + video + "-c:a mp2 -f vob '" + d + "noisy.vob'") &&
               // A VCD whose low sound rate leaves room that ffmpeg fills
               // with all-zero sectors between packs.
               ffmpeg(short_ntsc + tone4 + "-target ntsc-vcd -b:a 64k '" + d + "zeros.mpg'") &&
               // A GOP a picture: more GOPs than ffmpeg's expressions take
               // terms in a row.
               ffmpeg(short_ntsc + tone4 + "-c:v mpeg2video -b:v 2000k -g 1 -c:a mp2 -f vob '" + d +
                      "manygops.vob'");
        if (!x.ok) return x;
        // The AC-3 original's private stream 1 made an audio format that
        // ffmpeg doesn't know.
        std::string s = read_file(x.dir / "ac3.vob");
        const stream parsed = parse(s);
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
                    s[from] = static_cast<char>(0xA9);
                }
                at += k.bytes.size();
            }
        }
        write_file(x.dir / "unknown.vob", s);
        fs::remove(x.dir / "ac3.vob");
        // As quibrel extracts a disc's movie: with the end code; one also
        // without it.
        fs::copy_file(x.dir / "closed.vob", x.dir / "bare.vob");
        for (const char* name :
             {"closed.vob", "open.vob", "pal.vob", "unknown.vob", "vcd.mpg", "vcdb.mpg",
              "interlaced.vob", "noisy.vob", "manygops.vob", "zeros.mpg"})
            write_file(x.dir / name, read_file(x.dir / name) + program_end);

        write_file(x.dir / "throughout.srt", "1\n00:00:00,000 --> 00:00:04,000\nThroughout\n");
        write_file(x.dir / "lines.srt",
                   "1\n00:00:00,000 --> 00:00:00,400\nOn the first picture\n\n"
                   "2\n00:00:01,300 --> 00:00:01,800\nAcross a GOP boundary\n\n"
                   "3\n00:00:04,800 --> 00:00:05,000\nOn the last picture\n");
        write_file(x.dir / "styles.ass",
                   "[Script Info]\nScriptType: v4.00+\nPlayResX: 352\nPlayResY: 240\n\n"
                   "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, "
                   "SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, "
                   "StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, "
                   "Alignment, MarginL, MarginR, MarginV, Encoding\n"
                   "Style: Main,DejaVu Sans,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,"
                   "0,0,100,100,0,0,1,2,0,2,10,10,10,1\n"
                   "Style: Note,DejaVu Sans,14,&H0000FFFF,&H000000FF,&H00000000,&H00000000,1,0,"
                   "0,0,100,100,0,0,1,1,0,8,10,10,10,1\n\n"
                   "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, "
                   "Effect, Text\n"
                   "Dialogue: 0,0:00:00.60,0:00:01.40,Main,,0,0,0,,{\\fad(200,200)}Fading in\n"
                   "Dialogue: 0,0:00:02.10,0:00:02.30,Note,,0,0,0,,{\\pos(60,40)}Short\n");
        write_file(x.dir / "cyrillic.srt",
                   "1\n00:00:02,000 --> 00:00:03,000\n"
                   "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80\n");
        write_file(x.dir / "japanese.srt",
                   "\xEF\xBB\xBF"
                   "1\n00:00:03,000 --> 00:00:03,600\n"
                   "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF\n");
        write_file(x.dir / "nothing.srt", "1\n00:01:00,000 --> 00:01:02,000\nPast the end\n");
        return x;
    }();
    return f;
}

class Hardsub : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have("ffmpeg") || !have("ffprobe")) GTEST_SKIP() << "no ffmpeg";
        if (runs_under_wine(hardsub_program())) GTEST_SKIP() << "the full burn runs natively";
        ASSERT_TRUE(made().ok);
        for (const auto& e : fs::directory_iterator(made().dir))
            fs::copy(e.path(), dir / e.path().filename());
    }
    temp_dir dir;
    fs::path at(const std::string& name) const { return dir / name; }
    tool_result hardsub(const std::vector<std::string>& args, int timeout = 300) {
        return run_program(hardsub_program(), dir.path(), args, timeout);
    }
};

// ---- the answer keys ----

// Every picture's luma, as ffmpeg decodes the file's first video stream:
// each coded picture once, whatever fields it repeats.
std::vector<std::string> luma(const fs::path& file, std::size_t width, std::size_t height) {
    const std::string raw =
        output_of("ffmpeg -v error -i '" + file.string() +
                  "' -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt gray - 2>/dev/null");
    std::vector<std::string> out;
    for (std::size_t at = 0; at + width * height <= raw.size(); at += width * height)
        out.push_back(raw.substr(at, width * height));
    return out;
}

std::vector<std::string> picture_hashes(const fs::path& file) {
    std::istringstream in(frame_hashes(file));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

double mse(const std::string& a, const std::string& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
        sum += d * d;
    }
    return sum / static_cast<double>(a.size());
}

// ffmpeg's SSIM of each picture of `a` against `b` ("All"), each decoded
// first as `luma` decodes it, so that pictures line up as there whatever
// fields they repeat (and a stream ffmpeg can't read beside the video can't
// stop the filter graph).
std::vector<double> ssim(const fs::path& a, const fs::path& b, const fs::path& log,
                         std::size_t width, std::size_t height) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    int index = 0;
    std::string raw_inputs;
    for (const fs::path& f : {a, b}) {
        const fs::path raw = log.parent_path() / ("decoded" + std::to_string(index++) + ".yuv");
        std::system(("ffmpeg -v error -y -i '" + f.string() +
                     "' -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt yuv420p '" +
                     raw.string() + "' </dev/null 2>/dev/null")
                        .c_str());
        raw_inputs += " -f rawvideo -pix_fmt yuv420p -s " + size + " -i '" + raw.string() + "'";
    }
    std::system(("ffmpeg -v error" + raw_inputs + " -lavfi '[0:v][1:v]ssim=stats_file=" +
                 log.string() + "' -f null - </dev/null 2>/dev/null")
                    .c_str());
    std::istringstream in(read_file(log));
    std::vector<double> out;
    for (std::string line; std::getline(in, line);) {
        const std::size_t k = line.find("All:");
        if (k != std::string::npos) out.push_back(std::atof(line.c_str() + k + 4));
    }
    return out;
}

// The GOP headers of a video elementary stream: where, the time code in
// frames (non-drop at `fps`), closed_gop, and the temporal references and
// coding types of its pictures.
struct gop_seen {
    std::size_t at = 0;
    std::uint64_t time_code = 0;
    bool closed = false;
    std::vector<unsigned> refs, types;
};
std::vector<gop_seen> gops_of(const std::string& es, unsigned fps) {
    std::vector<gop_seen> out;
    auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<u8>(es[i])); };
    for (std::size_t i = 0; i + 8 < es.size(); ++i) {
        if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
        if (byte(i + 3) == 0xB8) {
            const std::uint32_t v =
                byte(i + 4) << 24 | byte(i + 5) << 16 | byte(i + 6) << 8 | byte(i + 7);
            const unsigned h = (v >> 26) & 31, m = (v >> 20) & 63, s = (v >> 13) & 63,
                           f = (v >> 7) & 63;
            gop_seen g;
            g.at = i;
            g.time_code = ((h * 60ull + m) * 60 + s) * fps + f;
            g.closed = (v >> 6) & 1;
            out.push_back(g);
        } else if (byte(i + 3) == 0x00 && !out.empty()) {
            out.back().refs.push_back(byte(i + 4) << 2 | byte(i + 5) >> 6);
            out.back().types.push_back((byte(i + 5) >> 3) & 7);
        }
    }
    return out;
}

// The video's buffer size, from ORIGINAL's first video PES header or its
// system header.
std::uint32_t buffer_of(const stream& o) {
    for (const auto& p : o.packs)
        for (const auto& k : p.packets)
            if (is_video(k.id)) {
                if (auto b = parse_pes(k.bytes).buffer) return *b;
                break;
            }
    const std::string& h = o.packs[0].system_header;
    for (std::size_t k = 12; k + 3 <= h.size(); k += 3)
        if (static_cast<u8>(h[k]) == 0xE0 || static_cast<u8>(h[k]) == 0xB9) {
            const unsigned v = static_cast<u8>(h[k + 1]) << 8 | static_cast<u8>(h[k + 2]);
            return (v & 0x1FFF) * ((v & 0x2000) ? 1024 : 128);
        }
    return 0;
}

// The vbv_delay values of a video elementary stream against its bit rate:
// how far they stray from the rate's, held to the first picture's (a
// picture's delay is the first's, plus the frames between their decoding
// times, less the time the bytes between them take to arrive), and their
// range.
struct delays {
    std::size_t given = 0, pictures = 0;
    double deviation = 0;
    std::int64_t least = 0, most = 0, limit = 0;  // limit: the buffer's, in 90 kHz ticks
};
delays delays_of(const std::string& es) {
    delays out;
    auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<u8>(es[i])); };
    const std::size_t seq = es.find(std::string("\0\0\1\xB3", 4));
    if (seq == std::string::npos) return out;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = v << 8 | byte(seq + 4 + i);
    const double rate = static_cast<double>((v >> 14) & 0x3FFFF) * 400;
    const double buffer = static_cast<double>((v >> 3) & 0x3FF) * 16384;
    const double frame = static_cast<double>(frame_ticks(es)) / 300;
    out.limit = static_cast<std::int64_t>(std::min(65534.0, buffer * 90000 / rate));
    std::optional<std::pair<std::size_t, std::int64_t>> first;
    out.least = 1 << 20;
    for (std::size_t i = 0; i + 8 < es.size(); ++i) {
        if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1 || es[i + 3] != 0) continue;
        const auto d = static_cast<std::int64_t>((byte(i + 5) & 7) << 13 | byte(i + 6) << 5 |
                                                 byte(i + 7) >> 3);
        const std::size_t k = out.pictures++;
        if (d == 0xFFFF) continue;
        ++out.given;
        out.least = std::min(out.least, d);
        out.most = std::max(out.most, d);
        if (!first) first = {i, d};
        const double by_rate = static_cast<double>(first->second) + static_cast<double>(k) * frame -
                               static_cast<double>(i - first->first) * 8 * 90000 / rate;
        out.deviation = std::max(out.deviation, std::abs(static_cast<double>(d) - by_rate));
    }
    return out;
}

// Each picture's top_field_first, interlaced_frame and repeat_pict as
// ffprobe reads them, in display order.
// When ffprobe shows each picture of the file's first video stream, in 90
// kHz ticks from the first, and when the last one ends: from the packets'
// time stamps and the fields each picture repeats.
std::vector<long long> shown_times(const fs::path& file) {
    std::istringstream in(
        output_of("ffprobe -v error -select_streams v:0 -show_entries "
                  "frame=best_effort_timestamp,pkt_duration -of csv=p=0 '" +
                  file.string() + "' 2>/dev/null"));
    std::vector<long long> out;
    long long first = -1, end = 0;
    for (std::string line; std::getline(in, line);) {
        long long at = 0, lasts = 0;
        // A picture without a time of its own (N/A) is shown when the one
        // before it ends.
        if (std::sscanf(line.c_str(), "%lld,%lld", &at, &lasts) == 2) {
            if (first < 0) first = at;
            at -= first;
        } else if (std::sscanf(line.c_str(), "N/A,%lld", &lasts) == 1 && first >= 0) {
            at = end;
        } else {
            continue;
        }
        out.push_back(at);
        end = at + lasts;
    }
    out.push_back(end);
    return out;
}

std::string shown_fields(const fs::path& file) {
    std::istringstream in(
        output_of("ffprobe -v error -select_streams v:0 -show_entries "
                  "frame=top_field_first,interlaced_frame,repeat_pict -of "
                  "csv=p=0 '" +
                  file.string() + "' 2>/dev/null"));
    std::string out;
    for (std::string line; std::getline(in, line);) {
        // Its numbers, before any side data.
        std::size_t end = 0;
        while (end < line.size() && (std::isdigit(static_cast<u8>(line[end])) || line[end] == ','))
            ++end;
        if (end > 0) out += line.substr(0, end) + "\n";
    }
    return out;
}

// Edits a program stream's video where it lies: `edit` is given the video
// elementary stream and changes bytes of it, which are put back in their
// packets.
void edit_video(const fs::path& file, const std::function<void(std::string&)>& edit) {
    std::string s = read_file(file);
    const stream parsed = parse(s);
    std::vector<std::size_t> where;  // the file offset of each video byte
    std::string es;
    for (const auto& p : parsed.packs) {
        std::size_t at = p.offset + p.header + p.system_header.size();
        for (const auto& k : p.packets) {
            if (is_video(k.id)) {
                const pes h = parse_pes(k.bytes);
                const std::size_t from = at + k.bytes.size() - h.payload.size();
                for (std::size_t i = 0; i < h.payload.size(); ++i) where.push_back(from + i);
                es += h.payload;
            }
            at += k.bytes.size();
        }
    }
    edit(es);
    for (std::size_t i = 0; i < es.size(); ++i) s[where[i]] = es[i];
    write_file(file, s);
}

// The offsets of the start codes `code` in a video elementary stream (for
// 0xB5, picture coding extensions alone).
std::vector<std::size_t> codes_in(const std::string& es, u8 code) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i + 5 < es.size(); ++i)
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && static_cast<u8>(es[i + 3]) == code &&
            (code != 0xB5 || (static_cast<u8>(es[i + 4]) >> 4) == 8))
            out.push_back(i);
    return out;
}

// Sets the vbv_delay of the picture header at `at`.
void set_vbv_delay(std::string& es, std::size_t at, unsigned v) {
    es[at + 5] = static_cast<char>((static_cast<u8>(es[at + 5]) & 0xF8) | v >> 13);
    es[at + 6] = static_cast<char>(v >> 5 & 0xFF);
    es[at + 7] = static_cast<char>((static_cast<u8>(es[at + 7]) & 0x07) | (v & 0x1F) << 3);
}

// Movies made by hand from closed.vob in `d`: one that gives vbv_delay on
// one picture alone; one with a field picture; one whose every fourth
// picture repeats its first field (shown as two frames, in its progressive
// sequence), muxed by quibrel-mux in the timing that gives; and the same
// giving every vbv_delay, as a constant-rate movie does.
void make_edited(const fs::path& d) {
    for (const char* name : {"mixed.vob", "fields.vob"}) {
        fs::remove(d / name);
        fs::copy_file(d / "closed.vob", d / name);
    }
    edit_video(d / "mixed.vob",
               [](std::string& es) { set_vbv_delay(es, codes_in(es, 0x00).at(5), 0x1234); });
    edit_video(d / "fields.vob", [](std::string& es) {
        const std::size_t e = codes_in(es, 0xB5).at(3);
        es[e + 6] = static_cast<char>((static_cast<u8>(es[e + 6]) & 0xFC) | 1);
    });
    std::string es = video_of(parse(read_file(d / "closed.vob")));
    const auto e = codes_in(es, 0xB5);
    for (std::size_t k = 0; k < e.size(); k += 4) es[e[k] + 7] |= 0x02;
    write_file(d / "pulldown.m2v", es);
    fs::remove(d / "pulldown.vob");
    const tool_result r =
        run_program(mux_program(), d, {"closed.vob", "pulldown.m2v", "-o", "pulldown.vob"});
    ASSERT_EQ(r.status, 0) << r.errors;
    fs::remove(d / "constant-pulldown.vob");
    fs::copy_file(d / "pulldown.vob", d / "constant-pulldown.vob");
    edit_video(d / "constant-pulldown.vob", [](std::string& es) {
        for (std::size_t at : codes_in(es, 0x00)) set_vbv_delay(es, at, 0x1234);
    });
}

std::uint64_t reported(const std::string& report, const std::string& before) {
    const std::size_t k = report.find(before);
    return k == std::string::npos ? 0
                                  : std::strtoull(report.c_str() + k + before.size(), nullptr, 10);
}

// The display index of each GOP's I-picture, and whether the GOP is closed.
std::vector<std::pair<std::uint64_t, bool>> key_pictures(const std::string& es) {
    std::vector<std::pair<std::uint64_t, bool>> out;
    std::uint64_t shown = 0;
    for (const gop_seen& g : gops_of(es, 30)) {
        for (std::size_t k = 0; k < g.types.size(); ++k)
            if (g.types[k] == 1) out.emplace_back(shown + g.refs[k], g.closed);
        shown += g.refs.size();
    }
    return out;
}

// Each picture's display flags, from its picture coding extension, in
// display order: picture_structure, top_field_first, repeat_first_field,
// progressive_frame, and frame_pred_frame_dct beside them; and the longest
// GOP, in frames.
struct display_flags {
    unsigned structure = 3;
    bool top_first = false, repeat = false, progressive = true, frame_dct = true;
    bool operator==(const display_flags& o) const {
        return structure == o.structure && top_first == o.top_first && repeat == o.repeat &&
               progressive == o.progressive;
    }
};
struct shown_video {
    std::vector<display_flags> pictures;
    std::size_t longest_gop = 0;
};
// How many fields a picture of `es` is shown for: two, or three where it
// repeats its first; in a progressive sequence, where a repeat shows the
// frame again, four, or six with top_field_first.
unsigned fields_shown_of(const std::string& es, const display_flags& p) {
    if (!p.repeat) return 2;
    for (std::size_t i = 0; i + 6 < es.size(); ++i)
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && static_cast<u8>(es[i + 3]) == 0xB5 &&
            static_cast<u8>(es[i + 4]) >> 4 == 1)
            return static_cast<u8>(es[i + 5]) & 0x08 ? (p.top_first ? 6 : 4) : 3;
    return 3;
}

shown_video shown_video_of(const std::string& es) {
    struct coded {
        std::size_t gop;
        unsigned ref;
        display_flags f;
    };
    std::vector<coded> all;
    std::size_t gop = 0;
    std::map<std::size_t, std::set<unsigned>> frames;
    auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<u8>(es[i])); };
    for (std::size_t i = 0; i + 9 < es.size(); ++i) {
        if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
        const unsigned code = byte(i + 3);
        if (code == 0xB8) {
            ++gop;
        } else if (code == 0x00) {
            all.push_back({gop, byte(i + 4) << 2 | byte(i + 5) >> 6, {}});
            frames[gop].insert(all.back().ref);
        } else if (code == 0xB5 && (byte(i + 4) >> 4) == 8 && !all.empty()) {
            display_flags& f = all.back().f;
            f.structure = byte(i + 6) & 3;
            f.top_first = byte(i + 7) >> 7;
            f.frame_dct = (byte(i + 7) >> 6) & 1;
            f.repeat = (byte(i + 7) >> 1) & 1;
            f.progressive = byte(i + 8) >> 7;
        }
    }
    // A frame's first field picture speaks for it.
    std::stable_sort(all.begin(), all.end(), [](const coded& a, const coded& b) {
        return a.gop != b.gop ? a.gop < b.gop : a.ref < b.ref;
    });
    shown_video out;
    for (std::size_t k = 0; k < all.size(); ++k)
        if (k == 0 || all[k].gop != all[k - 1].gop || all[k].ref != all[k - 1].ref)
            out.pictures.push_back(all[k].f);
    for (const auto& [g, refs] : frames) out.longest_gop = std::max(out.longest_gop, refs.size());
    return out;
}

// What breaks the rules of display flags in OUT against ORIGINAL, if
// anything: every picture shown as ORIGINAL shows it, and each coded as its
// flags allow (a progressive frame with frame prediction and DCT alone; a
// repeated field on a progressive frame alone).
std::string display_fault(const shown_video& o, const shown_video& n) {
    if (n.pictures.size() != o.pictures.size())
        return std::to_string(n.pictures.size()) + " pictures against " +
               std::to_string(o.pictures.size());
    for (std::size_t k = 0; k < n.pictures.size(); ++k) {
        const display_flags& f = n.pictures[k];
        const std::string at = " at picture " + std::to_string(k);
        if (!(f == o.pictures[k])) return "other display flags than ORIGINAL's" + at;
        if (f.progressive && !f.frame_dct)
            return "a progressive frame without frame_pred_frame_dct" + at;
        if (f.repeat && !f.progressive) return "a repeated field of an interlaced frame" + at;
    }
    if (n.longest_gop > o.longest_gop)
        return "a GOP of " + std::to_string(n.longest_gop) + " pictures, past ORIGINAL's " +
               std::to_string(o.longest_gop);
    return "";
}

// What breaks ORIGINAL's pack grid in OUT, if anything: where every pack
// of ORIGINAL starts on a multiple of the pack size, so does every pack of
// OUT; ORIGINAL's short last pack stays last and as long; and the zero
// bytes between packs (a VCD's zero sectors) are as many, at ORIGINAL's
// offsets where OUT is as long.
std::string pack_grid_fault(const std::string& ob, const stream& o, const std::string& nb,
                            const stream& n) {
    auto own_end = [](const pack& p) {
        std::size_t e = p.header + p.system_header.size();
        for (const auto& k : p.packets) e += k.bytes.size();
        return e;
    };
    std::map<std::size_t, std::size_t> sizes;
    for (const auto& p : o.packs) ++sizes[own_end(p)];
    std::size_t size = 0, most = 0;
    for (const auto& [s, count] : sizes)
        if (count > most) std::tie(size, most) = std::tie(s, count);
    bool grid = true;
    for (const auto& p : o.packs) grid = grid && p.offset % size == 0;
    if (grid)
        for (const auto& p : n.packs)
            if (p.offset % size != 0)
                return "a pack off the grid at byte " + std::to_string(p.offset);
    const std::size_t last = own_end(o.packs.back());
    if (last < size && own_end(n.packs.back()) != last)
        return "ORIGINAL's short last pack (" + std::to_string(last) + " bytes) is not last";
    // A pack's zero tail within its sector is its own; past it, a block.
    auto sector = [&](const pack& p) { return std::max(own_end(p), size); };
    std::uint64_t o_zeros = 0, n_zeros = 0;
    for (const auto& p : o.packs) o_zeros += p.bytes.size() - std::min(p.bytes.size(), sector(p));
    for (const auto& p : n.packs) n_zeros += p.bytes.size() - std::min(p.bytes.size(), sector(p));
    if (n_zeros != o_zeros)
        return std::to_string(n_zeros) + " bytes between packs, where ORIGINAL has " +
               std::to_string(o_zeros);
    if (nb.size() == ob.size())
        for (const auto& p : o.packs)
            for (std::size_t k = p.offset + sector(p); k < p.offset + p.bytes.size(); ++k)
                if (nb[k] != 0) return "no zero block at byte " + std::to_string(k);
    return "";
}

// Every rule of what OUT is, for OUT made of ORIGINAL with SUBTITLES.
void expect_sound_out(const fs::path& d, const std::string& original, const std::string& subs,
                      const std::string& out, const std::string& report, std::size_t width,
                      std::size_t height, unsigned fps) {
    // ORIGINAL decoded and burnt losslessly, as the answer.
    ASSERT_EQ(std::system(("cd '" + d.string() + "' && ffmpeg -v error -y -i '" + original +
                           "' -map 0:v:0 -vf subtitles=f=" + subs +
                           " -fps_mode passthrough -c:v ffv1 -f nut burn.nut </dev/null")
                              .c_str()),
              0);
    const auto o = luma(d / original, width, height);
    const auto n = luma(d / out, width, height);
    const auto b = luma(d / "burn.nut", width, height);
    ASSERT_EQ(n.size(), o.size());
    ASSERT_EQ(b.size(), o.size());
    const auto old_hashes = picture_hashes(d / original), new_hashes = picture_hashes(d / out);
    ASSERT_EQ(new_hashes.size(), old_hashes.size());
    const auto likeness = ssim(d / out, d / "burn.nut", d / "ssim.log", width, height);
    ASSERT_EQ(likeness.size(), o.size());
    std::size_t reencoded = 0;
    for (std::size_t k = 0; k < o.size(); ++k) {
        SCOPED_TRACE("picture " + std::to_string(k));
        // Where the burn draws: at least half of it shows in OUT.
        double drawn = 0, shown = 0;
        for (std::size_t i = 0; i < o[k].size(); ++i) {
            const int by_burn = std::abs(static_cast<u8>(b[k][i]) - static_cast<u8>(o[k][i]));
            if (by_burn < 4) continue;
            drawn += by_burn;
            shown += std::abs(static_cast<u8>(n[k][i]) - static_cast<u8>(o[k][i]));
        }
        if (new_hashes[k] == old_hashes[k]) {
            EXPECT_EQ(drawn, 0) << "a kept picture where the subtitles draw";
            continue;
        }
        ++reencoded;
        EXPECT_GE(shown, drawn / 2) << "the subtitle is not visible enough";
        EXPECT_GE(likeness[k], 0.90);
        // In its own place: no closer to the burn's neighbours.
        const double own = mse(n[k], b[k]);
        double nearest = 1e30;
        if (k > 0) nearest = std::min(nearest, mse(n[k], b[k - 1]));
        if (k + 1 < b.size()) nearest = std::min(nearest, mse(n[k], b[k + 1]));
        EXPECT_TRUE(own <= 2 || own <= 2 * nearest) << own << " against " << nearest;
    }
    // Only the pictures of the runs the report counts differ.
    const std::size_t runs_at = report.find("re-encoded: ");
    ASSERT_NE(runs_at, std::string::npos) << report;
    EXPECT_GT(reencoded, 0u);
    EXPECT_LE(reencoded, reported(report.substr(runs_at), "("));

    // The system layer: the sound byte for byte, the buffer model.
    const std::string old_bytes = read_file(d / original), new_bytes = read_file(d / out);
    const stream os = parse(old_bytes), ns = parse(new_bytes);
    EXPECT_EQ(kept_packets(ns), kept_packets(os));
    EXPECT_EQ(check_buffer_model(ns, buffer_of(os), os.packs[0].mux_rate * 50.0), "");
    EXPECT_EQ(pack_grid_fault(old_bytes, os, new_bytes, ns), "");

    // The video's headers: ORIGINAL's sequence header block before every
    // GOP, time codes that follow the display order as ORIGINAL's do, every
    // GOP's temporal references 0..n-1, a closed GOP starting with its
    // I-picture.
    const std::string oes = video_of(os), nes = video_of(ns);
    const std::size_t seq = oes.find(std::string("\0\0\1\xB3", 4));
    const std::size_t gop = oes.find(std::string("\0\0\1\xB8", 4));
    ASSERT_NE(seq, std::string::npos);
    const std::string block = oes.substr(seq, gop - seq);
    const auto old_gops = gops_of(oes, fps), new_gops = gops_of(nes, fps);
    ASSERT_FALSE(new_gops.empty());
    // A GOP that starts where one of ORIGINAL's does keeps its time code;
    // another counts the frames shown before it (where fields repeat, the
    // fields over two) from ORIGINAL's first.
    const std::int64_t offset = static_cast<std::int64_t>(old_gops.front().time_code);
    std::map<std::uint64_t, std::uint64_t> old_codes;
    for (std::uint64_t g = 0, shown = 0; g < old_gops.size(); shown += old_gops[g++].refs.size())
        old_codes[shown] = old_gops[g].time_code;
    const shown_video new_shown = shown_video_of(nes);
    std::vector<std::uint64_t> fields_before{0};
    for (const auto& p : new_shown.pictures)
        fields_before.push_back(fields_before.back() + fields_shown_of(nes, p));
    const bool repeats = std::any_of(new_shown.pictures.begin(), new_shown.pictures.end(),
                                     [](const display_flags& p) { return p.repeat; });
    std::uint64_t shown_before = 0;
    for (std::size_t g = 0; g < new_gops.size(); ++g) {
        SCOPED_TRACE("GOP " + std::to_string(g));
        const gop_seen& x = new_gops[g];
        ASSERT_GE(x.at, block.size());
        EXPECT_EQ(nes.compare(x.at - block.size(), block.size(), block), 0);
        std::vector<unsigned> refs = x.refs;
        std::sort(refs.begin(), refs.end());
        for (std::size_t k = 0; k < refs.size(); ++k) EXPECT_EQ(refs[k], k);
        const std::uint64_t frames = repeats && shown_before < fields_before.size()
                                         ? fields_before[shown_before] / 2
                                         : shown_before;
        const auto kept = old_codes.find(shown_before);
        EXPECT_EQ(static_cast<std::int64_t>(x.time_code),
                  kept != old_codes.end() ? static_cast<std::int64_t>(kept->second)
                                          : static_cast<std::int64_t>(frames) + offset);
        if (x.closed) {
            EXPECT_EQ(x.refs.front(), 0u);
            EXPECT_EQ(x.types.front(), 1u);
        }
        shown_before += x.refs.size();
    }
    // Every picture ORIGINAL codes as an I-picture is one in OUT too, in a
    // re-encoded run as well: a picture quantised again as it was coded
    // loses next to nothing.
    std::set<std::uint64_t> new_keys;
    for (const auto& [shown, closed] : key_pictures(nes)) new_keys.insert(shown);
    for (const auto& [shown, closed] : key_pictures(oes))
        EXPECT_TRUE(new_keys.count(shown)) << "ORIGINAL's I-picture shown " << shown;
    // A constant-rate movie: every vbv_delay follows the rate as closely as
    // ORIGINAL's own, within the buffer, and the GOP splice keeps the video's
    // size. Any other (one that gives a few, under --whole): none is given.
    const delays od = delays_of(oes), nd = delays_of(nes);
    if (od.given > 0 && od.given == od.pictures) {
        EXPECT_EQ(nd.given, nd.pictures);
        EXPECT_LE(nd.deviation, od.deviation + 2);
        EXPECT_GE(nd.least, 0);
        EXPECT_LE(nd.most, od.limit);
        if (report.find("--whole") == std::string::npos) {
            EXPECT_EQ(nes.size(), oes.size());
        }
    } else {
        EXPECT_EQ(nd.given, 0u);
    }
    // Every picture shown as ORIGINAL shows it: field order, and interlaced
    // or progressive frame, as ffprobe reads them and as the coding
    // extensions give them; and no GOP longer than ORIGINAL's longest.
    EXPECT_EQ(shown_fields(d / out), shown_fields(d / original));
    // And at the times ORIGINAL's fields give, to its last picture's end,
    // as OUT's packets' time stamps and repeated fields give them (within
    // the rounding of a 1501.5-tick field): a muxer's own stamps may stray
    // where a pulldown cycle breaks.
    const double field = fps == 25 ? 1800.0 : 1501.5;
    std::vector<long long> fields_old{0};
    for (const auto& p : shown_video_of(oes).pictures)
        fields_old.push_back(fields_old.back() + fields_shown_of(oes, p));
    const auto new_times = shown_times(d / out);
    EXPECT_EQ(new_times.size(), fields_old.size());
    for (std::size_t k = 0; k < std::min(fields_old.size(), new_times.size()); ++k)
        EXPECT_LE(std::abs(static_cast<double>(new_times[k]) -
                           static_cast<double>(fields_old[k]) * field),
                  3)
            << "picture " << k;
    EXPECT_EQ(display_fault(shown_video_of(oes), shown_video_of(nes)), "");
    // No error from ffprobe or a decode of OUT's video but ORIGINAL's own.
    const std::string before = probe_errors(d / original);
    std::istringstream after(probe_errors(d / out));
    for (std::string line; std::getline(after, line);)
        EXPECT_NE(before.find(line.substr(line.find(']') + 1)), std::string::npos) << line;
    EXPECT_EQ(
        output_of("ffmpeg -v error -i '" + (d / out).string() + "' -map 0:v:0 -f null - 2>&1"), "");
}

// An ORIGINAL with SUBTITLES, and the size and nominal frame rate of its
// pictures.
struct burn_case {
    const char* original;
    const char* subtitles;
    std::size_t width, height;
    unsigned fps;
};

// Every ORIGINAL with SUBTITLES of each kind (one touching every GOP, which
// is then re-encoded whole): OUT keeps what no subtitle touches, bit for
// bit, shows the subtitles where the lossless burn does, keeps the sound
// and the frame, and fits ORIGINAL's size.
TEST_F(Hardsub, BurnsOnlyWhatTheSubtitlesTouch) {
    make_edited(dir.path());
    const burn_case cases[] = {
        {"closed.vob", "lines.srt", 352, 240, 30},
        {"open.vob", "lines.srt", 352, 240, 30},
        {"pal.vob", "styles.ass", 352, 288, 25},
        {"unknown.vob", "cyrillic.srt", 352, 240, 30},
        {"open.vob", "japanese.srt", 352, 240, 30},
        {"bare.vob", "styles.ass", 352, 240, 30},
        {"vcd.mpg", "lines.srt", 352, 240, 30},
        {"vcdb.mpg", "styles.ass", 352, 240, 30},
        {"interlaced.vob", "lines.srt", 352, 240, 30},
        {"noisy.vob", "lines.srt", 352, 240, 30},
        {"manygops.vob", "throughout.srt", 352, 240, 30},
        {"zeros.mpg", "lines.srt", 352, 240, 30},
        {"pulldown.vob", "lines.srt", 352, 240, 30},
    };
    // Runs whose GOPs come from two quantisers' encodes: the answer keys
    // then check a mixed run too.
    int mixed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.original) + " + " + c.subtitles);
        fs::remove(at("out.pss"));
        tool_result r = hardsub({c.original, c.subtitles, "-o", "out.pss"});
        ASSERT_EQ(r.status, 0) << r.errors;
        if (r.output.find("GOPs at quantiser_scale") != std::string::npos) ++mixed;
        EXPECT_EQ(r.errors.find("error"), std::string::npos) << r.errors;
        EXPECT_LE(fs::file_size(at("out.pss")),
                  fs::file_size(at(c.original)) + (std::string(c.original) == "bare.vob" ? 4 : 0));
        EXPECT_NE(r.output.find("GOPs kept: "), std::string::npos) << r.output;
        // Every GOP touched: the movie is re-encoded whole, in one encode.
        EXPECT_EQ(
            r.output.find("in every GOP: every one burnt, as --whole does") != std::string::npos,
            std::string(c.subtitles) == "throughout.srt")
            << r.output;
        expect_sound_out(dir.path(), c.original, c.subtitles, "out.pss", r.output, c.width,
                         c.height, c.fps);
        for (const auto& name : files_in(dir.path()))
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
    EXPECT_GT(mixed, 0);
}

// Every video time stamp of a program stream made `ticks` (90 kHz) later,
// in place: its pictures then start after its sound.
void later_video(const fs::path& file, std::uint64_t ticks) {
    std::string s = read_file(file);
    const stream parsed = parse(s);
    auto shift = [&](std::size_t at) {
        const std::uint64_t v = (stamp(s, at) + ticks) & ((std::uint64_t{1} << 33) - 1);
        const unsigned prefix = static_cast<u8>(s[at]) & 0xF0;
        s[at] = static_cast<char>(prefix | ((v >> 29) & 0x0E) | 1);
        s[at + 1] = static_cast<char>(v >> 22);
        s[at + 2] = static_cast<char>(((v >> 14) & 0xFE) | 1);
        s[at + 3] = static_cast<char>(v >> 7);
        s[at + 4] = static_cast<char>(((v << 1) & 0xFE) | 1);
    };
    for (const auto& p : parsed.packs) {
        std::size_t at = p.offset + p.header + p.system_header.size();
        for (const auto& k : p.packets) {
            if (is_video(k.id) && (static_cast<u8>(k.bytes[6]) & 0xC0) == 0x80) {
                const unsigned flags = static_cast<u8>(k.bytes[7]);
                if (flags & 0x80) shift(at + 9);
                if ((flags & 0xC0) == 0xC0) shift(at + 14);
            }
            at += k.bytes.size();
        }
    }
    write_file(file, s);
}

// An .ass whose events start and end exactly on pictures' times (to the
// centisecond, as subtitle editors write them): the first picture, a GOP's
// first shown picture (an open GOP's leading B-picture), its I-picture,
// its last shown picture, and the movie's last picture.
std::string events_on_pictures(const std::vector<std::uint64_t>& pictures, unsigned num,
                               unsigned den) {
    std::string ass =
        "[Script Info]\nScriptType: v4.00+\nPlayResX: 352\nPlayResY: 288\n\n[V4+ Styles]\n"
        "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
        "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
        "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
        "Style: Default,DejaVu Sans,28,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,"
        "100,100,0,0,1,2,0,2,10,10,10,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, "
        "MarginL, MarginR, MarginV, Effect, Text\n";
    auto stamp = [&](std::uint64_t picture) {
        // The picture's time, rounded to the centisecond.
        const std::uint64_t cs = (picture * den * 100 * 2 + num) / (2 * num);
        char t[32];
        std::snprintf(t, sizeof t, "%llu:%02llu:%02llu.%02llu",
                      static_cast<unsigned long long>(cs / 360000),
                      static_cast<unsigned long long>(cs / 6000 % 60),
                      static_cast<unsigned long long>(cs / 100 % 60),
                      static_cast<unsigned long long>(cs % 100));
        return std::string(t);
    };
    for (const std::uint64_t p : pictures)
        ass += "Dialogue: 0," + stamp(p) + "," + stamp(p + 1) +
               ",Default,,0,0,0,,{\\pos(176,140)}Picture " + std::to_string(p) + "\n";
    return ass;
}

// Events on exact picture times, at 25 fps and at 29.97 to the centisecond:
// every picture the lossless burn draws on is drawn on in OUT, and no other.
TEST_F(Hardsub, EventsOnExactPictureTimes) {
    // GOPs of 15 with two leading B-pictures: GOP 1 shows 15 first, its
    // I-picture 17, and its last 29.
    const std::vector<std::uint64_t> pictures{0, 15, 17, 29, 124};
    write_file(at("exact25.ass"), events_on_pictures(pictures, 25, 1));
    write_file(at("exact30.ass"), events_on_pictures({0, 15, 17, 29, 149}, 30000, 1001));
    // A movie whose sound starts 0.37 s (9.25 pictures) before its first
    // picture: ffmpeg's filters see every picture that much later.
    fs::copy_file(at("pal.vob"), at("late.vob"));
    later_video(at("late.vob"), 33300);
    const burn_case cases[] = {
        {"pal.vob", "exact25.ass", 352, 288, 25},
        {"open.vob", "exact30.ass", 352, 240, 30},
        {"late.vob", "exact25.ass", 352, 288, 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.original);
        fs::remove(at("out.pss"));
        tool_result r = hardsub({c.original, c.subtitles, "-o", "out.pss"});
        ASSERT_EQ(r.status, 0) << r.errors;
        expect_sound_out(dir.path(), c.original, c.subtitles, "out.pss", r.output, c.width,
                         c.height, c.fps);
    }
}

// Movies made as many DVD-era discs' were: by mjpegtools' mpeg2enc, muxed by
// mplex. Their quantiser scale is non-linear, their matrices, GOPs and
// flags are mpeg2enc's, and mplex ends a stream with a short pack. 4 s each:
// an interlaced NTSC DVD movie, top field first; a 16:9 PAL one of
// progressive frames in an interlaced sequence; film with 3:2 pulldown; and
// a VCD of a scrolling picture whose vbv_delays are all 0xFFFF. Beside them,
// film that ffmpeg coded at 24000/1001 under the linear quantiser scale,
// flagged for pulldown afterwards, and the same with its cycle broken once.
struct encoder_movies {
    fs::path dir;
    bool ok = false;
};

// Film coded at 24000/1001 by an encoder that knows nothing of pulldown,
// flagged afterwards as a DVD's soft telecine is: the sequence at
// 30000/1001 and not progressive, and every picture a progressive frame
// that repeats its first field every other picture, in display order, with
// the field order that follows. From display index `cut` on, the cycle
// starts again out of step, as at an edit.
std::string flagged_as_film(std::string es, std::size_t cut) {
    std::vector<std::pair<std::size_t, std::size_t>> extensions;  // display index, offset
    std::size_t base = 0, in_gop = 0, shown = 0;
    for (std::size_t i = 0; i + 9 < es.size(); ++i) {
        if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
        const unsigned code = static_cast<u8>(es[i + 3]);
        if (code == 0xB3) es[i + 7] = static_cast<char>((static_cast<u8>(es[i + 7]) & 0xF0) | 4);
        if (code == 0xB8) base += std::exchange(in_gop, 0);
        if (code == 0x00) {
            shown = base + (static_cast<u8>(es[i + 4]) << 2 | static_cast<u8>(es[i + 5]) >> 6);
            ++in_gop;
        }
        if (code == 0xB5 && static_cast<u8>(es[i + 4]) >> 4 == 1)
            es[i + 5] = static_cast<char>(static_cast<u8>(es[i + 5]) & ~0x08);
        if (code == 0xB5 && static_cast<u8>(es[i + 4]) >> 4 == 8) extensions.emplace_back(shown, i);
    }
    std::vector<bool> repeat(extensions.size()), top(extensions.size(), true);
    for (std::size_t d = 0, step = 0; d < repeat.size(); ++d, ++step) {
        if (d == cut) ++step;
        repeat[d] = step % 2 == 0;
        if (d > 0) top[d] = top[d - 1] != repeat[d - 1];
    }
    for (const auto& [d, at] : extensions) {
        if (d >= repeat.size()) continue;
        u8 flags = static_cast<u8>(es[at + 7]) & ~0x82;
        es[at + 7] = static_cast<char>(flags | (top[d] ? 0x80 : 0) | (repeat[d] ? 0x02 : 0));
        es[at + 8] = static_cast<char>(static_cast<u8>(es[at + 8]) | 0x80);
    }
    return es;
}
const encoder_movies& made_by_mpeg2enc() {
    static temp_dir keep;
    static const encoder_movies f = [] {
        encoder_movies x;
        x.dir = keep.path();
        const std::string d = x.dir.string() + "/";
        auto sh = [&](const std::string& command) {
            return std::system(("cd '" + d + "' && (" + command + ") >/dev/null 2>&1 </dev/null")
                                   .c_str()) == 0;
        };
        auto y4m = [](const std::string& source, const std::string& filters) {
            return "ffmpeg -v error -y -f lavfi -i " + source + " -t 4 " + filters +
                   " -pix_fmt yuv420p -f yuv4mpegpipe - | ";
        };
        x.ok = sh("ffmpeg -v error -y -f lavfi -i sine=sample_rate=48000 -t 4 -c:a mp2 -b:a 224k "
                  "tone48.mp2") &&
               sh("ffmpeg -v error -y -f lavfi -i sine=sample_rate=44100 -t 4 -c:a mp2 -b:a 224k "
                  "tone44.mp2") &&
               sh(y4m("testsrc2=size=352x480:rate=30000/1001", "-vf setfield=tff") +
                  "mpeg2enc -v 0 -f 8 -R 2 -o dvd.m2v && mplex -v 0 -f 8 -o dvd.vob dvd.m2v "
                  "tone48.mp2") &&
               sh(y4m("testsrc2=size=352x576:rate=25", "") +
                  "mpeg2enc -v 0 -f 8 -a 3 -R 2 -o pal.m2v && mplex -v 0 -f 8 -o pal16x9.vob "
                  "pal.m2v tone48.mp2") &&
               sh(y4m("testsrc2=size=352x480:rate=24000/1001", "") +
                  "mpeg2enc -v 0 -f 8 -p -R 2 -o film.m2v && mplex -v 0 -f 8 -o film.vob "
                  "film.m2v tone48.mp2") &&
               sh("ffmpeg -v error -y -f lavfi -i testsrc2=size=352x240:rate=24000/1001 "
                  "-frames:v 98 -c:v mpeg2video -b:v 2M -g 12 -bf 2 -f mpeg2video film24.m2v") &&
               [&] {
                   const std::string es = read_file(x.dir / "film24.m2v");
                   write_file(x.dir / "flagged.m2v", flagged_as_film(es, es.size()));
                   write_file(x.dir / "cut.m2v", flagged_as_film(es, 37));
                   return true;
               }() &&
               sh("mplex -v 0 -f 8 -o film-ffmpeg.vob flagged.m2v tone48.mp2 && "
                  "mplex -v 0 -f 8 -o film-cut.vob cut.m2v tone48.mp2") &&
               sh(y4m("testsrc2=size=352x240:rate=30000/1001,scroll=h=0.007", "") +
                  "mpeg2enc -v 0 -f 1 -o vcd.m1v && mplex -v 0 -f 1 -o mvcd.mpg vcd.m1v "
                  "tone44.mp2");
        // Subtitles as Aegisub writes them: PlayRes 1280x720, karaoke, a
        // move, a clip, overlapping events and a one-picture event.
        write_file(x.dir / "aegisub.ass",
                   "[Script Info]\nScriptType: v4.00+\nPlayResX: 1280\nPlayResY: 720\n"
                   "ScaledBorderAndShadow: yes\nYCbCr Matrix: TV.601\n\n[V4+ Styles]\n"
                   "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, "
                   "OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, "
                   "ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
                   "MarginR, MarginV, Encoding\nStyle: Default,DejaVu Sans,56,&H00FFFFFF,"
                   "&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,3,0,2,40,40,40,1\n\n"
                   "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, "
                   "MarginV, Effect, Text\n"
                   "Dialogue: 0,0:00:00.50,0:00:01.50,Default,,0,0,0,,{\\k40}Ka{\\k60}ra{\\k50}"
                   "oke\n"
                   "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\move(100,100,600,300)}"
                   "Moving\n"
                   "Dialogue: 1,0:00:01.20,0:00:01.80,Default,,0,0,0,,{\\clip(0,0,640,720)}"
                   "Clipped line\n"
                   "Dialogue: 0,0:00:03.00,0:00:03.04,Default,,0,0,0,,{\\pos(640,200)}One "
                   "picture\n");
        return x;
    }();
    return f;
}

// quantiser_scale of each slice of the pictures of `es` of coding type
// `type`, under their own tables.
std::vector<unsigned> slice_scales(const std::string& es, unsigned type) {
    static const unsigned non_linear[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,   10, 12,
                                            14, 16, 18, 20, 22, 24, 28, 32, 36,  40, 44,
                                            48, 52, 56, 64, 72, 80, 88, 96, 104, 112};
    std::vector<unsigned> out;
    unsigned now = 0;
    bool table = false;
    for (std::size_t i = 0; i + 5 < es.size(); ++i) {
        if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
        const unsigned code = static_cast<u8>(es[i + 3]);
        if (code == 0x00) now = (static_cast<u8>(es[i + 5]) >> 3) & 7;
        if (code == 0xB5 && (static_cast<u8>(es[i + 4]) >> 4) == 8)
            table = (static_cast<u8>(es[i + 7]) >> 4) & 1;
        if (code >= 0x01 && code <= 0xAF && now == type) {
            const unsigned q = static_cast<u8>(es[i + 4]) >> 3;
            out.push_back(table ? non_linear[q] : 2 * q);
        }
    }
    return out;
}

// Every mpeg2enc movie through both modes: each answer key, ORIGINAL's display flags on every
// picture, no GOP past ORIGINAL's longest, and ORIGINAL's pack grid, short
// last pack and zero blocks. The re-encoded P-pictures are quantised at the
// ladder's step the report gives, in quantiser_scale.
TEST_F(Hardsub, MoviesOfAnotherEncoder) {
    if (!have("mpeg2enc") || !have("mplex")) GTEST_SKIP() << "no mjpegtools";
    ASSERT_TRUE(made_by_mpeg2enc().ok);
    for (const char* name : {"dvd.vob", "pal16x9.vob", "film.vob", "film-ffmpeg.vob",
                             "film-cut.vob", "mvcd.mpg", "aegisub.ass"})
        fs::copy_file(made_by_mpeg2enc().dir / name, at(name));
    const burn_case cases[] = {
        {"dvd.vob", "aegisub.ass", 352, 480, 30},
        {"pal16x9.vob", "aegisub.ass", 352, 576, 25},
        {"film.vob", "aegisub.ass", 352, 480, 30},
        {"film-ffmpeg.vob", "aegisub.ass", 352, 240, 30},
        {"film-cut.vob", "aegisub.ass", 352, 240, 30},
        {"mvcd.mpg", "aegisub.ass", 352, 240, 30},
    };
    for (const auto& c : cases) {
        for (const bool whole : {false, true}) {
            SCOPED_TRACE(std::string(c.original) + (whole ? " --whole" : ""));
            fs::remove(at("out.pss"));
            std::vector<std::string> args{c.original, c.subtitles, "-o", "out.pss"};
            if (whole) args.insert(args.begin(), "--whole");
            tool_result r = hardsub(args);
            ASSERT_EQ(r.status, 0) << r.errors;
            if (std::string(c.original).starts_with("film")) {
                EXPECT_NE(r.output.find("(variable-rate, film with pulldown)"), std::string::npos)
                    << r.output;
            }
            EXPECT_LE(fs::file_size(at("out.pss")), fs::file_size(at(c.original)));
            expect_sound_out(dir.path(), c.original, c.subtitles, "out.pss", r.output, c.width,
                             c.height, c.fps);
            if (whole) continue;
            // The ladder: a run at one step has its P-pictures at it.
            const std::size_t k = r.output.find(", quantiser_scale ");
            if (k == std::string::npos) continue;
            const unsigned step = static_cast<unsigned>(std::atoi(r.output.c_str() + k + 18));
            const std::string oes = video_of(parse(read_file(at(c.original))));
            const std::string nes = video_of(parse(read_file(at("out.pss"))));
            std::vector<unsigned> before = slice_scales(oes, 2), after = slice_scales(nes, 2);
            std::multiset<unsigned> added(after.begin(), after.end());
            for (unsigned q : before)
                if (auto it = added.find(q); it != added.end()) added.erase(it);
            ASSERT_FALSE(added.empty());
            EXPECT_TRUE(added.count(step) > 0)
                << "no re-encoded P-picture at quantiser_scale " << step;
            for (unsigned q : added) EXPECT_LE(q, 88u);
        }
    }
}

// The rules of display flags catch what they are for: a whole OUT of a
// bottom-field-first movie that sets top_field_first on every picture, a
// progressive frame coded with field prediction, and a repeated field on an
// interlaced frame.
TEST(HardsubKeys, DisplayFlagsRulesCatchTheirFaults) {
    shown_video original;
    original.longest_gop = 15;
    for (int k = 0; k < 30; ++k) original.pictures.push_back({3, false, false, false, false});
    shown_video all_top = original;
    for (auto& p : all_top.pictures) p.top_first = true;
    EXPECT_NE(display_fault(original, all_top).find("other display flags"), std::string::npos);
    shown_video film = original;
    for (auto& p : film.pictures) p = {3, true, false, true, true};
    film.pictures[4].repeat = true;
    shown_video field_coded = film;
    field_coded.pictures[7].frame_dct = false;
    EXPECT_NE(display_fault(film, field_coded).find("without frame_pred_frame_dct"),
              std::string::npos);
    shown_video bad_repeat = original;
    bad_repeat.pictures[2].repeat = true;
    EXPECT_NE(display_fault(bad_repeat, bad_repeat).find("repeated field"), std::string::npos);
    shown_video long_gop = original;
    long_gop.longest_gop = 16;
    EXPECT_NE(display_fault(original, long_gop).find("past ORIGINAL's 15"), std::string::npos);
    EXPECT_EQ(display_fault(film, film), "");
}

// A stand-in for ffmpeg: a shell script that runs the real one, but for
// the calls `when` (a shell pattern over the arguments) picks, which run
// `then` instead.
void stand_in(const fs::path& at, const std::string& when, const std::string& then) {
    const std::string real = output_of("command -v ffmpeg");
    write_file(at, "#!/bin/sh\ncase \"$*\" in\n  " + when + ") " + then + " ;;\nesac\nexec " +
                       real.substr(0, real.find('\n')) + " \"$@\"\n");
    fs::permissions(at, fs::perms::owner_all);
}

bool leftovers(const fs::path& d) {
    for (const auto& name : files_in(d))
        if (name.find(".tmp") != std::string::npos || name.find(".part") != std::string::npos)
            return true;
    return false;
}

// --whole on every ORIGINAL of both kinds, and on those the GOP splice
// refuses: one pass re-encodes every picture, with I-pictures where
// ORIGINAL has them and closed GOPs only where ORIGINAL's are closed, and
// OUT keeps every other rule.
TEST_F(Hardsub, WholeReencodesEveryPicture) {
    make_edited(dir.path());
    const burn_case cases[] = {
        {"closed.vob", "lines.srt", 352, 240, 30},   {"open.vob", "japanese.srt", 352, 240, 30},
        {"pal.vob", "styles.ass", 352, 288, 25},     {"unknown.vob", "cyrillic.srt", 352, 240, 30},
        {"bare.vob", "lines.srt", 352, 240, 30},     {"vcd.mpg", "lines.srt", 352, 240, 30},
        {"vcdb.mpg", "styles.ass", 352, 240, 30},    {"interlaced.vob", "lines.srt", 352, 240, 30},
        {"noisy.vob", "lines.srt", 352, 240, 30},    {"mixed.vob", "lines.srt", 352, 240, 30},
        {"pulldown.vob", "lines.srt", 352, 240, 30}, {"manygops.vob", "lines.srt", 352, 240, 30},
        {"zeros.mpg", "lines.srt", 352, 240, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.original) + " + " + c.subtitles);
        fs::remove(at("out.pss"));
        tool_result r = hardsub({"--whole", c.original, c.subtitles, "-o", "out.pss"});
        ASSERT_EQ(r.status, 0) << r.errors;
        EXPECT_EQ(r.errors.find("error"), std::string::npos) << r.errors;
        EXPECT_NE(r.output.find("(--whole)"), std::string::npos) << r.output;
        EXPECT_LE(fs::file_size(at("out.pss")),
                  fs::file_size(at(c.original)) + (std::string(c.original) == "bare.vob" ? 4 : 0));
        expect_sound_out(dir.path(), c.original, c.subtitles, "out.pss", r.output, c.width,
                         c.height, c.fps);
        const auto o = key_pictures(video_of(parse(read_file(at(c.original)))));
        const auto n = key_pictures(video_of(parse(read_file(at("out.pss")))));
        ASSERT_EQ(n.size(), o.size());
        for (std::size_t k = 0; k < n.size(); ++k) {
            EXPECT_EQ(n[k].first, o[k].first) << "GOP " << k;
            if (k > 0 && n[k].second) {
                EXPECT_TRUE(o[k].second) << "GOP " << k;
            }
        }
        EXPECT_FALSE(leftovers(dir.path()));
    }
}

// Every refusal, with status 1 and nothing written; and the other rows of
// the command: -n, a file that draws nothing, a smaller max size, hostile
// subtitle files, names that ffmpeg's filter graph must be given escaped.
TEST_F(Hardsub, RefusalsAndRows) {
    make_edited(dir.path());
    // A VCD with B-pictures over a plain pattern: its buffer stays full.
    ASSERT_TRUE(
        ffmpeg("-f lavfi -i testsrc=size=352x240:rate=30000/1001 -f lavfi -i "
               "sine=sample_rate=44100 -t 2 -target ntsc-vcd -bf 2 '" +
               at("full.mpg").string() + "'"));
    write_file(at("full.mpg"), read_file(at("full.mpg")) + program_end);
    // Six lines over every picture.
    std::string heavy = "1\n00:00:00,000 --> 00:00:05,000\n";
    for (int k = 0; k < 9; ++k) heavy += "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWW\n";
    write_file(at("heavy.srt"), heavy);
    write_file(at("latin1.srt"), "1\n00:00:01,000 --> 00:00:02,000\nCaf\xE9\n");
    write_file(at("utf16.srt"), std::string("\xFF\xFE"
                                            "1\0\n\0",
                                            6));
    write_file(at("lines.txt"), read_file(at("lines.srt")));
    write_file(at("empty.srt"), "");
    write_file(at("disorder.srt"),
               "2\n00:00:03,000 --> 00:00:03,500\nSecond\n\n1\n00:00:01,000 --> 00:00:01,400\n"
               "First\n\n3\n-00:00:01,000 --> 00:00:00,300\nNegative\n\n4\n00:00:04,900 --> "
               "00:00:09,000\nPast the end\n");
    // One picture long: libass takes seconds to lay a megabyte out.
    write_file(at("long.srt"),
               "1\n00:00:02,000 --> 00:00:02,030\n" + std::string(1 << 20, 'w') + "\n");
    write_file(at("it's, a:b [x]\\y \xC3\xBC.srt"), read_file(at("lines.srt")));
    fs::create_directory(at("fo,nt's:[d]"));
    fs::create_directory(at("no fonts"));
    const fs::path dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (fs::exists(dejavu))
        fs::copy_file(dejavu, at("fo,nt's:[d]") / "DejaVuSans.ttf");
    else
        write_file(at("fo,nt's:[d]") / "font.ttf", "not really a font");
    stand_in(at("old-ffmpeg"), "*-version*", "echo 'ffmpeg version 4.4.1 Copyright'; exit 0");
    stand_in(at("no-libass"), "*-version*",
             "printf 'ffmpeg version 5.1.2 Copyright\\nconfiguration: --enable-gpl\\n'; exit 0");
    stand_in(at("failing-ffmpeg"), "*mpeg2video*", "echo 'stand-in failure' >&2; exit 1");
    // Two movies one after the other; one cut inside its last picture (at a
    // pack's start, so its packets are whole); one of a single picture.
    write_file(at("two.vob"), read_file(at("closed.vob")) + read_file(at("open.vob")));
    {
        // A noisy picture spans packs.
        const std::string whole = read_file(at("noisy.vob"));
        const std::string es = video_of(parse(whole));
        const std::size_t last = es.rfind(std::string("\0\0\1\0", 4));
        // The file offset of the last picture's start code: the video bytes
        // before it, counted through the packets.
        std::size_t seen = 0, cut = 0;
        for (const auto& p : parse(whole).packs) {
            if (seen > last + 64) {
                cut = p.offset;
                break;
            }
            for (const auto& k : p.packets)
                if (is_video(k.id)) seen += parse_pes(k.bytes).payload.size();
        }
        ASSERT_GT(cut, 0u);
        ASSERT_LT(seen, es.size());
        write_file(at("cut.vob"), whole.substr(0, cut));
    }
    ASSERT_TRUE(
        ffmpeg("-f lavfi -i testsrc=size=352x240:rate=30000/1001 -f lavfi -i "
               "sine=sample_rate=48000 -frames:v 1 -t 0.5 -c:v mpeg2video -c:a mp2 -f vob '" +
               at("one.vob").string() + "'"));
    write_file(at("one.vob"), read_file(at("one.vob")) + program_end);
    write_file(at("one.srt"), "1\n00:00:00,000 --> 00:00:01,000\nOne\n");
    // The start of an ISO 9660 image: its primary volume descriptor.
    write_file(at("disc.iso"),
               std::string(32768, '\0') + "\x01" + "CD001" + std::string(4096, '\0'));
    stand_in(at("silent-ffmpeg"), "*count.crc*", "exit 0");
    stand_in(at("hanging-ffmpeg"), "*drawn-black*", "exec sleep 300");
    stand_in(at("talking-ffmpeg"), "*mpeg2video*",
             "printf 'first line\\nsecond line\\n' >&2; exit 1");
    const std::uint64_t size = fs::file_size(at("closed.vob"));
    const struct {
        const char* name;
        std::vector<std::string> args;  // -o out.pss is added
        int status;
        std::string message;  // in standard error, or output with status 0
    } cases[] = {
        {"a field picture",
         {"fields.vob", "lines.srt"},
         1,
         "fields.vob: has field pictures (picture 3): ffmpeg encodes frame pictures alone, which "
         "would show them otherwise; --whole refuses them too"},
        {"a constant-rate movie that repeats fields",
         {"constant-pulldown.vob", "lines.srt"},
         1,
         "constant-pulldown.vob: is a constant-rate movie that repeats fields (picture 0): its "
         "GOPs can't be re-encoded in its buffer's timing: use --whole"},
        {"vbv_delay on one picture alone",
         {"mixed.vob", "lines.srt"},
         1,
         "mixed.vob: gives vbv_delay 0xFFFF on some pictures and not on others (pictures 0 and "
         "5)"},
        {"a constant-rate movie over the max size",
         {"--max-size", std::to_string(fs::file_size(at("vcd.mpg")) - 1), "vcd.mpg", "lines.srt"},
         1,
         "vcd.mpg: is a constant-rate movie whose own video, muxed again, is " +
             std::to_string(fs::file_size(at("vcd.mpg"))) + " bytes, over the max size of " +
             std::to_string(fs::file_size(at("vcd.mpg")) - 1)},
        {"a constant-rate run that no reserve keeps within its bytes",
         {"vcd.mpg", "heavy.srt"},
         1,
         "no buffer reserve keeps the constant-rate run of pictures 0 to 119 within its "},
        {"a constant-rate run whose moved I-picture would overflow the buffer",
         {"full.mpg", "lines.srt"},
         1,
         "takes the leading B-pictures of GOP 1, whose I-picture, decoded 2 frames later, would "
         "overflow the buffer"},
        {"subtitles not in UTF-8",
         {"closed.vob", "latin1.srt"},
         1,
         "latin1.srt: is not UTF-8: line 3 holds a byte that is not"},
        {"UTF-16 subtitles", {"closed.vob", "utf16.srt"}, 1, "utf16.srt: is not UTF-8: line 1"},
        {"not a subtitle file",
         {"closed.vob", "lines.txt"},
         1,
         "lines.txt: is not a subtitle file"},
        {"a max size that leaves too little",
         {"--max-size", "200000", "closed.vob", "lines.srt"},
         1,
         "raise --max-size (quibrel-info's room), or use --whole"},
        {"no ffmpeg",
         {"--ffmpeg", "/no/such/ffmpeg", "closed.vob", "lines.srt"},
         1,
         "/no/such/ffmpeg: is no program that can be run"},
        {"an older ffmpeg",
         {"--ffmpeg", "./old-ffmpeg", "closed.vob", "lines.srt"},
         1,
         "is ffmpeg 4.4.1; quibrel-hardsub needs 5.1 or later"},
        {"ffmpeg without libass",
         {"--ffmpeg", "./no-libass", "closed.vob", "lines.srt"},
         1,
         "built without libass"},
        {"ffmpeg failing mid-run",
         {"--ffmpeg", "./failing-ffmpeg", "closed.vob", "lines.srt"},
         1,
         "failed (status 1): stand-in failure. The command: "},
        {"ffmpeg saying two lines: each is a line of the message",
         {"--ffmpeg", "./talking-ffmpeg", "closed.vob", "lines.srt"},
         1,
         "failed (status 1); its last words:\n  first line\n  second line\n  The command: "},
        {"a second movie after the end code",
         {"two.vob", "lines.srt"},
         1,
         "two.vob: holds another program stream after its end code (at byte " +
             std::to_string(size) + "): a second movie?"},
        {"a movie cut inside its last picture",
         {"cut.vob", "lines.srt"},
         1,
         "cut.vob: its last picture (picture 119 in decoding order) is cut short"},
        {"an ffmpeg that ends well and writes nothing",
         {"--ffmpeg", "./silent-ffmpeg", "closed.vob", "lines.srt"},
         1,
         "counting the pictures of closed.vob wrote nothing to count.crc, though it ended with "
         "status 0. The command: "},
        {"a movie of one picture", {"one.vob", "one.srt"}, 0, "re-encoded: 1 (1 pictures)"},
        {"an ffmpeg that hangs is ended past the bound for its work",
         {"--ffmpeg", "./hanging-ffmpeg", "closed.vob", "lines.srt"},
         1,
         "rendering the subtitles alone ran past "},
        {"a disc image given for a movie",
         {"disc.iso", "lines.srt"},
         1,
         "disc.iso: looks like a disc image (ISO 9660), not a movie: extract its movies with "
         "quibrel first"},
        {"a dry run", {"-n", "closed.vob", "lines.srt"}, 0, "run of GOPs 0-0"},
        {"a style forced on every event, its commas escaped for the filter graph",
         {"--force-style", "FontName=DejaVu Sans,FontSize=24,Outline=2", "closed.vob", "lines.srt"},
         0,
         "re-encoded: "},
        {"subtitles timed for a longer movie",
         {"-n", "closed.vob", "nothing.srt"},
         0,
         "nothing.srt: warning: 1 event starts after the movie's end (0:00:05.00), the first at "
         "0:01:00.00"},
        {"a fonts folder that doesn't exist",
         {"--fonts-dir", "missing", "closed.vob", "lines.srt"},
         1,
         "missing: is no folder of fonts"},
        {"a fonts folder without a font",
         {"--fonts-dir", "no fonts", "closed.vob", "lines.srt"},
         1,
         "no fonts: holds no font file"},
        {"nothing drawn",
         {"closed.vob", "nothing.srt"},
         0,
         "nothing.srt: warning: it draws nothing in the movie"},
        {"an empty subtitle file", {"closed.vob", "empty.srt"}, 0, "it draws nothing"},
        {"times out of order, negative and past the end",
         {"closed.vob", "disorder.srt"},
         0,
         "re-encoded: "},
        {"a smaller max size",
         {"--max-size", std::to_string(size * 92 / 100), "closed.vob", "lines.srt"},
         0,
         "of at most " + std::to_string(size * 92 / 100)},
        {"a name with a colon, a quote, a comma, brackets, a backslash and non-ASCII letters",
         {"--fonts-dir", "fo,nt's:[d]", "closed.vob", "it's, a:b [x]\\y \xC3\xBC.srt"},
         0,
         "re-encoded: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(at("out.pss"));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", "out.pss"});
        tool_result r = hardsub(args);
        EXPECT_EQ(r.status, c.status) << r.errors;
        EXPECT_NE((c.status == 0 ? r.output + r.errors : r.errors).find(c.message),
                  std::string::npos)
            << r.output << r.errors;
        const bool dry = c.args.front() == "-n";
        EXPECT_EQ(fs::exists(at("out.pss")), c.status == 0 && !dry);
        EXPECT_FALSE(leftovers(dir.path()));
        if (c.status == 0 && !dry && c.message.find("nothing") != std::string::npos) {
            EXPECT_TRUE(read_file(at("out.pss")) == read_file(at("closed.vob")));
        }
        if (c.status == 0 && !dry) {
            EXPECT_LE(fs::file_size(at("out.pss")),
                      c.args.front() == "--max-size" ? std::stoull(c.args[1]) : size);
        }
    }
    // The largest max size keeps every size in range, in both modes.
    for (const char* mode : {"--whole", "-n"}) {
        tool_result big = hardsub({mode, "-n", "--max-size", "9223372036854775808", "closed.vob",
                                   "lines.srt", "-o", "out.pss"});
        EXPECT_EQ(big.status, 0) << big.errors;
    }
    // A line of a megabyte is refused before the renderer sees it.
    tool_result r = hardsub({"closed.vob", "long.srt", "-o", "out.pss"});
    EXPECT_EQ(r.status, 1) << r.status;
    EXPECT_NE(r.errors.find("long.srt: line 3 holds 1048576 bytes, more than the 64 KiB"),
              std::string::npos)
        << r.errors;
    EXPECT_FALSE(leftovers(dir.path()));
    // OUT is never an input.
    tool_result same = hardsub({"closed.vob", "lines.srt", "-o", "closed.vob"});
    EXPECT_EQ(same.status, 1);
    EXPECT_NE(same.errors.find("closed.vob: is closed.vob itself"), std::string::npos);
    tool_result subs = hardsub({"closed.vob", "lines.srt", "-o", "lines.srt"});
    EXPECT_EQ(subs.status, 1);
    EXPECT_TRUE(read_file(at("lines.srt")) == read_file(made().dir / "lines.srt"));
    // Usage errors.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"closed.vob", "lines.srt"},
             {"closed.vob", "-o", "x.pss"},
             {"--bogus"},
             {"--max-size", "x", "closed.vob", "lines.srt", "-o", "x.pss"},
             // Past 2^63 bytes, and past 2^64, which once wrapped.
             {"--max-size", "9223372036854775809", "closed.vob", "lines.srt", "-o", "x.pss"},
             {"--max-size", "18446744073709551616", "closed.vob", "lines.srt", "-o", "x.pss"},
             {"--max-size", "99999999999999999999999", "closed.vob", "lines.srt", "-o", "x.pss"}}) {
        EXPECT_EQ(hardsub(args).status, 2);
    }
}

// An .srt with a line on each of the given pictures alone (at 29.97 a
// second): from 5 ms before it is shown to 5 ms after.
std::string one_picture_lines(std::size_t pictures, std::size_t every) {
    std::string srt;
    auto stamp = [](long long ms) {
        char t[32];
        std::snprintf(t, sizeof t, "%02lld:%02lld:%02lld,%03lld", ms / 3600000, ms / 60000 % 60,
                      ms / 1000 % 60, ms % 1000);
        return std::string(t);
    };
    for (std::size_t k = every; k < pictures; k += every) {
        const long long at = static_cast<long long>(k) * 1001 / 30;
        srt += std::to_string(k) + "\n" + stamp(at - 5) + " --> " + stamp(at + 5) + "\nX\n\n";
    }
    return srt;
}

// No ffmpeg command is longer than a command line on Windows holds (32767
// characters): a stand-in refuses any that is. ORIGINAL under a long path,
// with a line on every other GOP, gives many runs whose decodes each name
// it; a long movie with a line every sixth picture gives many events to
// pick for the touched pass, apart.
TEST_F(Hardsub, CommandsFitAWindowsCommandLine) {
    stand_in(at("bounded-ffmpeg"), "*",
             "n=0; for a in \"$@\"; do n=$((n + ${#a} + 3)); done; if [ $n -gt 32000 ]; then "
             "echo \"a command of $n characters\" >&2; exit 1; fi");
    fs::path deep;
    for (char c : std::string("abcde")) deep /= std::string(250, c);
    fs::create_directories(dir.path() / deep);
    fs::copy_file(at("manygops.vob"), dir.path() / deep / "manygops.vob");
    write_file(at("alternate.srt"), one_picture_lines(120, 2));
    const std::string original = (deep / "manygops.vob").string();
    tool_result r =
        hardsub({"--ffmpeg", "./bounded-ffmpeg", original, "alternate.srt", "-o", "out.pss"});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(r.output.find("59 pictures touched"), std::string::npos) << r.output;
    expect_sound_out(dir.path(), original, "alternate.srt", "out.pss", r.output, 352, 240, 30);

    ASSERT_TRUE(
        ffmpeg("-f lavfi -i testsrc=size=64x48:rate=30000/1001 -t 331 -c:v mpeg2video "
               "-g 15 -f vob '" +
               at("long.vob").string() + "'"));
    write_file(at("often.srt"), one_picture_lines(9900, 6));
    r = hardsub({"--ffmpeg", "./bounded-ffmpeg", "-n", "long.vob", "often.srt", "-o", "out2.pss"});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(r.output.find("1649 pictures touched"), std::string::npos) << r.output;
}

// Signals as users and tools send them while ffmpeg encodes: Ctrl-C once,
// Ctrl-C twice, the terminal closed (SIGHUP), and GNU timeout's SIGTERM
// after a first signal. The stand-in ffmpeg ignores SIGTERM, as a busy
// encoder may seem to, so a repeated signal comes while the run still
// waits for it. Each run ends by its first signal, every ffmpeg it started
// is gone, and so is every temporary; no OUT.
TEST_F(Hardsub, EverySignalEndsTheChildrenAndTheTemporaries) {
    stand_in(at("stubborn-ffmpeg"), "*mpeg2video*",
             "echo $$ > '" + at("pid").string() + "'; trap '' TERM; exec sleep 60");
    const struct {
        const char* name;
        std::vector<int> signals;
    } cases[] = {
        {"Ctrl-C", {SIGINT}},
        {"Ctrl-C twice", {SIGINT, SIGINT}},
        {"the terminal closed", {SIGHUP}},
        {"SIGTERM after a first signal", {SIGINT, SIGTERM}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(at("pid"));
        running_tool t = start_program(
            hardsub_program(), dir.path(),
            {"--ffmpeg", "./stubborn-ffmpeg", "closed.vob", "lines.srt", "-o", "out.pss"});
        for (int i = 0; i < 600 && !fs::exists(at("pid")); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(fs::exists(at("pid")));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (int signal : c.signals) {
            ::kill(t.pid, signal);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(wait_tool_signal(t), c.signals.front());
        const int child = std::atoi(read_file(at("pid")).c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_NE(::kill(child, 0), 0) << "ffmpeg " << child << " is still running";
        if (::kill(child, 0) == 0) ::kill(child, SIGKILL);
        EXPECT_FALSE(fs::exists(at("out.pss")));
        EXPECT_FALSE(leftovers(dir.path()));
    }
}

// OUT's folder on a disk that fills up during the run (a 600 KiB file
// system): the message names the full disk first, and nothing is left.
TEST_F(Hardsub, AFullDiskIsNamed) {
    const fs::path small = at("small");
    fs::create_directory(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=600k") != 0)
        GTEST_SKIP() << "mounting a tmpfs is not allowed here: " << std::strerror(errno);
    tool_result r = hardsub({"closed.vob", "lines.srt", "-o", "small/out.pss"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.errors.find("small: has only "), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find("bytes free: the temporary files and OUT need room there"),
              std::string::npos)
        << r.errors;
    EXPECT_TRUE(files_in(small).empty());
    ::umount2(small.c_str(), MNT_DETACH);
}

// The temporary folder is this run's own: a folder of the name an earlier
// version used, holding ORIGINAL and the fonts, is left as it is; and two
// runs writing the same OUT at once both end well, neither removing what
// the other made.
TEST_F(Hardsub, TheTemporaryFolderIsTheRunsOwn) {
    const fs::path old = at(".out.pss.quibrel-hardsub.tmp");
    fs::create_directory(old);
    fs::copy_file(at("closed.vob"), old / "m.pss");
    fs::create_directory(old / "fonts");
    write_file(old / "fonts" / "font.ttf", "not really a font");
    tool_result r = hardsub({"--fonts-dir", (old / "fonts").string(), (old / "m.pss").string(),
                             "lines.srt", "-o", "out.pss"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(read_file(old / "m.pss") == read_file(at("closed.vob")));
    EXPECT_TRUE(fs::exists(old / "fonts" / "font.ttf"));
    fs::remove_all(old);
    fs::remove(at("out.pss"));

    running_tool first =
        start_program(hardsub_program(), dir.path(), {"closed.vob", "lines.srt", "-o", "out.pss"});
    tool_result second = hardsub({"open.vob", "lines.srt", "-o", "out.pss"});
    const tool_result one = wait_tool(first);
    EXPECT_EQ(one.status, 0) << one.errors;
    EXPECT_EQ(second.status, 0) << second.errors;
    ASSERT_TRUE(fs::exists(at("out.pss")));
    EXPECT_EQ(
        output_of("ffmpeg -v error -i '" + at("out.pss").string() + "' -map 0:v:0 -f null - 2>&1"),
        "");
    EXPECT_FALSE(leftovers(dir.path()));
}

// SIGTERM while ffmpeg encodes: the run ends by the signal, every ffmpeg it
// started is gone, and so is every temporary.
TEST_F(Hardsub, ASignalEndsTheRunAndItsChildren) {
    stand_in(at("slow-ffmpeg"), "*mpeg2video*",
             "echo $$ > '" + at("pid").string() + "'; exec sleep 60");
    running_tool t =
        start_program(hardsub_program(), dir.path(),
                      {"--ffmpeg", "./slow-ffmpeg", "closed.vob", "lines.srt", "-o", "out.pss"});
    for (int i = 0; i < 600 && !fs::exists(at("pid")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(at("pid")));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(t.pid, SIGTERM);
    EXPECT_EQ(wait_tool_signal(t), SIGTERM);
    const int child = std::atoi(read_file(at("pid")).c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_NE(::kill(child, 0), 0) << "ffmpeg " << child << " is still running";
    fs::remove(at("pid"));
    EXPECT_FALSE(fs::exists(at("out.pss")));
    EXPECT_FALSE(leftovers(dir.path()));
}

// A signal while OUT is being muxed: the run is caught as soon as the mux
// has begun writing in the temporary folder, and stopped there while the
// signal is sent. It ends either by the signal with no OUT, or with status
// 0 and OUT whole; never by the signal with OUT in place. A busy machine
// may finish the mux before it is seen: each signal has three tries.
TEST_F(Hardsub, ASignalDuringTheMuxLeavesNoOut) {
    ASSERT_EQ(hardsub({"closed.vob", "lines.srt", "-o", "whole.pss"}).status, 0);
    const std::string whole = read_file(at("whole.pss"));
    const auto folder = [&]() -> std::optional<fs::path> {
        std::error_code e;
        for (const auto& f : fs::directory_iterator(dir.path(), e))
            if (f.path().filename().string().starts_with(".out.pss.")) return f.path();
        return std::nullopt;
    };
    int caught_at_all = 0;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            SCOPED_TRACE(std::to_string(signal) + ", try " + std::to_string(attempt));
            running_tool t = start_program(hardsub_program(), dir.path(),
                                           {"closed.vob", "lines.srt", "-o", "out.pss"});
            std::optional<fs::path> tmp;
            while (!tmp && ::kill(t.pid, 0) == 0 && !fs::exists(at("out.pss"))) {
                tmp = folder();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            bool caught = false;
            if (tmp) {
                const std::string muxed = (*tmp / "out.pss").string();
                while (!caught && fs::exists(*tmp)) caught = ::access(muxed.c_str(), F_OK) == 0;
            }
            if (caught) {
                ::kill(t.pid, SIGSTOP);
                ::kill(t.pid, signal);
                ::kill(t.pid, SIGCONT);
            }
            const int ended_by = wait_tool_signal(t);
            if (ended_by != 0) {
                EXPECT_EQ(ended_by, signal);
                EXPECT_FALSE(fs::exists(at("out.pss")));
            } else {
                EXPECT_TRUE(read_file(at("out.pss")) == whole) << "OUT in place but not whole";
            }
            EXPECT_FALSE(leftovers(dir.path()));
            fs::remove(at("out.pss"));
            if (caught) {
                ++caught_at_all;
                break;
            }
        }
    }
    EXPECT_GT(caught_at_all, 0) << "the mux was never seen";
}

// The round trip as the README walks it, on a disc made by xorriso:
// quibrel, quibrel-info's room, quibrel-hardsub within it, quibrel-insert
// with no warning, and quibrel again gives OUT byte for byte.
TEST_F(Hardsub, TheRoundTripOnADisc) {
    if (!have("xorriso")) GTEST_SKIP() << "no xorriso";
    const disc d = make_disc(dir.path(), {{"/MOVIE/OPEN.PSS", read_file(at("open.vob"))},
                                          {"/DATA/GAME.BIN", game_data(20000, 5)}});
    ASSERT_FALSE(d.image.empty());
    write_file(at("game.iso"), d.image);
    fs::create_directory(at("work"));
    const fs::path work = at("work");
    ASSERT_EQ(run_program(quibrel_program(), work, {"../game.iso"}).status, 0);
    tool_result info = run_program(info_program(), work, {"--json", "../game.iso"});
    ASSERT_EQ(info.status, 0) << info.errors;
    const std::size_t k = info.output.find("\"room\": ");
    ASSERT_NE(k, std::string::npos);
    const std::string room =
        std::to_string(std::strtoull(info.output.c_str() + k + 8, nullptr, 10));
    write_file(work / "de.srt", read_file(at("lines.srt")));
    tool_result h =
        run_program(hardsub_program(), work,
                    {"--max-size", room, "00000000.pss", "de.srt", "-o", "de.pss"}, 300);
    ASSERT_EQ(h.status, 0) << h.errors;
    EXPECT_LE(fs::file_size(work / "de.pss"), std::stoull(room));
    tool_result i = run_program(insert_program(), work,
                                {"-o", "../game-de.iso", "../game.iso", "00000000.pss=de.pss"});
    ASSERT_EQ(i.status, 0) << i.errors;
    EXPECT_EQ(i.errors, "");
    fs::create_directory(at("check"));
    ASSERT_EQ(run_program(quibrel_program(), at("check"), {"../game-de.iso"}).status, 0);
    EXPECT_TRUE(read_file(at("check/00000000.pss")) == read_file(work / "de.pss"));
}

// Under wine: quibrel-hardsub.exe against a stand-in ffmpeg.exe built with
// the project, which records its arguments and fails the first real call.
// The arguments arrive as given (a name with spaces, a quote, brackets and
// non-ASCII letters), the failure is reported with ffmpeg's own words, and
// nothing is left behind. The full burn runs natively.
TEST(HardsubOnWindows, ArgumentsStatusesAndNothingLeft) {
    if (!runs_under_wine(hardsub_program())) GTEST_SKIP() << "the Windows build, under wine";
    const char* windows = std::getenv("QUIBREL_WINDOWS_DIR");
    ASSERT_NE(windows, nullptr);
    temp_dir d;
    fs::copy_file(fs::path(windows) / "ffmpeg-stand-in.exe", d / "ffmpeg.exe");
    const std::string name = "it's a [b] \xC3\xBC.vob";
    write_file(d / "de.srt", "1\n00:00:00,000 --> 00:00:01,000\nHallo\n");
    // A movie the stand-in is asked to read: its name arrives whole.
    ASSERT_TRUE(have("ffmpeg"));
    ASSERT_TRUE(
        ffmpeg("-f lavfi -i testsrc=size=176x120:rate=25 -t 1 -c:v mpeg2video -g 5 "
               "-f vob '" +
               (d / "movie.vob").string() + "'"));
    fs::rename(d / "movie.vob", d / name);
    tool_result r = run_program(hardsub_program(), d.path(),
                                {"--ffmpeg", "./ffmpeg.exe", name, "de.srt", "-o", "out.pss"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.errors.find("failed (status 1): stand-in failure"), std::string::npos) << r.errors;
    // Behind pipes, the console is not its own: no wait for Enter.
    EXPECT_EQ(r.errors.find("Press Enter"), std::string::npos) << r.errors;
    const std::string calls = read_file(d / "ffmpeg-stand-in.log");
    EXPECT_NE(calls.find("\\" + name + "\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("-nostdin\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("-version\n"), std::string::npos) << calls;
    for (const auto& f : files_in(d.path())) {
        EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
        EXPECT_NE(f, "out.pss");
    }
    // A name without a dot is tried with .exe, which the message and
    // --help say.
    r = run_program(hardsub_program(), d.path(),
                    {"--ffmpeg", "./ffmpg", name, "de.srt", "-o", "out.pss"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.errors.find("./ffmpg: is no program that can be run (tried as ./ffmpg.exe)"),
              std::string::npos)
        << r.errors;
    r = run_program(hardsub_program(), d.path(), {"--help"});
    EXPECT_NE(r.output.find(".exe is added to a name without a dot"), std::string::npos)
        << r.output;
}

}  // namespace
}  // namespace quibrel::testing
