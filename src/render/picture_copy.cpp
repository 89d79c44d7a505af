#include "render/picture_copy.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <numeric>

#include <fmt/format.h>

#include "render/h264_syntax.hpp"
#include "system/media_tools.hpp"

namespace elvora::picture_copy {

namespace fs = std::filesystem;

// The H.264 syntax is this file's vocabulary.
using namespace h264_syntax;

namespace {

std::string av_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// ---- Owners of the library's objects ---------------------------------------------------------

struct InputCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct OutputCloser {
    void operator()(AVFormatContext* context) const {
        if (context->pb)
            avio_closep(&context->pb);
        avformat_free_context(context);
    }
};
struct CodecCloser {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using InputContext = std::unique_ptr<AVFormatContext, InputCloser>;
using OutputContext = std::unique_ptr<AVFormatContext, OutputCloser>;
using CodecContext = std::unique_ptr<AVCodecContext, CodecCloser>;
using Packet = std::unique_ptr<AVPacket, PacketFreer>;
using Frame = std::unique_ptr<AVFrame, FrameFreer>;

Packet new_packet() {
    Packet packet(av_packet_alloc());
    if (!packet)
        throw RuntimeFailure("Out of memory for a video packet.");
    return packet;
}

Frame new_frame() {
    Frame frame(av_frame_alloc());
    if (!frame)
        throw RuntimeFailure("Out of memory for a video frame.");
    return frame;
}

// The input opened with the same demuxers the ffmpeg program may use on a user's file, and
// files only.
InputContext open_input(const fs::path& input) {
    // The library's own messages would land on the user's terminal; each failure is told
    // through the errors below instead.
    av_log_set_level(AV_LOG_QUIET);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", std::string(media_tools::USER_INPUT_FORMATS).c_str(),
                0);
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext* raw = nullptr;
    const std::string url = media_tools::media_url(input);
    const int opened = avformat_open_input(&raw, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0)
        throw CopyNotSafe(
            fmt::format("the video library cannot open it ({})", av_error_text(opened)));
    InputContext context(raw);
    const int found = avformat_find_stream_info(context.get(), nullptr);
    if (found < 0) {
        throw CopyNotSafe(
            fmt::format("the video library cannot read its streams ({})", av_error_text(found)));
    }
    return context;
}

AVStream* picture_stream(AVFormatContext* context) {
    const int index = av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0)
        throw CopyNotSafe("it has no picture");
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        if (static_cast<int>(i) != index)
            context->streams[i]->discard = AVDISCARD_ALL;
    }
    return context->streams[index];
}

// ---- The survey -------------------------------------------------------------------------------

bool is_mp4_or_matroska(const AVFormatContext& context) {
    const std::string name = context.iformat->name;
    return name.find("mov") != std::string::npos || name.find("matroska") != std::string::npos;
}

std::optional<std::string> stream_refusal(const AVFormatContext& context, const AVStream& stream,
                                          const AvcConfig* config) {
    const AVCodecParameters& par = *stream.codecpar;
    if (!is_mp4_or_matroska(context))
        return fmt::format("it is in {} rather than MP4, MOV, M4V or MKV", context.iformat->name);
    if (par.codec_id != AV_CODEC_ID_H264)
        return fmt::format("its picture is {} rather than H.264", avcodec_get_name(par.codec_id));
    if (par.format != AV_PIX_FMT_YUV420P && par.format != AV_PIX_FMT_YUVJ420P) {
        const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(par.format));
        return fmt::format("its picture is {} rather than 8-bit 4:2:0", name ? name : "unknown");
    }
    if (par.field_order != AV_FIELD_PROGRESSIVE && par.field_order != AV_FIELD_UNKNOWN)
        return std::string("it is interlaced");
    const int profile = par.profile & ~FF_PROFILE_H264_CONSTRAINED;
    if (profile != FF_PROFILE_H264_BASELINE && profile != FF_PROFILE_H264_MAIN &&
        profile != FF_PROFILE_H264_HIGH)
        return fmt::format("its H.264 profile ({}) is not Baseline, Main or High", par.profile);
    if (!config)
        return std::nullopt;
    if (config->sps.size() != 1 || config->pps.size() != 1)
        return std::string("it has more than one set of H.264 parameters");
    return std::nullopt;
}

class SurveyReader {
  public:
    SurveyReader(const AvcConfig& config, Survey& survey) : config_(config), survey_(survey) {}

    // Nothing, or why the packets cannot be copied.
    std::optional<std::string> packet(const AVPacket& packet) {
        // Decode times are not read: Matroska has none, and the copy writes its own.
        if (packet.pts == AV_NOPTS_VALUE)
            return std::string("its frames carry no timestamps");
        // A file cut without encoding keeps the frames before its cut, marked to be decoded
        // and never shown; counted as frames, every hold after them would land late.
        if (packet.flags & AV_PKT_FLAG_DISCARD)
            return std::string("it was cut without encoding and holds frames it never shows");
        const auto units =
            units_of(packet.data, static_cast<std::size_t>(packet.size), config_.length_size);
        if (!units)
            return std::string("a packet of its picture cannot be read");
        bool idr = false;
        for (const auto& [data, size] : *units) {
            const int type = unit_type(data);
            idr = idr || type == NAL_SLICE_IDR;
            if (type == NAL_SPS || type == NAL_PPS) {
                const Bytes& known = type == NAL_SPS ? config_.sps.front() : config_.pps.front();
                if (size != known.size() || std::memcmp(data, known.data(), size) != 0)
                    return std::string("its H.264 parameters change within the video");
            }
        }
        if (!idr && survey_.gops.empty() && gop_pts_.empty())
            return std::string("it does not start with an IDR frame");
        if (idr) {
            if (auto refusal = close_gop())
                return refusal;
        }
        gop_pts_.push_back(packet.pts);
        return std::nullopt;
    }

    std::optional<std::string> finish() {
        if (auto refusal = close_gop())
            return refusal;
        if (survey_.gops.empty())
            return std::string("it has no frames");
        return std::nullopt;
    }

  private:
    // Each GOP's frames follow the last one's without a gap or an overlap, evenly spaced, and
    // its IDR frame is shown first. How far a frame is decoded ahead of its place is noted:
    // the deepest reordering sets the decode times the copy writes.
    std::optional<std::string> close_gop() {
        if (gop_pts_.empty())
            return std::nullopt;
        std::vector<std::int64_t> shown = gop_pts_;
        std::sort(shown.begin(), shown.end());
        if (survey_.frame_ticks == 0) {
            if (shown.size() < 2)
                return std::string("its first key frame stands alone");
            survey_.frame_ticks = shown[1] - shown[0];
            survey_.first_pts = shown.front();
            if (survey_.frame_ticks <= 0)
                return std::string("its frames are not evenly spaced (a variable frame rate)");
        }
        const std::int64_t ticks = survey_.frame_ticks;
        const std::int64_t expected_start = survey_.first_pts + survey_.frames * ticks;
        for (std::size_t i = 0; i < shown.size(); ++i) {
            if (shown[i] != expected_start + static_cast<std::int64_t>(i) * ticks)
                return std::string("its frames are not evenly spaced (a variable frame rate)");
        }
        if (gop_pts_.front() != shown.front())
            return std::string("a frame after one of its IDR frames is shown before it");
        for (std::size_t i = 0; i < gop_pts_.size(); ++i) {
            const std::int64_t place = (gop_pts_[i] - survey_.first_pts) / ticks;
            survey_.reorder_frames = std::max(
                survey_.reorder_frames, survey_.frames + static_cast<std::int64_t>(i) - place);
        }
        survey_.gops.push_back({survey_.frames, static_cast<std::int64_t>(shown.size())});
        survey_.frames += static_cast<std::int64_t>(shown.size());
        gop_pts_.clear();
        return std::nullopt;
    }

    const AvcConfig& config_;
    Survey& survey_;
    std::vector<std::int64_t> gop_pts_;  // of the GOP being read, in decode order
};

}  // namespace

Survey survey_input(const fs::path& input) {
    Survey survey;
    try {
        InputContext context = open_input(input);
        AVStream* stream = picture_stream(context.get());
        if (auto refusal = stream_refusal(*context, *stream, nullptr)) {
            survey.refusal = refusal;
            return survey;
        }
        const AvcConfig config =
            read_avcc(stream->codecpar->extradata, stream->codecpar->extradata_size);
        if (auto refusal = stream_refusal(*context, *stream, &config)) {
            survey.refusal = refusal;
            return survey;
        }
        SurveyReader reader(config, survey);
        Packet packet = new_packet();
        int read = 0;
        while ((read = av_read_frame(context.get(), packet.get())) >= 0) {
            std::optional<std::string> refusal;
            if (packet->stream_index == stream->index)
                refusal = reader.packet(*packet);
            av_packet_unref(packet.get());
            if (refusal) {
                survey.refusal = refusal;
                return survey;
            }
        }
        if (read != AVERROR_EOF) {
            survey.refusal =
                fmt::format("the video library stopped reading it ({})", av_error_text(read));
            return survey;
        }
        survey.refusal = reader.finish();
        const AVRational base = stream->time_base;
        std::int64_t num = base.den;
        std::int64_t den = static_cast<std::int64_t>(base.num) * survey.frame_ticks;
        if (!survey.refusal && den > 0) {
            const std::int64_t common = std::gcd(num, den);
            survey.rate_num = num / common;
            survey.rate_den = den / common;
        }
    } catch (const CopyNotSafe& e) {
        survey.refusal = e.what();
    } catch (const ParseError& e) {  // its H.264 syntax, unreadable
        survey.refusal = e.what();
    }
    return survey;
}

CopyPlan plan_copy(const Survey& survey, std::vector<Repeat> repeats) {
    CopyPlan plan;
    plan.refusal = survey.refusal;
    if (plan.refusal)
        return plan;
    plan.work.assign(survey.gops.size(), GopWork::Copy);
    std::erase_if(repeats, [](const Repeat& repeat) { return repeat.copies <= 0; });
    for (Repeat& repeat : repeats)
        repeat.after = std::clamp<std::int64_t>(repeat.after, 0, survey.frames - 1);
    std::stable_sort(repeats.begin(), repeats.end(),
                     [](const Repeat& a, const Repeat& b) { return a.after < b.after; });
    plan.output_frames = survey.frames;
    for (const Repeat& repeat : repeats) {
        plan.output_frames += repeat.copies;
        const auto gop = std::upper_bound(survey.gops.begin(), survey.gops.end(), repeat.after,
                                          [](std::int64_t frame, const Gop& g) {
                                              return frame < g.first_frame;
                                          }) -
                         1;
        GopWork& work = plan.work[static_cast<std::size_t>(gop - survey.gops.begin())];
        const bool last_of_gop = repeat.after == gop->first_frame + gop->frames - 1;
        if (!last_of_gop)
            work = GopWork::Encode;
        else if (work == GopWork::Copy)
            work = GopWork::CopyThenRepeat;
    }
    plan.repeats = std::move(repeats);
    const double rate = static_cast<double>(survey.rate_num) / static_cast<double>(survey.rate_den);
    for (std::size_t i = 0; i < survey.gops.size(); ++i) {
        if (plan.work[i] != GopWork::Encode)
            continue;
        const Gop& gop = survey.gops[i];
        plan.encoded_input_frames += gop.frames;
        const double seconds = static_cast<double>(gop.frames) / rate;
        if (seconds > MAX_ENCODED_STRETCH_SECONDS) {
            plan.refusal = fmt::format(
                "it has {:.1f} s between two key frames (IDR frames) where a freeze falls, at "
                "{:.1f} s",
                seconds, static_cast<double>(gop.first_frame) / rate);
            return plan;
        }
    }
    if (plan.encoded_input_frames * 2 > survey.frames)
        plan.refusal = "more than half of its frames would be encoded again anyway";
    return plan;
}

namespace {

// ---- The writer -------------------------------------------------------------------------------

// The encoder of the stretches encoded again, set to fit the input: its size, pixel format,
// rate, aspect and colour; its profile and level; B-frames only when the input has them, and
// parameter-set ids of its own. Preset superfast at CRF 21: beside frames coded at a
// recording's usual rates the encoded stretches do not stand out (over 40 dB against the
// input's decoded frames). On 720p it measured 49.7 dB where veryfast at CRF 18 gave 47.3,
// at a third more bits for those few stretches, in two thirds of the time.
class SegmentEncoder {
  public:
    SegmentEncoder(const AVCodecParameters& input, AVRational rate, unsigned parameter_id,
                   std::int64_t reorder_frames) {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec)
            throw CopyNotSafe("this FFmpeg has no H.264 encoder (libx264)");
        context_.reset(avcodec_alloc_context3(codec));
        if (!context_)
            throw RuntimeFailure("Out of memory for the video encoder.");
        AVCodecContext& c = *context_;
        c.width = input.width;
        c.height = input.height;
        c.pix_fmt = static_cast<AVPixelFormat>(input.format);
        c.time_base = av_inv_q(rate);
        c.framerate = rate;
        c.sample_aspect_ratio = input.sample_aspect_ratio;
        c.color_range = input.color_range;
        c.color_primaries = input.color_primaries;
        c.color_trc = input.color_trc;
        c.colorspace = input.color_space;
        c.chroma_sample_location = input.chroma_location;
        c.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        c.gop_size = 1 << 20;  // one IDR frame, at the start: each segment is closed
        c.max_b_frames = reorder_frames > 0 ? 3 : 0;
        if (input.level > 0)
            c.level = input.level;
        const int profile = input.profile & ~FF_PROFILE_H264_CONSTRAINED;
        const char* profile_name = profile == FF_PROFILE_H264_BASELINE ? "baseline"
                                   : profile == FF_PROFILE_H264_MAIN   ? "main"
                                                                       : "high";
        AVDictionary* options = nullptr;
        av_dict_set(&options, "preset", "superfast", 0);
        av_dict_set(&options, "crf", "21", 0);
        av_dict_set(&options, "profile", profile_name, 0);
        // CAVLC and no B-frames kept as references: the frozen frames after a segment are
        // written as skipped frames in that syntax, referring to the segment's last frame.
        const std::string params = fmt::format("sps-id={}:b-pyramid=none:cabac=0", parameter_id);
        av_dict_set(&options, "x264-params", params.c_str(), 0);
        const int opened = avcodec_open2(context_.get(), codec, &options);
        av_dict_free(&options);
        if (opened < 0) {
            throw CopyNotSafe(
                fmt::format("the H.264 encoder refused its settings ({})", av_error_text(opened)));
        }
    }

    AVCodecContext* get() const { return context_.get(); }
    Bytes extradata() const {
        return Bytes(context_->extradata, context_->extradata + context_->extradata_size);
    }

  private:
    CodecContext context_;
};

class PictureWriter {
  public:
    PictureWriter(const fs::path& input, const Survey& survey, const CopyPlan& plan,
                  const fs::path& output, const ProgressCallback& progress,
                  const std::function<bool()>& stopped)
        : survey_(survey),
          plan_(plan),
          progress_(progress),
          stopped_(stopped),
          input_(open_input(input)),
          stream_(picture_stream(input_.get())),
          config_(read_avcc(stream_->codecpar->extradata, stream_->codecpar->extradata_size)),
          rate_{static_cast<int>(survey.rate_num), static_cast<int>(survey.rate_den)},
          packet_(new_packet()),
          frame_(new_frame()) {
        open_decoder();
        open_output(output);
    }

    Written run() {
        int read = 0;
        while ((read = av_read_frame(input_.get(), packet_.get())) >= 0) {
            if (packet_->stream_index == stream_->index)
                take(*packet_);
            av_packet_unref(packet_.get());
        }
        if (read != AVERROR_EOF)
            throw CopyNotSafe(fmt::format("reading it failed ({})", av_error_text(read)));
        if (gop_ >= 0)
            finish_gop();
        if (gop_ + 1 != static_cast<std::int64_t>(survey_.gops.size()) ||
            written_.frames != plan_.output_frames) {
            throw CopyNotSafe(fmt::format("it read as {} frames where the survey found {}",
                                          written_.frames, plan_.output_frames));
        }
        const int trailer = av_write_trailer(output_.get());
        if (trailer < 0)
            throw FileSystemError(
                fmt::format("Cannot finish the picture file ({})", av_error_text(trailer)));
        return written_;
    }

  private:
    void open_decoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        decoder_.reset(avcodec_alloc_context3(codec));
        if (!decoder_ || avcodec_parameters_to_context(decoder_.get(), stream_->codecpar) < 0)
            throw RuntimeFailure("Out of memory for the video decoder.");
        // One thread: the few stretches decoded are short, and the decoder's frame threads
        // would hold more frames in memory.
        decoder_->thread_count = 1;
        const int opened = avcodec_open2(decoder_.get(), codec, nullptr);
        if (opened < 0)
            throw CopyNotSafe(
                fmt::format("its H.264 cannot be decoded ({})", av_error_text(opened)));
    }

    // The encoder's parameter-set ids: the lowest that the input's own do not use.
    unsigned free_parameter_id() const {
        const unsigned taken_sps = sps_id(config_.sps.front());
        const unsigned taken_pps = pps_id(config_.pps.front());
        unsigned id = 1;
        while (id == taken_sps || id == taken_pps)
            ++id;
        return id;
    }

    void open_output(const fs::path& output) {
        AVFormatContext* raw = nullptr;
        if (avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr) < 0 || !raw)
            throw RuntimeFailure("Out of memory for the picture file.");
        output_.reset(raw);
        AVStream* out = avformat_new_stream(raw, nullptr);
        if (!out || avcodec_parameters_copy(out->codecpar, stream_->codecpar) < 0)
            throw RuntimeFailure("Out of memory for the picture file.");
        out->codecpar->codec_tag = 0;
        out->time_base = stream_->time_base;
        const bool encodes = std::any_of(plan_.work.begin(), plan_.work.end(),
                                         [](GopWork work) { return work != GopWork::Copy; });
        if (encodes) {
            parameter_id_ = free_parameter_id();
            SegmentEncoder probe(*stream_->codecpar, rate_, parameter_id_, survey_.reorder_frames);
            encoder_headers_ = probe.extradata();
            Bytes sps;
            Bytes pps;
            for (const Bytes& unit :
                 annex_b_units(encoder_headers_.data(), encoder_headers_.size())) {
                if (!unit.empty() && unit_type(unit.data()) == NAL_SPS)
                    sps = unit;
                else if (!unit.empty() && unit_type(unit.data()) == NAL_PPS)
                    pps = unit;
            }
            if (sps.size() < 4 || pps.empty())
                throw CopyNotSafe("the H.264 encoder gave no parameter sets");
            syntax_ = slice_syntax(sps, pps);
            const Bytes record = combined_avcc(config_, sps, pps);
            av_freep(&out->codecpar->extradata);
            out->codecpar->extradata = static_cast<std::uint8_t*>(
                av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!out->codecpar->extradata)
                throw RuntimeFailure("Out of memory for the picture file.");
            std::memcpy(out->codecpar->extradata, record.data(), record.size());
            out->codecpar->extradata_size = static_cast<int>(record.size());
        }
        const std::string url = media_tools::media_url(output);
        const int opened = avio_open(&raw->pb, url.c_str(), AVIO_FLAG_WRITE);
        if (opened < 0) {
            throw FileSystemError(
                fmt::format("Cannot write {} ({})", output.string(), av_error_text(opened)));
        }
        const int header = avformat_write_header(raw, nullptr);
        if (header < 0) {
            throw FileSystemError(
                fmt::format("Cannot write {} ({})", output.string(), av_error_text(header)));
        }
        out_base_ = raw->streams[0]->time_base;
    }

    bool is_idr(const AVPacket& packet) const {
        const auto units =
            units_of(packet.data, static_cast<std::size_t>(packet.size), config_.length_size);
        if (!units)
            throw CopyNotSafe("a packet of its picture cannot be read");
        return std::any_of(units->begin(), units->end(),
                           [](const auto& unit) { return unit_type(unit.first) == NAL_SLICE_IDR; });
    }

    void take(AVPacket& packet) {
        if (is_idr(packet)) {
            if (gop_ >= 0)
                finish_gop();
            start_gop();
        }
        if (gop_ < 0)
            throw CopyNotSafe("it does not start with an IDR frame");
        switch (work()) {
            case GopWork::Copy:
                write_copied(packet);
                break;
            case GopWork::CopyThenRepeat:
                write_copied(packet);
                decode(&packet);
                break;
            case GopWork::Encode:
                take_into_prefix(packet);
                decode(&packet);
                break;
        }
    }

    GopWork work() const { return plan_.work[static_cast<std::size_t>(gop_)]; }
    const Gop& gop() const { return survey_.gops[static_cast<std::size_t>(gop_)]; }

    void start_gop() {
        if (stopped_ && stopped_())
            throw RuntimeFailure("The extended video was stopped before its picture was done.");
        ++gop_;
        if (gop_ >= static_cast<std::int64_t>(survey_.gops.size()))
            throw CopyNotSafe("it has more key frames than the survey found");
        decoded_ = 0;
        held_index_ = 0;
        // A GOP copied whole still has its last frame decoded when a freeze follows it.
        copied_in_gop_ = work() == GopWork::Encode ? 0 : gop().frames;
        if (work() == GopWork::Encode) {
            // The frames up to the first freeze may be copied, as far as a clean cut allows.
            prefix_open_ = true;
            prefix_packets_ = 0;
            prefix_last_shown_ = -1;
            copy_until_ = next_repeat_ < plan_.repeats.size()
                              ? plan_.repeats[next_repeat_].after - gop().first_frame
                              : -1;
        }
    }

    // The leading frames of a GOP that is encoded again, up to the first freeze in it, are
    // copied as coded wherever the packets read so far (decode order) are exactly the frames
    // shown first: the decoder then needs nothing after the cut for them. A run of B-frames is
    // kept back until it is whole; the first frame shown after the freeze ends the copying.
    void take_into_prefix(const AVPacket& packet) {
        if (!prefix_open_)
            return;
        const std::int64_t shown =
            (packet.pts - survey_.first_pts) / survey_.frame_ticks - gop().first_frame;
        ++prefix_packets_;
        prefix_last_shown_ = std::max(prefix_last_shown_, shown);
        if (prefix_last_shown_ > copy_until_) {
            close_prefix();
            return;
        }
        Packet kept = new_packet();
        if (av_packet_ref(kept.get(), &packet) < 0)
            throw RuntimeFailure("Out of memory for a video packet.");
        prefix_pending_.push_back(std::move(kept));
        if (prefix_last_shown_ != prefix_packets_ - 1)
            return;
        for (Packet& pending : prefix_pending_)
            write_copied(*pending);
        prefix_pending_.clear();
        copied_in_gop_ = prefix_packets_;
        if (copied_in_gop_ > copy_until_)
            close_prefix();  // the freeze follows the last copied frame
        settle_held();
    }

    void close_prefix() {
        prefix_open_ = false;
        prefix_pending_.clear();  // encoded instead, from their decoded frames
        settle_held();
    }

    // Decoded frames of the GOP, in order, once it is known whether each was copied: a copied
    // one is only the picture of the freeze after it, if one follows; the rest are encoded.
    void settle_held() {
        while (!held_.empty()) {
            AVFrame* frame = held_.front().get();
            const std::int64_t index = gop().first_frame + held_index_;
            const bool copied = held_index_ < copied_in_gop_;
            if (!copied && prefix_open_)
                return;
            if (!copied)
                send(frame, index + shift_);
            send_repeats(index, frame, !copied);
            held_.pop_front();
            ++held_index_;
        }
    }

    void finish_gop() {
        if (work() == GopWork::Encode && prefix_open_)
            close_prefix();
        if (work() != GopWork::Copy) {
            decode(nullptr);
            avcodec_flush_buffers(decoder_.get());
            if (decoded_ != gop().frames) {
                throw CopyNotSafe(fmt::format("decoding gave {} frames where {} were read",
                                              decoded_, gop().frames));
            }
            if (!held_.empty())
                throw CopyNotSafe("decoding left frames of a GOP unsent");
            if (segment_)
                close_segment();
        }
        written_.copied += copied_in_gop_;
    }

    // Timestamps in the stream's time base of an output frame position.
    std::int64_t ticks_of(std::int64_t position) const {
        return survey_.first_pts + position * survey_.frame_ticks;
    }

    void write(AVPacket& packet) {
        if (last_dts_ && packet.dts <= *last_dts_)
            throw CopyNotSafe(
                "the decode order does not run on where copied and encoded frames meet");
        if (packet.pts < packet.dts)
            throw CopyNotSafe("an encoded frame would be shown before it is decoded");
        last_dts_ = packet.dts;
        packet.stream_index = 0;
        packet.pos = -1;
        av_packet_rescale_ts(&packet, stream_->time_base, out_base_);
        const int written = av_write_frame(output_.get(), &packet);
        if (written < 0) {
            throw FileSystemError(
                fmt::format("Cannot write the picture file ({})", av_error_text(written)));
        }
        count_frames(1);
    }

    void write_copied(AVPacket& packet) {
        packet.pts += shift_ * survey_.frame_ticks;
        packet.dts = next_dts();
        packet.duration = survey_.frame_ticks;
        write(packet);
    }

    // Decode times of our own, the same for copied and encoded frames: one frame apart, each
    // frame decoded reorder_frames frames before its place. They run on across every join,
    // and no frame is shown before it is decoded (write() checks).
    std::int64_t next_dts() const { return ticks_of(written_.frames - survey_.reorder_frames); }

    void decode(const AVPacket* packet) {
        const int sent = avcodec_send_packet(decoder_.get(), packet);
        if (sent < 0 && sent != AVERROR_EOF)
            throw CopyNotSafe(
                fmt::format("a frame of it cannot be decoded ({})", av_error_text(sent)));
        while (true) {
            const int received = avcodec_receive_frame(decoder_.get(), frame_.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
                return;
            if (received < 0) {
                throw CopyNotSafe(
                    fmt::format("a frame of it cannot be decoded ({})", av_error_text(received)));
            }
            decoded(frame_.get());
            av_frame_unref(frame_.get());
        }
    }

    void decoded(AVFrame* frame) {
        if (frame->interlaced_frame)
            throw CopyNotSafe("it has interlaced pictures");
        ++decoded_;
        Frame held = new_frame();
        av_frame_move_ref(held.get(), frame);
        held_.push_back(std::move(held));
        settle_held();
    }

    // The repeats of input frame `index`, shown right after it. The encoder's segment ends on
    // the frame (a copied one is encoded once, as an IDR frame of its own), and the repeats
    // refer to it; the encoder takes them as frames of a new segment only when they cannot.
    void send_repeats(std::int64_t index, AVFrame* frame, bool encoded) {
        while (next_repeat_ < plan_.repeats.size() && plan_.repeats[next_repeat_].after == index) {
            std::int64_t copies = plan_.repeats[next_repeat_].copies;
            if (!encoded) {
                ++shift_;
                send(frame, index + shift_);
                --copies;
                encoded = true;
            }
            if (copies > 0) {
                close_segment();
                if (!repeat_by_reference(index, copies)) {
                    for (std::int64_t copy = 0; copy < copies; ++copy) {
                        ++shift_;
                        send(frame, index + shift_);
                    }
                }
            }
            ++next_repeat_;
        }
    }

    // Writes `copies` skipped frames after the segment just closed, when its last frame shown
    // is the one at the place of input frame `index` and its last reference in decode order;
    // false (nothing written) otherwise.
    bool repeat_by_reference(std::int64_t index, std::int64_t copies) {
        if (!syntax_ || !tail_.last_reference ||
            tail_.last_reference_position != tail_.last_shown_position ||
            tail_.last_shown_position != index + shift_)
            return false;
        const unsigned frame_nums = 1u << syntax_->log2_max_frame_num;
        const unsigned pocs = 1u << syntax_->log2_max_poc_lsb.value_or(0);
        for (std::int64_t copy = 1; copy <= copies; ++copy) {
            const auto step = static_cast<unsigned>(copy);
            const Bytes unit =
                skipped_frame(*syntax_, (tail_.last_reference->frame_num + step) % frame_nums,
                              (tail_.last_shown.poc_lsb + 2 * step) % pocs);
            Packet packet = length_prefixed({unit});
            ++shift_;
            packet->pts = ticks_of(index + shift_);
            packet->dts = next_dts();
            packet->duration = survey_.frame_ticks;
            write(*packet);
        }
        written_.repeated_by_reference += copies;
        return true;
    }

    // A packet of the units, each with a length in the input's size before it.
    Packet length_prefixed(const std::vector<Bytes>& units) const {
        Bytes body;
        for (const Bytes& unit : units) {
            if (config_.length_size < 4 && unit.size() >> (8 * config_.length_size) != 0)
                throw CopyNotSafe("an encoded frame is too large for the input's unit lengths");
            for (int i = config_.length_size - 1; i >= 0; --i)
                body.push_back(static_cast<std::uint8_t>(unit.size() >> (8 * i)));
            body.insert(body.end(), unit.begin(), unit.end());
        }
        Packet packet = new_packet();
        if (av_new_packet(packet.get(), static_cast<int>(body.size())) < 0)
            throw RuntimeFailure("Out of memory for a video packet.");
        std::memcpy(packet->data, body.data(), body.size());
        return packet;
    }

    void open_segment() {
        tail_ = {};
        segment_.emplace(*stream_->codecpar, rate_, parameter_id_, survey_.reorder_frames);
        if (segment_->extradata() != encoder_headers_)
            throw CopyNotSafe("the H.264 encoder's parameter sets differ between stretches");
    }

    void send(AVFrame* frame, std::int64_t position) {
        if (!segment_)
            open_segment();  // at the first frame encoded: the segment is closed
        // A frame keeps the decoder's picture type; left so, the encoder would copy the
        // input's I-frames instead of choosing its own.
        frame->pict_type = AV_PICTURE_TYPE_NONE;
        frame->key_frame = 0;
        frame->pts = position;
        const int sent = avcodec_send_frame(segment_->get(), frame);
        if (sent < 0)
            throw CopyNotSafe(fmt::format("the H.264 encoder failed ({})", av_error_text(sent)));
        receive_encoded();
    }

    void close_segment() {
        const int sent = avcodec_send_frame(segment_->get(), nullptr);
        if (sent < 0)
            throw CopyNotSafe(fmt::format("the H.264 encoder failed ({})", av_error_text(sent)));
        receive_encoded();
        segment_.reset();
    }

    void receive_encoded() {
        Packet encoded = new_packet();
        while (true) {
            const int received = avcodec_receive_packet(segment_->get(), encoded.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
                return;
            if (received < 0) {
                throw CopyNotSafe(
                    fmt::format("the H.264 encoder failed ({})", av_error_text(received)));
            }
            write_encoded(*encoded);
            av_packet_unref(encoded.get());
        }
    }

    // An encoded packet in the input's form: its units length-prefixed as the input's are, its
    // parameter sets left to the sample description.
    void write_encoded(const AVPacket& encoded) {
        std::vector<Bytes> units;
        for (Bytes& unit : annex_b_units(encoded.data, static_cast<std::size_t>(encoded.size))) {
            if (unit.empty() || unit_type(unit.data()) == NAL_SPS ||
                unit_type(unit.data()) == NAL_PPS)
                continue;
            units.push_back(std::move(unit));
        }
        note_tail(units, encoded.pts);
        Packet packet = length_prefixed(units);
        packet->flags = encoded.flags & AV_PKT_FLAG_KEY;
        packet->pts = ticks_of(encoded.pts);
        packet->dts = next_dts();
        packet->duration = survey_.frame_ticks;
        write(*packet);
    }

    // What frames repeated by reference after this segment follow: its last reference in
    // decode order and its last frame shown.
    void note_tail(const std::vector<Bytes>& units, std::int64_t position) {
        if (!syntax_)
            return;
        const auto slice = std::find_if(units.begin(), units.end(), [](const Bytes& unit) {
            return unit_type(unit.data()) == NAL_SLICE || unit_type(unit.data()) == NAL_SLICE_IDR;
        });
        if (slice == units.end())
            return;
        const SliceFacts facts = slice_facts(*slice, *syntax_);
        if (facts.reference) {
            tail_.last_reference = facts;
            tail_.last_reference_position = position;
        }
        if (position > tail_.last_shown_position) {
            tail_.last_shown = facts;
            tail_.last_shown_position = position;
        }
    }

    void count_frames(std::int64_t more) {
        written_.frames += more;
        if (!progress_)
            return;
        const std::int64_t total = std::max<std::int64_t>(plan_.output_frames, 1);
        const int step =
            static_cast<int>(std::min<std::int64_t>(100, written_.frames * 100 / total)) / 5 * 5;
        if (step > shown_) {
            shown_ = step;
            progress_(fmt::format("  Extended video: {}% ({} of {} frames)", step, written_.frames,
                                  total));
        }
    }

    const Survey& survey_;
    const CopyPlan& plan_;
    const ProgressCallback& progress_;
    const std::function<bool()>& stopped_;
    InputContext input_;
    AVStream* stream_;
    AvcConfig config_;
    AVRational rate_;
    Packet packet_;
    Frame frame_;
    CodecContext decoder_;
    OutputContext output_;
    AVRational out_base_{1, 1};
    unsigned parameter_id_ = 1;
    Bytes encoder_headers_;
    std::optional<SliceSyntax> syntax_;  // when frames can be repeated by reference
    std::optional<SegmentEncoder> segment_;
    struct SegmentTail {
        std::optional<SliceFacts> last_reference;
        std::int64_t last_reference_position = -1;
        SliceFacts last_shown;
        std::int64_t last_shown_position = std::numeric_limits<std::int64_t>::min();
    } tail_;  // of the segment being encoded or just closed
    std::int64_t gop_ = -1;
    std::int64_t decoded_ = 0;  // frames of this GOP decoded so far
    // A GOP encoded again: its copied leading frames, and what is known of them so far.
    std::int64_t copied_in_gop_ = 0;
    bool prefix_open_ = false;         // more leading frames may still be copied
    std::int64_t copy_until_ = -1;     // the last frame that may be (the first freeze's)
    std::int64_t prefix_packets_ = 0;  // packets of the GOP read while copying
    std::int64_t prefix_last_shown_ = -1;
    std::vector<Packet> prefix_pending_;  // a run of frames not yet whole
    std::deque<Frame> held_;              // decoded frames not yet settled, in order
    std::int64_t held_index_ = 0;         // the GOP's index of held_.front()
    std::int64_t shift_ = 0;              // repeats written so far
    std::size_t next_repeat_ = 0;
    std::optional<std::int64_t> last_dts_;
    Written written_;
    int shown_ = 0;
};

}  // namespace

Written write_picture(const fs::path& input, const Survey& survey, const CopyPlan& plan,
                      const fs::path& output, const ProgressCallback& progress,
                      const std::function<bool()>& stopped) {
    if (plan.refusal)
        throw CopyNotSafe(*plan.refusal);
    try {
        PictureWriter writer(input, survey, plan, output, progress, stopped);
        return writer.run();
    } catch (const ParseError& e) {  // H.264 syntax the survey did not meet
        throw CopyNotSafe(e.what());
    }
}

}  // namespace elvora::picture_copy
