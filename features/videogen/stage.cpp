#include "features/videogen/media.h"
#include "features/videogen/media_paths.h"

#include "core/runtime.h"
#include "core/text.h"
#include "features/tools_probe/tools_probe.h"

#include <algorithm>
#include <filesystem>

namespace corvane::videogen {

namespace fs = std::filesystem;

namespace {

bool stopped(const CancelFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Fixed decimals as the filter graph takes them; a negative zero is written as zero.
std::string fixed(double v, int digits) { return fmt::format("{:.{}f}", v + 0.0, digits); }
std::string d3(double v) { return fixed(v, 3); }

}  // namespace

std::vector<Light> normalized_lights(const std::vector<Spot>& spots) {
    std::vector<Light> out;
    out.reserve(spots.size());
    for (const auto& spot : spots)
        out.push_back({clamp01(spot.x), clamp01(spot.y), std::clamp(spot.r.value_or(0.26), 0.05, 1.0)});
    return out;
}

std::string lights_text(const std::vector<Light>& lights) {
    std::string out = "[";
    for (std::size_t i = 0; i < lights.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("({}, {}, {})", lights[i].x, lights[i].y, lights[i].r);
    }
    return out + "]";
}

std::string stage_filter(const std::vector<Light>& lights, double i, bool warm, double cut_secs) {
    const double c = 1 + 0.22 * i, b = -0.05 * i, s = 1 - 0.11 * i;
    const double p1 = std::max(0.22 - 0.18 * i, 0.03), p2 = 0.60 - 0.14 * i, p3 = 0.85 - 0.13 * i, p4 = 1 - 0.2 * i;
    const double rm = warm ? 0.04 * i : -0.02 * i, bm = warm ? -0.03 * i : 0.04 * i;
    const double rh = warm ? 0.09 * i : -0.05 * i, bh = warm ? -0.08 * i : 0.09 * i;
    const std::string cut = d3(std::max(cut_secs, 0.0));
    const double floor = std::max(0.3 - 0.1 * i, 0.12), lift = 1 - floor;

    const std::string en = ":enable='gte(t," + cut + ")'";
    std::string pools;
    for (const auto& light : lights) {
        std::string x = fixed(light.x, 4), y = fixed(light.y, 4), r2 = fixed(light.r * light.r, 5);
        std::string term = "exp(-((X/W-" + x + ")*(X/W-" + x + ")+(Y/H-" + y + ")*(Y/H-" + y + "))/(2*" + r2 + "))";
        pools = pools.empty() ? term : "max(" + pools + "," + term + ")";
    }
    const std::string mask =
        "255*(1-gte(T," + cut + ")*(1-(" + d3(floor) + "+" + d3(lift) + "*clip(" + pools + ",0,1))))";
    return "[0:v]eq=contrast=" + d3(c) + ":brightness=" + d3(b) + ":saturation=" + d3(s) + en +
           ",curves=master='0/0 0.22/" + d3(p1) + " 0.60/" + d3(p2) + " 0.85/" + d3(p3) + " 1/" + d3(p4) + "'" + en +
           ",colorbalance=rm=" + d3(rm) + ":bm=" + d3(bm) + ":rh=" + d3(rh) + ":bh=" + d3(bh) + en +
           ",format=gbrp,split=2[g][b];[b]geq=r='" + mask + "':g='" + mask + "':b='" + mask +
           "'[m];[g][m]blend=all_mode=multiply:shortest=1,format=yuv420p[v]";
}


StagePlan stage_plan(const StageMoodRequest& req,
                     const std::function<std::optional<std::pair<double, double>>(double)>& detect) {
    StagePlan plan;
    plan.intensity = std::clamp(req.intensity.value_or(0.6), 0.0, 1.0);
    plan.warm = req.warm.value_or(true);
    plan.lights = normalized_lights(req.spots.value_or(std::vector<Spot>{}));
    if (plan.lights.empty()) {
        double x = 0.6, y = 0.55;
        if (req.auto_spot.value_or(false)) {
            if (auto centre = detect(req.cut_secs > 0 ? req.cut_secs + 0.5 : 1.0)) {
                x = centre->first;
                y = clamp01(centre->second - 0.04);
                plog(fmt::format("auto spotlight → ({:.3f}, {:.3f})", x, y));
            } else {
                plog("auto spotlight: no subject found, using default");
            }
        }
        if (req.spot_x) x = clamp01(*req.spot_x);
        if (req.spot_y) y = clamp01(*req.spot_y);
        plan.lights.push_back({x, y, 0.5});
    }
    plan.filter = stage_filter(plan.lights, plan.intensity, plan.warm, req.cut_secs);
    return plan;
}

void stage_mood(const AppHandle& app, std::uint64_t job_id, const StageMoodRequest& req, CancelFlag flag, Done done) {
    runtime().spawn_blocking([app, job_id, req, flag, done] {
        using namespace media_detail;
        auto found = tools_probe::which("ffmpeg");
        if (!found) return done(fail("ffmpeg not found"));
        const std::string ffmpeg = to_utf8_lossy(*found);
        if (!is_dir(req.cwd)) return done(fail("open a workspace folder first"));
        if (!is_file(req.source_path)) return done(fail("source video not found: {}", req.source_path));
        const std::string source = absolute_text(req.source_path);

        auto plan = stage_plan(req, [&](double at) { return detect_subject_center(ffmpeg, source, at); });
        const std::string& fc = plan.filter;
        plog("──────── stage_mood (A2) START ────────");
        plog(fmt::format("source={} | cut={}s | intensity={} | warm={} | spots={}", req.source_path, req.cut_secs,
                         plan.intensity, plan.warm ? "true" : "false", lights_text(plan.lights)));
        plog("fc = " + fc);
        emit(app, job_id, "무대 조명 그레이딩 중… (전체 길이 인코딩)");

        auto output = reserve_output(absolute_text(req.cwd), fmt::format("stage-{}", unix_seconds()), "mp4");
        if (!output) return done(Failure(std::move(output).error()));
        const std::string out = output->string();
        auto ran = run_ffmpeg(ffmpeg, "stage",
                              {"-y", "-i", source, "-filter_complex", fc, "-map", "[v]", "-map", "0:a?", "-c:v",
                               "libx264", "-crf", "18", "-preset", "medium", "-pix_fmt", "yuv420p", "-c:a", "copy",
                               "-movflags", "+faststart", out},
                              flag);
        if (!ran) {
            // A stopped encode leaves no half-written clip; a failed one stays for a look.
            if (stopped(flag)) drop_output(*output);
            else drop_if_empty(*output);
            return done(Failure(std::move(ran).error()));
        }
        plog("stage_mood output = " + out);
        done(out);
    });
}

}  // namespace corvane::videogen
